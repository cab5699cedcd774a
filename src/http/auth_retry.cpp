#include "auth_retry.h"

#include "log.h"
#include "machine.h"
#include "userdata.h"

bool cwmp_authRetry(CpeMachine* m, const CwmpUserData* u, bool tls)
{
    if (m->authAttempts == 0) {
        if (m->authType == AUTH_NONE)
            m->authType = AUTH_DIGEST;
        if (m->authType == AUTH_DIGEST && cwmp_saveDaInfo(u->acsUsername, u->acsPassword, &m->digestInfo) != 0)
            return false;
        m->authAttempts = 1;
        return true;
    }
    if (m->authAttempts == 1 && m->authType == AUTH_DIGEST) {
        if (!tls) {
            LOG_FAIL("Digest refused; no Basic credentials over plain HTTP");
            return false;
        }
        m->authType = AUTH_BASIC;
        m->authAttempts = 2;
        return true;
    }
    return false;
}
