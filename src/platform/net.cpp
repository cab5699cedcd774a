// Name resolution and address text, over the system resolver.
#include "platform/net.h"

#include "platform/log.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

constexpr std::size_t ADDR_TEXT_SIZE = INET_ADDRSTRLEN; // "255.255.255.255" and its NUL
static_assert(NET_ADDR_TEXT_SIZE == INET6_ADDRSTRLEN);
constexpr int DNS_LIST_KEPT = 2;                        // servers a list hands back

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Parses one dotted quad between begin and end, blanks around it allowed.
// inet_pton takes only the four-part decimal form, unlike inet_aton, which
// would read "1.2.3" as 1.2.0.3. True and the address in *out on success.
bool parseQuad(const char* begin, const char* end, std::uint32_t* out) {
    while (begin < end && isBlank(*begin))
        begin++;
    while (end > begin && isBlank(end[-1]))
        end--;
    std::size_t len = static_cast<std::size_t>(end - begin);
    if (len == 0 || len >= ADDR_TEXT_SIZE) return false;
    char text[ADDR_TEXT_SIZE];
    std::memcpy(text, begin, len);
    text[len] = '\0';
    in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    *out = a.s_addr;
    return true;
}

} // namespace

std::uint32_t net_resolveHost(const char* host, std::uint32_t /*dnsServer*/, int /*tries*/,
                              NetAddrList* out) {
    out->count = 0;
    if (!host || !*host) return 0;
    // AF_UNSPEC: a name may have IPv6 addresses, IPv4 ones or both, and the
    // resolver sorts them by preference (RFC 6724). No AI_ADDRCONFIG: it
    // ignores loopback addresses and would drop ::1 on a host whose only
    // IPv6 address is the loopback; an address the host cannot reach simply
    // fails its connect and the next one is tried.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM; // one entry per address, not one per socket type
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0 || !res) {
        LOG_FAIL("cannot resolve %s: %s", host, rc != 0 ? gai_strerror(rc) : "no address");
        if (res) freeaddrinfo(res);
        return 0;
    }
    for (const addrinfo* a = res; a && out->count < NET_ADDR_MAX; a = a->ai_next) {
        bool known = (a->ai_family == AF_INET && a->ai_addrlen == sizeof(sockaddr_in)) ||
                     (a->ai_family == AF_INET6 && a->ai_addrlen == sizeof(sockaddr_in6));
        if (!known) continue;
        sockaddr_storage& slot = out->addr[out->count++];
        slot = sockaddr_storage{};
        std::memcpy(&slot, a->ai_addr, a->ai_addrlen);
    }
    freeaddrinfo(res);
    if (out->count == 0) LOG_FAIL("cannot resolve %s: no IPv4 or IPv6 address", host);
    return out->count;
}

socklen_t net_addrLen(const sockaddr_storage* addr) {
    if (addr->ss_family == AF_INET6) return sizeof(sockaddr_in6);
    if (addr->ss_family == AF_INET) return sizeof(sockaddr_in);
    return 0;
}

int net_addrToString(const sockaddr_storage* addr, char* buf, std::size_t size) {
    if (!addr || !buf || size < NET_ADDR_TEXT_SIZE) return -1;
    const void* bytes = nullptr;
    if (addr->ss_family == AF_INET6)
        bytes = &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    else if (addr->ss_family == AF_INET)
        bytes = &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr;
    if (!bytes) return -1;
    return inet_ntop(addr->ss_family, bytes, buf, static_cast<socklen_t>(size)) ? 0 : -1;
}

// Every item is checked, also those past the two kept, so that a list with a
// typo anywhere is refused as a whole rather than half used. The outputs are
// written only on success.
int net_parseDnsList(const char* list, std::uint32_t* first, std::uint32_t* second) {
    if (!list) return -1;
    std::uint32_t kept[DNS_LIST_KEPT] = {0, 0};
    int count = 0;
    const char* p = list;
    for (;;) {
        const char* comma = std::strchr(p, ',');
        const char* end = comma ? comma : p + std::strlen(p);
        std::uint32_t addr;
        if (!parseQuad(p, end, &addr)) return -1;
        if (count < DNS_LIST_KEPT) kept[count] = addr;
        count++;
        if (!comma) break;
        p = comma + 1;
    }
    if (first) *first = kept[0];
    if (second) *second = kept[1];
    return 0;
}
