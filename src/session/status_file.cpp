/*
 * Turns an AgentStatus record into the status file's lines of text and back, writes that text to
 * the run directory through a temporary file and a rename, reads it back, and renders the record
 * as JSON. Formatting goes through Out, a fixed-buffer writer whose ok flag, once false, makes the
 * whole result -1. Parsing reads line by line and hands each key and value to applyLine, which
 * fills the record and attaches events and rpc lines to the last session line seen. Text starts
 * with FILE_MAGIC and ends with an "end" line, and a parse that misses either fails.
 */
#include "status_file.h"

#include "log.h"
#include "textout.h"
#include "utf8.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <unistd.h>

namespace {

// The first line of every file: the parser rejects any text whose first line differs.
constexpr const char* FILE_MAGIC = "cwmpd-status 1";
constexpr const char* FILE_NAME = "status";
constexpr const char* TEMP_NAME = "status.tmp";
constexpr std::size_t PATH_MAX_LEN = 4096;
// Parsing copies each line into a stack array of this size, so a line of 1024 characters or more
// makes the whole parse fail.
constexpr std::size_t LINE_MAX_LEN = 1024; // longer than any line the writer makes
// Keys of 24 characters or more are rejected before any lookup.
constexpr std::size_t KEY_MAX = 24;

// A file of the run directory. (On the heap, not in a PATH_MAX buffer on the
// stack: the transaction thread writes the file, and the calls below would
// reach pages of its stack it needs for nothing else.)
std::string fileIn(const char* dir, const char* name)
{
    return std::string(dir) + "/" + name;
}

// The status text in a fixed buffer (TextOut), with what its lines need.
// The file is written a few times a session: its lines are appended piece by
// piece, without a printf per field.
struct Out : TextOut {
    // Needs room for the character and a NUL: with cap 10 it writes at len 8 and fails at len 9. A
    // failure clears ok, so every later put on this Out fails too.
    bool put(char c)
    {
        if (!ok || cap - len < 2)
            return ok = false;
        dst[len++] = c;
        dst[len] = '\0';
        return true;
    }

    // A value that must stay on its line: control characters become '?'.
    // Runs of plain characters are copied whole.
    bool line(const char* key, const char* value)
    {
        if (!text(key) || !put(' '))
            return false;
        for (const char* p = value; *p;) {
            const char* run = p;
            // Stops at a control character (below 0x20, or 0x7f) or at the end; a value of a, tab,
            // b is written as "a?b".
            while (*p && static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f)
                ++p;
            if (p > run && !TextOut::put(run, static_cast<std::uint32_t>(p - run)))
                return false;
            if (*p && !put('?'))
                return false;
            // Steps over the control character just replaced, but never past the terminating NUL.
            p += *p ? 1 : 0;
        }
        return put('\n');
    }

