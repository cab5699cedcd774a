// The connection-request server's reading and checking of one request: the
// input is what a client sends on the connection before it stops sending.
// The first byte picks the server's settings (authentication on or off, a
// nonce already handed out); the answer must be one well-formed HTTP head.
#include "fuzz_common.h"

#include "connreq.h"
#include "options.h"
#include "sys.h"
#include "userdata.h"

#include <sys/socket.h>

namespace {

constexpr std::size_t ANSWER_READ = 4096;

const char* const STATUS_LINES[] = {"HTTP/1.1 200 ", "HTTP/1.1 401 ", "HTTP/1.1 404 ", "HTTP/1.1 503 "};

void settingsFor(std::uint8_t pick, CwmpUserData* u)
{
    *u = CwmpUserData{};
    u->connReqPort = 7547;
    std::snprintf(u->connReqPath, sizeof u->connReqPath, "/cr");
    if (pick & 1) {
        std::snprintf(u->connReqUsername, sizeof u->connReqUsername, "acs");
        std::snprintf(u->connReqPassword, sizeof u->connReqPassword, "s3cret");
    }
    std::snprintf(u->connReqRealm, sizeof u->connReqRealm, "%s", CONN_REQ_REALM);
    std::snprintf(u->connReqAlgorithm, sizeof u->connReqAlgorithm, "MD5");
    std::snprintf(u->connReqQop, sizeof u->connReqQop, "auth");
    gDisConReqAuth = (pick & 4) ? 1 : 0;
}

void noncesFor(std::uint8_t pick, ConnReqNonceTable* nonces)
{
    *nonces = ConnReqNonceTable{};
    if (pick & 2) { // a nonce the fuzzer can learn from the dictionary
        std::snprintf(nonces->slots[0].text, sizeof nonces->slots[0].text, "0123456789abcdefABCDEF0123456789");
        nonces->slots[0].issuedMs = sys_nowMs();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUpProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > 2 * CONN_REQ_READ_SIZE)
        return -1;
    CwmpUserData u;
    settingsFor(data[0], &u);
    static ConnReqNonceTable nonces;
    noncesFor(data[0], &nonces);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        fuzz::fail("socketpair", "", 0);
    if (size > 1 && write(sv[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1))
        fuzz::fail("the socket takes the input whole", "", 0);
    shutdown(sv[1], SHUT_WR); // the client has said all it says: the server reads no longer

    static ConnReqClient client;
    client = ConnReqClient{};
    client.fd = sv[0];
    while (!cwmp_readConnReq(&client)) {
    }
    if (processConnReq(&client, &u, &nonces) == 0) {
        char answer[ANSWER_READ + 1];
        ssize_t n = recv(sv[1], answer, ANSWER_READ, MSG_DONTWAIT);
        answer[n > 0 ? n : 0] = '\0';
        bool known = false;
        for (const char* s : STATUS_LINES)
            known |= std::strncmp(answer, s, std::strlen(s)) == 0;
        const char* head = std::strstr(answer, "\r\n\r\n");
        if (!known || !head)
            fuzz::fail("an answer that is no HTTP response", answer, std::strlen(answer));
        // Nothing of the request reaches the answer's head as a line of its own.
        for (const char* p = answer; p < head; ++p)
            if ((*p == '\r' && p[1] != '\n') || (*p == '\n' && p[-1] != '\r'))
                fuzz::fail("a bare CR or LF in the answer's head", answer, std::strlen(answer));
    }
    close(sv[0]);
    close(sv[1]);
    return 0;
}
