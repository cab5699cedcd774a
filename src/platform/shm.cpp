// The pool of send buffers: SHM_BUFFER_COUNT static buffers, handed out whole.
// Static storage costs no memory until a buffer is written (untouched pages
// are never committed) and cannot fail to allocate at run time.
#include "platform/shm.h"

#include "platform/log.h"

#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define SHM_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define SHM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define SHM_POISON(p, n) ((void)(p), (void)(n))
#define SHM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

struct Pool {
    std::mutex lock;
    bool ready = false; // free buffers poisoned (address sanitizer builds)
    bool inUse[SHM_BUFFER_COUNT] = {};
    alignas(64) char buffers[SHM_BUFFER_COUNT][SHM_BUFFER_SIZE];
};

Pool& pool() {
    static Pool p;
    return p;
}

// Index of buf in the pool, or -1 when it is not the start of a pool buffer.
int indexOf(Pool& p, const char* buf) {
    for (int i = 0; i < SHM_BUFFER_COUNT; i++)
        if (buf == p.buffers[i]) return i;
    return -1;
}

} // namespace

// In an address sanitizer build a free buffer is poisoned, so a write through
// a pointer kept after shm_detachBuffer is reported where it happens.
char* shm_attachBuffer() {
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    if (!p.ready) {
        for (auto& b : p.buffers)
            SHM_POISON(b, SHM_BUFFER_SIZE);
        p.ready = true;
    }
    for (int i = 0; i < SHM_BUFFER_COUNT; i++) {
        if (p.inUse[i]) continue;
        p.inUse[i] = true;
        SHM_UNPOISON(p.buffers[i], SHM_BUFFER_SIZE);
        p.buffers[i][0] = '\0'; // an empty text, whatever the last user left
        return p.buffers[i];
    }
    return nullptr;
}

std::size_t shm_bufferSize() {
    return SHM_BUFFER_SIZE;
}

void shm_detachBuffer(char* buf) {
    if (!buf) {
        LOG_FAIL("no buffer to detach");
        return;
    }
    Pool& p = pool();
    int i;
    bool wasInUse = false;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        i = indexOf(p, buf);
        if (i >= 0 && p.inUse[i]) {
            wasInUse = true;
            p.inUse[i] = false;
            SHM_POISON(p.buffers[i], SHM_BUFFER_SIZE);
        }
    }
    if (i < 0)
        LOG_FAIL("%p is not a send buffer", static_cast<void*>(buf));
    else if (!wasInUse)
        LOG_FAIL("send buffer %d detached twice", i);
}
