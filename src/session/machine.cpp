#include "machine.h"

#include <cstring>

CpeMachine cpeClient;

void cwmp_resetMachine(CpeMachine* m)
{
    m->state = SESSION_IDLE;
    m->userData = nullptr;
    m->lastSentType = 0;
    m->lastRecvType = 0;
    m->holdFlag = 0;
    m->sessionStarting = 0;
    m->connReqFresh = 0;
    m->retryCount = 0;
    m->retryWait = 0;
    m->pendingEvents = 0;
    m->informedEvents = 0;
    m->deferredEvents = 0;
    m->needGetRpc = 0;
    http_connInit(&m->conn);
}

#include "auth_retry.h"
#include "cfg.h"
#include "connect.h"
#include "log.h"
#include "options.h"
#include "request.h"
#include "send.h"
#include "status.h"
#include "transfer_thread.h"
#include "userdata.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

namespace {

constexpr std::uint32_t CLEARED_BY_INFORM_RESPONSE = 0xd5f;
constexpr std::uint32_t CLEARED_BY_TRANSFER_COMPLETE_RESPONSE = 0x3080;
constexpr std::uint32_t SHORT_RETRY_WAIT = 3; // a new event cuts a longer wait down to one second
constexpr std::uint32_t MAX_RETRY_DOUBLINGS = 9;
constexpr std::uint32_t FIRST_RETRY_WAIT = 5;

bool idle(const CpeMachine* m)
{
    return m->state == SESSION_IDLE;
}

// TransferComplete, GetRPCMethods or the empty POST, whichever is due; true when the empty POST went out.
bool sendNext(CpeMachine* m)
{
    if (m->pendingEvents & EV_TRANSFER_COMPLETE) {
        cwmpSendTransferComplete(m);
        return false;
    }
    if (m->needGetRpc) {
        m->needGetRpc = 0;
        cwmpSendGetRPCMethods(m);
        return false;
    }
    cwmpSendEmpty(m);
    return true;
}

int handleClose(CpeMachine* m)
{
    if (m->state >= SESSION_CPE_REQUESTS && m->state <= SESSION_INFORMING)
        cpeDisconnect(m, 1);
    else
        LOG_FAIL("Close in unknown state %d", m->state.load());
    return 0;
}

int startSession(CpeMachine* m)
{
    CwmpUserData* u = m->userData;
    m->state = SESSION_INFORMING;
    m->informedEvents = 0; // no Inform built yet in this session
    cwmp_statusSessionStart(m);
    int rc = cwmp_parseAcsInfo(u);
    if (rc == 0) {
        rc = cwmp_startConnect(u);
        if (rc < 0)
            LOG_FAIL("Connect to acs server failed");
    }
    if (rc < 0) {
        cwmp_statusFailed("connect");
        // A session that could not even connect failed like any other: the
        // retry wait grows, the events wait for the next try (with those
        // raised while the connect was being tried), RetryCount counts it.
        cpeDisconnect(m, 1);
        return rc;
    }
    cwmpSendInform(m);
    m->state = SESSION_INFORMING;
    return rc;
}

int handleSendReq(CpeMachine* m)
{
    // A connection request is reported once: not again in a retried session.
    if (m->pendingEvents & EV_CONNECTION_REQUEST) {
        if (m->connReqFresh)
            m->connReqFresh = 0;
        else
            m->pendingEvents.fetch_and(~EV_CONNECTION_REQUEST);
    }
    switch (m->state) {
    case SESSION_IDLE: return startSession(m);
    case SESSION_CPE_REQUESTS:
        if (sendNext(m))
            m->state = SESSION_ACS_REQUESTS;
        return 0;
    case SESSION_ACS_REQUESTS:
        if (m->pendingEvents)
            return -1;
        cwmpSendEmpty(m);
        return 0;
    default: LOG_FAIL("HandleSendReq: unhandle state %d\n", m->state.load()); return -1;
    }
}

int handleRecvEmpty(CpeMachine* m)
{
    if (m->state == SESSION_ACS_REQUESTS) {
        cpeDisconnect(m, 0);
        return 0;
    }
    LOG_FAIL("HandleRecvEmpty: unhandle state %d", m->state.load());
    handleClose(m);
    return -1;
}

int handleRecvRsp(CpeMachine* m)
{
    if (m->state == SESSION_ACS_REQUESTS) {
        // After the empty POST only requests or the end can come: both sides
        // would wait out the time-out, so the session fails now.
        LOG_FAIL("a response after the empty POST: the session fails");
        cwmp_statusFailed("protocol");
        return handleClose(m);
    }
    if (m->state == SESSION_INFORMING)
        m->state = SESSION_CPE_REQUESTS;
    else if (m->state != SESSION_CPE_REQUESTS) {
        LOG_FAIL("HandleRecvRsp: unhandle state %d", m->state.load());
        return -1;
    }
    if (m->lastRecvType == MSG_INFORM_RESPONSE) {
        // Only what the Inform carried: an event raised after it was built is still to be reported.
        m->pendingEvents.fetch_and(~(CLEARED_BY_INFORM_RESPONSE & m->informedEvents));
        cfg_clearMarks(m->userData->informMarkSeq); // the ACS has taken the changes it was told of
    } else if (m->lastRecvType == MSG_TRANSFER_COMPLETE_RESPONSE) {
        m->pendingEvents.fetch_and(~CLEARED_BY_TRANSFER_COMPLETE_RESPONSE);
    }
    if (sendNext(m))
        m->state = m->userData->holdRequests ? SESSION_CPE_REQUESTS : SESSION_ACS_REQUESTS;
    return 0;
}

int handleRecvReq(CpeMachine* m)
{
    if (m->state != SESSION_CPE_REQUESTS && m->state != SESSION_ACS_REQUESTS)
        LOG_FAIL("HandleRecvReq: unhandle state %d", m->state.load());
    return 0;
}

// Why a session that an ACS fault ends failed: "fault" and its code.
void failedByFault(int code)
{
    char why[24];
    std::snprintf(why, sizeof why, "fault %d", code);
    cwmp_statusFailed(why);
}

int handleRecvFault(CpeMachine* m)
{
    int code = m->userData->faultCode;
    LOG_FAIL("Got Fault!!!(FaultCode:%d)\n", code);
    if (m->state == SESSION_CPE_REQUESTS || m->state == SESSION_ACS_REQUESTS) {
        if (code == 8005) {
            cwmpRetryRequest(m);
        } else if (code >= 8000 && code <= 8004) {
            if (m->lastSentType == MSG_TRANSFER_COMPLETE) {
                LOG_FAIL("Drop Transfer Complete\n");
                m->pendingEvents.fetch_and(~EV_TRANSFER_COMPLETE);
            } else if (m->lastSentType == MSG_GET_RPC_METHODS) {
                LOG_FAIL("Drop GET RPC Method\n");
                m->needGetRpc = 0;
            } else {
                LOG_FAIL("EMPTY rejected???\n");
                failedByFault(code);
                return handleClose(m); // another empty POST would only be refused again
            }
            handleSendReq(m);
        } else {
            // No CWMP fault the agent can act on (none in the detail, 8006, ...): nothing can follow.
            LOG_FAIL("fault %d ends the session", code);
            failedByFault(code);
            return handleClose(m);
        }
    } else if (m->state == SESSION_INFORMING) {
        if (code == 8005) {
            cwmpRetryRequest(m);
        } else {
            failedByFault(code);
            cpeDisconnect(m, 1);
        }
    } else {
        LOG_FAIL("Close in unknown state %d\n", m->state.load());
    }
    return 0;
}

int handleAuthChallenge(CpeMachine* m)
{
    if (m->state != SESSION_INFORMING)
        return 0;
    CwmpUserData* u = m->userData;
    if (!cwmp_authRetry(&m->conn, u->acsUsername, u->acsPassword, m->conn.tls == 1)) {
        cwmp_statusFailed("auth refused");
        return handleClose(m);
    }
    cwmpSendInform(m);
    return 0;
}

// A redirect of the Inform: the session goes on at the Location (this session
// only; the stored URL stays), with authentication started afresh there.
int handleRedirect(CpeMachine* m)
{
    HttpConn* c = &m->conn;
    if (m->state != SESSION_INFORMING) {
        LOG_FAIL("redirect outside the Inform not followed");
        cwmp_statusFailed("redirect");
        return handleClose(m);
    }
    if (++c->redirects > MAX_REDIRECTS) {
        LOG_FAIL("more than %d redirects in a row: the session fails", MAX_REDIRECTS);
        cwmp_statusFailed("redirects");
        return handleClose(m);
    }
    LOG_NOTE("redirected to %s", c->redirectUrl);
    if (!c->redirectUrl[0] || cwmp_redirectAcs(m->userData, c->redirectUrl) != 0) {
        LOG_FAIL("redirect without a usable Location");
        cwmp_statusFailed("redirect");
        return handleClose(m);
    }
    http_resetAuth(c);
    if (cwmp_startConnect(m->userData) != 0) {
        LOG_FAIL("Connect to acs server failed");
        cwmp_statusFailed("connect");
        return handleClose(m);
    }
    cwmpSendInform(m);
    return 0;
}

std::uint32_t unreportedEvents(const CwmpUserData* u)
{
    return u->machine ? u->machine->pendingEvents.load() | u->machine->deferredEvents.load() : 0;
}

bool busy(const CwmpUserData* u)
{
    return u->machine && !idle(u->machine);
}

void connectionRequested(CwmpUserData* u)
{
    if (u->machine)
        u->machine->connReqFresh = 1; // before the event: the sender must not see the event without it
    cwmp_addEvent(u->machine, EV_CONNECTION_REQUEST);
}

void raiseEvents(CwmpUserData* u, std::uint32_t bits)
{
    cwmp_addEvent(u->machine, bits);
}

void hold(CwmpUserData*, bool on)
{
    cwmp_setCpeHold(on ? 1 : 0);
}

} // namespace