    // "key number\n"
    bool number(const char* key, long long v) { return text(key) && put(' ') && decimal(v) && put('\n'); }
};

template <std::size_t N> void copyText(char (&dst)[N], const char* src, std::size_t len)
{
    // Truncates to N-1 bytes so dst always ends in a NUL; src need not be NUL-terminated at len.
    std::size_t n = len < N - 1 ? len : N - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// A decimal number of the whole text within [min, max].
bool number(const char* text, std::int64_t min, std::int64_t max, std::int64_t* out)
{
    // strtoll alone would accept leading spaces and a '+'; requiring a digit or '-' first accepts
    // only the form the writer produces.
    if (!*text || (*text != '-' && (*text < '0' || *text > '9')))
        return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    // errno catches overflow, *end catches trailing text such as "12x", and the range check
    // applies the caller's bounds.
    if (errno || *end || v < min || v > max)
        return false;
    *out = v;
    return true;
}

bool unsignedNumber(const char* text, std::uint32_t* out)
{
    std::int64_t v = 0;
    if (!number(text, 0, UINT32_MAX, &v))
        return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}

bool timeValue(const char* text, std::int64_t* out)
{
    // Times are seconds, non-negative and at most half of INT64_MAX.
    return number(text, 0, INT64_MAX / 2, out);
}

// "START END RESULT..." of a session line.
bool sessionLine(const char* value, StatusSession* s)
{
    char start[24], end[24];
    int used = 0;
    // The space after the second %23s skips the spaces before the result, so used points at its
    // first character, and a missing result fails. "100 160 failed connect" gives start 100, end
    // 160, result "failed connect".
    if (std::sscanf(value, "%23s %23s %n", start, end, &used) != 2 || used == 0 || !value[used])
        return false;
    copyText(s->result, value + used, std::strlen(value + used));
    return timeValue(start, &s->start) && timeValue(end, &s->end);
}

// "METHOD ok" or "METHOD CODE" of an rpc line.
bool rpcLine(const char* value, StatusSession* s)
{
    // The last space splits method from result: "GetRPCMethods ok" keeps fault 0, "Reboot 9002"
    // keeps 9002; a line whose only space is its first character has no method and fails.
    const char* space = std::strrchr(value, ' ');
    if (!space || space == value)
        return false;
    std::int64_t code = 0;
    if (std::strcmp(space + 1, "ok") != 0 && !number(space + 1, 1, INT32_MAX, &code))
        return false;
    // Past STATUS_RPCS_KEPT the line is still checked, but only counted in rpcsMore.
    if (s->rpcCount >= STATUS_RPCS_KEPT) {
        ++s->rpcsMore;
        return true;
    }
    StatusRpc* r = &s->rpcs[s->rpcCount++];
    copyText(r->method, value, static_cast<std::size_t>(space - value));
    r->fault = static_cast<std::int32_t>(code);
    return true;
}

// One "key value" line into *out. false when it is not understood.
bool applyLine(const char* key, const char* value, AgentStatus* out)
{
    // Events, rpc and rpc-more lines belong to the latest session line; before any session line
    // they fall through to false.
    StatusSession* last = out->sessionCount ? &out->sessions[out->sessionCount - 1] : nullptr;
    if (std::strcmp(key, "pid") == 0)
        return number(value, 1, INT32_MAX, &out->pid);
    if (std::strcmp(key, "state") == 0) {
        for (std::int32_t st : {STATUS_IDLE, STATUS_IN_SESSION, STATUS_WAITING_RETRY})
            if (std::strcmp(value, cwmp_statusStateName(st)) == 0) {
                out->state = st;
                return true;
            }
        return false;
    }
    if (std::strcmp(key, "since") == 0)
        return timeValue(value, &out->since);
    if (std::strcmp(key, "pending") == 0) {
        copyText(out->pending, value, std::strlen(value));
        return true;
    }
    if (std::strcmp(key, "retry-count") == 0)
        return unsignedNumber(value, &out->retryCount);
    if (std::strcmp(key, "retry-due") == 0)
        return timeValue(value, &out->retryDue);
    if (std::strcmp(key, "periodic-due") == 0)
        return timeValue(value, &out->periodicDue);
    if (std::strcmp(key, "acs-url") == 0) {
        copyText(out->acsUrl, value, std::strlen(value));
        return true;
    }
    if (std::strcmp(key, "connreq-url") == 0) {
        copyText(out->connReqUrl, value, std::strlen(value));
        return true;
    }
    if (std::strcmp(key, "session") == 0) {
        // A session line beyond STATUS_SESSIONS_KEPT makes the file not understood instead of
        // being dropped.
        if (out->sessionCount >= STATUS_SESSIONS_KEPT)
            return false;
        StatusSession* s = &out->sessions[out->sessionCount++];
        *s = StatusSession{};
        return sessionLine(value, s);
    }
    if (std::strcmp(key, "events") == 0 && last) {
        copyText(last->events, value, std::strlen(value));
        return true;
    }
    if (std::strcmp(key, "rpc") == 0 && last)
        return rpcLine(value, last);
    if (std::strcmp(key, "rpc-more") == 0 && last)
        return unsignedNumber(value, &last->rpcsMore);
    // An unknown key fails the whole parse.
    return false;
}

// One session's lines.
bool formatSession(Out* o, const StatusSession* s)
{
    // The session line's value, checked for control characters as a whole like every other value.
    char head[STATUS_RESULT_SIZE + 48];
    // The buffer holds the longest result plus room for two numbers and their spaces; an empty
    // result is written as "ok".
    Out h{{head, sizeof head}};
    h.decimal(s->start) && h.put(' ') && h.decimal(s->end) && h.put(' ') && h.text(s->result[0] ? s->result : "ok");
    if (!h.ok || !o->line("session", head) || !o->line("events", s->events))
        return false;
    // rpcCount is clamped to the array, so a larger count never reads past rpcs.
    std::uint32_t count = s->rpcCount < STATUS_RPCS_KEPT ? s->rpcCount : STATUS_RPCS_KEPT;
    for (std::uint32_t i = 0; i < count; ++i) {
        const StatusRpc& r = s->rpcs[i];
        // The method is the line's middle: a space in it would move the result.
        char method[STATUS_METHOD_SIZE];
        copyText(method, r.method, std::strlen(r.method));
        for (char* p = method; *p; ++p)
            if (*p == ' ')
                *p = '_';
        // A zero fault is written as "ok", any other code in decimal, matching what rpcLine reads
        // back.
        char result[16] = "ok";
        if (r.fault) {
            Out f{{result, sizeof result}};
            f.decimal(r.fault);
        }
        // "rpc " and then line() give "rpc METHOD RESULT"; an empty method becomes "?" so rpcLine
        // still finds a method before the last space.
        if (!o->text("rpc ") || !o->line(method[0] ? method : "?", result))
            return false;
    }
    // The rpc-more line is written only when some rpcs went unlisted.
    return !s->rpcsMore || o->number("rpc-more", s->rpcsMore);
}

// A JSON string: quotes, backslash and control characters escaped, UTF-8 kept, other bytes '?'.
bool jsonString(Out* o, const char* text, std::size_t len)
{
    if (!o->put('"'))
        return false;
    for (std::size_t i = 0; i < len;) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            if (!o->put('\\') || !o->put(static_cast<char>(c)))
                return false;
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            if (!o->add("\\u%04x", c))
                return false;
            ++i;
        } else if (c < 0x80) {
            if (!o->put(static_cast<char>(c)))
                return false;
            ++i;
        } else {
            // A length of 0 means the byte starts no valid character: one '?' is written and one
            // byte skipped; otherwise all n bytes are copied.
            std::size_t n = utf8_xmlCharLength(text + i, len - i);
            for (std::size_t k = 0; k < (n ? n : 1); ++k)
                if (!o->put(n ? text[i + k] : '?'))
                    return false;
            i += n ? n : 1;
        }
    }
    return o->put('"');
}

