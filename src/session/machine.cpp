#include "machine.h"

#include <cstring>

CpeMachine cpeClient;

void cwmp_resetMachine(CpeMachine* m)
{
    m->state = SESSION_IDLE;
    m->bodyLength = 0;
    m->redirectUrl[0] = '\0';
    m->socketfd = -1;
    m->userData = nullptr;
    m->authAttempts = 0;
    m->authType = AUTH_NONE;
    m->lastSentType = 0;
    m->lastRecvType = 0;
    m->chunked = 0;
    m->holdFlag = 0;
    m->connReqFresh = 0;
    m->retryCount = 0;
    m->retryWait = 0;
    m->pendingEvents = 0;
    m->deferredEvents = 0;
    m->needGetRpc = 0;
    m->updateUserDataPending = 0;
    m->hasCookie = 0;
    m->nonceCount = 0;
    std::memset(&m->digestInfo, 0, sizeof m->digestInfo);
    cwmp_streamInit(&m->stream);
}
