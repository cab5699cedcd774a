// The answers to a 401: Digest first, Basic only where the ACS asked for it or over TLS.
#include "auth_retry.h"

#include "machine.h"
#include "platform/log_capture.h"
#include "userdata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Step {
    int challenge; // the scheme the 401 named: what the response parser leaves in authType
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
        {"Digest accepted", false, {{AUTH_DIGEST, true, AUTH_DIGEST}}},
        {"no challenge understood: Digest", false, {{AUTH_NONE, true, AUTH_DIGEST}}},
        {"Basic asked for over plain HTTP", false, {{AUTH_BASIC, true, AUTH_BASIC}, {AUTH_BASIC, false, AUTH_BASIC}}},
        {"Digest refused over plain HTTP: no Basic", false,
         {{AUTH_DIGEST, true, AUTH_DIGEST}, {AUTH_DIGEST, false, AUTH_DIGEST}}},
        {"Digest refused over TLS: Basic, then give up", true,
         {{AUTH_DIGEST, true, AUTH_DIGEST}, {AUTH_DIGEST, true, AUTH_BASIC}, {AUTH_DIGEST, false, AUTH_DIGEST}}},
    };
    CwmpUserData u{};
    std::strcpy(u.acsUsername, "cpe");
    std::strcpy(u.acsPassword, "pw");
    for (const auto& row : rows) {
        LogCapture quiet;
        cwmp_resetMachine(&cpeClient);
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            cpeClient.authType = row.steps[i].challenge;
            EXPECT_EQ(cwmp_authRetry(&cpeClient, &u, row.tls), row.steps[i].retry) << row.name << " step " << i;
            if (row.steps[i].retry) {
                EXPECT_EQ(cpeClient.authType, row.steps[i].sends) << row.name << " step " << i;
            }
        }
    }
    EXPECT_STREQ(cpeClient.digestInfo.username, "cpe");
}
