// UDP connection requests: the one-datagram HTTP request by which an ACS
// asks a device behind a NAT for a session, through the binding STUN keeps
// open. It is signed, not challenged (no answer goes back):
//
//   GET http://host:port?ts=T&id=I&un=U&cn=C&sig=S HTTP/1.1\r\nHost: host:port\r\n\r\n
//
// S is the hex HMAC-SHA1, keyed with ConnectionRequestPassword, of T, I, U
// and C written one after another. ACSs send each request several times:
// the copies (same id) count once, and a timestamp older than the last
// accepted one is a replay.
#pragma once

#include <cstddef>
#include <cstdint>

// A datagram longer than this is dropped whole, never cut and read.
constexpr std::size_t UDP_CONN_REQ_MAX = 1024;
constexpr std::size_t UDP_CONN_REQ_ID_MAX = 64;     // characters of id
constexpr std::size_t UDP_CONN_REQ_TEXT_MAX = 256;  // characters of un and cn, once decoded
constexpr std::size_t UDP_CONN_REQ_SIG_HEX = 40;    // HMAC-SHA1 in hex

// The fields of one well-formed request.
struct UdpConnReq {
    std::uint64_t ts;
    char tsText[21]; // as sent: the signature covers these characters
    char id[UDP_CONN_REQ_ID_MAX + 1];
    char un[UDP_CONN_REQ_TEXT_MAX + 1];
    char cn[UDP_CONN_REQ_TEXT_MAX + 1];
    std::uint8_t sig[20];
};

// What the last accepted request was (zero: none yet).
struct UdpConnReqHistory {
    bool any;
    std::uint64_t ts;
    char id[UDP_CONN_REQ_ID_MAX + 1];
};

enum class UdpConnReqVerdict { Accepted, Oversize, Malformed, WrongUser, WrongSignature, Copy, Older };

// Reads one datagram of len bytes: the request line (method GET, an
// absolute http URI whose query holds ts, id, un, cn and sig once each and
// nothing else, HTTP/1.1), then header lines, one of them Host, then the
// blank line and nothing after it. Lines end with CR LF. ts is decimal (at
// most 20 digits, range checked); id is 1 to 64 characters of the URI's
// unreserved set; un and cn are percent-decoded (no control characters),
// sig is 40 hex digits. true when it is well formed. Never reads past len.
bool cwmp_parseUdpConnReq(const char* data, std::size_t len, UdpConnReq* out);

// Judges a datagram of len bytes against the connection-request username
// and password; on Accepted the history becomes this request. The username
// and the signature are compared in constant time, the signature before the
// history is looked at so that only a request that proves the password can
// tell a copy from a new one.
UdpConnReqVerdict cwmp_judgeUdpConnReq(const char* data, std::size_t len, const char* username,
                                       const char* password, UdpConnReqHistory* history);

// A word for the log line of a verdict.
const char* cwmp_udpConnReqVerdictName(UdpConnReqVerdict v);
