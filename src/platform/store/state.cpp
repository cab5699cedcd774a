/*
 * Builds and edits the store's instance map, and derives the flat walk index from it. Instances
 * live in one ordered map keyed by InstKey, so a table's instances under one parent form one run
 * of keys that tableRange finds with two bounds. Adding and removing instances recurse through the
 * model's child lists on that map. index_build walks the map in data-model order into a node
 * vector, then fills the key lookup, the four prefix-count arrays and the stored set in one pass.
 * Nodes hold raw pointers into the map's Instance values, so after any instance is erased the
 * index must be rebuilt before its nodes are used again.
 */
#include "state.h"

#include <cstring>

InstKey instKey(std::uint16_t oid, const InstanceStack& s)
{
    InstKey k;
    k.oid = oid;
    // Depth is clamped so the copy stays inside inst. Positions past depth keep the zeros of the
    // member initialiser, and key comparison and tableRange rely on those zeros.
    k.depth = s.depth > CFG_MAX_DEPTH ? CFG_MAX_DEPTH : s.depth;
    for (int i = 0; i < k.depth; ++i)
        k.inst[i] = s.inst[i];
    return k;
}

InstanceStack stackOf(const InstKey& k)
{
    InstanceStack s{};
    s.depth = k.depth;
    for (int i = 0; i < k.depth; ++i)
        s.inst[i] = k.inst[i];
    return s;
}

std::size_t NodeKeyHash::operator()(const std::pair<InstKey, std::int32_t>& k) const
{
    // Adding 1 turns NODE_OBJECT (-1) into 0 before it is mixed in. Only the first depth instance
    // numbers are hashed, so equal keys hash equal as long as the positions past depth are zero.
    std::size_t h = k.first.oid * 0x9E3779B97F4A7C15ull ^ static_cast<std::size_t>(k.second + 1);
    for (int i = 0; i < k.first.depth; ++i)
        h = (h ^ k.first.inst[i]) * 0x100000001B3ull;
    return h ^ k.first.depth;
}

namespace {

Instance defaultInstance(const ObjectDef& o)
{
    Instance in;
    in.values.reserve(o.params.size());
    in.attrs.reserve(o.params.size());
    for (const ParamDef& p : o.params) {
        in.values.emplace_back(p.def);
        // The model's notification and access list are packed at their shifts. holdsStored and the
        // state file writer rebuild this same word to tell whether an attribute has changed.
        in.attrs.push_back(static_cast<std::uint32_t>(p.notify) << CFG_ATTR_NOTIFY_SHIFT |
                           static_cast<std::uint32_t>(p.acl) << CFG_ATTR_ACCESS_SHIFT);
    }
    in.marks.assign(o.params.size(), 0);
    return in;
}

// The instances of a table below one parent: [first, last) of s.instances.
template <class Map> auto tableRange(Map& instances, std::uint16_t tableOid, const InstKey& parent)
{
    InstKey lo;
    lo.oid = tableOid;
    lo.inst = parent.inst;
    lo.depth = 0;
    InstKey hi = lo;
    int d = parent.depth; // position of the table's own instance number
    // Keys sort by oid, then by the instance numbers position by position, then by depth. With the
    // parent's numbers fixed, every instance of the table under that parent lies between these two
    // bounds. Example: for parent A.3. (depth 1) and table B, lo is {B, [3,0], 0} and hi is {B,
    // [3,65535], 65535}, which brackets A.3.B.1. and up but not A.4.B.1. The parent's numbers past
    // its depth must be zero, and its depth must be below CFG_MAX_DEPTH.
    lo.inst[d] = 0;
    hi.inst[d] = UINT16_MAX;
    hi.depth = UINT16_MAX;
    return std::make_pair(instances.lower_bound(lo), instances.upper_bound(hi));
}

} // namespace

