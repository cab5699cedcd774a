/*
 * Turns the store's state, or a configuration backup, into line-based text and reads that text
 * back into a State. Writing visits only the walk index's stored nodes, in data-model order, after
 * a header. It writes instance, next, value, attr and mark lines, each naming its node by path,
 * with values escaped so that each record stays on one line. Reading checks the magic first line,
 * then applies each line in turn through Reader. It depends on the order the writer uses: markseq
 * before any mark, and an instance's parent before the instance itself. Lines whose path this
 * model lacks can be set aside as orphans instead of failing the read.
 */
#include "statefile.h"

#include "log.h"
#include "paths.h"
#include "values.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

const char* const STATE_MAGIC = "cwmp-state 1";
const char* const BACKUP_MAGIC = "cwmp-config 1";

void escapeTo(std::string& out, const std::string& v)
{
    // Backslashes are doubled, and control bytes and DEL become \xHH, so a value can never hold a
    // newline that would end its line early. For example, a tab in "a<tab>b" is written as a\x09b.
    // Spaces and bytes above 0x7f pass unchanged; a space is harmless because the value runs to
    // the end of its line.
    for (unsigned char c : v) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
}

bool unescape(std::string_view in, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        if (i + 1 < in.size() && in[i + 1] == '\\') {
            out += '\\';
            ++i;
            continue;
        }
        // Any other backslash must start exactly \x followed by two hex digits, all four
        // characters inside the text. A lone trailing backslash or \x1 fails, while "a\x0ab" reads
        // as a, newline, b.
        unsigned v = 0;
        if (i + 3 >= in.size() || in[i + 1] != 'x' ||
            std::from_chars(in.data() + i + 2, in.data() + i + 4, v, 16).ptr != in.data() + i + 4)
            return false;
        out += static_cast<char>(v);
        i += 3;
    }
    return true;
}

bool inBackup(const ParamDef& p)
{
    // The reader refuses a backup value line for any parameter failing this test.
    return p.writable && !p.hidden && !p.internal && p.computed == Computed::None;
}

std::uint32_t defaultAttrs(const ParamDef& p)
{
    return static_cast<std::uint32_t>(p.notify) << CFG_ATTR_NOTIFY_SHIFT |
           static_cast<std::uint32_t>(p.acl) << CFG_ATTR_ACCESS_SHIFT;
}

void writeParam(const Model& m, const Node& n, TextKind kind, std::string& out)
{
    const ParamDef& p = m.objects[n.key.oid].params[static_cast<std::size_t>(n.param)];
    if (kind == TextKind::Backup && !(n.visible && inBackup(p)))
        return;
    const Instance& in = *n.instance;
    std::size_t i = static_cast<std::size_t>(n.param);
    // Each line is written only when it differs from the default, so a node that sits in the
    // stored superset with nothing changed writes nothing.
    if (p.computed == Computed::None && in.values[i] != p.def) {
        out += "value ";
        out += path_string(m, n.key, n.param);
        out += ' ';
        escapeTo(out, in.values[i]);
        out += '\n';
    }
    if (in.attrs[i] != defaultAttrs(p)) {
        char tail[32];
        // Notify takes two bits and access three, matching what the reader accepts (notify 0 to 2,
        // access 0 to 7). Notify 2 with access 1 gives "attr <path> 2 1".
        std::snprintf(tail, sizeof tail, " %u %u\n", in.attrs[i] >> CFG_ATTR_NOTIFY_SHIFT & 3,
                      in.attrs[i] >> CFG_ATTR_ACCESS_SHIFT & 7);
        out += "attr " + path_string(m, n.key, n.param) + tail;
    }
    // Marks go only into the state file; a backup never carries them.
    if (kind == TextKind::State && in.marks[i])
        out += "mark " + path_string(m, n.key, n.param) + " " + std::to_string(in.marks[i]) + "\n";
}

} // namespace

