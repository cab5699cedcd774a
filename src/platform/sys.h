// Threads and semaphores of the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <semaphore.h>

using SysThreadEntry = void* (*)(void* arg);

struct SysThread {
    pthread_t id;
};

// Starts entry(arg) on a new detached thread named name (first 15 characters)
// with at least stackSize bytes of stack. The priority is accepted and
// ignored: this host runs the agent without real-time scheduling. The new
// thread blocks SIGALRM, the main thread's timer signal. 0, or -1.
int sys_threadCreate(const char* name, int priority, std::size_t stackSize, SysThreadEntry entry, void* arg,
                     SysThread* out);
// Ends the calling thread.
[[noreturn]] void sys_threadExit(int status);

struct SysSem {
    sem_t sem;
};

// A counting semaphore starting at initial; shared must be 0 (one process). 0 or -1.
int sys_semCreate(int shared, unsigned initial, SysSem* out);
// Waits for the semaphore; timeoutMs -1 waits without limit (interrupted waits
// are resumed). 0 taken, -1 time-out or failure.
int sys_semTake(SysSem* s, int timeoutMs);
// Releases one. 0 or -1.
int sys_semGive(SysSem* s);

// Milliseconds of the monotonic clock: for waits and deadlines, never a date.
std::int64_t sys_nowMs();

// 32 random bits from the kernel (getrandom, else /dev/urandom), never blocking. Devices that boot
// together must not draw alike, so when neither source answers (one log line) the fallback mixes the
// nanoseconds of two clocks, the process id and a counter, not a seed two devices could share.
std::uint32_t sys_random32();