Instance& state_addInstance(const Model& m, State& s, const InstKey& key, bool withDynamic)
{
    const ObjectDef& o = m.objects[key.oid];
    // operator[] replaces any instance already under this key with fresh defaults. The reference
    // stays valid through the recursion, because inserting into a std::map moves no existing
    // element.
    Instance& added = s.instances[key] = defaultInstance(o);
    for (std::uint16_t c : o.children) {
        const ObjectDef& child = m.objects[c];
        InstKey ck = key;
        ck.oid = c;
        // A single-instance child keeps its parent's instance numbers and depth; only the oid
        // changes.
        if (!child.multi) {
            state_addInstance(m, s, ck, withDynamic);
            continue;
        }
        if (child.dynamic && !withDynamic)
            continue;
        ck.depth = static_cast<std::uint16_t>(key.depth + 1);
        // With initInstances 2 under A.3., this adds A.3.B.1. and A.3.B.2. nextNumber is not
        // touched.
        for (std::uint32_t n = 1; n <= child.initInstances; ++n) {
            ck.inst[key.depth] = static_cast<std::uint16_t>(n);
            state_addInstance(m, s, ck, withDynamic);
        }
    }
    return added;
}

void state_defaults(const Model& m, State& s)
{
    // Replacing the whole State also zeroes nextNumber, markSeq and generation. The roots are then
    // added with the initial instances of dynamic tables too.
    s = State();
    for (std::uint16_t r : m.roots) {
        InstKey k;
        k.oid = r;
        state_addInstance(m, s, k, true);
    }
}

void state_removeInstance(const Model& m, State& s, const InstKey& key,
                          std::vector<std::pair<InstKey, Instance>>* removed)
{
    auto it = s.instances.find(key);
    if (it == s.instances.end())
        return;
    // Children go first, so removed receives each subtree bottom-up, with the given instance last.
    for (std::uint16_t c : m.objects[key.oid].children) {
        const ObjectDef& child = m.objects[c];
        InstKey ck = key;
        ck.oid = c;
        if (!child.multi) {
            state_removeInstance(m, s, ck, removed);
            continue;
        }
        // The keys are copied out first, because each recursive call erases entries from the range
        // being walked.
        std::vector<InstKey> below;
        auto [first, last] = tableRange(s.instances, c, key);
        for (auto i = first; i != last; ++i)
            below.push_back(i->first);
        for (const InstKey& b : below)
            state_removeInstance(m, s, b, removed);
    }
    if (removed)
        removed->emplace_back(key, std::move(it->second));
    // it is still valid here: erasing other map elements during the recursion leaves it untouched.
    s.instances.erase(it);
}

std::uint32_t state_countInstances(const State& s, std::uint16_t tableOid, const InstKey& parent)
{
    auto [first, last] = tableRange(s.instances, tableOid, parent);
    std::uint32_t n = 0;
    for (auto i = first; i != last; ++i)
        ++n;
    return n;
}

namespace {

// Whether a node has something for the state file (see WalkIndex::stored).
bool holdsStored(const Model& m, const Node& n)
{
    const ObjectDef& o = m.objects[n.key.oid];
    if (n.param == NODE_OBJECT)
        return o.dynamic && (n.table || o.multi);
    const ParamDef& p = o.params[static_cast<std::size_t>(n.param)];
    std::size_t i = static_cast<std::size_t>(n.param);
    const Instance& in = *n.instance;
    return in.marks[i] != 0 || in.values[i] != p.def ||
           in.attrs[i] != (static_cast<std::uint32_t>(p.notify) << CFG_ATTR_NOTIFY_SHIFT |
                           static_cast<std::uint32_t>(p.acl) << CFG_ATTR_ACCESS_SHIFT);
}

struct Builder {
    const Model& m;
    State& s;
    WalkIndex& w;

    std::uint32_t push(const InstKey& key, std::int32_t param, bool table, bool visible, Instance* in)
    {
        w.nodes.push_back(Node{key, param, 0, table, visible, in});
        return static_cast<std::uint32_t>(w.nodes.size() - 1);
    }

