/*
 * Reads the text data model into a Model, one line at a time: "object" lines add an ObjectDef
 * linked to an earlier parent by its path, and "param" lines add a ParamDef to the object declared
 * last. Every kept text is copied into the model's TextPool, and the indexes and definitions refer
 * to those copies. @count defaults wait in Loading until finishModel can see every table.
 * finishModel also builds the name table and the sorted per-object name indexes that
 * model_paramIndex searches. Any error logs "file:line: what" once, and model_load returns -1.
 */
#include "model.h"

#include "cfg.h"
#include "log.h"
#include "store.h"
#include "values.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <unordered_set>

namespace {

// A longer line rejects the whole model before it is tokenized.
constexpr std::size_t MODEL_LINE_MAX = 4096;
// The largest n accepted in string(n) and base64(n).
constexpr std::uint32_t MODEL_STRING_MAX = 16384; // longest string a parameter may hold

struct LineCtx {
    const char* file;
    int line;
};

// What only the reading needs: freed when the model is read.
struct Loading {
    // Views into m.text, cleared at each object line, so a duplicate name is refused only within
    // one object.
    std::unordered_set<std::string_view> names; // parameters of the object being read
    struct Count {
        std::uint16_t oid;
        std::size_t param;
        std::string table;
        int line;
    };
    std::vector<Count> counts; // @count parameters, resolved once every table is known
};

// Returns void, so callers return -1 through the comma operator; ": " and the detail are printed
// only when the detail is non-empty.
void modelError(const LineCtx& at, const char* what, std::string_view detail)
{
    sys_log(LOG_LEVEL_FAIL, "model_load", __LINE__, "%s:%d: %s%s%.*s", at.file, at.line, what,
            detail.empty() ? "" : ": ", static_cast<int>(detail.size()), detail.data());
}

// Splits a line into blank-separated tokens; "quoted" tokens keep blanks and
// take \" \\ \n escapes. A '#' outside quotes ends the line. false on an
// unterminated quote.
bool tokenize(std::string_view line, std::vector<std::string>& out)
{
    // Example: `param Name string(8) w "a b" # note` gives param, Name, string(8), w and a b.
    out.clear();
    std::size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#')
            break;
        std::string tok;
        if (c == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char d = line[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                // Any other escaped character is taken as it stands. A backslash as the last
                // character is kept, and the quote then counts as unterminated.
                if (d == '\\' && i < line.size()) {
                    char e = line[i++];
                    tok += e == 'n' ? '\n' : e;
                } else {
                    tok += d;
                }
            }
            if (!closed)
                return false;
            out.push_back(std::move(tok));
            continue;
        }
        // An unquoted token ends only at a blank, so a '#' or '"' inside it is kept.
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            tok += line[i++];
        out.push_back(std::move(tok));
    }
    return true;
}

// The whole text must be digits: "12x", "-1", an empty text and anything above max (65536 for max
// 65535) fail.
bool parseUnsigned(std::string_view s, std::uint64_t max, std::uint64_t* out)
{
    if (s.empty())
        return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && p == s.data() + s.size() && *out <= max;
}

// No bound of its own; a value outside int64_t fails.
bool parseSigned(std::string_view s, std::int64_t* out)
{
    if (s.empty())
        return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && p == s.data() + s.size();
}

// Template of the parent of an object path: "A.{i}.B." -> "A.{i}.", "A.{i}." -> "" (its table
// "A." has the parent of "A."), "A." -> "" (a root).
std::string_view parentPath(std::string_view path, bool multi)
{
    // Examples: "A.{i}.B.{i}." gives "A.{i}.", "A.{i}.B." gives "A.{i}.", and "A.{i}." gives "".
    // Callers pass only paths that validObjectPath accepted, and multi only for paths longer than
    // "{i}.".
    std::string_view p = path;
    if (multi)
        p.remove_suffix(4); // drop "{i}."
    p.remove_suffix(1);     // the dot behind the last name
    std::size_t dot = p.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : p.substr(0, dot + 1);
}

int countInstances(std::string_view path)
{
    int n = 0;
    // Each "{i}" is one instance level: "A.{i}.B.{i}." counts 2.
    for (std::size_t pos = path.find("{i}"); pos != std::string_view::npos; pos = path.find("{i}", pos + 3))
        ++n;
    return n;
}

bool validObjectPath(const std::string& path)
{
    // The path must end in a dot, start with no dot, contain no empty segment and fit
    // CFG_PATH_SIZE with its NUL.
    if (path.size() < 2 || path.size() >= CFG_PATH_SIZE || path.back() != '.' || path.front() == '.')
        return false;
    return path.find("..") == std::string::npos;
}

