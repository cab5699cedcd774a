// The floor of the agent's idle memory: what any program costs that is linked with the agent's libraries
// (libssl, libcrypto, libstdc++, the C library), loads them as the agent does, and runs as many threads as
// the idle agent with the stacks it asks for, then sleeps. bench/idle-memory measures it beside cwmpd.
//
// Nothing of OpenSSL is set up beyond loading it: the idle agent draws no random number from it and opens
// no TLS context until a session or a connection request needs one.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace {

// The idle agent's threads besides the main one: the connection-request server, the STUN client (which
// holds no socket while STUN is off) and the transaction thread. All ask for less than the 64 KiB the
// agent's thread layer gives at least.
constexpr int IDLE_THREADS = 3;
constexpr std::size_t THREAD_STACK = 64 * 1024;

void* idle(void*)
{
    for (;;)
        pause();
    return nullptr;
}

} // namespace

int main()
{
    // A call into each library, so that the linker keeps both (--as-needed) and they are loaded and
    // relocated as the agent's are.
    std::string version = OpenSSL_version(OPENSSL_VERSION);
    if (TLS_client_method() == nullptr || version.empty()) {
        std::fputs("idle_floor: OpenSSL not usable\n", stderr);
        return 1;
    }
    for (int i = 0; i < IDLE_THREADS; ++i) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, THREAD_STACK);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t id;
        int rc = pthread_create(&id, &attr, idle, nullptr);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            std::fputs("idle_floor: cannot start a thread\n", stderr);
            return 1;
        }
    }
    for (;;)
        pause();
}
