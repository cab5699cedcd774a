// What a client does when the server answers its request with 401.
#pragma once

struct HttpConn;

// Decides the next attempt after a 401, from the challenge the response
// reader stored in the connection: true to send the request again with the
// connection's authType, false to give up. The first 401 is answered with
// the strongest scheme challenged (Digest when none was understood); a
// Digest answer refused for a stale nonce is answered once more with the new
// nonce; a refused Digest falls back to Basic only over TLS, since Basic
// shows the password to anyone on the path; anything after that gives up.
bool cwmp_authRetry(HttpConn* c, const char* username, const char* password, bool tls);