// Tokens: object, symbol, path, then options.
int parseObject(const LineCtx& at, const std::vector<std::string>& t, Model& m, Loading& loading)
{
    if (t.size() < 3)
        return modelError(at, "object needs a symbol and a path", ""), -1;
    ObjectDef o;
    const std::string& path = t[2];
    if (!validObjectPath(path))
        return modelError(at, "bad object path", path), -1;
    // A multi-instance path ends in "{i}." behind at least one name.
    o.multi = path.size() > 4 && path.ends_with("{i}.");
    o.depth = countInstances(path);
    if (o.depth > CFG_MAX_DEPTH)
        return modelError(at, "too many instance levels", path), -1;
    for (std::size_t i = 3; i < t.size(); ++i) {
        std::string_view opt = t[i];
        std::uint64_t n = 0;
        if (opt == "dynamic")
            o.dynamic = true;
        else if (opt == "internal")
            o.internal = true;
        else if (opt.starts_with("max=") && parseUnsigned(opt.substr(4), 65535, &n))
            o.maxInstances = static_cast<std::uint32_t>(n);
        else if (opt.starts_with("init=") && parseUnsigned(opt.substr(5), 65535, &n))
            o.initInstances = static_cast<std::uint32_t>(n);
        else
            return modelError(at, "unknown object option", opt), -1;
    }
    if ((o.dynamic || o.initInstances) && !o.multi)
        return modelError(at, "dynamic and init= need a multi-instance path", path), -1;
    // Checked after all options, so max= and init= may come in either order.
    if (o.initInstances > o.maxInstances)
        return modelError(at, "init= is above max=", path), -1;
    if (m.bySymbol.contains(t[1]) || m.objects.size() >= 65535)
        return modelError(at, "duplicate object symbol", t[1]), -1;
    if (m.byPath.contains(path))
        return modelError(at, "duplicate object path", path), -1;
    // symbol and path are kept in the pool; tablePath drops "{i}.", so "A.{i}.B.{i}." has the
    // table "A.{i}.B.".
    o.symbol = m.text.add(t[1]);
    o.path = m.text.add(path);
    o.tablePath = o.multi ? o.path.substr(0, o.path.size() - 4) : o.path;

    std::string_view parent = parentPath(o.path, o.multi);
    // An object's oid is its index in m.objects. Index 0 is model_load's placeholder, so real oids
    // start at 1.
    std::uint16_t oid = static_cast<std::uint16_t>(m.objects.size());
    o.oid = oid;
    // A parent must appear earlier in the file. internal passes down, so everything under an
    // internal object is internal too.
    if (!parent.empty()) {
        auto it = m.byPath.find(parent);
        if (it == m.byPath.end())
            return modelError(at, "parent object not declared before", parent), -1;
        o.parent = it->second;
        o.internal = o.internal || m.objects[o.parent].internal;
    } else if (o.multi) {
        return modelError(at, "a root object cannot be multi-instance", o.path), -1;
    }
    m.bySymbol.emplace(o.symbol, oid);
    m.byPath.emplace(o.path, oid);
    if (o.multi)
        m.byTable.emplace(o.tablePath, oid);
    m.objects.push_back(std::move(o));
    loading.names.clear();
    // Taken after push_back, because push_back may move the vector and o has been moved from.
    // parent 0 marks a root.
    ObjectDef& added = m.objects.back();
    if (added.parent)
        m.objects[added.parent].children.push_back(oid);
    else
        m.roots.push_back(oid);
    return 0;
}

int parseFlags(const LineCtx& at, std::string_view flags, ParamDef& p)
{
    // "-" means no flags; otherwise each letter sets one flag, in any order.
    if (flags == "-")
        return 0;
    for (char c : flags) {
        switch (c) {
        case 'w': p.writable = true; break;
        case 'h': p.hidden = true; break;
        case 'r': p.reboot = true; break;
        case 'i': p.internal = true; break;
        case 'n': p.noActive = true; break;
        default: return modelError(at, "unknown parameter flag", flags), -1;
        }
    }
    return 0;
}

