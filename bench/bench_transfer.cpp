// Benchmark of a firmware download: the agent's HTTP file client fetching a
// 16 MiB image over loopback into memory, against curl fetching the same
// file to /dev/null, both from one small server thread of this program that
// sends the image from memory. Counters: the peak private memory each client
// grew by (the agent's should be the image once, plus a small constant).
// What it shows is in README.md beside this file.
#include "file_client.h"
#include "response.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::size_t IMAGE_SIZE = 16 * 1024 * 1024;

// Answers every connection with the image, then closes it.
struct ImageServer {
    std::string image = std::string(IMAGE_SIZE, 'i');
    int listener = -1;
    std::uint16_t port = 0;
    std::thread thread;

    ImageServer()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 8) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        thread = std::thread([this] { serve(); });
        thread.detach(); // serves until the program ends
    }

    void serve()
    {
        for (;;) {
            int c = accept(listener, nullptr, nullptr);
            if (c < 0)
                continue;
            char request[4096];
            std::string head;
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(c, request, sizeof request);
                if (n <= 0)
                    break;
                head.append(request, static_cast<std::size_t>(n));
            }
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(image.size()) + "\r\nConnection: close\r\n\r\n";
            bool ok = write(c, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
            for (std::size_t at = 0; ok && at < image.size();) {
                ssize_t n = write(c, image.data() + at, image.size() - at);
                ok = n > 0;
                at += ok ? static_cast<std::size_t>(n) : 0;
            }
            close(c);
        }
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/image.bin"; }
};

long maxRssKiB()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_maxrss;
}

ImageServer& server()
{
    static ImageServer s;
    return s;
}

// The program's peak before any download: the server's image is in it already.
long baselineKiB()
{
    server();
    static long kib = maxRssKiB();
    return kib;
}

void BM_agentDownload(benchmark::State& state)
{
    long before = baselineKiB();
    std::string url = server().url();
    for (auto _ : state) {
        HttpBody body;
        http_bodyInit(&body, IMAGE_SIZE);
        FileRequest r{url.c_str(), "", "", "", false, nullptr, 0, &body};
        if (httpClient(r) != 0 || body.len != IMAGE_SIZE) {
            state.SkipWithError("the download failed");
            http_bodyFree(&body);
            return;
        }
        benchmark::DoNotOptimize(body.data);
        http_bodyFree(&body);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * IMAGE_SIZE));
    state.counters["peak_growth_MiB"] = static_cast<double>(maxRssKiB() - before) / 1024.0;
    state.counters["image_MiB"] = static_cast<double>(IMAGE_SIZE) / (1024.0 * 1024.0);
}

void BM_curlDownload(benchmark::State& state)
{
    ImageServer& s = server();
    std::string url = s.url();
    long childPeak = 0;
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            execlp("curl", "curl", "-s", "-o", "/dev/null", url.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage r{};
        if (pid < 0 || wait4(pid, &status, 0, &r) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed (is it installed?)");
            return;
        }
        childPeak = r.ru_maxrss > childPeak ? r.ru_maxrss : childPeak;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * IMAGE_SIZE));
    state.counters["peak_MiB"] = static_cast<double>(childPeak) / 1024.0;
}

} // namespace

BENCHMARK(BM_agentDownload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_curlDownload)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
