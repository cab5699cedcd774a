// Platform settings from the environment, and the directory helper the store
// and the IPC sockets share.
#include "platform/env.h"

#include "platform/log.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#ifndef CWMP_INSTALLED_MODEL
#define CWMP_INSTALLED_MODEL "/usr/local/share/cwmp/igd.model"
#endif
#ifndef CWMP_SOURCE_MODEL
#define CWMP_SOURCE_MODEL "data/igd.model"
#endif

namespace {

constexpr int TICK_MS_DEFAULT = 1000;
constexpr long TICK_MS_MIN = 1;
constexpr long TICK_MS_MAX = PLATFORM_TICK_MS_MAX;

// An empty variable counts as unset: "CWMP_RUN_DIR= cwmpd" must not put the
// sockets in the current directory.
const char* envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// Set once by cwmpctl -d before any thread starts; read-only afterwards.
std::string& stateDirOverride() {
    static std::string dir;
    return dir;
}

} // namespace

const char* platform_stateDir() {
    const std::string& dir = stateDirOverride();
    return dir.empty() ? envOr("CWMP_STATE_DIR", "/var/lib/cwmp") : dir.c_str();
}

const char* platform_runDir() {
    return envOr("CWMP_RUN_DIR", "/run/cwmp");
}

const char* platform_certDir() {
    return envOr("CWMP_CERT_DIR", "/etc");
}

const char* platform_modelPath() {
    const char* v = std::getenv("CWMP_MODEL");
    if (v && *v) return v;
    if (::access(CWMP_INSTALLED_MODEL, R_OK) == 0) return CWMP_INSTALLED_MODEL;
    return CWMP_SOURCE_MODEL;
}

namespace {

// CWMP_TICK_MS read with its range checked: the milliseconds, 0 when unset or
// empty, -1 when set to anything but a number in TICK_MS_MIN..TICK_MS_MAX.
long tickFromEnv() {
    const char* v = std::getenv("CWMP_TICK_MS");
    if (!v || !*v) return 0;
    char* end = nullptr;
    errno = 0;
    long ms = std::strtol(v, &end, 10);
    if (errno != 0 || *end != '\0' || ms < TICK_MS_MIN || ms > TICK_MS_MAX) return -1;
    return ms;
}

} // namespace

int platform_tickMs() {
    long ms = tickFromEnv();
    return ms > 0 ? static_cast<int>(ms) : TICK_MS_DEFAULT;
}

const char* platform_badTickMs() {
    return tickFromEnv() < 0 ? std::getenv("CWMP_TICK_MS") : nullptr;
}

void platform_setStateDir(const char* dir) {
    stateDirOverride() = dir ? dir : "";
}

namespace {

// mkdir that accepts an existing directory (and only a directory).
int makeOne(const char* path, unsigned mode) {
    if (::mkdir(path, static_cast<mode_t>(mode)) == 0) return 0;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    errno = err == EEXIST ? ENOTDIR : err;
    return -1;
}

} // namespace

int platform_makeDir(const char* dir, unsigned mode) {
    if (!dir || !*dir) {
        LOG_FAIL("no directory given");
        errno = EINVAL;
        return -1;
    }
    char path[PATH_MAX];
    std::size_t len = std::strlen(dir);
    if (len >= sizeof path) {
        LOG_FAIL("directory name too long: %.64s...", dir);
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(path, dir, len + 1);
    // Each parent in turn, as mkdir -p does; the leading '/' of an absolute path is skipped.
    for (std::size_t i = 1; i < len; i++) {
        if (path[i] != '/' || path[i - 1] == '/') continue;
        path[i] = '\0';
        int rc = makeOne(path, mode);
        path[i] = '/';
        if (rc != 0) {
            LOG_FAIL("cannot create directory %.*s: %s", static_cast<int>(i), path, std::strerror(errno));
            return -1;
        }
    }
    if (makeOne(path, mode) != 0) {
        LOG_FAIL("cannot create directory %s: %s", path, std::strerror(errno));
        return -1;
    }
    return 0;
}