bool jsonString(Out* o, const char* text)
{
    return jsonString(o, text, std::strlen(text));
}

// A comma-separated list of event codes as a JSON array of strings.
bool jsonEvents(Out* o, const char* list)
{
    if (!o->put('['))
        return false;
    // "A,B" gives ["A", "B"], an empty list gives [], and a trailing comma adds no element because
    // the loop ends at the NUL.
    for (const char* p = list; *p;) {
        const char* comma = std::strchr(p, ',');
        std::size_t n = comma ? static_cast<std::size_t>(comma - p) : std::strlen(p);
        if ((p != list && !o->add(", ")) || !jsonString(o, p, n))
            return false;
        p += n + (comma ? 1 : 0);
    }
    return o->put(']');
}

bool jsonSession(Out* o, const StatusSession* s)
{
    // "failed connect": the result's first word, then why.
    const char* space = std::strchr(s->result, ' ');
    // Without a space the whole result is the word and the reason is empty: "ok" gives result "ok"
    // and reason "".
    std::size_t word = space ? static_cast<std::size_t>(space - s->result) : std::strlen(s->result);
    if (!o->add("{\"start\": %lld, \"end\": %lld, \"events\": ", static_cast<long long>(s->start),
                static_cast<long long>(s->end)) ||
        !jsonEvents(o, s->events) || !o->add(", \"result\": ") || !jsonString(o, s->result, word) ||
        !o->add(", \"reason\": ") || !jsonString(o, space ? space + 1 : "") || !o->add(", \"rpcs\": ["))
        return false;
    for (std::uint32_t i = 0; i < s->rpcCount && i < STATUS_RPCS_KEPT; ++i) {
        const StatusRpc& r = s->rpcs[i];
        if ((i && !o->add(", ")) || !o->add("{\"method\": ") || !jsonString(o, r.method))
            return false;
        bool ok = r.fault ? o->add(", \"result\": \"fault\", \"fault_code\": %d}", r.fault)
                          : o->add(", \"result\": \"ok\"}");
        if (!ok)
            return false;
    }
    // rpcs_not_listed is always present, 0 when nothing went unlisted.
    return o->add("], \"rpcs_not_listed\": %u}", s->rpcsMore);
}

std::int64_t remaining(std::int64_t due, std::int64_t now)
{
    // Never negative: with now 130, a due of 160 gives 30, a due of 100 gives 0, and a due of 0
    // (none armed) gives 0.
    return due > now ? due - now : 0;
}

} // namespace

const char* cwmp_statusStateName(std::int32_t state)
{
    // Any other value, out-of-range ones included, is named "idle".
    switch (state) {
    case STATUS_IN_SESSION: return "session";
    case STATUS_WAITING_RETRY: return "retry";
    default: return "idle";
    }
}

