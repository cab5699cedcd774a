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
// Whether the resolved path exists in the state (its instance, or a table's parent instance).
bool path_exists(const Model& m, const State& s, const Resolved& r);
// Is key of a table node: a multi-instance object named without its own number.
bool path_isTable(const Model& m, const InstKey& key);
// The full name: objects end in '.'. 0, or CFG_ERR_RESOURCES when it does not fit.
int path_format(const Model& m, const InstKey& key, std::int32_t param, char* buf, std::size_t size);
std::string path_string(const Model& m, const InstKey& key, std::int32_t param);
