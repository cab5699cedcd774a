// What the agent does when the ACS answers its Inform with 401.
#pragma once

struct CpeMachine;
struct CwmpUserData;

// Decides the next attempt after a 401 to the Inform, from the challenge the
// response parser stored in the machine: true to send the Inform again with
// the machine's authType, false to give up. The first 401 is answered with
// the challenged scheme (Digest when none was understood); a refused Digest
// falls back to Basic only over TLS, since Basic shows the password to
// anyone on the path; anything after that gives up.
bool cwmp_authRetry(CpeMachine* m, const CwmpUserData* u, bool tls);
