// Changes: values of an instance, instances, batches and value-change marks.
#include "store.h"

#include "log.h"
#include "paths.h"
#include "values.h"

#include <cstring>

// ---- changes inside a transaction, each with its undo ----

void txn_setValue(const InstKey& key, Instance& in, std::int32_t param, const std::string& value, int requester)
{
    std::size_t p = static_cast<std::size_t>(param);
    // An unchanged value returns before recording anything, so a transaction whose every set
    // repeats the stored values leaves the undo list empty and txn_commit unlocks without writing
    // a new state file.
    if (in.values[p] == value)
        return;
    // The old text is kept first; rollback replays the undo list backwards, so when one parameter
    // is set twice the earliest text is the one restored.
    g_store.undo.push_back(Undo{Undo::Value, key, param, in.values[p], 0, {}});
    in.values[p] = value;
    // A current index is told that this node now differs from the defaults, since statefile_write
    // writes only what the index lists; a stale index is rebuilt by store_index before it is used.
    if (!g_store.indexStale)
        index_noteStored(g_store.index, key, param);
    // The notification setting is the two bits at CFG_ATTR_NOTIFY_SHIFT, so it is 0 to 3; 0 and
    // any ACS change leave no mark.
    std::uint32_t notify = in.attrs[p] >> CFG_ATTR_NOTIFY_SHIFT & 3;
    if (requester == CFG_REQ_ACS || notify == 0)
        return;
    // Both the old mark and the old markSeq are recorded, so rollback restores the counter too.
    // With markSeq 5, the mark becomes 6 and markSeq 6; cfg_clearMarks(6) later clears it,
    // cfg_clearMarks(5) does not.
    g_store.undo.push_back(Undo{Undo::Mark, key, param, {}, in.marks[p], {}});
    g_store.undo.push_back(Undo{Undo::MarkSeq, {}, 0, {}, g_store.state.markSeq, {}});
    in.marks[p] = ++g_store.state.markSeq;
    // The marked set lets cfg_clearMarks find marked nodes without walking every parameter.
    if (!g_store.indexStale) {
        std::int64_t node = index_find(g_store.index, key, param);
        if (node >= 0)
            g_store.index.marked.insert(static_cast<std::uint32_t>(node));
    }
    // A setting of 2 makes txn_commit send the value-change message once the state file is
    // written.
    if (notify == 2)
        g_store.activeChange = true;
}

void txn_setAttrs(const InstKey& key, Instance& in, std::int32_t param, std::uint32_t word)
{
    std::size_t p = static_cast<std::size_t>(param);
    if (in.attrs[p] == word)
        return;
    g_store.undo.push_back(Undo{Undo::Attrs, key, param, {}, in.attrs[p], {}});
    in.attrs[p] = word;
    if (!g_store.indexStale)
        index_noteStored(g_store.index, key, param);
}

void txn_clearMark(const InstKey& key, Instance& in, std::int32_t param)
{
    std::size_t p = static_cast<std::size_t>(param);
    // A mark of zero means unmarked. The index's marked set is not touched here; cfg_clearMarks
    // erases the node from it itself.
    if (!in.marks[p])
        return;
    g_store.undo.push_back(Undo{Undo::Mark, key, param, {}, in.marks[p], {}});
    in.marks[p] = 0;
}

void txn_addInstance(const InstKey& key)
{
    state_addInstance(g_store.model, g_store.state, key, true);
    g_store.undo.push_back(Undo{Undo::Added, key, 0, {}, 0, {}});
    // Adding or removing an instance changes the index's nodes, so it must be rebuilt rather than
    // patched.
    g_store.indexStale = true;
}

void txn_removeInstance(const InstKey& key)
{
    Undo u{Undo::Removed, key, 0, {}, 0, {}};
    // u.removed receives what state_removeInstance takes out, and rollback puts each pair back.
    state_removeInstance(g_store.model, g_store.state, key, &u.removed);
    g_store.undo.push_back(std::move(u));
    g_store.indexStale = true;
}

void txn_setNext(const InstKey& tableKey, std::uint32_t next)
{
    auto it = g_store.state.nextNumber.find(tableKey);
    // UINT64_MAX records that the table had no entry, which rollback then erases; a stored uint32
    // can never equal it.
    g_store.undo.push_back(
        Undo{Undo::Next, tableKey, 0, {}, it == g_store.state.nextNumber.end() ? UINT64_MAX : it->second, {}});
    g_store.state.nextNumber[tableKey] = next;
}

// ---- instances ----