void cwmp_linkMachine(CpeMachine* m, CwmpUserData* u)
{
    m->userData = u;
    u->machine = m;
    u->acsConn = &m->conn;
    u->session = SessionHooks{unreportedEvents, busy, connectionRequested, raiseEvents, hold};
}

void cwmp_addEvent(CpeMachine* m, std::uint32_t bits)
{
    if (!m)
        return;
    if (idle(m)) {
        m->pendingEvents.fetch_or(bits);
    } else {
        m->deferredEvents.fetch_or(bits);
        if (idle(m)) // the session ended meanwhile: its end may have missed these bits
            m->pendingEvents.fetch_or(m->deferredEvents.exchange(0));
    }
    std::uint32_t wait = m->retryWait;
    if (wait >= SHORT_RETRY_WAIT)
        m->retryWait.compare_exchange_strong(wait, 1);
    if ((bits & EV_BOOTSTRAP) && idle(m))
        m->pendingEvents = bits; // a new ACS hears of nothing older than what came with the bootstrap
    cwmp_statusEvents(m);
}

void cwmp_setCpeHold(std::uint8_t hold)
{
    cpeClient.holdFlag = hold;
}

int cwmp_cpeMachineNotify(CpeMachine* m, int event, void*)
{
    switch (event) {
    case EV_SEND_REQUEST: return handleSendReq(m);
    case EV_RECV_EMPTY: return handleRecvEmpty(m);
    case EV_RECV_RESPONSE: return handleRecvRsp(m);
    case EV_RECV_REQUEST: return handleRecvReq(m);
    case EV_RECV_FAULT: return handleRecvFault(m);
    case EV_CLOSE: return handleClose(m);
    case EV_AUTH_CHALLENGE: return handleAuthChallenge(m);
    case EV_REDIRECT: return handleRedirect(m);
    default: LOG_FAIL("Unknown Event %d\n", event); return -1;
    }
}

