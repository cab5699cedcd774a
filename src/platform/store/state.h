// The store's state: which instances exist, their values, attributes and
// value-change marks, and the walk index over them.
//
// The walk index lists every node of the tree in data-model order: an object
// instance, its parameters, then its child objects (a multi-instance child as
// its table node "A." followed by each instance "A.n." with its subtree).
// Each node knows where its subtree ends, and prefix counts give the size of
// any subtree at once, so a walk step and a count cost O(1) amortised.
#pragma once

#include "cfg.h"
#include "model.h"

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

// Instance numbers as a sortable key: instances of one object sort by their
// parent instances first, so the instances of one table are adjacent.
struct InstKey {
    std::uint16_t oid = 0;
    std::array<std::uint16_t, CFG_MAX_DEPTH> inst{};
    std::uint16_t depth = 0;
    auto operator<=>(const InstKey&) const = default;
};

InstKey instKey(std::uint16_t oid, const InstanceStack& s);
InstanceStack stackOf(const InstKey& k);

struct Instance {
    std::vector<std::string> values; // canonical text per parameter (computed ones unused)
    std::vector<std::uint32_t> attrs; // attribute word per parameter
    std::vector<std::uint32_t> marks; // value-change mark sequence per parameter, 0 for none
};

struct State {
    std::map<InstKey, Instance> instances; // every object instance, single ones included
    std::map<InstKey, std::uint32_t> nextNumber; // per table (key: table oid, parent instances)
    std::uint32_t markSeq = 0;
    std::uint64_t generation = 0;
};

constexpr std::int32_t NODE_OBJECT = -1;

struct Node {
    InstKey key;           // the object instance; a table node has its parent's instance numbers
    std::int32_t param;    // parameter index, or NODE_OBJECT
    std::uint32_t end;     // index just past the subtree
    bool table;            // "A." of a multi-instance object
    bool visible;          // seen by the ACS
    Instance* instance;    // values of a parameter node; null for a table node
};

struct NodeKeyHash {
    std::size_t operator()(const std::pair<InstKey, std::int32_t>& k) const;
};

struct WalkIndex {
    std::vector<Node> nodes;
    // Object and table nodes by key; a parameter's node follows its instance's
    // node at its index in the object (index_find).
    std::unordered_map<std::pair<InstKey, std::int32_t>, std::uint32_t, NodeKeyHash> byKey;
    // prefix[k][i]: nodes of kind k among nodes[0, i): 0 visible leaves, 1 visible objects,
    // 2 all leaves, 3 all objects.
    std::array<std::vector<std::uint32_t>, 4> prefix;
    std::set<std::uint32_t> marked; // parameter nodes with a value-change mark
    // Nodes that may have a line in the state file: a value or attributes not
    // the default, a mark, an instance of a dynamic table, a dynamic table (its
    // next number). The writer visits only these, so that a write costs what
    // is stored, not the size of the model. A superset: a change adds its node
    // (index_noteStored), a rebuild makes it exact again.
    std::set<std::uint32_t> stored;
};

// A fresh state: the model's defaults and its initial instances.
void state_defaults(const Model& m, State& s);
// Adds an instance of oid with its single-instance descendants and the
// initial instances of descendant tables (not dynamic ones unless withDynamic).
Instance& state_addInstance(const Model& m, State& s, const InstKey& key, bool withDynamic);
// Removes an instance and everything below it; the removed instances go to removed.
void state_removeInstance(const Model& m, State& s, const InstKey& key, std::vector<std::pair<InstKey, Instance>>* removed);
// Number of instances of a table under the parent instance numbers of key.
std::uint32_t state_countInstances(const State& s, std::uint16_t tableOid, const InstKey& parent);

void index_build(const Model& m, State& s, WalkIndex& w);
// Index of a node, or -1.
std::int64_t index_find(const WalkIndex& w, const InstKey& key, std::int32_t param);
// Adds the node of a parameter whose value, attributes or mark changed to the
// nodes the state file writer visits.
void index_noteStored(WalkIndex& w, const InstKey& key, std::int32_t param);
