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

// Reads lines up to the blank one, then what is left: "line|line|...|#rest",
// or "error" / "end" where a read failed or the stream ended inside a line.
std::string readResponse(int fd)
{
    // A fresh stream state per response; bytes buffered while reading the head remain in it for
    // the body reads that follow.
    CwmpStream s;
    cwmp_streamInit(&s);
    std::string out;
    char line[512];
    for (;;) {
        // A line comes back without its ending: 0 marks the blank line ending the head, STREAM_END
        // a stream that closed inside a line, and any other negative an error.
        long n = cwmp_readLine(nullptr, 0, fd, &s, sizeof line, line);
        if (n == STREAM_END)
            return out + "end";
        if (n < 0)
            return out + "error";
        if (n == 0)
            break;
        out += std::string(line) + "|";
    }
    std::string rest;
    char piece[STREAM_READ_SIZE + 1];
    // The body is read until cwmp_readSome returns nothing more; bytes already buffered during the
    // head come out first.
    for (long got; (got = cwmp_readSome(nullptr, 0, fd, &s, piece, 3)) > 0;)
        rest.append(piece, static_cast<std::size_t>(got));
    return out + "#" + rest;
}

struct StreamCase {
    const char* name;
    std::string input;
    std::string expected;
};

// The 600 x's exceed line[512], so that case yields "error" with nothing before it.
const StreamCase streamCases[] = {
    {"head and body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK|Content-Length: 5|#hello"},
    {"a bare LF ends a line too", "a\nb\r\n\nrest", "a|b|#rest"},
    {"a CR inside a line stays", "a\rb\r\n\r\n", "a\rb|#"},
    {"the stream ends inside a line", "a\r\nbc", "a|end"},
    {"a line longer than its buffer is refused", std::string(600, 'x') + "\r\n", "error"},
};

// The input as two packets split at offset: each refill of the stream gets one.
std::string feedAndRead(const std::string& input, std::size_t split)
{
    int sv[2];
    // SOCK_SEQPACKET keeps each write a separate packet, so a read never merges the two halves; a
    // split at 0 or at the end sends a single packet.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    if (split > 0) {
        EXPECT_EQ(write(sv[1], input.data(), split), static_cast<ssize_t>(split));
    }
    if (split < input.size()) {
        EXPECT_EQ(write(sv[1], input.data() + split, input.size() - split),
                  static_cast<ssize_t>(input.size() - split));
    }
    // Closing the write end lets the reader meet end of stream once the data is gone.
    close(sv[1]);
    std::string out = readResponse(sv[0]);
    close(sv[0]);
    return out;
}

} // namespace

TEST(Stream, ReadsResponsesSplitAnywhere)
{
    for (const StreamCase& c : streamCases) {
        // Every offset is tried, 0 and the full length included, so a packet boundary falls
        // between CR and LF, inside a line and inside the body.
        for (std::size_t split = 0; split <= c.input.size(); ++split) {
            LogCapture quiet;
            EXPECT_EQ(feedAndRead(c.input, split), c.expected) << c.name << ", split at " << split;
        }
    }
}

TEST(Stream, PeekTakesNothing)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    ASSERT_EQ(write(sv[1], " x\n", 3), 3);
    close(sv[1]);
    CwmpStream s;
    cwmp_streamInit(&s);
    char buf[8];
    // The peek returns the space without taking it, so readLine still gets " x" (2 bytes); once
    // the line is read and the writer has closed, the peek sees STREAM_END.
    EXPECT_EQ(cwmp_peekByte(nullptr, 0, sv[0], &s), ' ');
    EXPECT_EQ(cwmp_readLine(nullptr, 0, sv[0], &s, sizeof buf, buf), 2);
    EXPECT_STREQ(buf, " x");
    EXPECT_EQ(cwmp_peekByte(nullptr, 0, sv[0], &s), STREAM_END);
    close(sv[0]);
}

// A peer that reads slowly takes a large message in many partial writes.
TEST(Stream, SendWritesEverythingThroughPartialWrites)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    // A 4096-byte send buffer cannot take 256 KiB at once, so cwmp_sockSend must carry on through
    // many partial writes.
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
            // Sleeping 50 microseconds after each 1000-byte read keeps the sender blocked again
            // and again.
            usleep(50);
        }
    });
    EXPECT_EQ(cwmp_sockSend(sv[0], nullptr, message.data(), SEND_TIMEOUT_SECONDS, message.size(), 0), 0);
    // Shutting the write side makes the reader's read return 0, so the thread ends; joining it
    // before comparing keeps received from changing under the check.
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
    // Nobody reads the 4 MiB, so with a 1-second limit the send gives up, returns -4 and logs
    // "send timeout" as its first record.
    EXPECT_EQ(cwmp_sockSend(sv[0], nullptr, message.data(), 1, message.size(), 0), -4);
    auto records = log.take();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].text, "send timeout");
    close(sv[0]);
    close(sv[1]);
}

TEST(Stream, AllocationIsZeroFilled)
{
    // A zero-byte request gives null; 64 bytes must come back all zero.
    EXPECT_EQ(cwmp_malloc(0), nullptr);
    auto* p = static_cast<unsigned char*>(cwmp_malloc(64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(p[i], 0);
    cwmp_free(p);
}
