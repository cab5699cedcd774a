#include "diag_tests.h"

#include "conn.h"
#include "diag_store.h"
#include "diagnostics.h"
#include "file_client.h"
#include "log.h"
#include "response.h"
#include "textout.h"
#include "userdata.h"

#include <cstring>
#include <utility>

namespace {

constexpr const char* DOWNLOAD_OBJECT = "InternetGatewayDevice.DownloadDiagnostics.";
constexpr const char* UPLOAD_OBJECT = "InternetGatewayDevice.UploadDiagnostics.";
// A speed test measures a line, not a slow server's patience: its response has ten minutes.
constexpr std::uint32_t DEADLINE_MS = 10 * 60 * 1000;
constexpr std::size_t PATTERN_SIZE = 16384; // what an upload repeats until TestFileLength bytes went out

// The speed tests' connection: apart from the transfers', which may run at the same time.
HttpConn speedConn;
char pattern[PATTERN_SIZE];

// What a download's sink keeps: the time of the first body byte, and whether to go on.
struct Sink {
    FileTimes* times;
    int kind;
    std::uint32_t generation;
};

bool discard(void* ctx, const char*, std::size_t)
{
    auto* s = static_cast<Sink*>(ctx);
    if (s->times->begin == 0)
        s->times->begin = file_nowUs();
    return !diag_stopped(s->kind, s->generation); // a write of the ACS ends the transfer at once
}

std::uint32_t clamp32(std::uint64_t n)
{
    return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

// The state a request's end gives: only a whole transfer is a result.
const char* stateOf(FileOutcome o, bool upload)
{
    switch (o) {
    case FILE_DONE: return "Completed";
    case FILE_NO_CONNECTION: return "Error_InitConnectionFailed";
    case FILE_NO_RESPONSE: return "Error_NoResponse";
    case FILE_LOGIN_FAILED: return "Error_LoginFailed";
    case FILE_LATE: return "Error_Timeout";
    case FILE_REFUSED:
    case FILE_CUT_SHORT: break;
    }
    return upload ? "Error_NoTransferComplete" : "Error_TransferFailed";
}

// The times of a test as lines; an unfinished test reports none of them.
void addTimes(TextOut* out, const FileTimes& t, bool done)
{
    const std::pair<const char*, std::int64_t> times[] = {
        {"ROMTime", t.request}, {"BOMTime", t.begin}, {"EOMTime", t.end},
        {"TCPOpenRequestTime", t.tcpOpenRequest}, {"TCPOpenResponseTime", t.tcpOpenResponse}};
    for (const auto& [name, us] : times) {
        char text[DIAG_TIME_SIZE];
        diag_formatTimeUs(done ? us : 0, text);
        out->add("%s=%s\n", name, text);
    }
}

int run(CwmpUserData* u, int kind, std::uint32_t generation, const char* object, const char* urlName)
{
    bool upload = kind == DIAG_UPLOAD;
    char url[DIAG_TEXT_SIZE];
    diag_readText(object, urlName, url, sizeof url);
    std::uint32_t length = upload ? diag_readUint(object, "TestFileLength", 0) : 0;
    FileTimes times{};
    Sink sink{&times, kind, generation};
    HttpBody body;
    http_bodyInit(&body, 0);
    body.sink = discard;
    body.sinkCtx = &sink;
    if (upload)
        std::memset(pattern, 'x', sizeof pattern);
    FileRequest r{url,     "",           "",           u->clientKeyPassphrase, upload, pattern,
                  length ? sizeof pattern : 0, upload ? nullptr : &body, &speedConn, length, DEADLINE_MS, &times};
    httpClient(r);
    if (diag_stopped(kind, generation))
        return 1;
    bool done = times.outcome == FILE_DONE;
    const char* state = stateOf(times.outcome, upload);
    LOG_NOTE("%s test of %s: %s", upload ? "upload" : "download", url, state);
    char lines[DIAG_RESULT_SIZE];
    TextOut out{lines, sizeof lines};
    out.add("DiagnosticsState=%s\n", state);
    addTimes(&out, times, done);
    if (upload)
        out.add("TotalBytesSent=%u\n", done ? clamp32(times.bytesSent) : 0);
    else
        out.add("TestBytesReceived=%u\nTotalBytesReceived=%u\n", done ? clamp32(body.len) : 0,
                done ? clamp32(body.len + times.headBytes) : 0);
    return diag_writeResults(kind, generation, lines, nullptr, 0);
}

} // namespace

int diag_download(CwmpUserData* u, std::uint32_t generation)
{
    return run(u, DIAG_DOWNLOAD, generation, DOWNLOAD_OBJECT, "DownloadURL");
}

int diag_upload(CwmpUserData* u, std::uint32_t generation)
{
    return run(u, DIAG_UPLOAD, generation, UPLOAD_OBJECT, "UploadURL");
}
