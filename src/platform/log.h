// Log records of the agent and its tools.
//
// Every record carries a level, the name of the function that logged it and
// the source line. In the foreground the records go to standard error, in a
// daemon to syslog. The last records are also kept in a bounded ring in memory
// (the vendor log file an ACS may upload). Tests install a sink to look at the
// records themselves.
#pragma once

#include <cstddef>

enum : int {
    LOG_LEVEL_DEBUG = 1, // steps of a normal run, for whoever follows one closely
    LOG_LEVEL_NOTE = 2, // a few notes: what start-up did, what a session does
    LOG_LEVEL_FAIL = 8, // every failure
};

// One record. A trailing line feed of the message is dropped; the message is
// cut at LOG_TEXT_MAX - 1 characters (a log line, never a protocol text).
void sys_log(int level, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define CWMP_LOG(level, ...) sys_log((level), __func__, __LINE__, __VA_ARGS__)
#define LOG_FAIL(...) CWMP_LOG(LOG_LEVEL_FAIL, __VA_ARGS__)
#define LOG_NOTE(...) CWMP_LOG(LOG_LEVEL_NOTE, __VA_ARGS__)
#define LOG_DEBUG(...) CWMP_LOG(LOG_LEVEL_DEBUG, __VA_ARGS__)

constexpr std::size_t LOG_FUNC_MAX = 64;
constexpr std::size_t LOG_TEXT_MAX = 512;
constexpr std::size_t LOG_RING_SIZE = 32 * 1024; // bytes of recent records kept in memory

struct LogRecord {
    int level;
    char func[LOG_FUNC_MAX];
    int line;
    char text[LOG_TEXT_MAX];
};

enum class LogTarget { Stderr, Syslog, None };

// Where records go besides the ring and the sink (standard error by default).
void sys_logSetTarget(LogTarget target, const char* ident);

// Tests, and a program that shows records its own way: every record is also
// handed to sink (null removes it). The sink runs
// on the logging thread, under the log's lock: it must not log.
using LogSink = void (*)(const LogRecord& record, void* ctx);
void sys_logSetSink(LogSink sink, void* ctx);

// Copies the ring's records as text lines, oldest first, into out (at most
// cap - 1 characters and a NUL). Returns the number of characters copied.
std::size_t sys_logRing(char* out, std::size_t cap);