int parseParamOption(const LineCtx& at, std::string_view opt, ParamDef& p, std::string_view& enumList)
{
    std::uint64_t n = 0;
    // notify is 0..2; acl is 0..7, three bits.
    if (opt.starts_with("notify=") && parseUnsigned(opt.substr(7), 2, &n)) {
        p.notify = static_cast<std::uint8_t>(n);
    } else if (opt.starts_with("acl=") && parseUnsigned(opt.substr(4), 7, &n)) {
        p.acl = static_cast<std::uint8_t>(n);
    } else if (opt.starts_with("range=")) {
        // "range=-5..10" gives min -5 and max 10. "range=10..5" is refused.
        std::string_view r = opt.substr(6);
        std::size_t dots = r.find("..");
        if (dots == std::string_view::npos || !parseSigned(r.substr(0, dots), &p.min) ||
            !parseSigned(r.substr(dots + 2), &p.max) || p.min > p.max)
            return modelError(at, "bad range", opt), -1;
        p.hasRange = true;
    } else if (opt.starts_with("enum=")) {
        // A view into the token; parseParam copies it into the pool, because tokenize overwrites
        // the tokens at the next line.
        enumList = opt.substr(5);
    } else {
        return modelError(at, "unknown parameter option", opt), -1;
    }
    return 0;
}

int parseDefault(const LineCtx& at, const std::string& text, ParamDef& p, Model& m, Loading& loading)
{
    const ObjectDef& obj = m.objects.back();
    // @uptime and @count need an unsignedInt, @now a dateTime. Flags are already parsed, so a
    // writable computed parameter is refused here.
    if (text == "@uptime" || text == "@now" || text.starts_with("@count:")) {
        p.computed = text == "@uptime" ? Computed::Uptime : text == "@now" ? Computed::Now : Computed::Count;
        if (p.computed == Computed::Now ? p.type != 'd' : p.type != 'u')
            return modelError(at, "computed value of the wrong type", p.name), -1;
        if (p.writable)
            return modelError(at, "a computed parameter cannot be writable", p.name), -1;
        // For object "X." and "@count:Entry", the table named is "X.Entry.". params.size() is the
        // index this parameter gets once parseParam appends it.
        if (p.computed == Computed::Count)
            loading.counts.push_back(
                {obj.oid, obj.params.size(), std::string(obj.path) + text.substr(7) + ".", at.line});
        return 0;
    }
    std::string canonical;
    // The canonical text value_check returns is stored, not the text as written.
    if (value_check(p, text.c_str(), &canonical) != 0)
        return modelError(at, "default value does not fit the parameter", p.name), -1;
    p.def = m.text.add(canonical);
    return 0;
}

// Tokens: param, name, type, flags, default, then options. m.objects has only the placeholder
// until the first object line.
int parseParam(const LineCtx& at, const std::vector<std::string>& t, Model& m, Loading& loading)
{
    if (m.objects.size() < 2)
        return modelError(at, "param before any object", ""), -1;
    if (t.size() < 5)
        return modelError(at, "param needs a name, a type, flags and a default", ""), -1;
    ObjectDef& obj = m.objects.back();
    const std::string& name = t[1];
    if (name.empty() || name.size() >= CFG_PARAM_NAME_SIZE || name.find('.') != std::string::npos)
        return modelError(at, "bad parameter name", name), -1;
    if (loading.names.contains(name))
        return modelError(at, "duplicate parameter", name), -1;
    // Keeps each parameter index within the uint16_t entries of byName.
    if (obj.params.size() >= UINT16_MAX)
        return modelError(at, "too many parameters in one object", name), -1;
    ParamDef p;
    p.name = m.text.add(name);
    p.type = model_typeLetter(t[2], &p.maxLen);
    if (!p.type)
        return modelError(at, "unknown type", t[2]), -1;
    if (parseFlags(at, t[3], p) != 0)
        return -1;
    // Options are read before the default, so value_check tests the default against the range and
    // enumeration.
    std::string_view enumList;
    for (std::size_t i = 5; i < t.size(); ++i)
        if (parseParamOption(at, t[i], p, enumList) != 0)
            return -1;
    if (!enumList.empty())
        p.enumValues = m.text.add(enumList);
    if (parseDefault(at, t[4], p, m, loading) != 0)
        return -1;
    loading.names.insert(p.name);
    obj.params.push_back(p);
    return 0;
}

