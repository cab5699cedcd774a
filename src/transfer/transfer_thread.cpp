#include "transfer_thread.h"

#include "cfg.h"
#include "events.h"
#include "file_client.h"
#include "log.h"
#include "response.h"
#include "shm.h"
#include "sys.h"
#include "transfer.h"
#include "userdata.h"

#include <cstring>
#include <ctime>
#include <sys/select.h>

namespace {

constexpr int THREAD_PRIORITY = 254;
constexpr std::size_t THREAD_STACK = 30720;
constexpr std::size_t IMAGE_MAX = 64 * 1024 * 1024; // the largest firmware image taken when FileSize says none
constexpr std::uint32_t DOWNLOAD_EVENTS = EV_TRANSFER_COMPLETE | EV_M_DOWNLOAD;
constexpr std::uint32_t UPLOAD_EVENTS = EV_TRANSFER_COMPLETE | EV_M_UPLOAD;
constexpr std::uint32_t STATE_RUNNING = 2, STATE_DONE = 3, STATE_FAILED = 4;
constexpr std::uint32_t KIND_DOWNLOAD = 1;

enum FileClass { FILE_OTHER = 0, FILE_FIRMWARE = 1, FILE_WEB_CONTENT = 2, FILE_CONFIG = 3, FILE_LOG = 4 };

FileClass httpBeforeStart(const TransferInfo& t, bool download)
{
    auto is = [&](const char* prefix) { return std::strncmp(t.fileType, prefix, 2) == 0; };
    if (download)
        return is("1 ") ? FILE_FIRMWARE : is("2 ") ? FILE_WEB_CONTENT : is("3 ") ? FILE_CONFIG : FILE_OTHER;
    if (is("1 ") || is("3 "))
        return FILE_CONFIG;
    if (is("2 ") || is("4 "))
        return FILE_LOG;
    LOG_FAIL("Unknow file type : %s", t.fileType);
    return FILE_WEB_CONTENT;
}

std::int64_t now()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

void sleepSeconds(std::uint32_t seconds)
{
    LOG_DEBUG("sleep %u seconds(time=%lld)\n", seconds, static_cast<long long>(now()));
    timeval wait{static_cast<time_t>(seconds), 0};
    while (select(0, nullptr, nullptr, nullptr, &wait) < 0) {
    } // Linux leaves the time still to wait in wait
    LOG_DEBUG("after sleep %u seconds(time=%lld)\n", seconds, static_cast<long long>(now()));
}

// The file into memory and, when it came whole (*whole), into the store. 0 or the fault code.
int download(CwmpUserData* u, FileClass cls, bool* whole)
{
    const TransferInfo& t = u->transferInfo;
    // FileSize is a hint: 0 (or less) lets the server's Content-Length size the image, up to the platform's bound.
    std::size_t limit = cls != FILE_FIRMWARE ? shm_bufferSize()
                        : t.fileSize > 0 && t.fileSize < IMAGE_MAX ? t.fileSize
                                                                   : IMAGE_MAX;
    HttpBody file;
    http_bodyInit(&file, limit);
    FileRequest r{t.url, t.username, t.password, u->clientKeyPassphrase, false, nullptr, 0, &file};
    int rc = httpClient(r);
    *whole = rc == 0;
    if (rc == 0) {
        int applied = cls == FILE_FIRMWARE ? cfg_updateFirmware(file.data, file.len)
                      : cls == FILE_CONFIG ? cfg_restore(file.data, file.len)
                                           : 0;
        if (applied != 0) {
            if (cls == FILE_FIRMWARE)
                LOG_FAIL("cfg_updateFirmware fails\n");
            else
                LOG_FAIL("cfg_restore fails, ret = %d", applied);
            rc = TRANSFER_DOWNLOAD_FAILED;
        }
    }
    http_bodyFree(&file);
    return rc;
}

// What an upload sends: the configuration as cfg_backup writes it, or the recent log records.
int upload(CwmpUserData* u, FileClass cls)
{
    char* buf = shm_attachBuffer();
    if (!buf) {
        LOG_FAIL("no buffer for the upload");
        return TRANSFER_UPLOAD_FAILED;
    }
    std::size_t len = shm_bufferSize();
    int rc = 0;
    if (cls == FILE_CONFIG)
        rc = cfg_backup(buf, &len) == 0 ? 0 : TRANSFER_UPLOAD_FAILED;
    else
        len = sys_logRing(buf, shm_bufferSize());
    if (rc == 0) {
        const TransferInfo& t = u->transferInfo;
        FileRequest r{t.url, t.username, t.password, u->clientKeyPassphrase, true, buf, len, nullptr};
        rc = httpClient(r);
    }
    shm_detachBuffer(buf);
    return rc;
}

// The outcome for TransferComplete: times only for a transfer that succeeded.
void record(CwmpUserData* u, int fault, std::int64_t started)
{
    u->transferFaultCode = fault;
    u->transferStartTime = fault ? 0 : started;
    u->transferCompleteTime = fault ? 0 : now();
    u->transferState = fault ? STATE_FAILED : STATE_DONE;
    std::memcpy(u->transferCommandKey, u->transferInfo.commandKey, sizeof u->transferCommandKey);
    u->transferKind = 0;
}

// The events for the next session, kept across a restart, and sessions may run again.
void report(CwmpUserData* u, std::uint32_t events)
{
    u->persistedEvents |= events;
    cwmp_saveReboot(u, 0);
    if (u->session.raiseEvents)
        u->session.raiseEvents(u, events);
    if (u->session.hold)
        u->session.hold(u, false);
}

} // namespace

void* httpDownloadThread(void* userData)
{
    auto* u = static_cast<CwmpUserData*>(userData);
    LOG_DEBUG("httpDownloadPthread starts!\n");
    u->transferState = STATE_RUNNING;
    u->transferStartTime = u->transferCompleteTime = 0;
    u->transferFaultCode = 0;
    std::int64_t started = now();
    bool isDownload = u->transferKind == KIND_DOWNLOAD;
    TransferInfo& t = u->transferInfo;
    if (std::uint32_t delay = isDownload ? t.delaySeconds : t.fileSize)
        sleepSeconds(delay);
    FileClass cls = httpBeforeStart(t, isDownload);
    bool whole = false;
    int fault = isDownload ? download(u, cls, &whole) : upload(u, cls);
    // The persisted state is the sessions' too: written while no re-read of the settings runs.
    cwmp_beginSessionSettings();
    record(u, fault, started);
    if (whole) {
        // A file taken whole restarts the device, applied or refused by the
        // store: the result goes out in the first session after it.
        u->persistedEvents |= DOWNLOAD_EVENTS;
        cwmp_resetDownloadInfo(&t);
        LOG_DEBUG("httpDownloadThread is end!\n");
        cwmp_saveReboot(u, 1);
        return nullptr;
    }
    cwmp_resetDownloadInfo(&t);
    report(u, isDownload ? DOWNLOAD_EVENTS : UPLOAD_EVENTS);
    cwmp_endSessionSettings();
    LOG_DEBUG("httpDownloadThread is end!\n");
    return nullptr;
}

void cwmp_startDownload(CwmpUserData* u)
{
    SysThread thread;
    if (sys_threadCreate("cwmpDownload", THREAD_PRIORITY, THREAD_STACK, httpDownloadThread, u, &thread) != 0) {
        LOG_FAIL("transfer thread not started: the transfer is dropped");
        cwmp_resetDownloadInfo(&u->transferInfo);
        u->transferState = 0;
        u->transferKind = 0;
        if (u->session.hold)
            u->session.hold(u, false);
    }
}