namespace {

// The object of a name as requester sees it, or null.
const ObjectDef* objectNamed(const char* name, int requester)
{
    // A null name finds nothing, and objects marked internal are hidden from the ACS.
    auto it = name ? g_store.model.bySymbol.find(std::string_view(name)) : g_store.model.bySymbol.end();
    if (it == g_store.model.bySymbol.end())
        return nullptr;
    const ObjectDef& o = g_store.model.objects[it->second];
    return requester == CFG_REQ_ACS && o.internal ? nullptr : &o;
}

struct LineChange {
    std::int32_t param;
    std::string value;
};

// Checks every "name=value" line of text against the object and requester.
int checkLines(const ObjectDef& o, const char* text, int requester, std::vector<LineChange>& out)
{
    // Splits on newlines, skipping empty lines; a last line without a newline still counts.
    // "A=1\n\nB=2" yields two changes.
    std::string_view rest(text);
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.empty())
            continue;
        std::size_t eq = line.find('=');
        // A line without '=' is malformed input, not an unknown name.
        if (eq == std::string_view::npos)
            return CFG_ERR_INTERNAL;
        std::int32_t p = model_paramIndex(o, line.substr(0, eq));
        if (p < 0)
            return CFG_ERR_NAME;
        const ParamDef& def = o.params[static_cast<std::size_t>(p)];
        if (requester == CFG_REQ_ACS && def.internal)
            return CFG_ERR_NAME;
        for (const LineChange& c : out)
            if (c.param == p)
                return CFG_ERR_NAME; // named twice: which value would win is anybody's guess
        // Computed parameters refuse every requester; the writable flag limits the ACS only.
        if (def.computed != Computed::None || (requester == CFG_REQ_ACS && !def.writable))
            return CFG_ERR_NOT_WRITABLE;
        LineChange change{p, {}};
        std::string raw(line.substr(eq + 1));
        // The value stored is the one value_check puts in change.value, not the raw text.
        if (int rc = value_check(def, raw.c_str(), &change.value))
            return rc;
        out.push_back(std::move(change));
    }
    return 0;
}

} // namespace

int cfg_setInstance(int requester, const char* name, const InstanceStack* stack, const char* text, int mode)
{
    STORE_GUARD;
    const ObjectDef* o = objectNamed(name, requester);
    if (!o || !stack || !text || stack->depth > CFG_MAX_DEPTH)
        return CFG_ERR_NAME;
    // Returns after this point leave through Txn's destructor, which aborts the transaction and
    // unlocks the directory.
    Txn txn; // first: it may bring in a newer state
    if (txn.rc)
        return txn.rc;
    InstKey key = instKey(o->oid, *stack);
    auto it = g_store.state.instances.find(key);
    if (it == g_store.state.instances.end())
        return CFG_ERR_NAME;
    // Nothing has changed yet, so returning makes the destructor abort with an empty undo list and
    // no write.
    if (mode == 4) // before a delete: the instance exists, nothing more to do here
        return 0;
    std::vector<LineChange> changes;
    if (int rc = checkLines(*o, text, requester, changes))
        return rc;
    Instance& in = it->second;
    bool reboot = false;
    // Every access check runs before the first change, so a denial leaves the instance untouched.
    // The reboot flag is taken against the old values: only a reboot parameter whose value
    // actually changes counts.
    for (const LineChange& c : changes) {
        std::size_t p = static_cast<std::size_t>(c.param);
        if (!cfg_isInAccessList(requester, in.attrs[p] >> CFG_ATTR_ACCESS_SHIFT & 7))
            return CFG_ERR_DENIED;
        reboot = reboot || (o->params[p].reboot && in.values[p] != c.value);
    }
    for (const LineChange& c : changes)
        txn_setValue(key, in, c.param, c.value, requester);
    int rc = txn.commit();
    return rc ? rc : reboot ? CFG_REBOOT_NEEDED : 0;
}

