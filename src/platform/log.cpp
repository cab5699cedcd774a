// Log records: formatting, the three targets (standard error, syslog, none),
// the test sink and the ring of recent lines. One mutex guards all of it, so
// lines from several threads never interleave and the ring stays consistent.
#include "platform/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr std::size_t LOG_IDENT_MAX = 32;   // syslog ident kept for openlog, which keeps the pointer
constexpr std::size_t LOG_PROG_MAX = 32;    // program name shown in a line
constexpr std::size_t LOG_PREFIX_MAX = 160; // "prog[pid]: level func(line): " with prog and func cut
constexpr std::size_t LOG_LINE_MAX = LOG_PREFIX_MAX + LOG_TEXT_MAX + 1; // prefix, text and '\n'
static_assert(LOG_LINE_MAX <= LOG_RING_SIZE, "a whole line must fit in the ring");

struct LogState {
    std::mutex lock;
    LogTarget target = LogTarget::Stderr;
    // Empty until syslog is opened: a text here would move the whole record, ring included, from
    // zeroed memory into the program file's initialised data.
    char ident[LOG_IDENT_MAX] = {};
    LogSink sink = nullptr;
    void* sinkCtx = nullptr;
    // The ring: `used` bytes of whole '\n'-ended lines starting at `start`, wrapping at the end.
    // (Its bookkeeping before it: behind it, it would dirty a page that no line has reached.)
    std::size_t start = 0;
    std::size_t used = 0;
    char ring[LOG_RING_SIZE] = {};
};

LogState& state() {
    static LogState s;
    return s;
}

const char* levelName(int level) {
    if (level <= LOG_LEVEL_DEBUG) return "debug";
    if (level <= LOG_LEVEL_NOTE) return "note";
    if (level < 5) return "info";
    if (level < LOG_LEVEL_FAIL) return "warn";
    return "fail";
}

// Drops the oldest line of the ring. The ring only holds whole lines, so a
// '\n' is always found within `used` bytes.
void ringDropOldest(LogState& s) {
    std::size_t n = 0;
    while (n < s.used && s.ring[(s.start + n) % LOG_RING_SIZE] != '\n')
        n++;
    n = n < s.used ? n + 1 : s.used;
    s.start = (s.start + n) % LOG_RING_SIZE;
    s.used -= n;
}

void ringAppend(LogState& s, const char* line, std::size_t len) {
    while (s.used + len > LOG_RING_SIZE)
        ringDropOldest(s);
    std::size_t at = (s.start + s.used) % LOG_RING_SIZE;
    std::size_t first = len < LOG_RING_SIZE - at ? len : LOG_RING_SIZE - at;
    std::memcpy(s.ring + at, line, first);
    std::memcpy(s.ring, line + first, len - first);
    s.used += len;
}

// Writes the record into line as "prog[pid]: level func(line): text\n".
// Returns the length, never more than LOG_LINE_MAX - 1.
std::size_t formatLine(const LogRecord& r, char* line) {
    int n = std::snprintf(line, LOG_PREFIX_MAX, "%.*s[%d]: %s %s(%d): ", static_cast<int>(LOG_PROG_MAX),
                          program_invocation_short_name, static_cast<int>(getpid()), levelName(r.level),
                          r.func, r.line);
    std::size_t len = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (len >= LOG_PREFIX_MAX) len = LOG_PREFIX_MAX - 1;
    std::size_t textLen = std::strlen(r.text);
    std::memcpy(line + len, r.text, textLen);
    len += textLen;
    line[len++] = '\n';
    line[len] = '\0';
    return len;
}

void emit(LogState& s, const LogRecord& r, const char* line, std::size_t len) {
    switch (s.target) {
    case LogTarget::Stderr:
        // One write per line, so that lines of several processes do not mix either.
        if (::write(STDERR_FILENO, line, len) < 0) {
            // Nowhere left to report it.
        }
        break;
    case LogTarget::Syslog:
        syslog(r.level >= LOG_LEVEL_FAIL ? LOG_ERR : r.level <= LOG_LEVEL_DEBUG ? LOG_DEBUG : LOG_INFO, "%s %s(%d): %s", levelName(r.level), r.func,
               r.line, r.text);
        break;
    case LogTarget::None:
        break;
    }
}

} // namespace

void sys_log(int level, const char* func, int line, const char* fmt, ...) {
    // Callers log a failure and then look at errno: logging must not change it.
    int savedErrno = errno;
    LogRecord r{};
    r.level = level;
    r.line = line;
    std::snprintf(r.func, sizeof r.func, "%s", func ? func : "?");

    if (fmt) {
        std::va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(r.text, sizeof r.text, fmt, ap);
        va_end(ap);
    }
    std::size_t textLen = std::strlen(r.text);
    if (textLen > 0 && r.text[textLen - 1] == '\n') r.text[textLen - 1] = '\0';

    char text[LOG_LINE_MAX];
    std::size_t len = formatLine(r, text);

    LogState& s = state();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        ringAppend(s, text, len);
        emit(s, r, text, len);
        if (s.sink) s.sink(r, s.sinkCtx);
    }
    errno = savedErrno;
}

void sys_logSetTarget(LogTarget target, const char* ident) {
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.target == LogTarget::Syslog) closelog();
    s.target = target;
    if (target == LogTarget::Syslog) {
        if (ident && *ident) std::snprintf(s.ident, sizeof s.ident, "%s", ident);
        else if (!s.ident[0]) std::snprintf(s.ident, sizeof s.ident, "%s", "cwmpd");
        openlog(s.ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
    }
}

void sys_logSetSink(LogSink sink, void* ctx) {
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.sink = sink;
    s.sinkCtx = ctx;
}

// When out is too small for the whole ring, the oldest lines are left out:
// the newest records are the ones worth reading.
std::size_t sys_logRing(char* out, std::size_t cap) {
    if (!out || cap == 0) return 0;
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    std::size_t skip = 0;
    while (s.used - skip > cap - 1) {
        while (skip < s.used && s.ring[(s.start + skip) % LOG_RING_SIZE] != '\n')
            skip++;
        if (skip < s.used) skip++;
    }
    std::size_t n = s.used - skip;
    for (std::size_t i = 0; i < n; i++)
        out[i] = s.ring[(s.start + skip + i) % LOG_RING_SIZE];
    out[n] = '\0';
    return n;
}
