// Test helper: collects the log records made while it lives, and keeps them
// off standard error.
#pragma once

#include "platform/log.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct CapturedRecord {
    int level;
    std::string func;
    int line;
    std::string text;
};

// Non-copyable because the sink holds a pointer to this object. The constructor silences the
// normal target and routes records to collect. The destructor removes the sink and returns output
// to standard error.
struct LogCapture {
    // Guards records, since collect runs wherever a log call is made, while take and countAtLevel
    // run on the caller's thread.
    std::mutex lock;
    std::vector<CapturedRecord> records;

    LogCapture() {
        sys_logSetTarget(LogTarget::None, nullptr);
        sys_logSetSink(&LogCapture::collect, this);
    }
    ~LogCapture() {
        sys_logSetSink(nullptr, nullptr);
        sys_logSetTarget(LogTarget::Stderr, nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Move-constructing the result leaves records empty, so a second take returns only the records
    // made since.
    std::vector<CapturedRecord> take() {
        std::lock_guard<std::mutex> guard(lock);
        return std::move(records);
    }
    int countAtLevel(int level) {
        std::lock_guard<std::mutex> guard(lock);
        int n = 0;
        for (const auto& r : records)
            n += r.level == level;
        return n;
    }

    // Static so it can be registered as a plain function pointer; ctx is the LogCapture passed at
    // construction.
    static void collect(const LogRecord& r, void* ctx) {
        auto* self = static_cast<LogCapture*>(ctx);
        std::lock_guard<std::mutex> guard(self->lock);
        self->records.push_back({r.level, r.func, r.line, r.text});
    }
};