void cwmp_statusStripUserinfo(const char* url, char* dst, std::size_t cap)
{
    if (!cap)
        return;
    dst[0] = '\0';
    if (!url)
        return;
    // The authority runs from "//" to the next '/', '?' or '#'; its last '@' ends the userinfo.
    const char* authority = std::strstr(url, "//");
    // Without "//" there is no authority and the URL is copied whole.
    std::size_t head = 0;
    const char* rest = url;
    if (authority) {
        authority += 2;
        const char* endAuth = authority + std::strcspn(authority, "/?#");
        const char* at = nullptr;
        for (const char* p = authority; p < endAuth; ++p)
            if (*p == '@')
                at = p;
        head = static_cast<std::size_t>(authority - url);
        rest = at ? at + 1 : authority;
    }
    // As snprintf("%.*s%s") would, cut to fit, without its cost: the agent strips two URLs at every periodic Inform.
    std::size_t restLen = std::strlen(rest);
    // The head is cut first and the rest fills what is left; n + m never exceeds cap - 1, which
    // leaves room for the NUL.
    std::size_t n = head < cap - 1 ? head : cap - 1;
    std::memcpy(dst, url, n);
    std::size_t m = restLen < cap - 1 - n ? restLen : cap - 1 - n;
    std::memcpy(dst + n, rest, m);
    dst[n + m] = '\0';
}

int cwmp_statusFormat(const AgentStatus* s, char* dst, std::size_t cap)
{
    if (!s)
        return -1;
    const StatusSession* listed[STATUS_SESSIONS_KEPT];
    // A pointer list over the record's own sessions lets both entry points share one writer.
    std::uint32_t count = s->sessionCount < STATUS_SESSIONS_KEPT ? s->sessionCount : STATUS_SESSIONS_KEPT;
    for (std::uint32_t i = 0; i < count; ++i)
        listed[i] = &s->sessions[i];
    return cwmp_statusFormatListing(s, listed, count, dst, cap);
}

int cwmp_statusFormatListing(const AgentStatus* s, const StatusSession* const* sessions, std::uint32_t count,
                             char* dst, std::size_t cap)
{
    if (!s || !dst || cap < 2 || (count && !sessions))
        return -1;
    // Out's capacity is 32-bit, so a larger buffer is used only up to UINT32_MAX.
    Out o{{dst, static_cast<std::uint32_t>(cap < UINT32_MAX ? cap : UINT32_MAX)}};
    // The && chain stops at the first field that does not fit; ok then stays false and the call
    // returns -1.
    o.text(FILE_MAGIC) && o.put('\n') && o.number("pid", s->pid) && o.text("state ") &&
        o.text(cwmp_statusStateName(s->state)) && o.put('\n') && o.number("since", s->since) &&
        o.line("pending", s->pending) && o.number("retry-count", s->retryCount) &&
        o.number("retry-due", s->retryDue) && o.number("periodic-due", s->periodicDue) &&
        o.line("acs-url", s->acsUrl) && o.line("connreq-url", s->connReqUrl);
    for (std::uint32_t i = 0; i < count && i < STATUS_SESSIONS_KEPT && o.ok; ++i)
        formatSession(&o, sessions[i]);
    // The end line is what the parser requires to accept a whole file.
    o.text("end\n");
    // The length excludes the NUL that put keeps behind each character.
    return o.ok ? static_cast<int>(o.len) : -1;
}

int cwmp_statusParse(const char* text, std::size_t len, AgentStatus* out)
{
    if (!text || !out)
        return -1;
    *out = AgentStatus{};
    std::size_t pos = 0;
    bool first = true;
    while (pos < len) {
        const char* nl = static_cast<const char*>(std::memchr(text + pos, '\n', len - pos));
        if (!nl)
            return -1; // a line without its end: not a whole file
        std::size_t n = static_cast<std::size_t>(nl - (text + pos));
        // A line this long could not be copied with its NUL, so the text is rejected.
        if (n >= LINE_MAX_LEN)
            return -1;
        char line[LINE_MAX_LEN];
        std::memcpy(line, text + pos, n);
        line[n] = '\0';
        pos += n + 1;
        if (first) {
            if (std::strcmp(line, FILE_MAGIC) != 0)
                return -1;
            first = false;
            continue;
        }
        if (std::strcmp(line, "end") == 0)
            return out->pid > 0 ? 0 : -1;
        char* space = std::strchr(line, ' ');
        char key[KEY_MAX];
        // A line without a space is a key with an empty value.
        std::size_t keyLen = space ? static_cast<std::size_t>(space - line) : n;
        if (keyLen >= KEY_MAX)
            return -1;
        copyText(key, line, keyLen);
        if (!applyLine(key, space ? space + 1 : "", out))
            return -1;
    }
    // Text used up before an "end" line is not a whole file.
    return -1;
}

