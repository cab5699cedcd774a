#include "client.h"

#include "envelope.h"
#include "env.h"
#include "ipc.h"
#include "log.h"
#include "machine.h"
#include "options.h"
#include "recv.h"
#include "response.h"
#include "send.h"
#include "shm.h"
#include "status.h"
#include "sys.h"
#include "timer.h"
#include "userdata.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/select.h>

namespace {

constexpr std::size_t TRANSACTION_STACK = 30000;
constexpr int THREAD_PRIORITY = 254;
constexpr int RECV_WAIT_SECONDS = 30;
constexpr std::uint32_t STARTUP_EVENTS_KEPT = EV_BOOTSTRAP | EV_TRANSFER_COMPLETE | EV_M_DOWNLOAD | EV_M_UPLOAD |
                                             EV_SCHEDULED | EV_M_SCHEDULE_INFORM |
                                             EV_DIAGNOSTICS_COMPLETE;

SysSem semConnected;
SysSem semRecive;

void raiseStartupEvents(CwmpUserData* u, CpeMachine* m)
{
    std::uint32_t events = EV_BOOT | (u->persistedEvents & STARTUP_EVENTS_KEPT);
    if ((u->persistedEvents & EV_M_REBOOT) && !gSkipMReboot)
        events |= EV_M_REBOOT;
    cwmp_addEvent(m, events);
}

void reload(CwmpUserData* u, CpeMachine* m)
{
    cwmp_port_updateUserdate(u);
    cwmp_statusSettings(u);
    if (u->bootstrapPending == 1) {
        u->bootstrapPending = 0;
        cwmp_addEvent(m, EV_BOOTSTRAP);
    }
}

void letSessionRun(CpeMachine* m);

// A connection request starts its session at once instead of at the next
// tick (up to a tick later), but no more often than the tick would start
// sessions: one early start per tick length. Whatever else holds sessions
// back (start delay, disabled, held, a retry wait, a session under way)
// holds this one too; the tick then starts it as it always did.
void startOnConnectionRequest(CwmpUserData* u, CpeMachine* m)
{
    static std::int64_t lastEarlyStart = 0;
    const std::int64_t now = sys_nowMs();
    if (u->startDelay || u->enable != 1 || m->holdFlag || m->state != SESSION_IDLE || m->sessionStarting ||
        m->retryWait || !m->pendingEvents || (lastEarlyStart && now - lastEarlyStart < platform_tickMs()))
        return;
    lastEarlyStart = now;
    letSessionRun(m);
}

void handleMessage(const IpcMsg& msg, CwmpUserData* u, CpeMachine* m)
{
    if (msg.type != IPC_MSG_TICK)
        LOG_DEBUG("IPC message %u received", msg.type);
    switch (msg.type) {
    case IPC_MSG_CONFIG_CHANGED: reload(u, m); break;
    case IPC_MSG_VALUE_CHANGE: cwmp_addEvent(m, EV_VALUE_CHANGE); break;
    case IPC_MSG_BOOT:
        reload(u, m);
        cwmp_addEvent(m, cwmp_port_bootEvents(u));
        break;
    case IPC_MSG_TICK: handleTimer(u, m); break;
    case IPC_MSG_CONN_REQ: startOnConnectionRequest(u, m); break;
    default: LOG_FAIL("Get unknown msg type : %d", static_cast<int>(msg.type)); break;
    }
}

// The client loop. The tick comes from the loop's own wait: it waits on the
// IPC channel until the next tick is due, so no timer signal interrupts any
// thread's blocking calls.
int cwmp_process(CwmpUserData* u, IpcHandle* handle)
{
    cwmp_mgmtSrvInformInterval(nullptr);
    cwmp_statusSettings(u); // the status file from now on
    SysThread thread;
    if (sys_threadCreate("transaction", THREAD_PRIORITY, TRANSACTION_STACK, cwmpTransaction, u->machine, &thread) < 0) {
        LOG_FAIL("CWMP init transaction thread failed, exit");
        return -1;
    }
    const std::int64_t tickMs = platform_tickMs();
    std::int64_t nextTick = sys_nowMs() + tickMs;
    int fd = ipc_fd(handle);
    for (;;) {
        std::int64_t left = nextTick - sys_nowMs();
        if (left <= 0) {
            handleTimer(u, u->machine);
            nextTick += tickMs;
            continue;
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        timeval wait{static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000 * 1000)};
        int ready = select(fd + 1, &readable, nullptr, nullptr, &wait);
        if (ready < 0 && errno != EINTR)
            LOG_FAIL("Error on select");
        if (ready <= 0)
            continue;
        IpcMsg msg{};
        if (ipc_recv(handle, &msg) == 0)
            handleMessage(msg, u, u->machine);
    }
}

// Waits for the ACS's next bytes. true when readable; false after closing the session.
bool awaitAcs(CpeMachine* m)
{
    int fd = m->conn.socketfd;
    if (m->conn.stream.cur != m->conn.stream.end || (m->conn.ssl && SSL_pending(m->conn.ssl) > 0))
        return true; // already read off the socket
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval wait{RECV_WAIT_SECONDS, 0};
    int ready = select(fd + 1, &readable, nullptr, nullptr, &wait);
    if (ready == 0) {
        LOG_FAIL("select time out");
        cwmp_statusFailed("timeout");
        cwmp_cpeMachineNotify(m, EV_CLOSE, nullptr);
        return false;
    }
    if (ready < 0 && errno != EINTR) {
        perror("recv select");
        LOG_FAIL("Error on select");
        cwmp_statusFailed("socket");
        cwmp_cpeMachineNotify(m, EV_CLOSE, nullptr);
        return false;
    }
    return ready > 0 && FD_ISSET(fd, &readable);
}

void sendAnswer(CpeMachine* m, char* buffer, int type)
{
    m->lastSentType = type;
    if (!buffer || cwmp_processSend(m->userData, buffer) < 0)
        LOG_FAIL("Send error happen");
    if (buffer)
        shm_detachBuffer(buffer);
}

// Lets the transaction thread run one session.
void letSessionRun(CpeMachine* m)
{
    m->sessionStarting = 1;
    sys_semGive(&semConnected);
}

// The body of the ACS's current message; its memory is given back at the session's end.
HttpBody recvBody{nullptr, 0, 0, RECV_BODY_MAX, 0};

void dispatch(CpeMachine* m, int status)
{
    char* answer = nullptr;
    int answerType = MSG_NOTHING_TO_SEND;
    std::size_t len = status == 204 ? 0 : recvBody.len;
    // A message the agent will answer or follow goes out on a connection the server keeps: one it
    // ended is opened again now, so an answer too large for a buffer can stream on it.
    HttpConn* c = &m->conn;
    if (len > 0 && c->socketfd >= 0 && !http_reusable(c) && cwmp_startConnect(m->userData) != 0)
        LOG_FAIL("Connect to acs server failed");
    int recvType = MSG_EMPTY_RECEIVED;
    int rc = cwmp_processRecv(m->userData, recvBody.data, len, recvBody.overflow != 0, &recvType, &answer, &answerType);
    m->lastRecvType = recvType;
    if (rc != 0) {
        if (answer)
            shm_detachBuffer(answer);
        cwmp_statusFailed("bad message");
        cwmp_cpeMachineNotify(m, EV_CLOSE, nullptr);
        return;
    }
    int type = m->lastRecvType;
    if ((type >= 0 && type <= 11) || type == 14 || type == MSG_UNKNOWN_REQUEST) {
        cwmp_statusAnswered(type, answer && answerType == MSG_FAULT ? m->userData->answeredFault : 0);
        cwmp_cpeMachineNotify(m, EV_RECV_REQUEST, nullptr);
        sendAnswer(m, answer, answerType);
        return;
    }
    if (answer)
        shm_detachBuffer(answer);
    if (type == 27 || type == 28 || type == 29 || type == MSG_OTHER_RESPONSE)
        cwmp_cpeMachineNotify(m, EV_RECV_RESPONSE, nullptr);
    else if (type == 30)
        cwmp_cpeMachineNotify(m, EV_RECV_FAULT, nullptr);
    else if (type == MSG_NOTHING_TO_SEND || type == MSG_EMPTY_RECEIVED)
        cwmp_cpeMachineNotify(m, EV_RECV_EMPTY, nullptr);
    else {
        LOG_FAIL("unknown event (%d)\n", type);
        cwmp_cpeMachineNotify(m, EV_SEND_REQUEST, nullptr);
    }
}

// Why a response the session cannot use ends it: its HTTP status, or "bad response".
void failedByStatus(int status)
{
    char why[24];
    if (status == HTTP_BAD_RESPONSE)
        std::snprintf(why, sizeof why, "bad response");
    else
        std::snprintf(why, sizeof why, "http %d", status);
    cwmp_statusFailed(why);
}

// One ACS response, read whole, mapped to a machine event.
void receiveOne(CpeMachine* m)
{
    if (gLogSoap)
        std::printf("\nrecv:\n");
    HttpConn* c = &m->conn;
    int status = cwmp_parseHttpResponse(c, "POST", m->userData->acsPath, &recvBody);
    // What could not be read whole leaves the connection out of step: closed,
    // the session cannot go on. (A connection the server ends after a whole
    // response is opened again by the next message.)
    if (status == HTTP_BAD_RESPONSE)
        http_closeSocket(c);
    switch (status) {
    case 200:
    case 204:
        c->redirects = 0;
        dispatch(m, status);
        return;
    case 301:
    case 302:
    case 307:
    case 308: cwmp_cpeMachineNotify(m, EV_REDIRECT, nullptr); return;
    case 401:
        c->redirects = 0;
        if (m->state == SESSION_INFORMING) {
            cwmp_cpeMachineNotify(m, EV_AUTH_CHALLENGE, nullptr);
            return;
        }
        break;
    default:
        if (status != HTTP_BAD_RESPONSE)
            LOG_FAIL("unhandle error: %d\n", status);
        break;
    }
    failedByStatus(status);
    cwmp_cpeMachineNotify(m, EV_CLOSE, nullptr);
}

} // namespace

