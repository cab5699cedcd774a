// Benchmark of the connection-request server: one authenticated request
// handled as the server thread handles it (read from the socket, request
// line and Authorization parsed, the two MD5 response digests, the answer
// written and sent), over a socket pair standing for the ACS's connection.
// What it shows is in README.md beside this file.
#include "auth.h"
#include "connreq.h"
#include "machine.h"
#include "userdata.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char* PASSWORD = "bench-password";
constexpr std::size_t ANSWER_MAX = 2048;

void setUpServer()
{
    std::memset(static_cast<void*>(&g_udata), 0, sizeof g_udata);
    cwmp_resetMachine(&cpeClient);
    g_udata.machine = &cpeClient;
    cpeClient.userData = &g_udata;
    std::strcpy(g_udata.connReqPath, "/cr");
    std::strcpy(g_udata.connReqUsername, "acs");
    std::strcpy(g_udata.connReqPassword, PASSWORD);
    std::strcpy(g_udata.connReqRealm, CONN_REQ_REALM);
    std::strcpy(g_udata.connReqAlgorithm, "MD5");
    std::strcpy(g_udata.connReqQop, "auth");
}

ConnReqNonceTable nonces;

// Sends request on one end of pair and lets the server read and answer it
// on the other; the answer's length.
long serveOnce(const int pair[2], const std::string& request, char* answer)
{
    if (write(pair[1], request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return -1;
    static ConnReqClient client;
    client.fd = pair[0];
    client.len = 0;
    if (!cwmp_readConnReq(&client) || processConnReq(&client, &g_udata, &nonces) != 0)
        return -1;
    return recv(pair[1], answer, ANSWER_MAX, 0);
}

// A request as an ACS sends it after the 401, answering the nonce that the server gave.
std::string authenticatedRequest(const std::string& nonce)
{
    const char* nc = "00000001";
    const char* cnonce = "4a6f1b2c9d8e7f60";
    char ha1[HEX_DIGEST_SIZE], response[HEX_DIGEST_SIZE];
    const char zeroHash[32] = {};
    cwmp_digestCalcHA1("MD5", "acs", CONN_REQ_REALM, PASSWORD, nonce.c_str(), cnonce, ha1);
    cwmp_digestCalcResponse(ha1, nonce.c_str(), nc, cnonce, "auth", "GET", "/cr", zeroHash, response);
    return std::string("GET /cr HTTP/1.1\r\nHost: 192.168.1.1:7547\r\nUser-Agent: acs\r\n") +
           "Authorization: Digest username=\"acs\", realm=\"" + CONN_REQ_REALM + "\", nonce=\"" + nonce +
           "\", uri=\"/cr\", algorithm=MD5, response=\"" + response + "\", qop=auth, nc=" + nc + ", cnonce=\"" +
           cnonce + "\"\r\n\r\n";
}

void BM_authenticatedRequest(benchmark::State& state)
{
    setUpServer();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    char answer[ANSWER_MAX];
    // The first request has no credentials: its 401 brings the nonce.
    long len = serveOnce(pair, "GET /cr HTTP/1.1\r\nHost: 192.168.1.1:7547\r\n\r\n", answer);
    std::string challenge(answer, len > 0 ? static_cast<std::size_t>(len) : 0);
    std::size_t at = challenge.find("nonce=\"");
    std::string nonce = at == std::string::npos ? "" : challenge.substr(at + 7, CONN_REQ_NONCE_LENGTH);
    std::string request = authenticatedRequest(nonce);
    bool allAccepted = true;
    for (auto _ : state) {
        for (ConnReqNonce& n : nonces.slots)
            n.lastNc = 0; // the same nc each time: the request is not rebuilt inside the loop
        len = serveOnce(pair, request, answer);
        allAccepted = allAccepted && len > 12 && std::strncmp(answer, "HTTP/1.1 200", 12) == 0;
        benchmark::DoNotOptimize(answer);
    }
    close(pair[0]);
    close(pair[1]);
    if (!allAccepted) {
        state.SkipWithError("a request was not answered 200");
        return;
    }
    state.counters["request_bytes"] = static_cast<double>(request.size());
    state.counters["answer_bytes"] = static_cast<double>(len);
}
BENCHMARK(BM_authenticatedRequest);

} // namespace

BENCHMARK_MAIN();
