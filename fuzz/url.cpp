// URL and time parsing. The first byte picks what the rest is read as: a
// URL (split, then written back from its parts and split again: the same
// parts), a URL's authority (its host), or a CWMP time (read, written and
// read again: the same second).
#include "fuzz_common.h"

#include "url.h"

#include <string>

namespace {

constexpr std::size_t PATH_SIZES[] = {257, 8};

const char* schemeName(char letter)
{
    switch (letter) {
    case 'h': return "http";
    case 's': return "https";
    case 'f': return "ftp";
    case 't': return "tftp";
    default: return nullptr;
    }
}

void url(const std::string& text, bool withScheme, std::size_t pathSize)
{
    char scheme = 0, host[URL_HOST_SIZE], path[257];
    std::uint16_t port = 1;
    if (cwmp_parseUrl(text.c_str(), withScheme ? &scheme : nullptr, host, &port, path, pathSize) != 0)
        return;
    if (std::strlen(host) >= URL_HOST_SIZE || std::strlen(path) >= pathSize)
        fuzz::fail("a part longer than its field", text.data(), text.size());
    if (!withScheme)
        return;
    const char* name = schemeName(scheme);
    if (!name)
        fuzz::fail("an unknown scheme letter", text.data(), text.size());
    bool ipv6 = std::strchr(host, ':') != nullptr;
    std::string again = std::string(name) + "://" + (ipv6 ? "[" : "") + host + (ipv6 ? "]" : "");
    if (port)
        again += ":" + std::to_string(port);
    again += path;
    char scheme2 = 0, host2[URL_HOST_SIZE], path2[257];
    std::uint16_t port2 = 1;
    if (cwmp_parseUrl(again.c_str(), &scheme2, host2, &port2, path2, pathSize) != 0 || scheme2 != scheme ||
        std::strcmp(host2, host) != 0 || port2 != port || std::strcmp(path2, path) != 0) {
        std::string both = text + "\n  written back as\n" + again;
        fuzz::fail("a URL written back from its parts splits differently", both.data(), both.size());
    }
}

void authority(const std::string& text)
{
    const char *begin = nullptr, *rest = nullptr;
    long n = cwmp_urlHost(text.c_str(), ":/?", &begin, &rest);
    if (n < 0)
        return;
    const char* end = text.c_str() + text.size();
    if (!begin || begin < text.c_str() || begin + n > end || (rest && (rest < begin || rest > end)))
        fuzz::fail("a host outside the text", text.data(), text.size());
}

void time(const std::string& text)
{
    std::int64_t sec = cwmp_strtimeToSec(text.c_str());
    if (sec == -1 || sec < CWMP_UNKNOWN_TIME || sec > CWMP_TIME_LAST)
        return; // a refusal, or a time since boot that CWMP writes as it stands
    char written[CWMP_TIME_SIZE];
    if (cwmp_formatTime(sec, written) != 0)
        fuzz::fail("a time read that cannot be written", text.data(), text.size());
    if (cwmp_strtimeToSec(written) != sec) {
        std::string both = text + "\n  written as\n" + written;
        fuzz::fail("a time written and read again is another second", both.data(), both.size());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUpProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > 1024)
        return -1;
    // The parsers read NUL-terminated text: what follows a NUL is never seen.
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text.resize(std::strlen(text.c_str()));
    switch (data[0] % 4) {
    case 0: url(text, true, PATH_SIZES[0]); break;
    case 1: url(text, data[0] & 4, PATH_SIZES[1]); break;
    case 2: authority(text); break;
    default: time(text); break;
    }
    return 0;
}