    void instance(const InstKey& key, bool parentVisible)
    {
        auto it = s.instances.find(key);
        if (it == s.instances.end())
            return;
        const ObjectDef& o = m.objects[key.oid];
        // An internal object hides itself and everything below it; an internal parameter hides
        // only itself.
        bool visible = parentVisible && !o.internal;
        Instance* in = &it->second;
        std::uint32_t self = push(key, NODE_OBJECT, false, visible, in);
        for (std::size_t p = 0; p < o.params.size(); ++p) {
            std::uint32_t n = push(key, static_cast<std::int32_t>(p), false, visible && !o.params[p].internal, in);
            // A parameter node is a whole subtree of one node.
            w.nodes[n].end = n + 1;
            if (in->marks[p])
                w.marked.insert(n);
        }
        for (std::uint16_t c : o.children)
            child(c, key, visible);
        w.nodes[self].end = static_cast<std::uint32_t>(w.nodes.size());
    }

    void child(std::uint16_t c, const InstKey& parent, bool visible)
    {
        InstKey ck = parent;
        ck.oid = c;
        if (!m.objects[c].multi) {
            instance(ck, visible);
            return;
        }
        visible = visible && !m.objects[c].internal;
        // The table node takes the child's oid with the parent's numbers and depth. It has no
        // Instance and comes before its instances, so its end spans all of them.
        std::uint32_t table = push(ck, NODE_OBJECT, true, visible, nullptr);
        std::vector<InstKey> keys;
        auto [first, last] = tableRange(s.instances, c, parent);
        for (auto i = first; i != last; ++i)
            keys.push_back(i->first);
        for (const InstKey& k : keys)
            instance(k, visible);
        w.nodes[table].end = static_cast<std::uint32_t>(w.nodes.size());
    }
};

} // namespace

void index_build(const Model& m, State& s, WalkIndex& w)
{
    w.nodes.clear();
    w.byKey.clear();
    w.marked.clear();
    w.stored.clear();
    Builder b{m, s, w};
    for (std::uint16_t r : m.roots) {
        InstKey k;
        k.oid = r;
        b.instance(k, true);
    }
    fitToSize(w.nodes);
    for (auto& pre : w.prefix)
        pre.assign(w.nodes.size() + 1, 0);
    for (std::uint32_t i = 0; i < w.nodes.size(); ++i) {
        const Node& n = w.nodes[i];
        bool leaf = n.param != NODE_OBJECT;
        // Only object and table nodes go into byKey; index_find reaches a parameter through its
        // instance's node.
        if (!leaf)
            w.byKey.emplace(std::make_pair(n.key, n.param), i);
        w.prefix[0][i + 1] = w.prefix[0][i] + (leaf && n.visible);
        w.prefix[1][i + 1] = w.prefix[1][i] + (!leaf && n.visible);
        w.prefix[2][i + 1] = w.prefix[2][i] + leaf;
        w.prefix[3][i + 1] = w.prefix[3][i] + !leaf;
        if (holdsStored(m, n))
            w.stored.insert(w.stored.end(), i);
    }
}

std::int64_t index_find(const WalkIndex& w, const InstKey& key, std::int32_t param)
{
    auto it = w.byKey.find(std::make_pair(key, NODE_OBJECT));
    if (it == w.byKey.end())
        return -1;
    if (param == NODE_OBJECT)
        return it->second;
    // An instance's parameters follow its node, in the model's order.
    std::size_t i = std::size_t{it->second} + 1 + static_cast<std::size_t>(param);
    // Example: an instance at node 20 and parameter 2 give node 23, which must carry that key and
    // index. param < 0 is tested first, so a negative index other than NODE_OBJECT fails before i
    // is used.
    if (param < 0 || i >= w.nodes.size() || w.nodes[i].param != param || w.nodes[i].key != key)
        return -1;
    return static_cast<std::int64_t>(i);
}

void index_noteStored(WalkIndex& w, const InstKey& key, std::int32_t param)
{
    std::int64_t node = index_find(w, key, param);
    // Nothing is ever removed here, which is what keeps stored a superset until the next
    // index_build.
    if (node >= 0)
        w.stored.insert(static_cast<std::uint32_t>(node));
}
