// Walks that yield each path's name and value as they go (cfg_walkBegin,
// cfg_walkNext): a whole-tree answer reads every node once, in order.
#include "store.h"

#include "log.h"
#include "paths.h"
#include "values.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace {

// The walk keeps instance keys as their bytes: copied and compared whole at every step, never converted.
static_assert(sizeof(InstKey) == sizeof(CfgWalk::lastKey) && sizeof(InstKey) == sizeof(CfgWalk::prefixKey));
static_assert(std::has_unique_object_representations_v<InstKey>, "compared as bytes: no padding");

InstKey keyOf(const unsigned char* bytes)
{
    InstKey k;
    std::memcpy(&k, bytes, sizeof k);
    return k;
}

// The positions of the walk found again in a rebuilt state, after its last
// path. 0, or CFG_ERR_NAME when the base or that path is gone.
int relocate(CfgWalk* w, const WalkIndex& idx)
{
    std::int64_t b = store_node(&w->base, w->requester);
    if (b < 0)
        return CFG_ERR_NAME;
    const Node& base = idx.nodes[static_cast<std::size_t>(b)];
    w->end = base.end;
    if (!w->hasLast) {
        w->next = static_cast<std::uint32_t>(b) + (w->nextLevel && base.param == NODE_OBJECT ? 1 : 0);
    } else {
        std::int64_t c = index_find(idx, keyOf(w->lastKey), w->lastParam);
        if (c < b || c >= static_cast<std::int64_t>(base.end)) {
            LOG_FAIL("a walk's last path went away while it was walked");
            return CFG_ERR_NAME;
        }
        const Node& at = idx.nodes[static_cast<std::size_t>(c)];
        w->next = w->nextLevel && c != b ? at.end : static_cast<std::uint32_t>(c) + 1;
    }
    w->generation = g_store.state.generation;
    return 0;
}

// The node's full name into w->name, reusing the name of its object instance
// when the walk has it. Its length, or -1 when it does not fit.
int nameOf(CfgWalk* w, const Node& n)
{
    std::size_t len = w->prefixLen;
    if (n.param == NODE_OBJECT || !w->hasPrefix || std::memcmp(&n.key, w->prefixKey, sizeof n.key) != 0) {
        if (path_format(g_store.model, n.key, NODE_OBJECT, w->name, sizeof w->name) != 0)
            return -1;
        len = std::strlen(w->name);
        w->hasPrefix = !(n.param == NODE_OBJECT && n.table); // a table's name is no prefix of parameters
        std::memcpy(w->prefixKey, &n.key, sizeof n.key);
        w->prefixLen = static_cast<std::uint32_t>(len);
        if (n.param == NODE_OBJECT)
            return static_cast<int>(len);
    }
    std::string_view param = store_param(n.key, n.param).name;
    if (len + param.size() >= sizeof w->name)
        return -1;
    std::memcpy(w->name + len, param.data(), param.size() + 1);
    return static_cast<int>(len + param.size());
}

// The value of a parameter node as text into w->value, or empty.
std::uint32_t valueOf(CfgWalk* w, const Node& n, const ParamDef& p)
{
    w->value[0] = '\0';
    if (p.hidden || value_size(p) >= w->valueMax)
        return 0;
    std::size_t len;
    if (p.computed == Computed::None) {
        const std::string& text = n.instance->values[static_cast<std::size_t>(n.param)];
        len = std::min(text.size(), sizeof w->value - 1); // a stored text is shorter than its size
        std::memcpy(w->value, text.data(), len);
    } else {
        std::string text = store_valueText(n.key, n.param, *n.instance);
        len = std::min(text.size(), sizeof w->value - 1);
        std::memcpy(w->value, text.data(), len);
    }
    w->value[len] = '\0';
    return static_cast<std::uint32_t>(len);
}

// Fills the item from node n. 0, or CFG_ERR_RESOURCES for a name too long.
int yield(CfgWalk* w, const Node& n, CfgWalkItem* item)
{
    int len = nameOf(w, n);
    if (len < 0)
        return CFG_ERR_RESOURCES;
    item->name = w->name;
    item->nameLen = static_cast<std::uint32_t>(len);
    item->value = w->value;
    if (n.param == NODE_OBJECT) {
        const ObjectDef& o = g_store.model.objects[n.key.oid];
        w->value[0] = '\0';
        item->valueLen = 0;
        item->type = 'e';
        item->writable = o.multi && o.dynamic;
    } else {
        const ParamDef& p = store_param(n.key, n.param);
        item->valueLen = valueOf(w, n, p);
        item->type = p.type;
        item->writable = p.writable;
    }
    w->hasLast = true;
    std::memcpy(w->lastKey, &n.key, sizeof n.key);
    w->lastParam = n.param;
    return 0;
}

} // namespace

int cfg_walkBegin(CfgWalk* w, int requester, const PathDescriptor* base, int leavesOnly, int nextLevel,
                  std::uint32_t valueMax)
{
    STORE_GUARD;
    if (!w || !base)
        return CFG_ERR_INTERNAL;
    w->requester = requester;
    w->leavesOnly = leavesOnly;
    w->nextLevel = nextLevel;
    w->valueMax = std::min(valueMax, CFG_WALK_VALUE_MAX);
    w->base = *base;
    w->hasLast = false;
    w->hasPrefix = false;
    w->prefixLen = 0;
    w->name[0] = '\0';
    w->value[0] = '\0';
    return relocate(w, store_index());
}

int cfg_walkNext(CfgWalk* w, CfgWalkItem* item)
{
    STORE_GUARD;
    if (!w || !item)
        return CFG_ERR_INTERNAL;
    const WalkIndex& idx = store_index();
    if (w->generation != g_store.state.generation)
        if (int rc = relocate(w, idx))
            return rc;
    // As cfg_nextPath's scan: nothing below a hidden object is seen either.
    std::uint32_t i = w->next;
    while (i < w->end) {
        const Node& n = idx.nodes[i];
        if (w->requester == CFG_REQ_ACS && !n.visible) {
            i = n.end;
            continue;
        }
        if (!w->leavesOnly || n.param != NODE_OBJECT) {
            w->next = w->nextLevel ? n.end : i + 1;
            return yield(w, n, item);
        }
        i = w->nextLevel ? n.end : i + 1;
    }
    w->next = i;
    return CFG_END_OF_WALK;
}