// What needs the whole model: the name table, the tables that @count names,
// the name indexes; and the room the vectors grew into while reading goes.
int finishModel(Model& m, const Loading& loading)
{
    for (const Loading::Count& c : loading.counts) {
        auto it = m.byTable.find(c.table);
        // The table must be a multi-instance object whose parent is the object that holds the
        // @count parameter.
        if (it == m.byTable.end() || m.objects[it->second].parent != c.oid)
            return modelError({m.file.c_str(), c.line}, "@count names no table below this object", c.table), -1;
        m.objects[c.oid].params[c.param].countOid = it->second;
    }
    fitToSize(m.objects);
    fitToSize(m.roots);
    // Index 0 stays ""; symbol.data() works as a C string because TextPool::add ends every text
    // with a NUL.
    m.nameTable.assign(m.objects.size(), "");
    for (ObjectDef& o : m.objects) {
        if (o.oid != 0)
            m.nameTable[o.oid] = o.symbol.data();
        fitToSize(o.params);
        fitToSize(o.children);
        // byName holds parameter indexes sorted by name, which model_paramIndex searches with
        // lower_bound.
        o.byName.resize(o.params.size());
        for (std::size_t i = 0; i < o.byName.size(); ++i)
            o.byName[i] = static_cast<std::uint16_t>(i);
        std::sort(o.byName.begin(), o.byName.end(),
                  [&o](std::uint16_t a, std::uint16_t b) { return o.params[a].name < o.params[b].name; });
    }
    return 0;
}

} // namespace

char model_typeLetter(std::string_view typeName, std::uint32_t* maxLen)
{
    struct Fixed {
        std::string_view name;
        char letter;
        std::uint32_t len;
    };
    // Fixed types set maxLen to 0, except dateTime, which sets 31.
    static const Fixed fixed[] = {{"boolean", 'b', 0}, {"uint8", 'C', 0},   {"uint16", 'S', 0},
                                  {"unsignedInt", 'u', 0}, {"int", 'i', 0}, {"dateTime", 'd', 31}};
    for (const Fixed& f : fixed)
        if (typeName == f.name) {
            *maxLen = f.len;
            return f.letter;
        }
    // "string(64)" gives 's' with maxLen 64. "string(0)" and a size above MODEL_STRING_MAX give 0,
    // and *maxLen is then left as it was.
    for (auto [prefix, letter] : {std::pair<std::string_view, char>{"string(", 's'}, {"base64(", 'B'}}) {
        std::uint64_t n = 0;
        if (typeName.starts_with(prefix) && typeName.ends_with(")") &&
            parseUnsigned(typeName.substr(prefix.size(), typeName.size() - prefix.size() - 1), MODEL_STRING_MAX,
                          &n) &&
            n > 0) {
            *maxLen = static_cast<std::uint32_t>(n);
            return letter;
        }
    }
    return 0;
}

int model_paramIndex(const ObjectDef& obj, std::string_view name)
{
    // Needs byName from finishModel; -1 when the object has no parameter of that name.
    auto it = std::lower_bound(obj.byName.begin(), obj.byName.end(), name,
                               [&obj](std::uint16_t i, std::string_view n) { return obj.params[i].name < n; });
    return it != obj.byName.end() && obj.params[*it].name == name ? *it : -1;
}

int model_load(const char* file, Model& m)
{
    // Reset first, so a failed load leaves no part of an earlier model.
    m = Model();
    m.file = file;
    m.objects.emplace_back(); // oid 0: no object
    std::string text;
    if (store_readFile(file, text, 0) != 0) {
        sys_log(LOG_LEVEL_FAIL, "model_load", __LINE__, "%s: cannot open the data model: %s", file,
                std::strerror(errno));
        return -1;
    }
    std::vector<std::string> tokens;
    LineCtx at{file, 0};
    Loading loading;
    // A last line without a line feed is still read; at.line counts from 1.
    for (std::string_view rest = text; !rest.empty();) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        ++at.line;
        if (line.size() > MODEL_LINE_MAX)
            return modelError(at, "line too long", ""), -1;
        if (!tokenize(line, tokens))
            return modelError(at, "unterminated quote", ""), -1;
        if (tokens.empty())
            continue;
        // The first token chooses the parser; any other keyword is an error.
        int rc = tokens[0] == "object"  ? parseObject(at, tokens, m, loading)
                 : tokens[0] == "param" ? parseParam(at, tokens, m, loading)
                                        : (modelError(at, "expected object or param", tokens[0]), -1);
        if (rc != 0)
            return -1;
    }
    if (m.roots.empty()) {
        at.line = 0;
        return modelError(at, "no objects", ""), -1;
    }
    return finishModel(m, loading);
}

// Texts are packed one after another into blocks, each with a NUL. A block is never moved, so the
// views it returns stay valid as long as the pool lives.
std::string_view TextPool::add(std::string_view text)
{
    std::size_t need = text.size() + 1;
    if (need > BLOCK - used_) {
        // A text longer than a block gets a block of its own size.
        blocks_.push_back(std::make_unique<char[]>(need > BLOCK ? need : BLOCK));
        used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, text.data(), text.size());
    at[text.size()] = '\0';
    used_ += need;
    // Marks that block full, so the next text opens a new block.
    if (need > BLOCK)
        used_ = BLOCK; // that block is full
    return {at, text.size()};
}
