#include "auth_retry.h"

#include "conn.h"
#include "log.h"

bool cwmp_authRetry(HttpConn* c, const char* username, const char* password, bool tls)
{
    // A Digest answer refused only for its old nonce is answered once more with the new one.
    if (c->authAttempts > 0 && c->authType == AUTH_DIGEST && c->digestInfo.stale && !c->staleRetried) {
        c->staleRetried = 1;
        return cwmp_saveDaInfo(username, password, &c->digestInfo) == 0;
    }
    if (c->authAttempts == 0) {
        if (c->authType == AUTH_NONE)
            c->authType = AUTH_DIGEST;
        // Basic shows the password to anyone on the path: over plain HTTP only when the server offers nothing else.
        if (c->authType == AUTH_BASIC && !tls && c->otherSchemes) {
            LOG_FAIL("no Basic credentials over plain HTTP while the server offers another scheme");
            return false;
        }
        if (c->authType == AUTH_DIGEST && cwmp_saveDaInfo(username, password, &c->digestInfo) != 0)
            return false;
        c->authAttempts = 1;
        return true;
    }
    if (c->authAttempts == 1 && c->authType == AUTH_DIGEST) {
        if (!tls) {
            LOG_FAIL("Digest refused; no Basic credentials over plain HTTP");
            return false;
        }
        c->authType = AUTH_BASIC;
        c->authAttempts = 2;
        return true;
    }
    return false;
}