std::string statefile_write(const Model& m, const State& s, const WalkIndex& w, TextKind kind)
{
    std::string out;
    out.reserve(64 + w.stored.size() * 96);
    if (kind == TextKind::State) {
        out += STATE_MAGIC;
        // generation and markseq follow the magic line at once. statefile_generation finds the
        // first, and the reader needs markseq before any mark line.
        out += "\ngeneration " + std::to_string(s.generation) + "\nmarkseq " + std::to_string(s.markSeq) + "\n";
    } else {
        out += BACKUP_MAGIC;
        out += '\n';
    }
    // Only the nodes that may differ from the defaults, in data-model order:
    // the same lines as a walk of every node, at the cost of what is stored.
    for (std::uint32_t i : w.stored) {
        const Node& n = w.nodes[i];
        // A backup leaves out invisible nodes, and writeParam then also drops parameters outside
        // inBackup.
        if (kind == TextKind::Backup && !n.visible)
            continue;
        const ObjectDef& o = m.objects[n.key.oid];
        if (n.param != NODE_OBJECT) {
            writeParam(m, n, kind, out);
        } else if (n.table && o.dynamic && kind == TextKind::State) {
            auto next = s.nextNumber.find(n.key);
            if (next != s.nextNumber.end())
                out += "next " + path_string(m, n.key, NODE_OBJECT) + " " + std::to_string(next->second) + "\n";
        } else if (!n.table && o.multi && o.dynamic) {
            out += "instance " + path_string(m, n.key, NODE_OBJECT) + "\n";
        }
    }
    // The end line lets the reader tell a complete file from one cut off at a line boundary.
    out += "end\n";
    return out;
}

std::uint64_t statefile_generation(const std::string& head)
{
    const char* key = "\ngeneration ";
    std::size_t at = head.find(key);
    // On no match or no digits, g stays 0, because from_chars leaves it untouched on failure.
    // "...\ngeneration 42\nmarkseq 7" gives 42, and "generation 12x" gives 12.
    std::uint64_t g = 0;
    if (at != std::string::npos)
        std::from_chars(head.data() + at + std::strlen(key), head.data() + head.size(), g);
    return g;
}

namespace {

struct Reader {
    const Model& m;
    const char* source;
    TextKind kind;
    State& s;
    std::vector<OrphanLine>* orphans;
    int line = 0;
    // The line being read: all of it, its first word, what follows its path.
    std::string_view lineText{}, lineWord{}, lineTail{};

    int fail(const char* what, std::string_view detail)
    {
        // Always returns -1, so callers can return its result directly.
        sys_log(LOG_LEVEL_FAIL, "statefile_read", __LINE__, "%s:%d: %s%s%.*s", source, line, what,
                detail.empty() ? "" : ": ", static_cast<int>(detail.size()), detail.data());
        return -1;
    }

