// Log records: what the sink sees, the cuts applied to long texts, and the
// ring of recent lines.
#include "log_capture.h"

#include "platform/log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sizes the buffer one past LOG_RING_SIZE so a full ring and its terminating NUL fit, then trims
// the string to the length sys_logRing returns.
std::string ringText() {
    std::string out(LOG_RING_SIZE + 1, '\0');
    out.resize(sys_logRing(out.data(), out.size()));
    return out;
}

// Splits on line feeds, and a trailing feed adds no empty piece: "a\nb\n" gives {"a", "b"}, while
// "a\n\nb" keeps the empty middle line.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

// "prog[pid]: level func(line): text", the shape every ring line must have.
bool wellFormed(const std::string& line) {
    // program_invocation_short_name is glibc's name of the running program, so the check needs no
    // fixed program name.
    std::string prefix = std::string(program_invocation_short_name) + "[";
    // rfind starting at position 0 only matches at the start of the line, which makes it a prefix
    // test.
    return line.rfind(prefix, 0) == 0 && line.find("]: ") != std::string::npos &&
           line.find("): ") != std::string::npos && line.find('\n') == std::string::npos;
}

} // namespace

TEST(Log, SinkGetsTheRecordAsLogged) {
    struct Row {
        const char* fault;
        int level;
        const char* func;
        std::string message;
        std::string expectedText;
        std::string expectedFunc;
    };
    // Both texts overrun their fields, and the rows expect one character less than each maximum,
    // which leaves room for the terminating NUL.
    const std::string longText(LOG_TEXT_MAX + 100, 'x');
    const std::string longFunc(LOG_FUNC_MAX + 10, 'f');
    const Row rows[] = {
        {"record fields lost", LOG_LEVEL_NOTE, "startAgent", "started 3 threads", "started 3 threads",
         "startAgent"},
        {"trailing line feed kept", LOG_LEVEL_FAIL, "readState", "bad line\n", "bad line", "readState"},
        {"inner line feed dropped", LOG_LEVEL_FAIL, "f", "a\nb", "a\nb", "f"},
        {"text not cut to the record", LOG_LEVEL_NOTE, "f", longText, longText.substr(0, LOG_TEXT_MAX - 1),
         "f"},
        {"function name overruns the record", LOG_LEVEL_NOTE, longFunc.c_str(), "m", "m",
         longFunc.substr(0, LOG_FUNC_MAX - 1)},
        {"null function name crashes", LOG_LEVEL_NOTE, nullptr, "m", "m", "?"},
    };
    for (const Row& row : rows) {
        // A fresh capture for each row means each row sees only its own record.
        LogCapture capture;
        // Passing the message through "%s" keeps any % in the row text from being read as a
        // format.
        sys_log(row.level, row.func, 42, "%s", row.message.c_str());
        auto records = capture.take();
        ASSERT_EQ(records.size(), 1u) << row.fault;
        EXPECT_EQ(records[0].level, row.level) << row.fault;
        EXPECT_EQ(records[0].func, row.expectedFunc) << row.fault;
        EXPECT_EQ(records[0].line, 42) << row.fault;
        EXPECT_EQ(records[0].text, row.expectedText) << row.fault;
    }
}

TEST(Log, MacrosGiveLevelFunctionAndLineAndKeepErrno) {
    LogCapture capture;
    errno = ENOENT;
    // The expected line is the next one, where LOG_FAIL picks up __LINE__ itself.
    int line = __LINE__ + 1;
    LOG_FAIL("open %s: %d", "state", 7);
    EXPECT_EQ(errno, ENOENT) << "a caller that logs and then reads errno must see its own value";
    LOG_NOTE("done");
    auto records = capture.take();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, LOG_LEVEL_FAIL);
    // Inside a gtest TEST the body runs in a member function named TestBody, which is the name
    // __func__ gives the macro.
    EXPECT_EQ(records[0].func, "TestBody");
    EXPECT_EQ(records[0].line, line);
    EXPECT_EQ(records[0].text, "open state: 7");
    EXPECT_EQ(records[1].level, LOG_LEVEL_NOTE);
}

