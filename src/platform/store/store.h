// Inside the store: the one process-wide store, its lock and its transactions.
// Every cfg_ function takes the lock and refreshes the state (STORE_GUARD);
// every change runs in a transaction that records how to undo it and ends by
// writing the whole state file (Txn).
#pragma once

#include "cfg.h"
#include "model.h"
#include "state.h"
#include "statefile.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct Undo {
    enum Kind : std::uint8_t { Value, Attrs, Mark, Added, Removed, Next, MarkSeq } kind;
    InstKey key;
    std::int32_t param = 0;
    std::string text;
    std::uint64_t num = 0;
    std::vector<std::pair<InstKey, Instance>> removed;
};

// Lines of one text (the state file, a restored configuration) whose paths
// this model lacks, waiting for the next state write to keep them in
// state.orphans. After that write they live only there.
struct OrphanBlock {
    std::string source; // the file they were read from, for the log and the side file
    std::string digest; // sha256 of the whole text: the same text is kept aside once
    std::vector<OrphanLine> lines;
};

enum : std::size_t { GEN_COUNTED = 0, GEN_ANNOUNCED = 1, GEN_WORDS = 2 };

struct StoreCtx {
    std::recursive_mutex mu;
    bool attached = false;
    Model model;
    State state;
    WalkIndex index;
    bool indexStale = true;
    std::string statePath, tmpPath, lockPath, genPath, dirPath, orphansPath, orphansTmpPath;
    int lockFd = -1;
    std::uint64_t* genMap = nullptr; // state.gen mapped, shared by every process of the state directory:
                                     // [GEN_COUNTED] the generation of the last state written,
                                     // [GEN_ANNOUNCED] the one a writer was about to rename into place
    std::uint64_t failedGen = 0;     // a newer state that could not be read
    int txnDepth = 0;
    bool batch = false;
    std::vector<Undo> undo;
    std::vector<OrphanBlock> orphans; // read but not yet kept aside; the next commit keeps them
    bool activeChange = false; // a change to notify the agent of (IPC 2071) after commit
    std::vector<std::string> restartArgv;
    int failIoAfter = 0;
};

extern StoreCtx g_store;

// 0 when attached (the state refreshed if another process wrote a newer one), else CFG_ERR_INTERNAL.
int store_ready();

#define STORE_GUARD_OR(failValue)                                                                            \
    std::lock_guard<std::recursive_mutex> storeGuard_(g_store.mu);                                           \
    if (store_ready() != 0)                                                                                  \
    return failValue
#define STORE_GUARD STORE_GUARD_OR(CFG_ERR_INTERNAL)

// Whether this process's state is the one on disk, told without the lock:
// no other process has put a state in place since this one last read or
// wrote it, no transaction runs, and no lines are waiting to be kept aside.
// A change found to store nothing new against such a state needs no
// transaction: it is as if it had run just before any later writer's.
bool store_currentWithoutLock();

// The walk index, rebuilt if instances changed.
WalkIndex& store_index();

// The node of a descriptor as requester sees it: its index, or -1.
std::int64_t store_node(const PathDescriptor* d, int requester);

// The text of a parameter's value (computed ones computed now).
std::string store_valueText(const InstKey& key, std::int32_t param, const Instance& in);

const ParamDef& store_param(const InstKey& key, std::int32_t param);

// Transactions: begin takes the state directory's lock and catches up with
// other processes; commit writes the state file (undoing everything when it
// cannot); abort undoes. Nested inside a batch they join it.
int txn_begin();
int txn_commit();
void txn_abort();

struct Txn {
    int rc;
    bool done = false;
    Txn() : rc(txn_begin()) {}
    ~Txn()
    {
        if (rc == 0 && !done)
            txn_abort();
    }
    int commit()
    {
        done = true;
        return txn_commit();
    }
    Txn(const Txn&) = delete;
    Txn& operator=(const Txn&) = delete;
};

// Changes inside a transaction. setValue marks the parameter for value-change
// notification when the requester is not the ACS and its Notification is on.
void txn_setValue(const InstKey& key, Instance& in, std::int32_t param, const std::string& value, int requester);
void txn_setAttrs(const InstKey& key, Instance& in, std::int32_t param, std::uint32_t word);
void txn_clearMark(const InstKey& key, Instance& in, std::int32_t param);
void txn_addInstance(const InstKey& key);
void txn_removeInstance(const InstKey& key);
void txn_setNext(const InstKey& tableKey, std::uint32_t next);
// Replaces the whole state (factory reset, restore) and writes it; orphans,
// when given, are the replacing text's lines for paths this model lacks, kept
// aside with the write (dropped if it fails).
int store_replaceState(State&& fresh, OrphanBlock* orphans = nullptr);

// Reads a whole file (limit 0: no limit). 0, or -1 with errno (ENOENT when missing).
int store_readFile(const std::string& path, std::string& out, std::size_t limit);
// Writes text to tmpPath, flushes it, renames it over path and flushes the
// directory: a crash leaves the old or the new file. 0, or -1 after one log line.
int store_writeFile(const std::string& path, const std::string& tmpPath, const std::string& text);
// Appends the pending orphan blocks to state.orphans (each text once) and
// logs their lines. 0, or -1 after one log line; the blocks stay pending.
int store_keepOrphans();
std::string store_sha256Hex(const void* data, std::size_t len);

// Check that each record's fields have parameters of fitting types. 0 or -1 with a log line.
int records_check(const Model& m);
