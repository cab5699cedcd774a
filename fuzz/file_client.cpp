// The transfer file client: what a file server answers to a Download's GET
// or an Upload's PUT. A small server on the loopback address serves the
// input: its pieces, separated by the line FUZZ_NEXT, answer the first
// connections in turn (the last piece every later one), so a 401 then a 200,
// or a redirect then a file, can be tried. The first byte picks GET or PUT
// and whether credentials are set.
//
// The file client resolves and connects to whatever a redirect names: this
// program is linked with getaddrinfo and connect wrapped, so that it
// resolves numeric addresses only (no name query leaves the machine) and
// connects to its own server only.
#include "fuzz_common.h"

#include "file_client.h"
#include "response.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

constexpr const char SEPARATOR[] = "\nFUZZ_NEXT\n";
constexpr std::size_t INPUT_MAX = 64 * 1024;
constexpr int REQUEST_WAIT_MS = 50; // a request head that does not end (a TLS hello) is not waited for long
constexpr std::size_t FILE_LIMIT = 16 * 1024;

std::atomic<std::uint16_t> serverPort{0};
std::mutex answersLock;
std::vector<std::string> answers;
std::size_t served = 0;

std::string nextAnswer()
{
    std::lock_guard<std::mutex> lock(answersLock);
    if (answers.empty())
        return "";
    return answers[served < answers.size() ? served++ : answers.size() - 1];
}

// Reads the request head (and stops early when it does not come) before answering:
// a server that answers unread data resets the connection.
void readRequest(int fd)
{
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, REQUEST_WAIT_MS) <= 0)
            return;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        head.append(buf, static_cast<std::size_t>(n));
    }
}

void serve(int listener)
{
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        readRequest(fd);
        std::string answer = nextAnswer();
        for (std::size_t at = 0; at < answer.size();) {
            ssize_t n = send(fd, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        shutdown(fd, SHUT_WR);
        // Drain what the client still sends (a PUT's body) so the close resets nothing.
        char sink[4096];
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, REQUEST_WAIT_MS) > 0 && recv(fd, sink, sizeof sink, 0) > 0) {
        }
        close(fd);
    }
}

void startServer()
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        fuzz::fail("the loopback server cannot listen", "", 0);
    serverPort = ntohs(a.sin_port);
    std::thread(serve, listener).detach();
}

bool loopback(const sockaddr* sa)
{
    if (sa->sa_family == AF_INET)
        return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24 == 127;
    if (sa->sa_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return false;
}

std::uint16_t portOf(const sockaddr* sa)
{
    return ntohs(sa->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(sa)->sin_port
                                          : reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
}

} // namespace

extern "C" {
int __real_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res);
int __real_connect(int fd, const sockaddr* addr, socklen_t len);

int __wrap_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res)
{
    addrinfo numeric = hints ? *hints : addrinfo{};
    numeric.ai_flags |= AI_NUMERICHOST;
    return __real_getaddrinfo(node, service, &numeric, res);
}

int __wrap_connect(int fd, const sockaddr* addr, socklen_t len)
{
    if (!addr || !loopback(addr) || portOf(addr) != serverPort.load()) {
        errno = ECONNREFUSED;
        return -1;
    }
    return __real_connect(fd, addr, len);
}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUpProcess();
    setenv("CWMP_CERT_DIR", fuzz::scratchDir().c_str(), 1); // no CA: a TLS connection fails its check
    startServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > INPUT_MAX)
        return -1;
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    {
        std::lock_guard<std::mutex> lock(answersLock);
        answers.clear();
        served = 0;
        for (std::size_t at = 0;;) {
            std::size_t next = input.find(SEPARATOR, at);
            answers.push_back(input.substr(at, next == std::string::npos ? std::string::npos : next - at));
            if (next == std::string::npos)
                break;
            at = next + sizeof SEPARATOR - 1;
        }
    }
    std::string url = "http://127.0.0.1:" + std::to_string(serverPort.load()) + "/files/fw.bin";
    bool credentials = data[0] & 2;
    HttpBody file;
    http_bodyInit(&file, FILE_LIMIT);
    FileRequest r{};
    r.url = url.c_str();
    r.username = credentials ? "cpe" : "";
    r.password = credentials ? "secret" : "";
    r.passphrase = "";
    r.put = data[0] & 1;
    r.body = "log line\n";
    r.bodyLength = r.put ? 9 : 0;
    r.into = r.put ? nullptr : &file;
    int rc = httpClient(r);
    if (rc == 0 && !r.put && (!file.data || file.len == 0 || file.len > FILE_LIMIT || file.overflow))
        fuzz::fail("a download taken without a whole file", input.data(), input.size());
    if (rc != 0 && rc != TRANSFER_NO_CONNECTION && rc != TRANSFER_DOWNLOAD_FAILED && rc != TRANSFER_UPLOAD_FAILED &&
        rc != TRANSFER_BAD_CREDENTIALS)
        fuzz::fail("a transfer fault code of no kind", input.data(), input.size());
    http_bodyFree(&file);
    return 0;
}
