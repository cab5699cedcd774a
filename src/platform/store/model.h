// The data model as the store holds it: objects and their parameters, read
// once from the model file (format in data/README.md) and never changed after.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The model's texts (names, paths, defaults, enumerations), each NUL-terminated,
// in blocks that never move: a ParamDef or ObjectDef holds views into them, so
// a parameter costs its fixed fields and its bytes, not a heap block per text.
class TextPool {
public:
    std::string_view add(std::string_view text);

private:
    static constexpr std::size_t BLOCK = 4096;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = BLOCK; // in the last block
};

enum class Computed : std::uint8_t { None, Uptime, Now, Count };

struct ParamDef {
    std::string_view name;       // NUL-terminated (in the model's pool)
    std::string_view def;        // default, canonical text; NUL-terminated
    std::string_view enumValues; // "a|b|c"; empty when any text fits
    std::int64_t min = 0, max = 0;
    std::uint32_t maxLen = 0;   // strings: longest text in characters
    std::uint16_t countOid = 0; // Computed::Count: the table counted
    char type = 's';            // b C S u i s d B
    Computed computed = Computed::None;
    std::uint8_t notify = 0; // default Notification
    std::uint8_t acl = 4;    // default access bits
    bool writable = false;   // by the ACS
    bool hidden = false;
    bool reboot = false;
    bool internal = false;
    bool noActive = false; // active notification refused
    bool hasRange = false;
};

struct ObjectDef {
    std::string_view symbol;    // NUL-terminated (in the model's pool)
    std::string_view path;      // with {i} for instance numbers, ends in '.'; NUL-terminated
    std::string_view tablePath; // multi-instance: path without its last "{i}."; else path
    std::uint16_t oid = 0;
    std::uint16_t parent = 0; // 0 for a root
    int depth = 0;            // instance numbers in its stack
    bool multi = false, dynamic = false, internal = false;
    std::uint32_t maxInstances = 65535, initInstances = 0;
    std::vector<ParamDef> params;
    std::vector<std::uint16_t> byName;   // indexes of params, sorted by name
    std::vector<std::uint16_t> children; // in file order
};

using ViewMap = std::unordered_map<std::string_view, std::uint16_t>;

struct Model {
    std::vector<ObjectDef> objects; // indexed by oid; [0] is unused
    std::vector<const char*> nameTable;
    ViewMap bySymbol;
    ViewMap byPath;  // instance templates
    ViewMap byTable; // table paths of multi-instance objects
    std::vector<std::uint16_t> roots;
    std::string file;
    TextPool text; // what the views above point into
};

// Gives a vector's spare room back. shrink_to_fit is only a request, and
// libstdc++ ignores it where exceptions are off, as in a router's build.
template <class T> void fitToSize(std::vector<T>& v)
{
    if (v.capacity() != v.size())
        std::vector<T>(std::make_move_iterator(v.begin()), std::make_move_iterator(v.end())).swap(v);
}

// Reads the model file. 0, or -1 after one log line "FILE:LINE: what is wrong".
int model_load(const char* file, Model& out);

// The parameter index of name in the object, or -1.
int model_paramIndex(const ObjectDef& obj, std::string_view name);

// Type letter of a model type name ("boolean" -> 'b'), 0 when unknown.
char model_typeLetter(std::string_view typeName, std::uint32_t* maxLen);
