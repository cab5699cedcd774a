// Names, walks, parameters, attributes and instances.
#include "store.h"

#include "log.h"
#include "paths.h"
#include "values.h"

#include <cstdio>
#include <cstring>
#include <ctime>

// The device's clock (Computed::Now) and every stored time outlive 2038: a 32-bit target builds with 64-bit
// time (the top CMakeLists.txt).
static_assert(sizeof(std::time_t) >= 8, "a 32-bit time_t fails in 2038");

// ---- helpers shared by the functions below ----

const ParamDef& store_param(const InstKey& key, std::int32_t param)
{
    // param must index the object's parameters; callers take it from an index node or from
    // store_node, which checked it.
    return g_store.model.objects[key.oid].params[static_cast<std::size_t>(param)];
}

std::int64_t store_node(const PathDescriptor* d, int requester)
{
    // Oid 0 never names an object, and a stack deeper than CFG_MAX_DEPTH is refused before instKey
    // reads it.
    if (!d || d->oid == 0 || d->oid >= g_store.model.objects.size() || d->stack.depth > CFG_MAX_DEPTH)
        return -1;
    InstKey key = instKey(d->oid, d->stack);
    std::int32_t param = NODE_OBJECT;
    // A name filling the whole array has no NUL and is refused; an empty name means the object
    // itself.
    std::size_t nameLen = strnlen(d->name, sizeof d->name);
    if (nameLen == sizeof d->name)
        return -1;
    if (nameLen) {
        param = model_paramIndex(g_store.model.objects[d->oid], std::string_view(d->name, nameLen));
        if (param < 0)
            return -1;
    }
    WalkIndex& w = store_index();
    std::int64_t i = index_find(w, key, param);
    // For the ACS an invisible node does not exist; other requesters see every node.
    if (i < 0 || (requester == CFG_REQ_ACS && !w.nodes[static_cast<std::size_t>(i)].visible))
        return -1;
    return i;
}

std::string store_valueText(const InstKey& key, std::int32_t param, const Instance& in)
{
    const ParamDef& p = store_param(key, param);
    switch (p.computed) {
    case Computed::None: return in.values[static_cast<std::size_t>(param)];
    case Computed::Uptime: {
        timespec ts{};
        // Seconds since boot, counting suspend, cut to 32 bits.
        clock_gettime(CLOCK_BOOTTIME, &ts);
        return std::to_string(static_cast<std::uint32_t>(ts.tv_sec));
    }
    case Computed::Now: {
        char buf[32];
        time_t now = time(nullptr);
        tm utc{};
        gmtime_r(&now, &utc);
        strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
        return buf;
    }
    // Number of instances of countOid under this instance's key.
    case Computed::Count: return std::to_string(state_countInstances(g_store.state, p.countOid, key));
    }
    return {};
}

namespace {

void fillDescriptor(const Node& n, PathDescriptor* d)
{
    // Zeroing first leaves the name empty for an object node and unused stack slots at zero.
    std::memset(d, 0, sizeof *d);
    d->oid = n.key.oid;
    d->stack = stackOf(n.key);
    if (n.param != NODE_OBJECT) {
        std::string_view name = store_param(n.key, n.param).name;
        std::memcpy(d->name, name.data(), name.size() + 1); // names fit: checked when the model is read
    }
}

bool isLeaf(const Node& n)
{
    return n.param != NODE_OBJECT;
}

// Whether the walk yields node n (it is within the walk's range and visible).
bool yields(const Node& n, std::uint32_t idx, int leavesOnly, int changedOnly, const WalkIndex& w)
{
    if (leavesOnly && !isLeaf(n))
        return false;
    // A changed-only walk yields only parameters whose index is in w.marked.
    if (changedOnly && !(isLeaf(n) && w.marked.contains(idx)))
        return false;
    return true;
}

bool hidden(const Node& n, int requester)
{
    return requester == CFG_REQ_ACS && !n.visible;
}

// Next node at or after idx (below end) that the walk yields, or end.
std::uint32_t scan(const WalkIndex& w, std::uint32_t idx, std::uint32_t end, int requester, int leavesOnly,
                   int nextLevel, int changedOnly)
{
    // w.marked is ordered, so lower_bound finds the first marked node at or after idx and the loop
    // stops at the first one at or past end.
    if (changedOnly && !nextLevel) {
        // Only marked parameters: jump from mark to mark.
        for (auto it = w.marked.lower_bound(idx); it != w.marked.end() && *it < end; ++it)
            if (!hidden(w.nodes[*it], requester))
                return *it;
        return end;
    }
    // Nodes are in tree order and n.end is one past n's subtree; a next-level walk steps sibling
    // to sibling, so an object at 4 with end 9 leads next to 9.
    while (idx < end) {
        const Node& n = w.nodes[idx];
        if (hidden(n, requester)) {
            idx = n.end; // nothing below a hidden object is seen either
            continue;
        }
        if (yields(n, idx, leavesOnly, changedOnly, w))
            return idx;
        idx = nextLevel ? n.end : idx + 1;
    }
    return end;
}

std::uint32_t countRange(const WalkIndex& w, std::uint32_t from, std::uint32_t end, int requester,
                         int leavesOnly)
{
    // w.prefix holds running counts, row base for parameters and base+1 for objects, rows 0 and 1
    // for the ACS and 2 and 3 for others; 6 parameters before end and 2 before from give 4.
    int base = requester == CFG_REQ_ACS ? 0 : 2;
    std::uint32_t n = w.prefix[base][end] - w.prefix[base][from];
    if (!leavesOnly)
        n += w.prefix[base + 1][end] - w.prefix[base + 1][from];
    return n;
}

std::uint32_t countUnder(const WalkIndex& w, std::uint32_t b, int requester, int leavesOnly, int nextLevel,
                         int changedOnly)
{
    const Node& base = w.nodes[b];
    // The range starts at b, so the base object counts itself unless leavesOnly.
    if (!nextLevel && !changedOnly)
        return countRange(w, b, base.end, requester, leavesOnly);
    std::uint32_t count = 0;
    // A next-level count starts below the base and steps over each yielded node's subtree, as
    // cfg_nextPath does.
    std::uint32_t from = nextLevel ? b + 1 : b;
    for (std::uint32_t i = scan(w, from, base.end, requester, leavesOnly, nextLevel, changedOnly); i < base.end;
         i = scan(w, nextLevel ? w.nodes[i].end : i + 1, base.end, requester, leavesOnly, nextLevel, changedOnly))
        ++count;
    return count;
}

} // namespace

