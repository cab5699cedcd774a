#include "model.h"

#include "cfg.h"
#include "log.h"
#include "values.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

constexpr std::size_t MODEL_LINE_MAX = 4096;
constexpr std::uint32_t MODEL_STRING_MAX = 16384; // longest string a parameter may hold

struct LineCtx {
    const char* file;
    int line;
};

void modelError(const LineCtx& at, const char* what, std::string_view detail)
{
    sys_log(LOG_LEVEL_FAIL, "model_load", __LINE__, "%s:%d: %s%s%.*s", at.file, at.line, what,
            detail.empty() ? "" : ": ", static_cast<int>(detail.size()), detail.data());
}

// Splits a line into blank-separated tokens; "quoted" tokens keep blanks and
// take \" \\ \n escapes. A '#' outside quotes ends the line. false on an
// unterminated quote.
bool tokenize(const std::string& line, std::vector<std::string>& out)
{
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
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            tok += line[i++];
        out.push_back(std::move(tok));
    }
    return true;
}

bool parseUnsigned(std::string_view s, std::uint64_t max, std::uint64_t* out)
{
    if (s.empty())
        return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && p == s.data() + s.size() && *out <= max;
}

bool parseSigned(std::string_view s, std::int64_t* out)
{
    if (s.empty())
        return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && p == s.data() + s.size();
}

// Template of the parent of an object path: "A.{i}.B." -> "A.{i}.", "A.{i}." -> "" (its table
// "A." has the parent of "A."), "A." -> "" (a root).
std::string parentPath(const std::string& path, bool multi)
{
    std::string p = path;
    if (multi)
        p.resize(p.size() - 4); // drop "{i}."
    p.pop_back();               // the dot behind the last name
    std::size_t dot = p.rfind('.');
    return dot == std::string::npos ? std::string() : p.substr(0, dot + 1);
}

int countInstances(const std::string& path)
{
    int n = 0;
    for (std::size_t pos = path.find("{i}"); pos != std::string::npos; pos = path.find("{i}", pos + 3))
        ++n;
    return n;
}

bool validObjectPath(const std::string& path)
{
    if (path.size() < 2 || path.size() >= CFG_PATH_SIZE || path.back() != '.' || path.front() == '.')
        return false;
    return path.find("..") == std::string::npos;
}

int parseObject(const LineCtx& at, const std::vector<std::string>& t, Model& m)
{
    if (t.size() < 3)
        return modelError(at, "object needs a symbol and a path", ""), -1;
    ObjectDef o;
    o.symbol = t[1];
    o.path = t[2];
    if (!validObjectPath(o.path))
        return modelError(at, "bad object path", o.path), -1;
    o.multi = o.path.size() > 4 && o.path.compare(o.path.size() - 4, 4, "{i}.") == 0;
    o.depth = countInstances(o.path);
    if (o.depth > CFG_MAX_DEPTH)
        return modelError(at, "too many instance levels", o.path), -1;
    o.tablePath = o.multi ? o.path.substr(0, o.path.size() - 4) : o.path;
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
        return modelError(at, "dynamic and init= need a multi-instance path", o.path), -1;
    if (o.initInstances > o.maxInstances)
        return modelError(at, "init= is above max=", o.path), -1;
    if (m.bySymbol.contains(o.symbol) || m.objects.size() >= 65535)
        return modelError(at, "duplicate object symbol", o.symbol), -1;
    if (m.byPath.contains(o.path))
        return modelError(at, "duplicate object path", o.path), -1;

    std::string parent = parentPath(o.path, o.multi);
    std::uint16_t oid = static_cast<std::uint16_t>(m.objects.size());
    o.oid = oid;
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
    ObjectDef& added = m.objects.back();
    if (added.parent)
        m.objects[added.parent].children.push_back(oid);
    else
        m.roots.push_back(oid);
    return 0;
}

