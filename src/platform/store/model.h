// The data model as the store holds it: objects and their parameters, read
// once from the model file (format in data/README.md) and never changed after.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Hash for maps keyed by std::string that are searched with a string_view.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V> using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

enum class Computed : std::uint8_t { None, Uptime, Now, Count };

struct ParamDef {
    std::string name;
    char type = 's';          // b C S u i s d B
    std::uint32_t maxLen = 0; // strings: longest text in characters
    bool writable = false;    // by the ACS
    bool hidden = false;
    bool reboot = false;
    bool internal = false;
    bool noActive = false;    // active notification refused
    std::uint8_t notify = 0;  // default Notification
    std::uint8_t acl = 4;     // default access bits
    bool hasRange = false;
    std::int64_t min = 0, max = 0;
    std::vector<std::string> enumValues;
    std::string def;          // default, canonical text
    Computed computed = Computed::None;
    std::uint16_t countOid = 0; // Computed::Count: the table counted
    std::string countTable;     // its name, until the model is read whole
    int line = 0;               // line of the model file, for messages
};

struct ObjectDef {
    std::string symbol;
    std::string path;      // with {i} for instance numbers, ends in '.'
    std::string tablePath; // multi-instance: path without its last "{i}."; else path
    std::uint16_t oid = 0;
    std::uint16_t parent = 0; // 0 for a root
    int depth = 0;            // instance numbers in its stack
    bool multi = false, dynamic = false, internal = false;
    std::uint32_t maxInstances = 65535, initInstances = 0;
    std::vector<ParamDef> params;
    TextMap<int> paramIndex;
    std::vector<std::uint16_t> children; // in file order
};

struct Model {
    std::vector<ObjectDef> objects; // indexed by oid; [0] is unused
    std::vector<const char*> nameTable;
    TextMap<std::uint16_t> bySymbol;
    TextMap<std::uint16_t> byPath;  // instance templates
    TextMap<std::uint16_t> byTable; // table paths of multi-instance objects
    std::vector<std::uint16_t> roots;
    std::string file;
};

// Reads the model file. 0, or -1 after one log line "FILE:LINE: what is wrong".
int model_load(const char* file, Model& out);

// The parameter index of name in the object, or -1.
int model_paramIndex(const ObjectDef& obj, std::string_view name);

// Type letter of a model type name ("boolean" -> 'b'), 0 when unknown.
char model_typeLetter(std::string_view typeName, std::uint32_t* maxLen);