// ---- names ----

std::uint16_t cfg_oidFromString(const char* name)
{
    STORE_GUARD_OR(0);
    // A null name or an unknown symbol gives oid 0.
    auto it = name ? g_store.model.bySymbol.find(std::string_view(name)) : g_store.model.bySymbol.end();
    return it == g_store.model.bySymbol.end() ? 0 : it->second;
}

const char* cfg_oidToString(std::uint16_t oid)
{
    STORE_GUARD_OR("");
    return oid < g_store.model.nameTable.size() ? g_store.model.nameTable[oid] : "";
}

int cfg_pathToDescriptorAs(int requester, const char* path, PathDescriptor* d)
{
    STORE_GUARD;
    Resolved r;
    if (!path || !d || path_resolve(g_store.model, path, &r) != 0)
        return CFG_ERR_NAME;
    std::int64_t i = index_find(store_index(), r.key, r.param); // only what exists is indexed
    if (i < 0)
        return CFG_ERR_NAME;
    const Node& n = g_store.index.nodes[static_cast<std::size_t>(i)];
    // A node the ACS cannot see is reported as an unknown name.
    if (hidden(n, requester))
        return CFG_ERR_NAME;
    fillDescriptor(n, d);
    return 0;
}

int cfg_pathToDescriptor(const char* path, PathDescriptor* d)
{
    return cfg_pathToDescriptorAs(CFG_REQ_ACS, path, d);
}

int cfg_descriptorToPath(const PathDescriptor* d, std::size_t size, char* buf)
{
    STORE_GUARD;
    // The device requester lets any indexed node be named, hidden ones too; path_format's result
    // is returned unchanged.
    std::int64_t i = store_node(d, CFG_REQ_DEVICE);
    if (i < 0 || !buf)
        return CFG_ERR_NAME;
    const Node& n = g_store.index.nodes[static_cast<std::size_t>(i)];
    return path_format(g_store.model, n.key, n.param, buf, size);
}

int cfg_compareStack(const InstanceStack* a, const InstanceStack* b)
{
    // Returns 1 only for equal depth and equal numbers at each level; null stacks, differing
    // depths or a depth past CFG_MAX_DEPTH give 0.
    if (!a || !b || a->depth != b->depth || a->depth > CFG_MAX_DEPTH)
        return 0;
    for (int i = 0; i < a->depth; ++i)
        if (a->inst[i] != b->inst[i])
            return 0;
    return 1;
}

void cfg_stackToString(const InstanceStack* s, char buf[32])
{
    std::size_t len = 0;
    buf[0] = '\0';
    // Numbers are joined with dots, {1, 12, 3} giving "1.12.3"; when snprintf truncates, its
    // return, the untruncated length, pushes len past 31 and ends the loop.
    for (int i = 0; s && i < s->depth && i < CFG_MAX_DEPTH && len < 31; ++i) {
        int n = std::snprintf(buf + len, 32 - len, i ? ".%u" : "%u", static_cast<unsigned>(s->inst[i]));
        if (n < 0)
            break;
        len += static_cast<std::size_t>(n);
    }
}

