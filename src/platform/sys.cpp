// Threads and semaphores over POSIX threads.
#include "platform/sys.h"

#include "platform/log.h"

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/random.h>
#include <unistd.h>

// Sanitizers keep shadow state and larger frames on the thread's stack: the
// sizes the agent asks for are tuned for a plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SYS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SYS_SANITIZED 1
#endif
#endif
#ifndef SYS_SANITIZED
#define SYS_SANITIZED 0
#endif

namespace {

constexpr std::size_t THREAD_STACK_FLOOR =
    64 * 1024; // below this even the C library's own calls may overflow
constexpr std::size_t SANITIZER_STACK_FACTOR = SYS_SANITIZED ? 4 : 1;
constexpr std::size_t THREAD_NAME_MAX = 16; // the kernel's limit, NUL included
constexpr long NSEC_PER_SEC = 1000000000L;
constexpr long NSEC_PER_MSEC = 1000000L;
constexpr long MSEC_PER_SEC = 1000L;

// What the new thread needs before it runs the entry: the name is set by the
// thread itself, since a detached thread's id may be gone by the time the
// creator would set it.
struct ThreadStart {
    SysThreadEntry entry;
    void* arg;
    char name[THREAD_NAME_MAX];
};

void* threadMain(void* p) {
    ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p); // before the entry: it may end the thread with sys_threadExit
    pthread_setname_np(pthread_self(), start.name);
    // The one-second timer signal is the main thread's: here it would only
    // interrupt blocking calls.
    sigset_t timer;
    sigemptyset(&timer);
    sigaddset(&timer, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &timer, nullptr);
    return start.entry(start.arg);
}

std::size_t stackSizeFor(std::size_t requested) {
    std::size_t size = requested;
    std::size_t floor = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    if (size < floor) size = floor;
    if (size < THREAD_STACK_FLOOR) size = THREAD_STACK_FLOOR;
    if (size > SIZE_MAX / SANITIZER_STACK_FACTOR / 2) return 0; // absurd request: pthread refuses 0
    size *= SANITIZER_STACK_FACTOR;
    long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) {
        std::size_t p = static_cast<std::size_t>(page);
        size = (size + p - 1) / p * p;
    }
    return size;
}

} // namespace

int sys_threadCreate(const char* name, int /*priority*/, std::size_t stackSize, SysThreadEntry entry,
                     void* arg, SysThread* out) {
    if (!entry) {
        LOG_FAIL("no entry for thread %s", name ? name : "?");
        return -1;
    }
    auto* start = new (std::nothrow) ThreadStart{entry, arg, {}};
    if (!start) {
        LOG_FAIL("no memory for thread %s", name ? name : "?");
        return -1;
    }
    // The kernel keeps 15 characters of a thread's name; longer ones are cut, not refused.
    std::snprintf(start->name, sizeof start->name, "%s", name ? name : "cwmp");

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    std::size_t size = stackSizeFor(stackSize);
    int rc = pthread_attr_setstacksize(&attr, size);
    pthread_t id;
    if (rc == 0) rc = pthread_create(&id, &attr, threadMain, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        LOG_FAIL("cannot start thread %s with %zu bytes of stack: %s", start->name, size, std::strerror(rc));
        delete start;
        return -1;
    }
    if (out) out->id = id;
    return 0;
}

void sys_threadExit(int status) {
    pthread_exit(reinterpret_cast<void*>(static_cast<std::intptr_t>(status)));
}

int sys_semCreate(int shared, unsigned initial, SysSem* out) {
    if (!out || shared != 0) {
        LOG_FAIL("semaphores are for one process only (shared %d)", shared);
        errno = EINVAL;
        return -1;
    }
    if (sem_init(&out->sem, 0, initial) != 0) {
        LOG_FAIL("sem_init %u: %s", initial, std::strerror(errno));
        return -1;
    }
    return 0;
}

// The deadline is on CLOCK_REALTIME for sem_timedwait, which the thread
// sanitizer understands (it does not know sem_clockwait). A clock step while
// waiting ends the wait early or late; callers treat a time-out as a normal
// outcome and try again.
int sys_semTake(SysSem* s, int timeoutMs) {
    if (!s) {
        LOG_FAIL("no semaphore");
        errno = EINVAL;
        return -1;
    }
    if (timeoutMs < 0) {
        while (sem_wait(&s->sem) != 0) {
            if (errno != EINTR) {
                LOG_FAIL("sem_wait: %s", std::strerror(errno));
                return -1;
            }
        }
        return 0;
    }
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeoutMs / MSEC_PER_SEC;
    deadline.tv_nsec += (timeoutMs % MSEC_PER_SEC) * NSEC_PER_MSEC;
    if (deadline.tv_nsec >= NSEC_PER_SEC) {
        deadline.tv_sec++;
        deadline.tv_nsec -= NSEC_PER_SEC;
    }
    while (sem_timedwait(&s->sem, &deadline) != 0) {
        if (errno == ETIMEDOUT) return -1;
        if (errno != EINTR) {
            LOG_FAIL("sem_timedwait: %s", std::strerror(errno));
            return -1;
        }
    }
    return 0;
}

int sys_semGive(SysSem* s) {
    if (!s) {
        LOG_FAIL("no semaphore");
        errno = EINVAL;
        return -1;
    }
    if (sem_post(&s->sem) != 0) {
        LOG_FAIL("sem_post: %s", std::strerror(errno));
        return -1;
    }
    return 0;
}

std::int64_t sys_nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// Reads exactly len bytes of /dev/urandom: a kernel older than getrandom(2) still has it. False on failure.
bool readUrandom(void* out, std::size_t len)
{
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t got = read(fd, out, len);
    close(fd);
    return got == static_cast<ssize_t>(len);
}

// The last resort: what differs between two devices that booted together is the instant, to the
// nanosecond, and possibly the process id; a counter keeps two calls in one nanosecond apart. The
// splitmix64 finaliser spreads every input bit over the result.
std::uint32_t mixedClocks()
{
    static std::atomic<std::uint64_t> calls{0};
    timespec mono{}, real{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &real);
    std::uint64_t x = static_cast<std::uint64_t>(mono.tv_nsec) ^ (static_cast<std::uint64_t>(real.tv_nsec) << 30) ^
                      (static_cast<std::uint64_t>(getpid()) << 34) ^ (calls.fetch_add(1) * 0x9e3779b97f4a7c15ULL);
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return static_cast<std::uint32_t>(x ^ (x >> 32));
}

} // namespace

std::uint32_t sys_random32()
{
    std::uint32_t r = 0;
    // Non-blocking: early at boot the kernel's pool may not be ready yet, and /dev/urandom then answers.
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof r) || readUrandom(&r, sizeof r))
        return r;
    LOG_FAIL("no random bytes from the kernel: %s", std::strerror(errno));
    return mixedClocks();
}
