// Attaching, the state file on disk, and transactions.
#include "store.h"

#include "env.h"
#include "ipc.h"
#include "log.h"
#include "paths.h"
#include "statefile.h"
#include "store_test.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

StoreCtx g_store;
const char* const* cfg_objectNameTable = nullptr;

namespace {

constexpr std::size_t STATE_HEAD_READ = 128; // enough for the magic and the generation line
constexpr int BAD_STATE_NAMES = 99;          // state.bad, state.bad.2 ... state.bad.99

// Test seam: fail the n-th I/O step of writing the state file.
bool ioFails()
{
    if (g_store.failIoAfter > 0 && --g_store.failIoAfter == 0) {
        errno = EIO;
        return true;
    }
    return false;
}

} // namespace

int store_readFile(const std::string& path, std::string& out, std::size_t limit)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Straight into out, grown as the file is read: no buffer on the reading thread's stack, whose pages
    // it would keep.
    constexpr std::size_t STEP = 4096;
    out.clear();
    for (;;) {
        std::size_t had = out.size();
        std::size_t want = limit ? std::min(limit - had, STEP) : STEP;
        out.resize(had + want);
        ssize_t n = read(fd, out.data() + had, want);
        out.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = errno;
            close(fd);
            errno = err;
            return n < 0 ? -1 : 0;
        }
        if (limit && out.size() >= limit)
            break;
    }
    close(fd);
    return 0;
}