    static bool number(std::string_view t, std::uint64_t max, std::uint64_t* v)
    {
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), *v);
        // The whole text must be digits giving at most max. "12" passes; "", "12x" and " 12" fail,
        // and 70000 fails when max is UINT16_MAX + 1.
        return !t.empty() && ec == std::errc() && p == t.data() + t.size() && *v <= max;
    }

    static bool attrNumbers(std::string_view t, std::uint64_t* notify, std::uint64_t* access)
    {
        // The text is split at the first space. "2 5" passes; "3 0" fails on notify, and "1  5"
        // fails because the access part then starts with a space.
        std::size_t sp = t.find(' ');
        return sp != std::string_view::npos && number(t.substr(0, sp), 2, notify) &&
               number(t.substr(sp + 1), 7, access);
    }

    // Whether the rest of a line is what its word needs, whatever the path's
    // type: all that can be checked of a line for a path the model lacks.
    bool tailWellFormed(std::string_view path) const
    {
        std::string_view word = lineWord, tail = lineTail;
        std::uint64_t a = 0, b = 0;
        std::string raw;
        bool object = path.back() == '.';
        if (word == "instance" || word == "next")
            return object && (word == "instance" || number(tail, UINT16_MAX + 1ull, &a));
        if (object)
            return false;
        if (word == "value")
            return unescape(tail, raw);
        if (word == "attr")
            return attrNumbers(tail, &a, &b);
        // one() sends only five words here, so what is left is mark. A mark needs a state file and
        // a sequence number from 1 to the markseq read so far.
        return kind == TextKind::State && number(tail, UINT32_MAX, &a) && a != 0 && a <= s.markSeq; // mark
    }

    // A line whose path does not resolve: kept aside when it is a well-formed
    // line of a path this model lacks (an older model's), else damage.
    // 1 kept aside, -1 refused.
    int unknownPath(std::string_view path)
    {
        // Without an orphan list, or when the path is not even well formed, an unresolved path
        // stops the read.
        if (!orphans || !path_wellFormed(path))
            return fail("unknown path", path);
        if (!tailWellFormed(path))
            return fail("bad line for a path this model does not have", path);
        orphans->push_back(OrphanLine{line, std::string(path), std::string(lineText)});
        return 1;
    }

    // 0 resolved; 1 the line is kept aside; -1 refused.
    int resolve(std::string_view path, Resolved* r, bool mustExist)
    {
        if (path_resolve(m, path, r) != 0)
            return unknownPath(path);
        if (mustExist && !path_exists(m, s, *r))
            return fail("no such instance", path);
        // A backup may name nothing inside an internal object.
        if (kind == TextKind::Backup && m.objects[r->key.oid].internal)
            return fail("not part of a configuration", path);
        return 0;
    }

    int instanceLine(std::string_view path)
    {
        Resolved r;
        // Existence is not required here, since this line is what creates the instance. A result
        // of 1 becomes 0, so the read goes on.
        if (int rc = resolve(path, &r, false))
            return rc < 0 ? -1 : 0;
        const ObjectDef& o = m.objects[r.key.oid];
        // Checked before the parent is worked out: an object that is no instance has no depth to step back.
        if (r.table || r.param != NODE_OBJECT || !o.dynamic || r.key.depth == 0)
            return fail("not an instance of a dynamic table", path);
        // For X.3.Y.7. (numbers 3 and 7, depth 2), the parent key has o.parent as oid, depth 1 and
        // numbers 3 and 0. The cleared position makes it equal the parent's stored key.
        InstKey parent = r.key;
        parent.oid = o.parent;
        parent.depth = static_cast<std::uint16_t>(r.key.depth - 1);
        parent.inst[parent.depth] = 0;
        if (!s.instances.contains(parent))
            return fail("instance listed before its parent", path);
        if (s.instances.contains(r.key))
            return fail("instance listed twice", path);
        // withDynamic is false: nested dynamic tables get their instances from their own instance
        // lines. Other child tables get their initial instances, and every parameter starts at its
        // default until later value lines.
        state_addInstance(m, s, r.key, false);
        return 0;
    }

    int nextLine(std::string_view path, std::string_view num)
    {
        Resolved r;
        std::uint64_t n = 0;
        if (int rc = resolve(path, &r, true))
            return rc < 0 ? -1 : 0;
        if (!r.table || !number(num, UINT16_MAX + 1ull, &n))
            return fail("bad next instance number", path);
        // The number is keyed by the table's key, which is the key the writer looks up at the
        // table node.
        s.nextNumber[r.key] = static_cast<std::uint32_t>(n);
        return 0;
    }

    int paramLine(std::string_view word, std::string_view path, std::string_view rest)
    {
        Resolved r;
        if (int rc = resolve(path, &r, true))
            return rc < 0 ? -1 : 0;
        if (r.param == NODE_OBJECT)
            return fail("not a parameter", path);
        const ParamDef& p = m.objects[r.key.oid].params[static_cast<std::size_t>(r.param)];
        Instance& in = s.instances[r.key];
        std::size_t i = static_cast<std::size_t>(r.param);
        if (word == "value") {
            std::string raw, canonical;
            // The text is unescaped, then value_check must return 0, and the canonical form it
            // gives is stored rather than the raw text.
            if (p.computed != Computed::None || !unescape(rest, raw) || value_check(p, raw.c_str(), &canonical))
                return fail("bad value", path);
            // This test comes after the value check, so a bad value outside the backup set is
            // reported as a bad value.
            if (kind == TextKind::Backup && !inBackup(p))
                return fail("not part of a configuration", path);
            in.values[i] = canonical;
            return 0;
        }
        if (word == "attr") {
            std::uint64_t notify = 0, access = 0;
            if (!attrNumbers(rest, &notify, &access))
                return fail("bad attributes", path);
            // The word is rebuilt with the same shifts that defaultAttrs uses.
            in.attrs[i] = static_cast<std::uint32_t>(notify << CFG_ATTR_NOTIFY_SHIFT | access << CFG_ATTR_ACCESS_SHIFT);
            return 0;
        }
        std::uint64_t seq = 0; // mark
        // markSeq is whatever the last markseq line before this one set, so a mark read before any
        // markseq line fails.
        if (kind == TextKind::Backup || !number(rest, UINT32_MAX, &seq) || seq == 0 || seq > s.markSeq)
            return fail("bad mark", path);
        in.marks[i] = static_cast<std::uint32_t>(seq);
        return 0;
    }

    int headerLine(std::string_view word, std::string_view rest)
    {
        std::uint64_t v = 0;
        // Header lines are allowed only in a state file. A repeated one overwrites the value set
        // by the earlier one.
        if (kind != TextKind::State || !number(rest, word == "markseq" ? UINT32_MAX : UINT64_MAX, &v))
            return fail("bad header line", word);
        if (word == "generation")
            s.generation = v;
        else
            s.markSeq = static_cast<std::uint32_t>(v);
        return 0;
    }

    int one(std::string_view l)
    {
        std::size_t sp = l.find(' ');
        // The line's parts are kept on the Reader so that tailWellFormed can check the line when
        // its path does not resolve.
        lineText = l;
        std::string_view word = lineWord = l.substr(0, sp);
        std::string_view rest = sp == std::string_view::npos ? std::string_view() : l.substr(sp + 1);
        // Header lines are handled before the path split, because their second word is a number,
        // not a path.
        if (word == "generation" || word == "markseq")
            return headerLine(word, rest);
        std::size_t sp2 = rest.find(' ');
        std::string_view path = rest.substr(0, sp2);
        std::string_view tail = sp2 == std::string_view::npos ? std::string_view() : rest.substr(sp2 + 1);
        lineTail = tail;
        // Whether a second space exists picks the form: instance needs none, the others need one.
        // An empty value is written as "value <path> " with a trailing space, which gives an empty
        // tail that still passes.
        if (word == "instance" && sp2 == std::string_view::npos)
            return instanceLine(path);
        if (word == "next" && sp2 != std::string_view::npos)
            return nextLine(path, tail);
        if ((word == "value" || word == "attr" || word == "mark") && sp2 != std::string_view::npos)
            return paramLine(word, path, tail);
        // An unknown word, or the wrong number of fields for its word, ends the read.
        return fail("unreadable line", l);
    }
};

} // namespace