TEST(Log, RingKeepsTheNewestWholeLinesWithinItsSize) {
    LogCapture capture;
    // Enough lines to wrap the ring several times, with lengths that do not
    // divide its size, so that the oldest line is dropped at every offset.
    const int total = static_cast<int>(3 * LOG_RING_SIZE / 40);
    for (int i = 0; i < total; i++)
        LOG_NOTE("ring line %d %.*s", i, i % 23, "abcdefghijklmnopqrstuvwxyz");

    std::string ring = ringText();
    ASSERT_LE(ring.size(), LOG_RING_SIZE);
    ASSERT_FALSE(ring.empty());
    EXPECT_EQ(ring.back(), '\n');
    auto lines = splitLines(ring);
    // More than 100 lines must survive, so the ring keeps many of the newest rather than only a
    // few.
    ASSERT_GT(lines.size(), 100u);
    int expected = -1;
    for (const auto& line : lines) {
        ASSERT_TRUE(wellFormed(line)) << "a cut or torn line: " << line;
        int n = -1;
        // The number is parsed from where "ring line " starts, because the prefix before it holds
        // the pid and source line.
        ASSERT_EQ(std::sscanf(line.c_str() + line.find("ring line "), "ring line %d", &n), 1) << line;
        // The oldest kept line can be any number; from there on, each must follow the one before.
        if (expected >= 0) {
            EXPECT_EQ(n, expected) << "lines lost or out of order";
        }
        expected = n + 1;
    }
    // After the loop expected is the last number plus one, so it equals total only if line total-1
    // came last.
    EXPECT_EQ(expected, total) << "the newest line is missing";
    // Close to full: dropping more than the oldest lines wastes the ring.
    EXPECT_GT(ring.size() + LOG_TEXT_MAX + 200, LOG_RING_SIZE);
}

TEST(Log, RingCopyIntoSmallBufferGivesNewestWholeLines) {
    LogCapture capture;
    for (int i = 0; i < 50; i++)
        LOG_NOTE("small copy %d", i);
    const std::size_t caps[] = {1, 10, 100, 1000};
    for (std::size_t cap : caps) {
        // Eight '#' bytes past cap reveal any write beyond the size passed in.
        std::vector<char> out(cap + 8, '#');
        std::size_t n = sys_logRing(out.data(), cap);
        // At most cap-1 bytes of text fit beside the NUL, so cap 1 always gives an empty string.
        ASSERT_LE(n, cap - 1) << "cap " << cap;
        EXPECT_EQ(out[n], '\0') << "cap " << cap;
        EXPECT_EQ(out[cap], '#') << "written past cap " << cap;
        std::string text(out.data(), n);
        // For the small caps a whole line may not fit; an empty copy is accepted, but a cut line
        // is not.
        if (n > 0) {
            EXPECT_NE(text.find("small copy 49\n"), std::string::npos) << "newest line missing, cap " << cap;
            for (const auto& line : splitLines(text))
                EXPECT_TRUE(wellFormed(line)) << line;
        }
    }
    // A null destination copies nothing and returns 0.
    EXPECT_EQ(sys_logRing(nullptr, 100), 0u);
}

TEST(Log, LinesFromSeveralThreadsStayWhole) {
    LogCapture capture;
    constexpr int threads = 4;
    constexpr int perThread = 300;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([t] {
            for (int i = 0; i < perThread; i++)
                LOG_NOTE("thread %d line %d", t, i);
        });
    for (auto& th : pool)
        th.join();
    // Every call reaches the sink: 4 threads of 300 lines give 1200 records.
    EXPECT_EQ(capture.take().size(), static_cast<std::size_t>(threads * perThread));
    // Lines written at the same time from different threads must not interleave inside the ring.
    for (const auto& line : splitLines(ringText()))
        ASSERT_TRUE(wellFormed(line)) << line;
}
