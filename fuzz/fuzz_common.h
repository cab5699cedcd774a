// What the fuzz targets share: a quiet log, a private state directory made
// once per process, the default data model, and a checker that the agent's
// XML output is well-formed.
#pragma once

#include "env.h"
#include "log.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace fuzz {

// The temporary folder of this process (state/ and run/ inside it), removed
// at exit (a crash skips that: scripts/fuzz points TMPDIR at a folder it
// removes). Under $TMPDIR, else /dev/shm when there is one: the store
// flushes every change, which costs nothing on tmpfs.
inline const std::string& scratchDir()
{
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string first = std::string(base && *base ? base : "/dev/shm") + "/cwmp-fuzz-XXXXXX";
        char tmp[] = "/tmp/cwmp-fuzz-XXXXXX";
        const char* made = mkdtemp(first.data());
        if (!made)
            made = mkdtemp(tmp);
        if (!made) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::string d = made;
        static std::string removed = d;
        std::atexit([] { (void)std::system(("rm -rf '" + removed + "'").c_str()); });
        return d;
    }();
    return dir;
}

// Points the store at the scratch folder and the source tree's default
// model (unless CWMP_MODEL names another), and silences the log: a
// fuzzer's inputs make thousands of log lines a second.
inline void setUpProcess()
{
    sys_logSetTarget(LogTarget::None, nullptr);
    setenv("CWMP_STATE_DIR", (scratchDir() + "/state").c_str(), 1);
    setenv("CWMP_RUN_DIR", (scratchDir() + "/run").c_str(), 1);
    setenv("CWMP_MODEL", CWMP_FUZZ_SOURCE_DIR "/data/igd.model", 0);
}

// Stops the run with the reason: libFuzzer reports the abort with the input.
[[noreturn]] inline void fail(const char* what, const char* text, std::size_t len)
{
    std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n%.*s\n", what, static_cast<int>(len < 4000 ? len : 4000), text);
    std::abort();
}

