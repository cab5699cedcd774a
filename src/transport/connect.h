// The connection to the ACS: TCP with a bounded wait, and TLS over it.
#pragma once

#include "net.h"

#include <cstddef>
#include <cstdint>
#include <openssl/ssl.h>

constexpr int CONNECT_TIMEOUT_SECONDS = 30;
constexpr int RECV_TIMEOUT_SECONDS = 30; // longest wait for the peer's next bytes
constexpr std::size_t CERT_PATH_SIZE = 256;
constexpr int TLS_VERIFY_DEPTH = 4; // intermediates between the server and a CA of ca.crt (real chains have two)

// What a TLS connection is checked against and presents: the CA
// certificates, the client certificate and key (PEM) and the key's pass phrase.
struct TlsFiles {
    char caCertPath[CERT_PATH_SIZE];
    char clientCertPath[CERT_PATH_SIZE];
    char clientKeyPath[CERT_PATH_SIZE];
    const char* passphrase;
};

// 1 when TLS set-up failed for a reason another attempt will not cure.
extern int SSL_INIT_ERR;

// The agent's TLS files in CWMP_CERT_DIR (ca.crt, cpe.crt, cpe.key). 0, or -1 when a path does not fit.
int cwmp_tlsFiles(const char* passphrase, TlsFiles* out);

// Opens a connection to host (resolved to addrs) on port: over TLS when
// useTls is 1 or the port is 443, with the server's certificate checked
// against the agent's CA file and its name or address against host.
// 0 with *fd, *ssl and *ctx (both null on plain TCP) and *tlsOut set;
// negative with *fd -1 and nothing to free.
int cwmp_openConnection(const char* host, const NetAddrList* addrs, std::uint16_t port, int useTls,
                        const char* passphrase, int* fd, SSL** ssl, SSL_CTX** ctx, std::uint8_t* tlsOut);

// Connects to the first of addrs that takes a connection on port, all of
// them tried within CONNECT_TIMEOUT_SECONDS, with TLS when useTls is 1,
// checking the server's certificate against files and its name or address
// against host. *tlsOut is 1 when the connection runs over TLS. 0 with *fd
// the connected socket; -1 with *fd -1 and nothing to free.
int cwmp_connectAuth(const NetAddrList* addrs, std::uint16_t port, const char* host, int* fd, SSL** ssl,
                     SSL_CTX** ctx, const TlsFiles* files, int useTls, std::uint8_t* tlsOut);

// TCP connect and TLS handshake. 0; -2 when the TCP connect timed out; -1
// otherwise; on failure *fd is -1 and nothing is left to free.
int initSocketSslMode(const NetAddrList* addrs, std::uint16_t port, const char* host, int* fd, SSL** ssl,
                      SSL_CTX** ctx, const TlsFiles* files);

// OpenSSL's certificate-verify callback: logs why a certificate is refused.
int verifyCb(int ok, X509_STORE_CTX* store);