int cwmp_webclient(CwmpUserData* u, IpcHandle* handle)
{
    raiseStartupEvents(u, u->machine);
    if (sys_semCreate(0, 0, &semRecive) != 0) {
        LOG_FAIL("Semaphore semRecive initialization failed");
        return -1;
    }
    if (sys_semCreate(0, 0, &semConnected) != 0) {
        LOG_FAIL("Semaphore semConnected initialization failed");
        return -1;
    }
    return cwmp_process(u, handle) < 0 ? -1 : 0;
}

void handleTimer(CwmpUserData* u, CpeMachine* m)
{
    // The start delay (drawn at start-up when the option asks for it) holds every session back.
    if (u->startDelay) {
        --u->startDelay;
        return;
    }
    if (u->enable != 1 || m->holdFlag)
        return;
    // One go at a time: the machine stays idle until the transaction thread
    // has begun, and a second tick meanwhile must not start a second session.
    if (m->state == SESSION_IDLE && !m->sessionStarting) {
        std::uint32_t wait = m->retryWait;
        if (wait) {
            m->retryWait = wait - 1;
            if (wait == 1) {
                LOG_NOTE("\nCPE Error Retry\n");
                letSessionRun(m);
            }
        } else if (m->pendingEvents) {
            letSessionRun(m);
        }
    }
    if (u->periodicInformEnable && u->periodicCountdown && --u->periodicCountdown == 0) {
        u->periodicCountdown = u->periodicInformInterval;
        cwmp_statusSettings(u); // the next periodic Inform's time
        cwmp_addEvent(m, EV_PERIODIC);
    }
    // ScheduleInform sets the countdown on the transaction thread: a new one wins over this step.
    std::atomic_ref<std::uint32_t> schedule(u->scheduleCountdown);
    if (std::uint32_t left = schedule.load(); left && schedule.compare_exchange_strong(left, left - 1) && left == 1)
        cwmp_addEvent(m, EV_SCHEDULED | EV_M_SCHEDULE_INFORM);
}

void* cwmpTransaction(void* machine)
{
    auto* m = static_cast<CpeMachine*>(machine);
    if (!m)
        return nullptr;
    for (;;) {
        sys_semTake(&semConnected, -1);
        cwmp_beginSessionSettings();
        if (cwmp_cpeMachineNotify(m, EV_SEND_REQUEST, nullptr) == 0) {
            while (m->state != SESSION_IDLE) {
                if (m->conn.socketfd == -1) {
                    cwmp_cpeMachineNotify(m, EV_CLOSE, nullptr);
                    continue;
                }
                if (awaitAcs(m))
                    receiveOne(m);
            }
        }
        http_bodyFree(&recvBody);
        m->sessionStarting = 0;
        cwmp_endSessionSettings();
        // Settings changed during the session: the client loop re-reads them now.
        if (cwmp_takeSettingsChanged(m->userData))
            ipc_notify(CWMP_IPC_MODULE, IPC_MSG_CONFIG_CHANGED);
    }
}