inline bool nameStart(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

inline bool nameChar(unsigned char c)
{
    return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// XML 1.0's Char production for one code point.
inline bool xmlChar(std::uint32_t cp)
{
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

// One UTF-8 sequence at p (before end) into *cp: its length, or 0 when it is
// not well-formed UTF-8 (overlong, a surrogate, cut short, above U+10FFFF).
inline std::size_t utf8At(const char* p, const char* end, std::uint32_t* cp)
{
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
    unsigned char c = b(0);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || static_cast<std::size_t>(end - p) < n)
        return 0;
    std::uint32_t v = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80)
            return 0;
        v = v << 6 | (b(i) & 0x3F);
    }
    static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < least[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return n;
}

// A reference after '&' at p: its length up to and including ';', or 0.
inline std::size_t referenceAt(const char* p, const char* end)
{
    const char* semi = static_cast<const char*>(std::memchr(p, ';', static_cast<std::size_t>(end - p)));
    if (!semi)
        return 0;
    std::string ref(p, semi);
    if (ref == "amp" || ref == "lt" || ref == "gt" || ref == "quot" || ref == "apos")
        return ref.size() + 1;
    if (ref.size() < 2 || ref[0] != '#')
        return 0;
    bool hex = ref[1] == 'x';
    const char* digits = ref.c_str() + (hex ? 2 : 1);
    if (!*digits || std::strspn(digits, hex ? "0123456789abcdefABCDEF" : "0123456789") != std::strlen(digits) ||
        std::strlen(digits) > 8)
        return 0;
    return xmlChar(static_cast<std::uint32_t>(std::strtoul(digits, nullptr, hex ? 16 : 10))) ? ref.size() + 1 : 0;
}

// Checks character data from p to end: well-formed UTF-8 of XML characters,
// no '<', and every '&' a reference. Null when good, else what is wrong.
inline const char* checkText(const char* p, const char* end, bool inAttribute, char quote)
{
    while (p < end) {
        std::uint32_t cp = 0;
        std::size_t n = utf8At(p, end, &cp);
        if (n == 0)
            return "not UTF-8";
        if (!xmlChar(cp))
            return "a character XML forbids";
        if (*p == '<' || (inAttribute && *p == quote))
            return "'<' or the quote in character data";
        if (*p == '&') {
            std::size_t r = referenceAt(p + 1, end);
            if (r == 0)
                return "a bad reference";
            n = r + 1;
        }
        p += n;
    }
    return nullptr;
}

// Whether text is one well-formed XML document (XML 1.0 without a DTD): an
// optional declaration, comments, one root element with every element
// closed in order, attributes quoted and not repeated, names well formed,
// text and attribute values well-formed UTF-8 with valid references.
// Null when it is, else what is wrong.
inline const char* xmlProblem(const char* text, std::size_t len)
{
    const char* p = text;
    const char* end = text + len;
    std::string stack[64];
    int depth = 0;
    bool rootSeen = false;
    while (p < end) {
        const char* lt = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p)));
        const char* textEnd = lt ? lt : end;
        if (depth == 0) {
            for (const char* q = p; q < textEnd; ++q)
                if (*q != ' ' && *q != '\t' && *q != '\r' && *q != '\n')
                    return "text outside the root element";
        } else if (const char* bad = checkText(p, textEnd, false, 0)) {
            return bad;
        }
        if (!lt)
            break;
        p = lt + 1;
        if (p < end && *p == '?') { // the declaration, before anything else
            const char* close = std::strstr(p, "?>");
            if (p != text + 1 || !close || close >= end)
                return "a misplaced or open processing instruction";
            p = close + 2;
            continue;
        }
        if (end - p >= 3 && std::memcmp(p, "!--", 3) == 0) {
            const char* close = std::strstr(p + 3, "-->");
            if (!close || close >= end)
                return "an open comment";
            p = close + 3;
            continue;
        }
        bool closing = p < end && *p == '/';
        if (closing)
            ++p;
        const char* name = p;
        if (p >= end || !nameStart(static_cast<unsigned char>(*p)))
            return "a tag without a name";
        while (p < end && nameChar(static_cast<unsigned char>(*p)))
            ++p;
        std::string tag(name, p);
        if (closing) {
            while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
                ++p;
            if (p >= end || *p != '>')
                return "a bad end tag";
            if (depth == 0 || stack[depth - 1] != tag)
                return "an end tag that closes no open element";
            --depth;
            ++p;
            continue;
        }
        if (depth == 0 && rootSeen)
            return "a second root element";
        std::string seen[32];
        int attrs = 0;
        for (;;) {
            const char* before = p;
            while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
                ++p;
            if (p >= end)
                return "an open start tag";
            if (*p == '>' || (*p == '/' && p + 1 < end && p[1] == '>'))
                break;
            if (p == before || !nameStart(static_cast<unsigned char>(*p)))
                return "a bad attribute";
            const char* an = p;
            while (p < end && nameChar(static_cast<unsigned char>(*p)))
                ++p;
            std::string attr(an, p);
            for (int i = 0; i < attrs; ++i)
                if (seen[i] == attr)
                    return "a repeated attribute";
            if (attrs == 32)
                return "too many attributes for the checker";
            seen[attrs++] = attr;
            if (p + 1 >= end || *p != '=' || (p[1] != '"' && p[1] != '\''))
                return "an attribute without a quoted value";
            char quote = p[1];
            const char* v = p + 2;
            const char* close = static_cast<const char*>(std::memchr(v, quote, static_cast<std::size_t>(end - v)));
            if (!close)
                return "an open attribute value";
            if (const char* bad = checkText(v, close, true, quote))
                return bad;
            p = close + 1;
        }
        rootSeen = true;
        if (*p == '/') {
            p += 2;
            continue;
        }
        if (depth == 64)
            return "nesting too deep for the checker";
        stack[depth++] = tag;
        ++p;
    }
    if (depth != 0)
        return "an element left open";
    return rootSeen ? nullptr : "no root element";
}

// Aborts when text is not well-formed XML.
inline void requireWellFormed(const char* text, std::size_t len, const char* what)
{
    if (const char* bad = xmlProblem(text, len)) {
        std::string reason = std::string(what) + ": " + bad;
        fail(reason.c_str(), text, len);
    }
}

} // namespace fuzz
