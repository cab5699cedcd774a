// The pool of send buffers: how many, how reused, and safe from several threads.
#include "log_capture.h"

#include "platform/shm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

TEST(Buffers, PoolHandsOutDistinctWholeBuffersAndReusesADetachedOne) {
    LogCapture capture;
    ASSERT_EQ(shm_bufferSize(), SHM_BUFFER_SIZE);
    std::vector<char*> held;
    // Attaching exactly SHM_BUFFER_COUNT buffers must succeed each time; the ASSERT stops the test
    // at the first null, so the later checks never run on a short list.
    for (int i = 0; i < SHM_BUFFER_COUNT; i++) {
        char* b = shm_attachBuffer();
        ASSERT_NE(b, nullptr) << "buffer " << i;
        held.push_back(b);
    }
    // With every buffer held, one more attach must return null, so the pool never grows or shares
    // past its count.
    EXPECT_EQ(shm_attachBuffer(), nullptr) << "more buffers than the pool has";
    // Copying the pointers into a set collapses duplicates, so a set smaller than the vector means
    // one address was handed out twice.
    EXPECT_EQ(std::set<char*>(held.begin(), held.end()).size(), held.size()) << "one buffer handed out twice";

    // Fill each whole buffer with its own byte: overlapping buffers show up as mixed contents.
    for (std::size_t i = 0; i < held.size(); i++)
        std::memset(held[i], 'a' + static_cast<int>(i), SHM_BUFFER_SIZE);
    for (std::size_t i = 0; i < held.size(); i++) {
        // Buffer i expects byte 'a'+i throughout, e.g. buffer 2 holds only 'c'; a neighbour whose
        // memset ran past its end would leave another letter here.
        std::vector<char> expected(SHM_BUFFER_SIZE, static_cast<char>('a' + i));
        EXPECT_EQ(std::memcmp(held[i], expected.data(), SHM_BUFFER_SIZE), 0) << "buffer " << i << " overlaps";
    }

    // Freeing the second buffer leaves exactly one free slot, so the next attach can only return
    // that buffer.
    shm_detachBuffer(held[1]);
    char* again = shm_attachBuffer();
    EXPECT_EQ(again, held[1]) << "a detached buffer is not reused";
    // The buffer was filled with 'b' above, so a zero first byte shows that attach hands it back
    // as an empty string.
    EXPECT_EQ(again[0], '\0') << "a reused buffer starts with the last user's text";
    // held[1] is the reattached buffer again, so this loop frees every buffer once; a second
    // detach of one buffer would log a failure and break the count below.
    for (char* b : held)
        shm_detachBuffer(b);
    EXPECT_EQ(capture.countAtLevel(LOG_LEVEL_FAIL), 0);
}

TEST(Buffers, BadDetachIsLoggedAndLeavesThePoolAlone) {
    LogCapture capture;
    char* mine = shm_attachBuffer();
    ASSERT_NE(mine, nullptr);
    char outside[16];
    struct Row {
        const char* fault;
        char* ptr;
    };
    // mine + 1 lies inside a pool buffer without being its start, so a range check alone would
    // take it for a buffer.
    const Row rows[] = {
        {"null detach crashes or frees a buffer", nullptr},
        {"foreign pointer frees a buffer", outside},
        {"pointer inside a buffer frees it", mine + 1},
    };
    for (const Row& row : rows) {
        shm_detachBuffer(row.ptr);
        EXPECT_EQ(capture.countAtLevel(LOG_LEVEL_FAIL), 1) << row.fault;
        // take() drains the captured records, so the next row counts only its own failure.
        capture.take();
    }
    shm_detachBuffer(mine);
    // The first detach is valid; the second finds the buffer already free and must log once rather
    // than free it again.
    shm_detachBuffer(mine);
    EXPECT_EQ(capture.countAtLevel(LOG_LEVEL_FAIL), 1) << "second detach of one buffer not reported";

    // The pool still holds all its buffers, none of them twice.
    std::set<char*> all;
    // A bad detach that freed a buffer twice or lost one would show up here as a duplicate pointer
    // or a null.
    for (int i = 0; i < SHM_BUFFER_COUNT; i++)
        all.insert(shm_attachBuffer());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(SHM_BUFFER_COUNT));
    EXPECT_EQ(all.count(nullptr), 0u);
    for (char* b : all)
        shm_detachBuffer(b);
}

TEST(Buffers, NoTwoThreadsHoldOneBuffer) {
    LogCapture capture;
    // Twice as many threads as buffers keeps the pool empty much of the time, so the exhausted
    // path and reuse run under contention.
    constexpr int threads = 2 * SHM_BUFFER_COUNT;
    constexpr int rounds = 2000;
    std::atomic<int> clashes{0};
    std::atomic<int> attached{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([t, &clashes, &attached] {
            for (int r = 0; r < rounds; r++) {
                char* b = shm_attachBuffer();
                // An empty pool is expected with this many threads; the thread just tries again in
                // its next round.
                if (!b) continue;
                attached++;
                // Own the first bytes, let others run, and look whether they are still ours.
                std::memcpy(b, &t, sizeof t);
                // Yielding between the write and the read widens the window in which a second
                // holder of the same buffer could overwrite the id.
                std::this_thread::yield();
                int seen;
                std::memcpy(&seen, b, sizeof seen);
                if (seen != t) clashes++;
                shm_detachBuffer(b);
            }
        });
    for (auto& th : pool)
        th.join();
    EXPECT_EQ(clashes.load(), 0);
    // At least one attach must have succeeded, or a clash count of zero would prove nothing.
    EXPECT_GT(attached.load(), 0);
    std::set<char*> all;
    for (int i = 0; i < SHM_BUFFER_COUNT; i++)
        all.insert(shm_attachBuffer());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(SHM_BUFFER_COUNT)) << "a buffer was lost";
    EXPECT_EQ(all.count(nullptr), 0u);
    for (char* b : all)
        shm_detachBuffer(b);
    EXPECT_EQ(capture.countAtLevel(LOG_LEVEL_FAIL), 0);
}
