// The answers to a 401: Digest first, Basic only where the ACS asked for it or over TLS.
#include "auth_retry.h"

#include "conn.h"
#include "platform/log_capture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Step {
    int challenge; // the scheme the 401 named: what the response reader leaves in authType
    bool stale;    // the 401 said stale=true
    bool retry;
    int sends;     // the scheme of the next Inform
};

} // namespace

TEST(AuthRetry, SequencesOfChallenges)
{
    struct {
        const char* name;
        bool tls;
        std::vector<Step> steps;
    } rows[] = {
        {"Digest accepted", false, {{AUTH_DIGEST, false, true, AUTH_DIGEST}}},
        {"no challenge understood: Digest", false, {{AUTH_NONE, false, true, AUTH_DIGEST}}},
        {"Basic asked for over plain HTTP", false,
         {{AUTH_BASIC, false, true, AUTH_BASIC}, {AUTH_BASIC, false, false, AUTH_BASIC}}},
        {"Digest refused over plain HTTP: no Basic", false,
         {{AUTH_DIGEST, false, true, AUTH_DIGEST}, {AUTH_DIGEST, false, false, AUTH_DIGEST}}},
        {"Digest refused over TLS: Basic, then give up", true,
         {{AUTH_DIGEST, false, true, AUTH_DIGEST},
          {AUTH_DIGEST, false, true, AUTH_BASIC},
          {AUTH_DIGEST, false, false, AUTH_DIGEST}}},
        {"a stale nonce is answered once more, then refusals count", false,
         {{AUTH_DIGEST, false, true, AUTH_DIGEST},
          {AUTH_DIGEST, true, true, AUTH_DIGEST},
          {AUTH_DIGEST, true, false, AUTH_DIGEST}}},
    };
    HttpConn c;
    for (const auto& row : rows) {
        LogCapture quiet;
        http_connInit(&c);
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            c.authType = row.steps[i].challenge;
            c.digestInfo.stale = row.steps[i].stale;
            EXPECT_EQ(cwmp_authRetry(&c, "cpe", "pw", row.tls), row.steps[i].retry) << row.name << " step " << i;
            if (row.steps[i].retry) {
                EXPECT_EQ(c.authType, row.steps[i].sends) << row.name << " step " << i;
            }
        }
    }
    EXPECT_STREQ(c.digestInfo.username, "cpe");
}

TEST(AuthRetry, BasicOverPlainHttpOnlyWhenNothingElseIsOffered)
{
    HttpConn c;
    LogCapture quiet;
    for (bool tls : {false, true}) {
        http_connInit(&c);
        c.authType = AUTH_BASIC; // what the agent can answer of "Digest ... qop=auth-int, Basic ..."
        c.otherSchemes = 1;
        EXPECT_EQ(cwmp_authRetry(&c, "cpe", "pw", tls), tls) << (tls ? "over TLS" : "over plain HTTP");
    }
}
