// Threads and semaphores on real threads. Waits are generous and only bound a
// hang; nothing here asserts how fast anything is.
#include "log_capture.h"

#include "platform/sys.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Only bounds a wait that should end promptly; it is reached on a hang.
constexpr int GENEROUS_WAIT_MS = 30000;
// Used only where a time-out is the expected result, so the test stays quick.
constexpr int SHORT_WAIT_MS = 50;

// Filled by probeEntry on the new thread and read by the test once done has been given; the
// semaphore is the only synchronisation between them.
struct ThreadProbe {
    SysSem done;
    void* arg = nullptr;
    bool exitEarly = false; // end with sys_threadExit instead of returning
    char name[32] = {};
    std::size_t stackSize = 0;
    bool timerBlocked = false;
};

void* probeEntry(void* p) {
    auto* probe = static_cast<ThreadProbe*>(p);
    probe->arg = p;
    // pthread_getname_np and pthread_getattr_np are GNU extensions; the stack size is read from
    // the running thread's own attributes.
    pthread_getname_np(pthread_self(), probe->name, sizeof probe->name);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &probe->stackSize);
        pthread_attr_destroy(&attr);
    }
    sigset_t mask;
    // With a null new set, SIG_BLOCK changes nothing and only reads the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    probe->timerBlocked = sigismember(&mask, SIGALRM) == 1;
    // The probe belongs to the waiting test once it is given: nothing of it is read after.
    bool exitEarly = probe->exitEarly;
    sys_semGive(&probe->done);
    if (exitEarly) sys_threadExit(0);
    return nullptr;
}

} // namespace

TEST(Threads, ThreadRunsTheEntryWithItsNameAndStack) {
    LogCapture capture;
    struct Row {
        const char* fault;
        const char* name;
        std::size_t stack;
        bool exitEarly;
        const char* expectedName;
    };
    // Linux thread names hold 15 characters plus the NUL, so "transaction_thread" is expected cut
    // to "transaction_thr".
    const Row rows[] = {
        {"name not set", "cwmp_session", 16 * 1024, false, "cwmp_session"},
        {"long name refused instead of cut", "transaction_thread", 64 * 1024, false, "transaction_thr"},
        {"large stack request not honoured", "transfer", 1024 * 1024, false, "transfer"},
        {"thread cannot end itself", "inform", 8 * 1024, true, "inform"},
    };
    for (const Row& row : rows) {
        // The entry gives done as its last access to the probe, so once the take returns, the
        // probe may leave scope at the end of the row.
        ThreadProbe probe;
        ASSERT_EQ(sys_semCreate(0, 0, &probe.done), 0);
        probe.exitEarly = row.exitEarly;
        SysThread t;
        ASSERT_EQ(sys_threadCreate(row.name, 0, row.stack, probeEntry, &probe, &t), 0) << row.fault;
        ASSERT_EQ(sys_semTake(&probe.done, GENEROUS_WAIT_MS), 0) << row.fault << ": entry never ran";
        EXPECT_EQ(probe.arg, &probe) << row.fault;
        EXPECT_STREQ(probe.name, row.expectedName) << row.fault;
        // The stack may be rounded up, so only a lower bound is checked.
        EXPECT_GE(probe.stackSize, row.stack) << row.fault;
        EXPECT_TRUE(probe.timerBlocked) << row.fault << ": the timer signal would interrupt its calls";
    }
    EXPECT_EQ(capture.countAtLevel(LOG_LEVEL_FAIL), 0);
}

TEST(Threads, SemaphoreTimesOutAloneAndIsTakenAfterAGive) {
    LogCapture capture;
    SysSem sem;
    ASSERT_EQ(sys_semCreate(0, 0, &sem), 0);
    EXPECT_EQ(sys_semTake(&sem, SHORT_WAIT_MS), -1) << "taken with nobody giving";
    // A zero wait returns at once when nothing has been given.
    EXPECT_EQ(sys_semTake(&sem, 0), -1) << "taken with nobody giving and no wait";

    auto giveEntry = [](void* p) -> void* {
        sys_semGive(static_cast<SysSem*>(p));
        return nullptr;
    };
    SysThread t;
    ASSERT_EQ(sys_threadCreate("giver", 0, 0, giveEntry, &sem, &t), 0);
    EXPECT_EQ(sys_semTake(&sem, GENEROUS_WAIT_MS), 0) << "a give from another thread not seen";
    // The single give from the thread was already taken, so a second take must time out.
    EXPECT_EQ(sys_semTake(&sem, SHORT_WAIT_MS), -1) << "one give taken twice";

    // A count: each give is taken once, the unbounded wait included.
    ASSERT_EQ(sys_semGive(&sem), 0);
    ASSERT_EQ(sys_semGive(&sem), 0);
    // -1 waits without bound; it cannot hang here because two gives are pending.
    EXPECT_EQ(sys_semTake(&sem, -1), 0);
    EXPECT_EQ(sys_semTake(&sem, GENEROUS_WAIT_MS), 0);
    EXPECT_EQ(sys_semTake(&sem, 0), -1);
    EXPECT_EQ(capture.countAtLevel(LOG_LEVEL_FAIL), 0) << "a time-out is not a failure";
}

TEST(Threads, SharedSemaphoreIsRefused) {
    LogCapture capture;
    SysSem sem;
    // The first argument 1 asks for a shared semaphore, which sys_semCreate refuses with one
    // logged failure.
    EXPECT_EQ(sys_semCreate(1, 0, &sem), -1);
    EXPECT_EQ(capture.countAtLevel(LOG_LEVEL_FAIL), 1);
}

// Agents that one parent starts together share its memory image at the fork: a generator seeded in
// user space would draw the same numbers in each of them.
TEST(Random, ProcessesStartedTogetherDrawApart)
{
    constexpr int CHILDREN = 8;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    for (int i = 0; i < CHILDREN; ++i) {
        // Each child draws once, writes four bytes into the pipe and leaves with _exit, skipping
        // the test framework's exit handlers.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::uint32_t r = sys_random32();
            _exit(write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 1);
        }
    }
    // The parent closes its write end, so read sees end-of-file once every child has exited.
    close(fds[1]);
    std::set<std::uint32_t> drawn;
    std::uint32_t r = 0;
    while (read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r))
        drawn.insert(r);
    close(fds[0]);
    // Reaps every child; wait returns -1 once none are left.
    while (wait(nullptr) > 0) {
    }
    // Eight distinct values are required: any two children drawing the same number fail the test.
    EXPECT_EQ(drawn.size(), static_cast<std::size_t>(CHILDREN));
}
