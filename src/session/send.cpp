#include "send.h"

#include "cfg.h"
#include "connect.h"
#include "inform.h"
#include "log.h"
#include "machine.h"
#include "options.h"
#include "request.h"
#include "responses.h"
#include "shm.h"
#include "stream.h"
#include "userdata.h"

#include <cstdio>
#include <cstring>

namespace {

// Builds a package of type with writer into a shared buffer and sends it.
// A package that could not be built is never sent: its failure is logged
// with failure and the session ends as failed (its connection closed).
void sendPackage(CpeMachine* m, int type, ArgumentWriter writer, const char* func, const char* failure,
                 std::uintptr_t arg1 = 0, std::uintptr_t arg2 = 0)
{
    CwmpUserData* u = m->userData;
    char* buf = shm_attachBuffer();
    if (!buf) {
        sys_log(LOG_LEVEL_FAIL, func, __LINE__, "attach to shared buf failed.");
        http_closeSocket(&m->conn);
        return;
    }
    buf[0] = '\0';
    if (cwmp_genHttpPkg(u, type, writer, arg1, arg2, static_cast<std::uint32_t>(shm_bufferSize()), buf) < 0) {
        sys_log(LOG_LEVEL_FAIL, func, __LINE__, "%s", failure);
        shm_detachBuffer(buf);
        http_closeSocket(&m->conn);
        return;
    }
    m->lastSentType = type;
    if (cwmp_processSend(u, buf) < 0)
        sys_log(LOG_LEVEL_FAIL, func, __LINE__, "process-send returns error\n");
    shm_detachBuffer(buf);
}

bool held(CpeMachine* m)
{
    return m->userData && m->userData->holdRequests;
}

} // namespace

void cwmpSendInform(CpeMachine* m)
{
    if (!m || !m->userData)
        return;
    if (held(m)) {
        LOG_FAIL("(BUG)HoldRequest= %d on sending Inform\n", m->userData->holdRequests);
        return;
    }
    // The marks this Inform reports: cleared once the ACS has answered it.
    m->userData->informMarkSeq = cfg_markSequence();
    // The events it carries: only these are cleared when the ACS answers it.
    std::uint32_t events = m->pendingEvents.load();
    m->informedEvents = events;
    sendPackage(m, MSG_INFORM, cwmp_genInformArgu, "cwmpSendInform", "create inform message failed.", events,
                m->retryCount);
}

void cwmpSendTransferComplete(CpeMachine* m)
{
    if (!m || !m->userData)
        return;
    if (held(m)) {
        LOG_FAIL("TransferComplete holded, sending empty");
        cwmpSendEmpty(m);
        return;
    }
    sendPackage(m, MSG_TRANSFER_COMPLETE, cwmp_genTranCompleteArgu, "cwmpSendTransferComplete",
                "Generate tranfer complete package failed.");
}

void cwmpSendGetRPCMethods(CpeMachine* m)
{
    if (!m || !m->userData)
        return;
    if (held(m)) {
        LOG_FAIL("GetRPCMethods holded, sending empty");
        cwmpSendEmpty(m);
        return;
    }
    sendPackage(m, MSG_GET_RPC_METHODS, nullptr, "cwmpSendGetRPCMethods", "generate get RPC methods package failed.");
}

void cwmpSendEmpty(CpeMachine* m)
{
    if (!m || !m->userData)
        return;
    char* buf = shm_attachBuffer();
    if (!buf) {
        LOG_FAIL("attach to shared buf failed.");
        http_closeSocket(&m->conn); // nothing to send: the session fails
        return;
    }
    if (cwmp_genHttpHeader(m->userData, MSG_EMPTY, static_cast<std::uint32_t>(shm_bufferSize()), buf) < 0 ||
        cwmp_reviseHttpCntLen(buf, 0) != 0) {
        shm_detachBuffer(buf);
        http_closeSocket(&m->conn);
        return;
    }
    m->lastSentType = MSG_EMPTY;
    if (cwmp_processSend(m->userData, buf) < 0)
        LOG_FAIL("process-send returns error\n");
    shm_detachBuffer(buf);
}

int cwmp_startConnect(CwmpUserData* u)
{
    if (!u || !u->machine) {
        LOG_FAIL("NULL pointer!");
        return -1;
    }
    HttpConn* c = &u->machine->conn;
    http_closeSocket(c);
    int fd = -1;
    SSL* ssl = nullptr;
    SSL_CTX* ctx = nullptr;
    int rc = cwmp_openConnection(u->acsHost, &u->acsAddrs, u->acsPort, u->tls, u->clientKeyPassphrase, &fd,
                                 &ssl, &ctx, &u->tls);
    if (rc == 0)
        http_attachSocket(c, u->acsHost, fd, ssl, ctx, u->tls);
    return rc;
}

int cwmp_processSend(CwmpUserData* u, const char* message)
{
    if (!u || !message || !u->machine)
        return -1;
    CpeMachine* m = u->machine;
    HttpConn* c = &m->conn;
    int res = -1;
    if (!message[0]) // an answer that already went out in chunks
        return 0;
    // The server may have closed the connection after its last answer (or said it would).
    if (c->socketfd >= 0 && !http_reusable(c)) {
        LOG_DEBUG("the ACS closed the connection; the session goes on over a new one");
        if (cwmp_startConnect(u) != 0)
            LOG_FAIL("Connect to acs server failed");
    }
    if (c->socketfd == -1) {
        LOG_FAIL("pMachine->socketfd == -1...");
    } else {
        res = cwmp_sockSend(c->socketfd, &c->ssl, message, SEND_TIMEOUT_SECONDS, std::strlen(message), c->tls);
        if (res != 0) {
            LOG_FAIL("cwmp_sockSend error...res = %d", res);
            http_closeSocket(c); // half a message went out, or none: the session fails now, not after a wait
        } else if (gLogSoap)
            std::printf("\nsend:\n%s\n", message);
    }
    cwmp_streamInit(&c->stream);
    return res;
}
