/*
 * Converts between full path names and instance keys using only the model's templates.
 * path_resolve replaces each instance number by {i}, collects the numbers into an InstKey and
 * looks the template up in byPath, and for a partial path also in byTable. path_format walks a
 * template the other way, putting the key's numbers back in order. path_wellFormed checks spelling
 * without a model, and path_exists asks the state whether a resolved key is present.
 */
#include "paths.h"

#include <charconv>
#include <cstring>

namespace {

// An instance number as a path segment: 1 to 65535, no sign, no leading zero.
bool parseInstance(std::string_view seg, std::uint16_t* out)
{
    // Five digits at most and a first digit of 1 to 9 rule out a sign, leading zeros and "0";
    // "70000" passes here and is refused by the range test below.
    if (seg.empty() || seg.size() > 5 || seg[0] < '1' || seg[0] > '9')
        return false;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), v);
    // p must reach the end, so "12a" is refused rather than read as 12.
    if (ec != std::errc() || p != seg.data() + seg.size() || v > UINT16_MAX)
        return false;
    *out = static_cast<std::uint16_t>(v);
    return true;
}

bool nameChar(char c, bool first)
{
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    return letter || (!first && ((c >= '0' && c <= '9') || c == '-'));
}

} // namespace

bool path_wellFormed(std::string_view path)
{
    std::size_t lastDot = path.rfind('.');
    // A path needs a dot; a trailing dot is accepted, since the loop below stops once start
    // reaches the end.
    if (path.empty() || path.size() >= CFG_PATH_SIZE || lastDot == std::string_view::npos)
        return false;
    // A parameter name is a name, never an instance number.
    if (lastDot + 1 < path.size() && path[lastDot + 1] >= '0' && path[lastDot + 1] <= '9')
        return false;
    int depth = 0;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t dot = path.find('.', start);
        std::string_view seg = path.substr(start, dot == std::string_view::npos ? dot : dot - start);
        std::uint16_t n = 0;
        if (seg.empty())
            return false;
        if (seg[0] >= '0' && seg[0] <= '9') {
            // The first segment names the root; an instance number always follows a name.
            if (start == 0 || !parseInstance(seg, &n) || ++depth > CFG_MAX_DEPTH)
                return false;
        } else {
            for (std::size_t i = 0; i < seg.size(); ++i)
                if (!nameChar(seg[i], i == 0))
                    return false;
        }
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return true;
}

int path_resolve(const Model& m, std::string_view path, Resolved* out)
{
    if (path.empty() || path.size() >= CFG_PATH_SIZE)
        return CFG_ERR_NAME;
    // Without a trailing dot, the text after the last dot is the parameter name and everything up
    // to and including that dot is the object part.
    bool partial = path.back() == '.';
    std::string_view objectPart = path;
    std::string_view name;
    if (!partial) {
        std::size_t dot = path.rfind('.');
        if (dot == std::string_view::npos)
            return CFG_ERR_NAME;
        objectPart = path.substr(0, dot + 1);
        name = path.substr(dot + 1);
    }
    // Replace the instance numbers by {i}, keeping them.
    char templ[CFG_PATH_SIZE * 2];
    std::size_t len = 0;
    InstKey key;
    std::size_t start = 0;
    // objectPart always ends in '.'. Example: "A.3.B.7.X" gives template "A.{i}.B.{i}." and key
    // numbers {3, 7} at depth 2.
    while (start < objectPart.size()) {
        std::size_t dot = objectPart.find('.', start);
        std::string_view seg = objectPart.substr(start, dot - start);
        if (seg.empty())
            return CFG_ERR_NAME;
        std::uint16_t n = 0;
        if (seg[0] >= '0' && seg[0] <= '9') {
            if (!parseInstance(seg, &n) || key.depth >= CFG_MAX_DEPTH)
                return CFG_ERR_NAME;
            key.inst[key.depth++] = n;
            seg = "{i}";
        }
        std::memcpy(templ + len, seg.data(), seg.size());
        len += seg.size();
        templ[len++] = '.';
        start = dot + 1;
    }
    std::string_view t(templ, len);
    auto it = m.byPath.find(t);
    bool table = false;
    // Only a partial path can name a table: "A.3.B." matches no instance template but may match
    // the table path "A.{i}.B.".
    if (it == m.byPath.end() && partial) {
        it = m.byTable.find(t);
        table = it != m.byTable.end();
    }
    if (it == m.byPath.end() && !table)
        return CFG_ERR_NAME;
    out->key = key;
    out->key.oid = it->second;
    out->table = table;
    out->param = NODE_OBJECT;
    if (!partial) {
        out->param = model_paramIndex(m.objects[it->second], name);
        if (out->param < 0)
            return CFG_ERR_NAME;
    }
    return 0;
}

bool path_exists(const Model& m, const State& s, const Resolved& r)
{
    // A table has no instance of its own: the key keeps its numbers and only the oid moves to the
    // parent.
    if (!r.table)
        return s.instances.contains(r.key);
    InstKey parent = r.key; // a table exists when its parent instance does
    parent.oid = m.objects[r.key.oid].parent;
    return s.instances.contains(parent);
}

bool path_isTable(const Model& m, const InstKey& key)
{
    const ObjectDef& o = m.objects[key.oid];
    return o.multi && key.depth + 1 == o.depth;
}

int path_format(const Model& m, const InstKey& key, std::int32_t param, char* buf, std::size_t size)
{
    const ObjectDef& o = m.objects[key.oid];
    // tablePath lacks the last "{i}.", so the number of {i} matches the key's depth: numbers {1,
    // 3} with "A.{i}.B.{i}." give "A.1.B.3.", and table key {1} with "A.{i}.B." gives "A.1.B.".
    std::string_view templ = path_isTable(m, key) ? o.tablePath : o.path;
    std::size_t len = 0;
    int level = 0;
    // put keeps one byte free after each piece, which is what lets the NUL below fit.
    auto put = [&](const char* s, std::size_t n) {
        if (len + n >= size)
            return false;
        std::memcpy(buf + len, s, n);
        len += n;
        return true;
    };
    for (std::size_t i = 0; i < templ.size(); ++i) {
        if (templ[i] == '{' && templ.compare(i, 3, "{i}") == 0) {
            char num[8];
            auto [p, ec] = std::to_chars(num, num + sizeof num, key.inst[level++]);
            if (!put(num, static_cast<std::size_t>(p - num)))
                return CFG_ERR_RESOURCES;
            i += 2;
        } else if (!put(&templ[i], 1)) {
            return CFG_ERR_RESOURCES;
        }
    }
    if (param != NODE_OBJECT) {
        std::string_view name = o.params[static_cast<std::size_t>(param)].name;
        if (!put(name.data(), name.size()))
            return CFG_ERR_RESOURCES;
    }
    if (size == 0)
        return CFG_ERR_RESOURCES;
    buf[len] = '\0';
    return 0;
}

std::string path_string(const Model& m, const InstKey& key, std::int32_t param)
{
    char buf[CFG_PATH_SIZE * 2];
    // On failure the result is the empty string, never a truncated path.
    return path_format(m, key, param, buf, sizeof buf) == 0 ? std::string(buf) : std::string();
}