void cwmpRetryRequest(CpeMachine* m)
{
    switch (m->lastSentType) {
    case MSG_INFORM: cwmpSendInform(m); break;
    case MSG_TRANSFER_COMPLETE: cwmpSendTransferComplete(m); break;
    case MSG_GET_RPC_METHODS: cwmpSendGetRPCMethods(m); break;
    case MSG_EMPTY: cwmpSendEmpty(m); break;
    default: LOG_FAIL("cannot send message type %d again", m->lastSentType); break;
    }
}

std::uint32_t retryWaitFor(std::uint32_t retryCount)
{
    std::uint32_t doublings = retryCount == 0 ? 0 : std::min(retryCount - 1, MAX_RETRY_DOUBLINGS);
    std::uint32_t w = FIRST_RETRY_WAIT << doublings;
    // Devices that boot together must not retry in step: a random part from the kernel's generator. Not
    // OpenSSL's: its generator sets itself up on first use (some 300 KiB of tables and contexts), which an
    // agent whose ACS is unreachable would otherwise hold for nothing but this number.
    std::uint32_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
        random = static_cast<std::uint32_t>(std::rand());
    return w + random % w;
}

void cpeDisconnect(CpeMachine* m, int failed)
{
    if (!m) {
        LOG_FAIL("Null pointer!");
        return;
    }
    http_endSession(&m->conn);
    m->needGetRpc = gNeedSendGetRPC;
    if (CwmpUserData* held = m->userData) {
        // The ACS's hold lasts for the session it was sent in, however that ended.
        held->holdRequests = 0;
        held->noMoreRequests = 0;
    }
    if (failed) {
        ++m->retryCount;
        m->retryWait = retryWaitFor(m->retryCount);
    } else {
        m->retryWait = 0;
        m->retryCount = 0;
    }
    // Idle first, then the deferred events: an event raised meanwhile lands
    // in one or the other, and cwmp_addEvent picks up what it deferred late.
    m->state = SESSION_IDLE;
    m->pendingEvents.fetch_or(m->deferredEvents.exchange(0));
    cwmp_statusSessionEnd(m, failed != 0); // before a reboot or reset ends the process
    CwmpUserData* u = m->userData;
    // A factory reset restarts the device too: when both were asked for, it
    // goes first, or the reboot would drop a reset the ACS was told is done.
    if (u && u->factoryResetPending) {
        u->factoryResetPending = 0;
        u->rebootPending = 0;
        cwmp_port_factoryresetReboot();
    } else if (u && u->rebootPending) {
        u->rebootPending = 0;
        cwmp_saveReboot(u, 1);
    } else if (u && gStartDownload.exchange(0)) {
        // The transfer the session accepted: sessions wait until it is done.
        cwmp_setCpeHold(1);
        cwmp_startDownload(u);
    }
}
