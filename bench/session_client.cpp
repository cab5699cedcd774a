// The minimal client a session of the agent is weighed against
// (bench/session_bench.py): N times, a new connection (TLS when a CA file is
// given: the server's certificate verified against it, its name checked),
// the agent's own requests sent one by one (the Inform, then the empty POST,
// as recorded from a session), each answer read whole, then the close. Prints
// its own CPU time per session (user and system, getrusage).
//
//   session_client HOST PORT N REQUESTS_FILE [CA_FILE [CERT_FILE KEY_FILE PASSPHRASE]]
//
// With CERT_FILE, KEY_FILE and its PASSPHRASE the TLS set-up is the agent's: a new SSL_CTX
// for every session, the CA file read into its verify store and the client
// certificate and key loaded (offered only if the server asks). Without them
// one SSL_CTX, read once, serves every session.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
};

bool sendAll(Conn& c, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        int n = c.ssl ? SSL_write(c.ssl, data.data() + done, static_cast<int>(data.size() - done))
                      : static_cast<int>(send(c.fd, data.data() + done, data.size() - done, MSG_NOSIGNAL));
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int recvSome(Conn& c, char* buf, int size)
{
    return c.ssl ? SSL_read(c.ssl, buf, size) : static_cast<int>(recv(c.fd, buf, static_cast<std::size_t>(size), 0));
}

// Reads one answer whole (head, then Content-Length bytes). false on a cut.
bool readAnswer(Conn& c)
{
    std::string got;
    char buf[16384];
    std::size_t head = std::string::npos;
    std::size_t length = 0;
    while (head == std::string::npos || got.size() < head + 4 + length) {
        int n = recvSome(c, buf, sizeof buf);
        if (n <= 0)
            return false;
        got.append(buf, static_cast<std::size_t>(n));
        if (head == std::string::npos && (head = got.find("\r\n\r\n")) != std::string::npos) {
            std::size_t at = got.find("Content-Length: ");
            if (at != std::string::npos && at < head)
                length = std::strtoul(got.c_str() + at + 16, nullptr, 10);
        }
    }
    return true;
}

// The requests of a session as one file: each is a head and its
// Content-Length body, one after the other.
std::vector<std::string> splitRequests(const std::string& all)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t head = all.find("\r\n\r\n", pos);
        if (head == std::string::npos)
            break;
        std::size_t length = 0;
        std::size_t at = all.find("Content-Length:", pos);
        if (at != std::string::npos && at < head)
            length = std::strtoul(all.c_str() + at + 15, nullptr, 10);
        out.push_back(all.substr(pos, head + 4 + length - pos));
        pos = head + 4 + length;
    }
    return out;
}

double cpuMicros()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

bool session(const sockaddr_in& to, SSL_CTX* ctx, const char* host, const std::vector<std::string>& requests)
{
    Conn c;
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = c.fd >= 0 && connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    if (ok && ctx) {
        c.ssl = SSL_new(ctx);
        ok = c.ssl && SSL_set_fd(c.ssl, c.fd) == 1 && SSL_set1_host(c.ssl, host) == 1 && SSL_connect(c.ssl) == 1;
    }
    for (const std::string& r : requests)
        ok = ok && sendAll(c, r) && readAnswer(c);
    if (c.ssl) {
        SSL_shutdown(c.ssl);
        SSL_free(c.ssl);
    }
    if (c.fd >= 0)
        close(c.fd);
    return ok;
}

SSL_CTX* newContext(const char* caFile, const char* certFile, const char* keyFile, const char* passphrase)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx && passphrase) // OpenSSL's default pass phrase callback answers with this
        SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char*>(passphrase));
    if (!ctx || SSL_CTX_load_verify_locations(ctx, caFile, nullptr) != 1 ||
        (certFile && (SSL_CTX_use_certificate_file(ctx, certFile, SSL_FILETYPE_PEM) != 1 ||
                      SSL_CTX_use_PrivateKey_file(ctx, keyFile, SSL_FILETYPE_PEM) != 1))) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: session_client HOST PORT N REQUESTS_FILE [CA_FILE]\n");
        return 2;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1)
        return 2;
    int n = std::atoi(argv[3]);
    std::string all;
    if (FILE* f = std::fopen(argv[4], "rb")) {
        char buf[4096];
        std::size_t got = 0;
        while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
            all.append(buf, got);
        std::fclose(f);
    }
    std::vector<std::string> requests = splitRequests(all);
    if (requests.empty() || n <= 0)
        return 2;
    const char* caFile = argc > 5 ? argv[5] : nullptr;
    bool perSession = argc > 8;
    SSL_CTX* ctx = nullptr;
    if (caFile && !perSession && !(ctx = newContext(caFile, nullptr, nullptr, nullptr)))
        return 1;
    double start = cpuMicros();
    for (int i = 0; i < n; ++i) {
        SSL_CTX* own = perSession ? newContext(caFile, argv[6], argv[7], argv[8]) : nullptr;
        if ((perSession && !own) || !session(to, perSession ? own : ctx, argv[1], requests)) {
            std::fprintf(stderr, "session %d failed\n", i);
            ERR_print_errors_fp(stderr);
            return 1;
        }
        SSL_CTX_free(own);
    }
    std::printf("cpu_us_per_session %.1f\n", (cpuMicros() - start) / n);
    SSL_CTX_free(ctx);
    return 0;
}