// ---- walks ----

int cfg_pathCount(int requester, const PathDescriptor* d, int n, int leavesOnly, int nextLevel, int changedOnly,
                  int* count)
{
    STORE_GUARD;
    if (!count || n < 0 || (n > 0 && !d))
        return CFG_ERR_INTERNAL;
    const WalkIndex& w = store_index();
    // Summed in 64 bits so the INT32_MAX test sees a total that would overflow int; d may be null
    // only when n is 0.
    std::uint64_t total = 0;
    for (int k = 0; k < n; ++k) {
        std::int64_t b = store_node(&d[k], requester);
        if (b < 0)
            return CFG_ERR_NAME;
        const Node& node = w.nodes[static_cast<std::size_t>(b)];
        // A leaf base counts 1 if the walk would yield it, whatever nextLevel says.
        if (isLeaf(node))
            total += yields(node, static_cast<std::uint32_t>(b), leavesOnly, changedOnly, w) ? 1 : 0;
        else
            total += countUnder(w, static_cast<std::uint32_t>(b), requester, leavesOnly, nextLevel, changedOnly);
    }
    if (total > INT32_MAX)
        return CFG_ERR_RESOURCES;
    *count = static_cast<int>(total);
    return 0;
}

int cfg_nextPath(int requester, int leavesOnly, int nextLevel, int changedOnly, const PathDescriptor* base,
                 PathDescriptor* cursor)
{
    STORE_GUARD;
    if (!cursor)
        return CFG_ERR_INTERNAL;
    std::int64_t b = store_node(base, requester);
    if (b < 0)
        return CFG_ERR_NAME;
    const WalkIndex& w = g_store.index;
    const Node& baseNode = w.nodes[static_cast<std::size_t>(b)];
    std::uint32_t from;
    // Oid 0 starts the walk at the base itself, or at its first child for a next-level walk of an
    // object.
    if (cursor->oid == 0) { // the walk begins
        from = static_cast<std::uint32_t>(b) + (nextLevel && !isLeaf(baseNode) ? 1 : 0);
    } else {
        std::int64_t c = store_node(cursor, requester);
        if (c < 0 || c < b || static_cast<std::uint32_t>(c) >= baseNode.end) {
            LOG_FAIL("walk cursor %s is not below its base", cursor->name);
            return CFG_ERR_INTERNAL;
        }
        const Node& at = w.nodes[static_cast<std::size_t>(c)];
        // A next-level walk skips the cursor's subtree, except when the cursor is the base;
        // otherwise it goes on at the next node in order.
        from = nextLevel && c != b ? at.end : static_cast<std::uint32_t>(c) + 1;
    }
    std::uint32_t next = scan(w, from, baseNode.end, requester, leavesOnly, nextLevel, changedOnly);
    // At the end the cursor is left unchanged.
    if (next >= baseNode.end)
        return CFG_END_OF_WALK;
    fillDescriptor(w.nodes[next], cursor);
    return 0;
}

// ---- parameters ----

int cfg_getParamInfo(const PathDescriptor* d, std::uint8_t* writable, std::uint8_t* hiddenOut, char* type,
                     std::uint32_t* size)
{
    STORE_GUARD;
    std::int64_t i = store_node(d, CFG_REQ_DEVICE);
    if (i < 0)
        return CFG_ERR_NAME;
    const Node& n = g_store.index.nodes[static_cast<std::size_t>(i)];
    if (!isLeaf(n)) {
        const ObjectDef& o = g_store.model.objects[n.key.oid];
        // Objects report type 'e', size 0, not hidden, and writable only when multi-instance and
        // dynamic.
        if (writable)
            *writable = o.multi && o.dynamic;
        if (hiddenOut)
            *hiddenOut = 0;
        if (type)
            *type = 'e';
        if (size)
            *size = 0;
        return 0;
    }
    const ParamDef& p = store_param(n.key, n.param);
    if (writable)
        *writable = p.writable;
    if (hiddenOut)
        *hiddenOut = p.hidden;
    if (type)
        *type = p.type;
    if (size)
        *size = value_size(p);
    return 0;
}

namespace {

// The parameter node of a descriptor, or -1.
std::int64_t paramNode(const PathDescriptor* d)
{
    std::int64_t i = store_node(d, CFG_REQ_DEVICE);
    // Object nodes give -1 just like unknown ones, so the value functions below refuse them as
    // names.
    return i >= 0 && isLeaf(g_store.index.nodes[static_cast<std::size_t>(i)]) ? i : -1;
}

} // namespace

