// The agent's status file: what the agent is doing, for `cwmpctl status`.
//
// One plain record, AgentStatus, written as lines of text to
// CWMP_RUN_DIR/status (a temporary file renamed over it, so a reader sees a
// whole file or the one before) and read back by cwmpctl. The format is in
// this folder's README. This unit knows nothing of the machine: the feeding
// (status.h) fills the record; cwmpctl links this unit alone.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t STATUS_SESSIONS_KEPT = 8;   // the last sessions listed, oldest dropped first
constexpr std::size_t STATUS_RPCS_KEPT = 32;      // the ACS's requests listed per session; more are counted
constexpr std::size_t STATUS_URL_SIZE = 260;      // an ACS URL (256) with its NUL, userinfo stripped
constexpr std::size_t STATUS_EVENTS_SIZE = 320;   // every event code's name, comma separated
constexpr std::size_t STATUS_METHOD_SIZE = 48;    // a method's element name
constexpr std::size_t STATUS_RESULT_SIZE = 40;    // "ok", or "failed " and a word or two
constexpr std::size_t STATUS_TEXT_MAX = 48 * 1024; // the whole file: every field at its longest fits
constexpr std::size_t STATUS_JSON_MAX = 160 * 1024; // its JSON, each character escaped at worst (\u00XX)

enum StatusState : std::int32_t {
    STATUS_IDLE = 0,
    STATUS_IN_SESSION = 1,
    STATUS_WAITING_RETRY = 2,
};

struct StatusRpc {
    char method[STATUS_METHOD_SIZE];
    std::int32_t fault; // the fault code answered; 0: answered without a fault
};

struct StatusSession {
    std::int64_t start; // seconds since 1970
    std::int64_t end;
    char events[STATUS_EVENTS_SIZE]; // the event codes its Inform carried, comma separated
    StatusRpc rpcs[STATUS_RPCS_KEPT];
    std::uint32_t rpcCount;  // of rpcs
    std::uint32_t rpcsMore;  // answered past the ones kept
    char result[STATUS_RESULT_SIZE];
};

struct AgentStatus {
    std::int64_t pid;
    std::int32_t state;   // StatusState
    std::int64_t since;   // when the state began (a session's start, a wait's start)
    char pending[STATUS_EVENTS_SIZE]; // events raised and not yet taken by an ACS, comma separated
    std::uint32_t retryCount;
    std::int64_t retryDue;    // when the next attempt is due; 0: none armed
    std::int64_t periodicDue; // when the next periodic Inform is due; 0: none
    char acsUrl[STATUS_URL_SIZE];
    char connReqUrl[STATUS_URL_SIZE];
    StatusSession sessions[STATUS_SESSIONS_KEPT]; // oldest first
    std::uint32_t sessionCount;
};

// The name of a state in the file and in JSON: "idle", "session", "retry".
const char* cwmp_statusStateName(std::int32_t state);

// Copies url to dst (cap bytes) without its userinfo ("user:password@"), so
// no credential reaches the file. Cut to fit; always NUL-terminated.
void cwmp_statusStripUserinfo(const char* url, char* dst, std::size_t cap);

// Writes s as the file's text into dst (cap bytes, NUL included). Control
// characters of a value are written as '?', so each value stays on its line.
// The length written, or -1 (nothing usable) when it does not fit.
int cwmp_statusFormat(const AgentStatus* s, char* dst, std::size_t cap);

// The same with the sessions given apart from the record: count of them,
// oldest first, at most STATUS_SESSIONS_KEPT; s->sessions is not read. The
// agent lists its ended sessions and the running one this way, without
// copying them into one record.
int cwmp_statusFormatListing(const AgentStatus* s, const StatusSession* const* sessions, std::uint32_t count,
                             char* dst, std::size_t cap);

// Reads the file's text (len bytes, no NUL needed) into *out. 0; -1 when the
// text is not a whole status file (no first line, no "end" line, a line not
// understood, a number out of range). Never reads past len.
int cwmp_statusParse(const char* text, std::size_t len, AgentStatus* out);

// Writes s to dir/status through dir/status.tmp and a rename. 0, or -1 after
// one log line.
int cwmp_statusSave(const char* dir, const AgentStatus* s);

// Writes len bytes of text made by cwmp_statusFormat to dir/status the same
// way. 0, or -1 after one log line.
int cwmp_statusWrite(const char* dir, const char* text, std::size_t len);

// Reads dir/status. 0; -1 when there is no such file; -2 when it cannot be
// read or is not a whole status file.
int cwmp_statusLoad(const char* dir, AgentStatus* out);

// Whether the process s->pid still runs.
bool cwmp_statusAgentAlive(const AgentStatus* s);

// Writes s as one JSON object into dst (cap bytes, NUL included); now (seconds
// since 1970) gives the remaining waits. Strings are escaped as RFC 8259 asks
// and bytes that are not UTF-8 are written as '?'. The length, or -1 when it
// does not fit.
int cwmp_statusJson(const AgentStatus* s, std::int64_t now, char* dst, std::size_t cap);
