// Buffered reading of responses and time-limited writing, over real sockets.
#include "stream.h"

#include "platform/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::size_t BODY_CAP = 64;

// Reads a response the way the agent does: header lines up to the blank one,
// then the body by its chunks or its Content-Length. "line|line|...|#body",
// or "error".
std::string readResponse(int fd)
{
    CwmpStream s;
    cwmp_streamInit(&s);
    std::string out;
    bool chunked = false;
    std::size_t length = 0;
    char line[512];
    for (;;) {
        long n = cwmp_readLine(nullptr, 0, fd, &s, sizeof line, line);
        if (n < 0)
            return "error";
        if (n == 0)
            break;
        out += std::string(line) + "|";
        std::string l(line);
        chunked = chunked || l == "Transfer-Encoding: chunked";
        if (l.starts_with("Content-Length: "))
            length = std::stoul(l.substr(16));
    }
    char body[BODY_CAP];
    long got = chunked ? cwmp_readChunk(nullptr, 0, fd, &s, body, sizeof body)
                       : length ? cwmp_read(nullptr, 0, fd, &s, body, length) : 0;
    if (got < 0)
        return "error";
    if (got == 0 && length)
        return out + "#end of stream";
    return out + "#" + std::string(body, static_cast<std::size_t>(got));
}

struct StreamCase {
    const char* name;
    std::string input;
    std::string expected;
};

const StreamCase streamCases[] = {
    {"head and body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK|Content-Length: 5|#hello"},
    {"a bare LF does not end a line", "a\nb\r\n\r\n", "a\nb|#"},
    {"chunks 1a and 5 make 31 bytes",
     "H\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n5\r\n01234\r\n0\r\n\r\n",
     "H|Transfer-Encoding: chunked|#abcdefghijklmnopqrstuvwxyz01234"},
    {"chunk extension ignored", "Transfer-Encoding: chunked\r\n\r\n3;name=v\r\nabc\r\n0\r\n\r\n",
     "Transfer-Encoding: chunked|#abc"},
    {"chunked body larger than its buffer is refused",
     "Transfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'x') + "\r\n20\r\n" + std::string(32, 'y') +
         "\r\n0\r\n\r\n",
     "error"},
    {"bad chunk size", "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", "error"},
    {"peer closes in the middle of a body", "Content-Length: 10\r\n\r\nhello", "Content-Length: 10|#end of stream"},
    {"peer closes in the middle of a chunk", "Transfer-Encoding: chunked\r\n\r\n9\r\nabc", "error"},
};

// The input as two packets split at offset: each refill of the stream gets one.
std::string feedAndRead(const std::string& input, std::size_t split)
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    if (split > 0) {
        EXPECT_EQ(write(sv[1], input.data(), split), static_cast<ssize_t>(split));
    }
    if (split < input.size()) {
        EXPECT_EQ(write(sv[1], input.data() + split, input.size() - split),
                  static_cast<ssize_t>(input.size() - split));
    }
    close(sv[1]);
    std::string out = readResponse(sv[0]);
    close(sv[0]);
    return out;
}

} // namespace

TEST(Stream, ReadsResponsesSplitAnywhere)
{
    for (const StreamCase& c : streamCases) {
        for (std::size_t split = 0; split <= c.input.size(); ++split) {
            LogCapture quiet;
            EXPECT_EQ(feedAndRead(c.input, split), c.expected) << c.name << ", split at " << split;
        }
    }
}

TEST(Stream, LongLinesAreCutAndContinued)
{
    std::string line(600, 'a');
    line[510] = 'B';
    line[511] = 'C';
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    std::string input = line + "\r\nnext\r\n";
    ASSERT_EQ(write(sv[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(sv[1]);
    CwmpStream s;
    cwmp_streamInit(&s);
    char buf[512];
    EXPECT_EQ(cwmp_readLine(nullptr, 0, sv[0], &s, sizeof buf, buf), 511);
    EXPECT_EQ(buf[510], 'B');
    EXPECT_EQ(cwmp_readLine(nullptr, 0, sv[0], &s, sizeof buf, buf), 89);
    EXPECT_EQ(buf[0], 'C');
    EXPECT_EQ(cwmp_readLine(nullptr, 0, sv[0], &s, sizeof buf, buf), 4);
    EXPECT_STREQ(buf, "next");
    EXPECT_EQ(cwmp_readLine(nullptr, 0, sv[0], &s, sizeof buf, buf), 0); // end of stream
    EXPECT_EQ(cwmp_readLine(nullptr, 0, sv[0], &s, 1, buf), 0);
    close(sv[0]);
}

// A peer that reads slowly takes a large message in many partial writes.
TEST(Stream, SendWritesEverythingThroughPartialWrites)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string message(256 * 1024, '\0');
    for (std::size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<char>('a' + i % 26);
    std::string received;
    std::thread reader([&] {
        char buf[1000];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0) {
            received.append(buf, static_cast<std::size_t>(n));
            usleep(50);
        }
    });
    EXPECT_EQ(cwmp_sockSend(sv[0], nullptr, message.data(), SEND_TIMEOUT_SECONDS, message.size(), 0), 0);
    shutdown(sv[0], SHUT_WR);
    reader.join();
    EXPECT_TRUE(received == message) << received.size() << " of " << message.size() << " bytes arrived";
    close(sv[0]);
    close(sv[1]);
}

TEST(Stream, SendGivesUpWhenThePeerStopsReading)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string message(4 * 1024 * 1024, 'x');
    LogCapture log;
    EXPECT_EQ(cwmp_sockSend(sv[0], nullptr, message.data(), 1, message.size(), 0), -4);
    auto records = log.take();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].text, "send timeout");
    close(sv[0]);
    close(sv[1]);
}

TEST(Stream, AllocationIsZeroFilled)
{
    EXPECT_EQ(cwmp_malloc(0), nullptr);
    auto* p = static_cast<unsigned char*>(cwmp_malloc(64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(p[i], 0);
    cwmp_free(p);
}