int statefile_read(const Model& m, const std::string& text, const char* source, TextKind kind, State& s,
                   std::vector<OrphanLine>* orphans)
{
    // s is not cleared: lines apply on top of what it holds, and on failure the changes made by
    // earlier lines stay in place.
    Reader r{m, source, kind, s, orphans};
    const char* magic = kind == TextKind::State ? STATE_MAGIC : BACKUP_MAGIC;
    std::size_t pos = 0;
    bool ended = false;
    // Empty text never enters the loop and fails below as cut short.
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        // A final line without its newline counts as cut.
        if (nl == std::string::npos) {
            ++r.line;
            return r.fail("last line is cut", "");
        }
        std::string_view l(text.data() + pos, nl - pos);
        pos = nl + 1;
        ++r.line;
        if (ended)
            return r.fail("text after the end line", l);
        if (r.line == 1) {
            // Each kind has its own magic, so a backup is never read as a state file or the other
            // way round.
            if (l != magic)
                return r.fail("not a file of this kind", l);
        } else if (l == "end") {
            ended = true;
        } else if (r.one(l) != 0) {
            return -1;
        }
    }
    if (!ended) {
        // The reported line is the one after the last line read.
        r.line = r.line + 1;
        return r.fail("the file is cut short (no end line)", "");
    }
    return 0;
}
