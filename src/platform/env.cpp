// Platform settings from the environment, and the directory helper the store
// and the IPC sockets share.
#include "platform/env.h"

#include "platform/log.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

// Where the data model is looked for; CMake sets these from the install layout
// and the build. CWMP_MODEL_FROM_EXE is relative to the directory of the
// running program, so a tree installed under another prefix or staged under a
// DESTDIR still finds its own model.
#ifndef CWMP_MODEL_FROM_EXE
#define CWMP_MODEL_FROM_EXE "../share/cwmp/igd.model"
#endif
#ifndef CWMP_INSTALLED_MODEL
#define CWMP_INSTALLED_MODEL "/usr/local/share/cwmp/igd.model"
#endif
// The source tree's model serves programs run from inside the build tree only:
// an installed program that reached into the source tree would hide a broken
// install.
#ifndef CWMP_BUILD_DIR
#define CWMP_BUILD_DIR ""
#endif
#ifndef CWMP_SOURCE_MODEL
#define CWMP_SOURCE_MODEL ""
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

namespace {

// The directory of the running program, from /proc/self/exe (symbolic links
// resolved); empty when it cannot be read.
std::string programDir() {
    std::string path(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return {};
    path.resize(static_cast<std::size_t>(n));
    std::size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
    return path;
}

// dir joined with rel, each leading "../" of rel taken off dir, so the path
// in a message reads as the file's own.
std::string joinRelative(const std::string& dir, const char* rel) {
    std::size_t len = dir.size();
    while (std::strncmp(rel, "../", 3) == 0) {
        while (len > 0 && dir[len - 1] != '/') len--;
        if (len > 0) len--; // the slash itself; "/" stays as the empty prefix
        rel += 3;
    }
    return dir.substr(0, len) + "/" + rel;
}

bool isUnder(const std::string& path, const char* dir) {
    std::size_t len = std::strlen(dir);
    return len > 0 && path.compare(0, len, dir) == 0 && (path.size() == len || path[len] == '/');
}

// The places a model may be, in the order they are tried. (On the heap: they
// are looked for once, and paths of PATH_MAX bytes on the stack would leave
// the main thread pages it never needs again.)
std::vector<std::string> modelCandidates() {
    std::vector<std::string> out;
    std::string dir = programDir();
    if (!dir.empty()) out.push_back(joinRelative(dir, CWMP_MODEL_FROM_EXE));
    if (out.empty() || out[0] != CWMP_INSTALLED_MODEL) out.emplace_back(CWMP_INSTALLED_MODEL);
    if (!dir.empty() && isUnder(dir, CWMP_BUILD_DIR)) out.emplace_back(CWMP_SOURCE_MODEL);
    return out;
}

} // namespace

const char* platform_modelPath() {
    const char* v = std::getenv("CWMP_MODEL");
    if (v && *v) return v;
    static char found[PATH_MAX];
    std::vector<std::string> tried = modelCandidates();
    std::string list;
    for (const std::string& path : tried) {
        if (path.empty() || path.size() >= sizeof found) continue;
        if (::access(path.c_str(), R_OK) == 0) {
            std::memcpy(found, path.c_str(), path.size() + 1);
            return found;
        }
        list += (list.empty() ? "" : ", ") + path;
    }
    LOG_FAIL("no data model: tried %s; CWMP_MODEL names another", list.c_str());
    return nullptr;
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