int cwmp_statusSave(const char* dir, const AgentStatus* s)
{
    // Static, so the STATUS_TEXT_MAX bytes are not on the caller's stack; every call shares this
    // one buffer.
    static char text[STATUS_TEXT_MAX];
    int len = cwmp_statusFormat(s, text, sizeof text);
    if (len < 0) {
        LOG_FAIL("status does not fit %zu bytes: not written", sizeof text);
        return -1;
    }
    return cwmp_statusWrite(dir, text, static_cast<std::size_t>(len));
}

int cwmp_statusWrite(const char* dir, const char* text, std::size_t len)
{
    std::string temp = fileIn(dir, TEMP_NAME);
    std::string path = fileIn(dir, FILE_NAME);
    // Paths of PATH_MAX_LEN characters or more are refused before any file is opened.
    if (temp.size() >= PATH_MAX_LEN) { // the longer name
        LOG_FAIL("status file path too long under %s", dir);
        return -1;
    }
    // O_TRUNC empties a temporary file left behind by an earlier failed write.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG_FAIL("cannot create %s: %s", temp.c_str(), std::strerror(errno));
        return -1;
    }
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, text + done, len - done);
        // A write cut by a signal is retried; a zero or failed write ends the loop with done short
        // of len.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // A short write keeps its errno; a close failure is reported only when nothing failed before
    // it.
    int err = done == len ? 0 : errno;
    if (close(fd) != 0 && !err)
        err = errno;
    // A reader sees the old file or the new one whole: the new one replaces it only once written.
    if (err || rename(temp.c_str(), path.c_str()) != 0) {
        LOG_FAIL("cannot write %s: %s", path.c_str(), std::strerror(err ? err : errno));
        // Removing the temporary file on any failure leaves the previous status file as it was.
        unlink(temp.c_str());
        return -1;
    }
    return 0;
}

int cwmp_statusLoad(const char* dir, AgentStatus* out)
{
    std::string path = fileIn(dir, FILE_NAME);
    if (path.size() >= PATH_MAX_LEN)
        return -2;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file (-1) is told apart from one that exists but cannot be opened (-2).
    if (fd < 0)
        return errno == ENOENT ? -1 : -2;
    static char text[STATUS_TEXT_MAX];
    std::size_t len = 0;
    for (;;) {
        ssize_t n = read(fd, text + len, sizeof text - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += static_cast<std::size_t>(n);
        // Reading stops once the buffer is full, and such a file is then refused as -2 instead of
        // being parsed in part.
        if (len == sizeof text)
            break;
    }
    close(fd);
    return len < sizeof text && cwmp_statusParse(text, len, out) == 0 ? 0 : -2;
}

bool cwmp_statusAgentAlive(const AgentStatus* s)
{
    if (!s || s->pid <= 0)
        return false;
    // EPERM: a process of another user holds the pid, the agent's own when run as another user.
    return kill(static_cast<pid_t>(s->pid), 0) == 0 || errno == EPERM;
}

int cwmp_statusJson(const AgentStatus* s, std::int64_t now, char* dst, std::size_t cap)
{
    if (!s || !dst || cap < 2)
        return -1;
    // The pieces below are appended unchecked; o.ok, tested once at the end, decides between the
    // length and -1.
    Out o{{dst, static_cast<std::uint32_t>(cap < UINT32_MAX ? cap : UINT32_MAX)}};
    o.add("{\"pid\": %lld, \"state\": \"%s\", \"since\": %lld, \"pending_events\": ", static_cast<long long>(s->pid),
          cwmp_statusStateName(s->state), static_cast<long long>(s->since));
    jsonEvents(&o, s->pending);
    // retry_in and periodic_in are seconds from now, clamped at zero by remaining().
    o.add(", \"retry_count\": %u, \"retry_due\": %lld, \"retry_in\": %lld, \"periodic_due\": %lld, "
          "\"periodic_in\": %lld, \"acs_url\": ",
          s->retryCount, static_cast<long long>(s->retryDue), static_cast<long long>(remaining(s->retryDue, now)),
          static_cast<long long>(s->periodicDue), static_cast<long long>(remaining(s->periodicDue, now)));
    jsonString(&o, s->acsUrl);
    o.add(", \"connection_request_url\": ");
    jsonString(&o, s->connReqUrl);
    o.add(", \"sessions\": [");
    for (std::uint32_t i = 0; i < s->sessionCount && i < STATUS_SESSIONS_KEPT && o.ok; ++i)
        (i == 0 || o.add(", ")) && jsonSession(&o, &s->sessions[i]);
    o.add("]}\n");
    return o.ok ? static_cast<int>(o.len) : -1;
}
