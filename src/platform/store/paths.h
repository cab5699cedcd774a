// Full path names <-> instance keys, from the model's templates alone.
#pragma once

#include "model.h"
#include "state.h"

#include <cstddef>
#include <string>
#include <string_view>

struct Resolved {
    InstKey key;        // the instance (a table: its parent's instance numbers)
    std::int32_t param; // parameter index or NODE_OBJECT
    bool table;         // "A." of a multi-instance object
};

// Splits a full parameter name or partial path into object, instance numbers
// and parameter. The empty path is not a path. 0, or CFG_ERR_NAME.
int path_resolve(const Model& m, std::string_view path, Resolved* out);
// Whether path is spelt as a path of some data model: names of letters,
// digits, '_' and '-' that start with a letter or '_', instance numbers 1 to
// 65535, at most CFG_MAX_DEPTH of them, no empty segment, shorter than
// CFG_PATH_SIZE. What path_resolve refuses although it is well formed is a
// path this model does not have (an older model's, say), not a damaged one.
bool path_wellFormed(std::string_view path);
// Whether the resolved path exists in the state (its instance, or a table's parent instance).
bool path_exists(const Model& m, const State& s, const Resolved& r);
// Is key of a table node: a multi-instance object named without its own number.
bool path_isTable(const Model& m, const InstKey& key);
// The full name: objects end in '.'. 0, or CFG_ERR_RESOURCES when it does not fit.
int path_format(const Model& m, const InstKey& key, std::int32_t param, char* buf, std::size_t size);
std::string path_string(const Model& m, const InstKey& key, std::int32_t param);