int cfg_createInstance(int requester, const char* name, const InstanceStack* stack, InstanceStack* out)
{
    STORE_GUARD;
    const ObjectDef* o = objectNamed(name, requester);
    if (!o || !stack || !out || stack->depth > CFG_MAX_DEPTH)
        return CFG_ERR_NAME;
    if (!o->multi || !o->dynamic)
        return CFG_ERR_DENIED;
    Txn txn;
    if (txn.rc)
        return txn.rc;
    InstKey table = instKey(o->oid, *stack);
    InstKey parent = table;
    parent.oid = o->parent;
    // The stack names the parent instances only, one level short of the object, and the parent
    // must exist.
    if (table.depth + 1 != o->depth || !g_store.state.instances.contains(parent))
        return CFG_ERR_NAME;
    if (state_countInstances(g_store.state, o->oid, table) >= o->maxInstances)
        return CFG_NO_MORE_INSTANCES;
    // Numbers are never reused, so an ACS that kept an old number never reaches a new instance.
    auto next = g_store.state.nextNumber.find(table);
    // A table without an entry starts at 1; with next 4 the new instance is 4 and next becomes 5.
    std::uint32_t number = next != g_store.state.nextNumber.end() ? next->second : 1;
    if (number > UINT16_MAX)
        return CFG_ERR_RESOURCES;
    InstKey key = table;
    key.inst[key.depth++] = static_cast<std::uint16_t>(number);
    // With next 3 and instances 3 and 4 present, the new instance is 5 and next becomes 6.
    while (g_store.state.instances.contains(key)) { // only after a state written by hand
        if (++number > UINT16_MAX)
            return CFG_ERR_RESOURCES;
        key.inst[key.depth - 1] = static_cast<std::uint16_t>(number);
    }
    txn_addInstance(key);
    txn_setNext(table, number + 1);
    int rc = txn.commit();
    // out is filled only once the instance is on disk.
    if (rc == 0)
        *out = stackOf(key);
    return rc;
}

int cfg_destroyInstance(int requester, const char* name, const InstanceStack* stack)
{
    STORE_GUARD;
    const ObjectDef* o = objectNamed(name, requester);
    if (!o || !stack || stack->depth > CFG_MAX_DEPTH)
        return CFG_ERR_NAME;
    if (!o->multi || !o->dynamic)
        return CFG_ERR_DENIED;
    Txn txn;
    if (txn.rc)
        return txn.rc;
    InstKey key = instKey(o->oid, *stack);
    // Here the stack names the instance itself, so its depth equals the object's.
    if (key.depth != o->depth || !g_store.state.instances.contains(key))
        return CFG_ERR_NAME;
    txn_removeInstance(key);
    return txn.commit();
}

// ---- batches ----

int cfg_beginBatch()
{
    // The recursive mutex lets this thread's later cfg_ calls lock it again, and txn_begin's depth
    // count makes their transactions join this one.
    g_store.mu.lock(); // held until the batch ends: other threads wait for it
    if (store_ready() != 0 || g_store.batch) {
        g_store.mu.unlock();
        return CFG_ERR_INTERNAL;
    }
    int rc = txn_begin();
    if (rc) {
        g_store.mu.unlock();
        return rc;
    }
    g_store.batch = true;
    return 0;
}

int cfg_commitBatch()
{
    // The guard releases its own lock on return; the explicit unlock releases the one
    // cfg_beginBatch kept.
    std::lock_guard<std::recursive_mutex> guard(g_store.mu);
    if (!g_store.batch)
        return CFG_ERR_INTERNAL;
    // Cleared before committing, so a failed commit still ends the batch.
    g_store.batch = false;
    int rc = txn_commit();
    g_store.mu.unlock(); // the hold of cfg_beginBatch
    return rc;
}

void cfg_abortBatch()
{
    std::lock_guard<std::recursive_mutex> guard(g_store.mu);
    if (!g_store.batch)
        return;
    g_store.batch = false;
    txn_abort();
    g_store.mu.unlock();
}

// ---- value-change marks ----

std::uint32_t cfg_markSequence()
{
    // 0 when the store is not attached.
    STORE_GUARD_OR(0);
    return g_store.state.markSeq;
}

int cfg_clearMarks(std::uint32_t seq)
{
    STORE_GUARD;
    // Every InformResponse clears the marks it reported, mostly none: no transaction for nothing.
    if (store_currentWithoutLock()) {
        WalkIndex& w = store_index();
        bool any = false;
        for (std::uint32_t node : w.marked)
            any = any || w.nodes[node].instance->marks[static_cast<std::size_t>(w.nodes[node].param)] <= seq;
        if (!any)
            return 0;
    }
    Txn txn;
    if (txn.rc)
        return txn.rc;
    // Fetched after txn_begin, which may have read a newer state and left the index stale.
    WalkIndex& w = store_index();
    for (auto it = w.marked.begin(); it != w.marked.end();) {
        const Node& n = w.nodes[*it];
        if (n.instance->marks[static_cast<std::size_t>(n.param)] <= seq) {
            txn_clearMark(n.key, *n.instance, n.param);
            // erase returns the following position, so iteration continues safely.
            it = w.marked.erase(it);
        } else {
            ++it;
        }
    }
    return txn.commit();
}