namespace {

// A rename or link is durable once the directory is flushed.
void syncDir()
{
    int dir = open(g_store.dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
}

bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        if (ioFails())
            return false;
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int store_writeFile(const std::string& path, const std::string& tmpPath, const std::string& text)
{
    const char* step = "open";
    int fd = open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (ok) {
        step = "write";
        ok = writeAll(fd, text);
        if (ok) {
            step = "flush";
            ok = !ioFails() && fsync(fd) == 0;
        }
        close(fd);
    }
    if (ok) {
        step = "rename";
        ok = !ioFails() && rename(tmpPath.c_str(), path.c_str()) == 0;
    }
    if (!ok) {
        LOG_FAIL("%s: %s failed: %s; the file is unchanged", path.c_str(), step, std::strerror(errno));
        unlink(tmpPath.c_str());
        return -1;
    }
    syncDir();
    return 0;
}

namespace {

enum { LOAD_NONE = 1, LOAD_IO_ERROR = -1, LOAD_BAD = -2 };

// Reads the state file into s, its lines for paths this model lacks into
// orphans. 0; LOAD_NONE when there is none; LOAD_IO_ERROR when it cannot be
// read; LOAD_BAD when a line is damaged.
int loadState(State& s, OrphanBlock& orphans)
{
    std::string text;
    if (store_readFile(g_store.statePath, text, 0) != 0) {
        if (errno == ENOENT)
            return LOAD_NONE;
        LOG_FAIL("%s: cannot read the state: %s", g_store.statePath.c_str(), std::strerror(errno));
        return LOAD_IO_ERROR;
    }
    state_defaults(g_store.model, s);
    // Dynamic instances come from the file alone: drop the model's initial ones.
    std::vector<InstKey> dynamic;
    for (const auto& [key, in] : s.instances)
        if (g_store.model.objects[key.oid].dynamic)
            dynamic.push_back(key);
    for (const InstKey& k : dynamic)
        state_removeInstance(g_store.model, s, k, nullptr);
    orphans.source = g_store.statePath;
    const char* source = g_store.statePath.c_str();
    if (statefile_read(g_store.model, text, source, TextKind::State, s, &orphans.lines) != 0)
        return LOAD_BAD;
    if (!orphans.lines.empty())
        orphans.digest = store_sha256Hex(text.data(), text.size());
    return 0;
}

std::uint64_t sharedGeneration()
{
    return g_store.genMap ? __atomic_load_n(&g_store.genMap[GEN_COUNTED], __ATOMIC_ACQUIRE) : 0;
}

// Under the lock, before the rename that puts the state of generation gen in
// place: a writer that dies between its rename and its count has said so.
void announceGeneration(std::uint64_t gen)
{
    if (g_store.genMap)
        __atomic_store_n(&g_store.genMap[GEN_ANNOUNCED], gen, __ATOMIC_RELEASE);
}

// Under the lock: whether the state file is still the one this process read
// or wrote last, told without reading it. Every writer announces the
// generation it renames into place before the rename and counts it after, so
// when both words name our generation no state has been put in place since,
// not even by a writer that died half-way. false when that cannot be told.
bool stateFileIsOurs()
{
    if (!g_store.genMap)
        return false;
    std::uint64_t counted = sharedGeneration();
    std::uint64_t announced = __atomic_load_n(&g_store.genMap[GEN_ANNOUNCED], __ATOMIC_ACQUIRE);
    return counted == g_store.state.generation && announced == g_store.state.generation;
}

// The shared counter never stays behind the state on disk (a writer may have
// died between its rename and its count, or the counter file be new): else
// every call of every process would read the file again.
void catchUpGeneration(std::uint64_t gen)
{
    if (!g_store.genMap)
        return;
    std::uint64_t seen = sharedGeneration();
    while (seen < gen && !__atomic_compare_exchange_n(&g_store.genMap[GEN_COUNTED], &seen, gen, false,
                                                       __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
}

int reload()
{
    State fresh;
    OrphanBlock orphans;
    int rc = loadState(fresh, orphans);
    if (rc != 0)
        return rc;
    g_store.state = std::move(fresh);
    g_store.orphans.clear(); // a state read anew: what the old one held aside is its writer's to keep
    if (!orphans.lines.empty())
        g_store.orphans.push_back(std::move(orphans));
    g_store.indexStale = true;
    catchUpGeneration(g_store.state.generation);
    return 0;
}

int mapGeneration()
{
    int fd = open(g_store.genPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st {};
    // A counter file of one word (an older agent's) grows by the announced word, zero: no writer is
    // then known to be done, and the first transaction reads the state file's head.
    constexpr off_t size = GEN_WORDS * sizeof(std::uint64_t);
    if (fstat(fd, &st) != 0 || (st.st_size < size && ftruncate(fd, size) != 0)) {
        close(fd);
        return -1;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        return -1;
    g_store.genMap = static_cast<std::uint64_t*>(p);
    return 0;
}

int openStateDir()
{
    g_store.dirPath = platform_stateDir();
    if (platform_makeDir(g_store.dirPath.c_str(), 0700) != 0)
        return -1; // it said which directory and why
    g_store.statePath = g_store.dirPath + "/state";
    g_store.tmpPath = g_store.dirPath + "/state.new";
    g_store.lockPath = g_store.dirPath + "/state.lock";
    g_store.genPath = g_store.dirPath + "/state.gen";
    g_store.orphansPath = g_store.dirPath + "/state.orphans";
    g_store.orphansTmpPath = g_store.dirPath + "/state.orphans.new";
    g_store.lockFd = open(g_store.lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (g_store.lockFd < 0 || mapGeneration() != 0) {
        LOG_FAIL("%s: cannot open the state lock: %s", g_store.dirPath.c_str(), std::strerror(errno));
        return -1;
    }
    return 0;
}

void closeStateDir()
{
    if (g_store.genMap)
        munmap(g_store.genMap, GEN_WORDS * sizeof(std::uint64_t));
    g_store.genMap = nullptr;
    if (g_store.lockFd >= 0)
        close(g_store.lockFd);
    g_store.lockFd = -1;
}

void rollback()
{
    State& s = g_store.state;
    for (auto u = g_store.undo.rbegin(); u != g_store.undo.rend(); ++u) {
        switch (u->kind) {
        case Undo::Value: s.instances[u->key].values[static_cast<std::size_t>(u->param)] = u->text; break;
        case Undo::Attrs:
            s.instances[u->key].attrs[static_cast<std::size_t>(u->param)] = static_cast<std::uint32_t>(u->num);
            break;
        case Undo::Mark:
            s.instances[u->key].marks[static_cast<std::size_t>(u->param)] = static_cast<std::uint32_t>(u->num);
            break;
        case Undo::Added: state_removeInstance(g_store.model, s, u->key, nullptr); break;
        case Undo::Removed:
            for (auto& [key, in] : u->removed)
                s.instances[key] = std::move(in);
            break;
        case Undo::Next:
            if (u->num == UINT64_MAX)
                s.nextNumber.erase(u->key);
            else
                s.nextNumber[u->key] = static_cast<std::uint32_t>(u->num);
            break;
        case Undo::MarkSeq: s.markSeq = static_cast<std::uint32_t>(u->num); break;
        }
    }
    g_store.undo.clear();
    g_store.indexStale = true;
}

void unlockDir()
{
    flock(g_store.lockFd, LOCK_UN);
}

// Takes the state directory's lock. 0, or CFG_ERR_INTERNAL after one log line.
int lockDir()
{
    while (flock(g_store.lockFd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            LOG_FAIL("%s: cannot lock the state: %s", g_store.lockPath.c_str(), std::strerror(errno));
            return CFG_ERR_INTERNAL;
        }
    }
    return 0;
}

// Lines for paths this model lacks leave the state file at once: one process
// keeps them aside and logs them, not every process at every reload. If that
// fails they stay pending (and in the state file) for the next write.
void settleOrphans()
{
    if (g_store.orphans.empty())
        return;
    Txn txn;
    if (txn.rc == 0)
        txn.commit();
}

// A damaged state file that a factory reset replaces keeps a name of its own
// (state.bad, else state.bad.2, ...; never one that exists), and the store
// starts from the model's defaults. Called with the directory locked. 0, or
// -1 after one log line.
int setBadStateAside()
{
    std::string head, aside;
    store_readFile(g_store.statePath, head, STATE_HEAD_READ);
    for (int n = 1; n <= BAD_STATE_NAMES && aside.empty(); ++n) {
        std::string name = g_store.statePath + ".bad" + (n == 1 ? std::string() : "." + std::to_string(n));
        if (link(g_store.statePath.c_str(), name.c_str()) == 0)
            aside = name;
        else if (errno != EEXIST)
            break;
    }
    if (aside.empty() || unlink(g_store.statePath.c_str()) != 0) {
        LOG_FAIL("%s: cannot set the damaged state aside: %s", g_store.statePath.c_str(),
                 aside.empty() && errno == EEXIST ? "too many set aside already" : std::strerror(errno));
        return -1;
    }
    syncDir();
    LOG_NOTE("%s: damaged, kept as %s; the state starts from the model's defaults", g_store.statePath.c_str(),
             aside.c_str());
    state_defaults(g_store.model, g_store.state);
    // Past every generation seen, so that the next write reaches every process.
    g_store.state.generation = std::max(statefile_generation(head), sharedGeneration());
    g_store.orphans.clear();
    return 0;
}

} // namespace

void store_testFailIo(int n)
{
    std::lock_guard<std::recursive_mutex> lock(g_store.mu);
    g_store.failIoAfter = n;
}

int store_ready()
{
    if (!g_store.attached)
        return CFG_ERR_INTERNAL;
    std::uint64_t gen = sharedGeneration();
    if (g_store.txnDepth == 0 && gen != g_store.state.generation && gen != g_store.failedGen) {
        if (reload() < 0)
            g_store.failedGen = gen; // keep the state we have; say so once
        else
            settleOrphans();
    }
    return 0;
}

bool store_currentWithoutLock()
{
    return g_store.txnDepth == 0 && g_store.orphans.empty() && stateFileIsOurs();
}

WalkIndex& store_index()
{
    if (g_store.indexStale) {
        index_build(g_store.model, g_store.state, g_store.index);
        g_store.indexStale = false;
    }
    return g_store.index;
}

int cfg_attach(int flags)
{
    std::lock_guard<std::recursive_mutex> lock(g_store.mu);
    if (g_store.attached)
        return 0;
    const char* modelPath = platform_modelPath();
    // No model found has been logged with every place tried.
    if (!modelPath || model_load(modelPath, g_store.model) != 0 || records_check(g_store.model) != 0 ||
        openStateDir() != 0) {
        closeStateDir();
        return CFG_ERR_INTERNAL;
    }
    cfg_objectNameTable = g_store.model.nameTable.data();
    // Set aside under the lock: no other process writes the state meanwhile.
    bool setAside = (flags & CFG_ATTACH_SET_BAD_STATE_ASIDE) != 0;
    if (setAside && lockDir() != 0) {
        closeStateDir();
        return CFG_ERR_INTERNAL;
    }
    int rc = reload();
    if (rc == LOAD_BAD && setAside)
        rc = setBadStateAside();
    if (setAside)
        unlockDir();
    if (rc < 0) {
        closeStateDir();
        return CFG_ERR_INTERNAL;
    }
    if (rc == LOAD_NONE) // a new state directory
        state_defaults(g_store.model, g_store.state);
    g_store.indexStale = true;
    g_store.attached = true;
    settleOrphans();
    return 0;
}

void cfg_detach()
{
    std::lock_guard<std::recursive_mutex> lock(g_store.mu);
    closeStateDir();
    g_store.attached = false;
    g_store.model = Model();
    g_store.state = State();
    g_store.index = WalkIndex();
    g_store.indexStale = true;
    g_store.undo.clear();
    g_store.orphans.clear();
    g_store.failedGen = 0;
    cfg_objectNameTable = nullptr;
}

int txn_begin()
{
    if (g_store.txnDepth++ > 0)
        return 0;
    if (lockDir() != 0) {
        --g_store.txnDepth;
        return CFG_ERR_INTERNAL;
    }
    // Another process may have written since we last looked (even if it died
    // before it could say so): never write over a state we have not read. The
    // shared words tell it without a read, unless a writer counted a state we
    // have not read or announced one it did not count; then the head says.
    std::string head;
    if (!stateFileIsOurs() && store_readFile(g_store.statePath, head, STATE_HEAD_READ) == 0 &&
        statefile_generation(head) != g_store.state.generation && reload() != 0) {
        unlockDir();
        --g_store.txnDepth;
        return CFG_ERR_INTERNAL;
    }
    g_store.undo.clear();
    g_store.activeChange = false;
    return 0;
}

int txn_commit()
{
    if (--g_store.txnDepth > 0)
        return 0;
    if (g_store.undo.empty() && g_store.orphans.empty()) {
        unlockDir();
        return 0;
    }
    State& s = g_store.state;
    ++s.generation;
    // The side file first: a crash between the two writes leaves the lines in
    // both, and the next write finds them kept already; never in neither.
    bool written = store_keepOrphans() == 0;
    if (written) {
        announceGeneration(s.generation);
        written = store_writeFile(g_store.statePath, g_store.tmpPath,
                                  statefile_write(g_store.model, s, store_index(), TextKind::State)) == 0;
    }
    if (!written) {
        --s.generation;
        rollback();
        unlockDir();
        return CFG_ERR_INTERNAL;
    }
    g_store.undo.clear();
    g_store.orphans.clear();
    catchUpGeneration(s.generation);
    unlockDir();
    if (g_store.activeChange)
        ipc_notify(CWMP_IPC_MODULE, IPC_MSG_VALUE_CHANGE); // no agent running is fine: the mark stays
    g_store.activeChange = false;
    return 0;
}

void txn_abort()
{
    if (--g_store.txnDepth > 0)
        return;
    rollback();
    unlockDir();
}

int store_replaceState(State&& fresh, OrphanBlock* orphans)
{
    Txn txn;
    if (txn.rc)
        return txn.rc;
    if (orphans && !orphans->lines.empty())
        g_store.orphans.push_back(std::move(*orphans));
    fresh.generation = g_store.state.generation;
    Undo u{Undo::Removed, {}, 0, {}, 0, {}};
    // Undo restores the old state whole: every old instance back, every new one gone.
    for (auto& [key, in] : g_store.state.instances)
        u.removed.emplace_back(key, in);
    for (const auto& [key, in] : fresh.instances)
        if (!g_store.state.instances.contains(key))
            g_store.undo.push_back(Undo{Undo::Added, key, 0, {}, 0, {}});
    g_store.undo.insert(g_store.undo.begin(), std::move(u));
    for (const auto& [key, n] : g_store.state.nextNumber)
        g_store.undo.insert(g_store.undo.begin(), Undo{Undo::Next, key, 0, {}, n, {}});
    for (const auto& [key, n] : fresh.nextNumber)
        if (!g_store.state.nextNumber.contains(key))
            g_store.undo.push_back(Undo{Undo::Next, key, 0, {}, UINT64_MAX, {}});
    g_store.undo.push_back(Undo{Undo::MarkSeq, {}, 0, {}, g_store.state.markSeq, {}});
    fresh.markSeq = g_store.state.markSeq;
    g_store.state = std::move(fresh);
    g_store.indexStale = true;
    int rc = txn.commit();
    if (rc != 0 && orphans && !orphans->lines.empty())
        g_store.orphans.pop_back(); // the replacing text is not applied: its lines are not the state's
    return rc;
}