int parseFlags(const LineCtx& at, std::string_view flags, ParamDef& p)
{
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

int parseParamOption(const LineCtx& at, std::string_view opt, ParamDef& p)
{
    std::uint64_t n = 0;
    if (opt.starts_with("notify=") && parseUnsigned(opt.substr(7), 2, &n)) {
        p.notify = static_cast<std::uint8_t>(n);
    } else if (opt.starts_with("acl=") && parseUnsigned(opt.substr(4), 7, &n)) {
        p.acl = static_cast<std::uint8_t>(n);
    } else if (opt.starts_with("range=")) {
        std::string_view r = opt.substr(6);
        std::size_t dots = r.find("..");
        if (dots == std::string_view::npos || !parseSigned(r.substr(0, dots), &p.min) ||
            !parseSigned(r.substr(dots + 2), &p.max) || p.min > p.max)
            return modelError(at, "bad range", opt), -1;
        p.hasRange = true;
    } else if (opt.starts_with("enum=")) {
        std::string_view list = opt.substr(5);
        while (!list.empty()) {
            std::size_t bar = list.find('|');
            p.enumValues.emplace_back(list.substr(0, bar));
            list = bar == std::string_view::npos ? std::string_view() : list.substr(bar + 1);
        }
    } else {
        return modelError(at, "unknown parameter option", opt), -1;
    }
    return 0;
}

int parseDefault(const LineCtx& at, const std::string& text, ParamDef& p, const ObjectDef& obj)
{
    if (text == "@uptime" || text == "@now" || text.starts_with("@count:")) {
        p.computed = text == "@uptime" ? Computed::Uptime : text == "@now" ? Computed::Now : Computed::Count;
        if (p.computed == Computed::Now ? p.type != 'd' : p.type != 'u')
            return modelError(at, "computed value of the wrong type", p.name), -1;
        if (p.writable)
            return modelError(at, "a computed parameter cannot be writable", p.name), -1;
        if (p.computed == Computed::Count)
            p.countTable = obj.path + text.substr(7) + ".";
        return 0;
    }
    if (value_check(p, text.c_str(), &p.def) != 0)
        return modelError(at, "default value does not fit the parameter", p.name), -1;
    return 0;
}

int parseParam(const LineCtx& at, const std::vector<std::string>& t, Model& m)
{
    if (m.objects.size() < 2)
        return modelError(at, "param before any object", ""), -1;
    if (t.size() < 5)
        return modelError(at, "param needs a name, a type, flags and a default", ""), -1;
    ObjectDef& obj = m.objects.back();
    ParamDef p;
    p.name = t[1];
    if (p.name.empty() || p.name.size() >= CFG_PARAM_NAME_SIZE || p.name.find('.') != std::string::npos)
        return modelError(at, "bad parameter name", p.name), -1;
    p.type = model_typeLetter(t[2], &p.maxLen);
    if (!p.type)
        return modelError(at, "unknown type", t[2]), -1;
    if (parseFlags(at, t[3], p) != 0)
        return -1;
    for (std::size_t i = 5; i < t.size(); ++i)
        if (parseParamOption(at, t[i], p) != 0)
            return -1;
    p.line = at.line;
    if (parseDefault(at, t[4], p, obj) != 0)
        return -1;
    if (model_paramIndex(obj, p.name) >= 0)
        return modelError(at, "duplicate parameter", p.name), -1;
    obj.paramIndex.emplace(p.name, static_cast<int>(obj.params.size()));
    obj.params.push_back(std::move(p));
    return 0;
}

// What needs the whole model: the name table (it points into the objects,
// which stop moving now) and the tables that @count names.
int finishModel(Model& m)
{
    m.nameTable.assign(m.objects.size(), "");
    for (ObjectDef& o : m.objects) {
        if (o.oid != 0)
            m.nameTable[o.oid] = o.symbol.c_str();
        for (ParamDef& p : o.params) {
            if (p.computed != Computed::Count)
                continue;
            auto it = m.byTable.find(p.countTable);
            if (it == m.byTable.end() || m.objects[it->second].parent != o.oid)
                return modelError({m.file.c_str(), p.line}, "@count names no table below this object",
                                  p.countTable), -1;
            p.countOid = it->second;
        }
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
    static const Fixed fixed[] = {{"boolean", 'b', 0}, {"uint8", 'C', 0},   {"uint16", 'S', 0},
                                  {"unsignedInt", 'u', 0}, {"int", 'i', 0}, {"dateTime", 'd', 31}};
    for (const Fixed& f : fixed)
        if (typeName == f.name) {
            *maxLen = f.len;
            return f.letter;
        }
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
    auto it = obj.paramIndex.find(name);
    return it == obj.paramIndex.end() ? -1 : it->second;
}

int model_load(const char* file, Model& m)
{
    m = Model();
    m.file = file;
    m.objects.emplace_back(); // oid 0: no object
    std::ifstream in(file);
    if (!in) {
        sys_log(LOG_LEVEL_FAIL, "model_load", __LINE__, "%s: cannot open the data model: %s", file,
                std::strerror(errno));
        return -1;
    }
    std::string line;
    std::vector<std::string> tokens;
    LineCtx at{file, 0};
    while (std::getline(in, line)) {
        ++at.line;
        if (line.size() > MODEL_LINE_MAX)
            return modelError(at, "line too long", ""), -1;
        if (!tokenize(line, tokens))
            return modelError(at, "unterminated quote", ""), -1;
        if (tokens.empty())
            continue;
        int rc = tokens[0] == "object"  ? parseObject(at, tokens, m)
                 : tokens[0] == "param" ? parseParam(at, tokens, m)
                                        : (modelError(at, "expected object or param", tokens[0]), -1);
        if (rc != 0)
            return -1;
    }
    if (m.roots.empty()) {
        at.line = 0;
        return modelError(at, "no objects", ""), -1;
    }
    return finishModel(m);
}