int cfg_getParamValue(const PathDescriptor* d, std::size_t size, void* buf)
{
    STORE_GUARD;
    std::int64_t i = paramNode(d);
    if (i < 0 || !buf)
        return CFG_ERR_NAME;
    const Node& n = g_store.index.nodes[static_cast<std::size_t>(i)];
    const ParamDef& p = store_param(n.key, n.param);
    if (p.computed == Computed::None) // no copy of a stored value
        return value_toBinary(p, n.instance->values[static_cast<std::size_t>(n.param)], buf, size);
    // Computed values are made as text first, then converted like stored ones.
    return value_toBinary(p, store_valueText(n.key, n.param, *n.instance), buf, size);
}

int cfg_getParamText(const PathDescriptor* d, std::size_t size, char* buf)
{
    STORE_GUARD;
    std::int64_t i = paramNode(d);
    if (i < 0 || !buf)
        return CFG_ERR_NAME;
    const Node& n = g_store.index.nodes[static_cast<std::size_t>(i)];
    std::string text = store_valueText(n.key, n.param, *n.instance);
    // size must leave room for the NUL: "42" needs 3 bytes, else buf is untouched.
    if (text.size() >= size)
        return CFG_ERR_RESOURCES;
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return 0;
}

int cfg_getParamAttrs(const PathDescriptor* d, std::uint32_t* word)
{
    STORE_GUARD;
    std::int64_t i = paramNode(d);
    if (i < 0 || !word)
        return CFG_ERR_NAME;
    const Node& n = g_store.index.nodes[static_cast<std::size_t>(i)];
    *word = n.instance->attrs[static_cast<std::size_t>(n.param)];
    return 0;
}

int cfg_setParamAttrs(const PathDescriptor* d, std::uint32_t attrs, int mode)
{
    STORE_GUARD;
    // Mode 1 only checks that the parameter exists and writes nothing.
    if (mode == 1) // every parameter the ACS can name takes attributes
        return paramNode(d) < 0 ? CFG_ERR_NAME : 0;
    Txn txn; // first: it may bring in a newer state
    if (txn.rc)
        return txn.rc;
    // Looked up only after the transaction opens, since it may bring in a newer state.
    std::int64_t i = paramNode(d);
    if (i < 0)
        return CFG_ERR_NAME;
    const Node& n = g_store.index.nodes[static_cast<std::size_t>(i)];
    const ParamDef& p = store_param(n.key, n.param);
    std::uint32_t word = n.instance->attrs[static_cast<std::size_t>(n.param)];
    // Bits 5-6 of attrs are the notification and bits 1-3 the access; 0x80 applies the first, 0x10
    // the second. Attrs 0xC0 gives notify 2, refused for a noActive parameter; 0xE0 gives 3,
    // refused as a bad value.
    std::uint32_t notify = attrs >> 5 & 3, access = attrs >> 1 & 7;
    if (attrs & 0x80) {
        if (notify > 2)
            return CFG_ERR_VALUE;
        if (notify == 2 && p.noActive)
            return CFG_ERR_NOTIFY_REJECTED;
        // Only the field's bits in the stored word change; the rest of the word is kept.
        word = (word & ~(3u << CFG_ATTR_NOTIFY_SHIFT)) | notify << CFG_ATTR_NOTIFY_SHIFT;
    }
    if (attrs & 0x10)
        word = (word & ~(7u << CFG_ATTR_ACCESS_SHIFT)) | access << CFG_ATTR_ACCESS_SHIFT;
    // The word is written even when neither flag is set, leaving it as it was.
    txn_setAttrs(n.key, *n.instance, n.param, word);
    return txn.commit();
}

int cfg_isInAccessList(int requester, unsigned accessBits)
{
    // Any requester other than device or ACS is checked against the subscriber bit.
    if (requester == CFG_REQ_DEVICE)
        return 1;
    if (requester == CFG_REQ_ACS)
        return (accessBits & CFG_ACCESS_ACS) != 0;
    return (accessBits & CFG_ACCESS_SUBSCRIBER) != 0;
}

int cfg_validateString(const PathDescriptor* d, const char* value)
{
    STORE_GUARD;
    std::int64_t i = paramNode(d);
    if (i < 0)
        return CFG_ERR_NAME;
    const Node& n = g_store.index.nodes[static_cast<std::size_t>(i)];
    std::string canonical;
    // The canonical form is discarded; only value_check's result is returned.
    return value_check(store_param(n.key, n.param), value, &canonical);
}

int cfg_describeValue(const PathDescriptor* d, std::size_t size, char* buf)
{
    STORE_GUARD;
    std::int64_t i = paramNode(d);
    if (i < 0 || !buf || size == 0)
        return CFG_ERR_NAME;
    const Node& n = g_store.index.nodes[static_cast<std::size_t>(i)];
    // snprintf cuts the description to size - 1 characters, and 0 is still returned.
    std::snprintf(buf, size, "%s", value_expected(store_param(n.key, n.param)).c_str());
    return 0;
}
