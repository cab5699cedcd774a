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
constexpr long TICK_MS_MAX = 60000;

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

int platform_tickMs() {
    const char* v = std::getenv("CWMP_TICK_MS");
    if (!v || !*v) return TICK_MS_DEFAULT;
    char* end = nullptr;
    errno = 0;
    long ms = std::strtol(v, &end, 10);
    if (errno != 0 || *end != '\0' || ms < TICK_MS_MIN || ms > TICK_MS_MAX) return TICK_MS_DEFAULT;
    return static_cast<int>(ms);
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
            LOG_FAIL("cannot create %.*s: %s", static_cast<int>(i), path, std::strerror(errno));
            return -1;
        }
    }
    if (makeOne(path, mode) != 0) {
        LOG_FAIL("cannot create %s: %s", path, std::strerror(errno));
        return -1;
    }
    return 0;
}
