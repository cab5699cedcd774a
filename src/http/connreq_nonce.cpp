// The connection-request server's nonces: which may be answered, and with
// which nonce counts.
#include "connreq.h"

#include "log.h"

#include <cstring>
#include <openssl/rand.h>

namespace {

constexpr const char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool live(const ConnReqNonce& n, std::int64_t nowMs)
{
    return n.text[0] != '\0' && nowMs - n.issuedMs <= CONN_REQ_NONCE_LIFETIME_MS;
}

bool samePeer(const ConnReqPeer& a, const ConnReqPeer& b)
{
    return std::memcmp(a.addr, b.addr, sizeof a.addr) == 0;
}

// The slot a new nonce for peer takes: the peer's oldest once it holds its
// share, else a free or expired one, else the oldest of all. A stranger who
// asks again and again so only replaces its own nonces.
ConnReqNonce* slotFor(ConnReqNonceTable* t, const ConnReqPeer& peer, std::int64_t nowMs)
{
    ConnReqNonce *peersOldest = nullptr, *free = nullptr, *oldest = &t->slots[0];
    std::size_t held = 0;
    for (ConnReqNonce& n : t->slots) {
        if (!live(n, nowMs)) {
            free = free ? free : &n;
            continue;
        }
        if (samePeer(n.peer, peer)) {
            ++held;
            if (!peersOldest || n.issuedMs < peersOldest->issuedMs)
                peersOldest = &n;
        }
        if (n.issuedMs < oldest->issuedMs)
            oldest = &n;
    }
    if (held >= CONN_REQ_NONCES_PER_PEER)
        return peersOldest;
    return free ? free : oldest;
}

} // namespace

const char* cwmp_newConnReqNonce(ConnReqNonceTable* t, const ConnReqPeer& peer, std::int64_t nowMs)
{
    unsigned char random[CONN_REQ_NONCE_LENGTH];
    if (RAND_bytes(random, sizeof random) != 1) {
        LOG_FAIL("no random bytes for a server nonce");
        return nullptr;
    }
    ConnReqNonce* n = slotFor(t, peer, nowMs);
    for (std::size_t i = 0; i < CONN_REQ_NONCE_LENGTH; ++i)
        n->text[i] = BASE64_ALPHABET[random[i] % 64]; // 256 is a multiple of 64: uniform
    n->text[CONN_REQ_NONCE_LENGTH] = '\0';
    n->lastNc = 0; // a new count of nc
    n->issuedMs = nowMs;
    n->peer = peer;
    return n->text;
}

ConnReqNonceCheck cwmp_useConnReqNonce(ConnReqNonceTable* t, const char* nonce, std::uint32_t nc, std::int64_t nowMs)
{
    if (nonce[0] == '\0') // no nonce before the first challenge, and an empty slot is none
        return ConnReqNonceCheck::Unknown;
    for (ConnReqNonce& n : t->slots) {
        if (std::strcmp(n.text, nonce) != 0)
            continue;
        if (!live(n, nowMs)) {
            LOG_FAIL("nonce %s is older than %lld seconds", nonce,
                     static_cast<long long>(CONN_REQ_NONCE_LIFETIME_MS / 1000));
            return ConnReqNonceCheck::Expired;
        }
        if (nc <= n.lastNc) {
            LOG_FAIL("nonce count %08x is not above %08x, the last one accepted with this nonce", nc, n.lastNc);
            return ConnReqNonceCheck::Replayed;
        }
        n.lastNc = nc;
        return ConnReqNonceCheck::Accepted;
    }
    return ConnReqNonceCheck::Unknown;
}
