// What comes to the UDP connection-request socket: the first byte says how
// the rest is read. Even: a UDP connection request judged against fixed
// credentials (twice: the second is a copy and must never be accepted).
// Odd: a STUN answer read with and without a key.
#include "fuzz_common.h"

#include "stun.h"
#include "udp_connreq.h"

namespace {

const std::uint8_t KEY[] = {'s', '3', 'c', 'r', 'e', 't'};

void judgeRequest(const char* data, std::size_t size)
{
    UdpConnReqHistory h{};
    UdpConnReqVerdict first = cwmp_judgeUdpConnReq(data, size, "acs", "s3cret", &h);
    UdpConnReq r;
    bool parsed = cwmp_parseUdpConnReq(data, size, &r);
    if ((first != UdpConnReqVerdict::Malformed && first != UdpConnReqVerdict::Oversize) != parsed)
        fuzz::fail("the verdict and the parser disagree", data, size);
    if (parsed && (r.id[0] == '\0' || r.un[0] == '\0' || r.cn[0] == '\0' || r.tsText[0] == '\0'))
        fuzz::fail("a field empty in a parsed request", data, size);
    if (first == UdpConnReqVerdict::Accepted &&
        cwmp_judgeUdpConnReq(data, size, "acs", "s3cret", &h) != UdpConnReqVerdict::Copy)
        fuzz::fail("a request accepted twice", data, size);
}

void readAnswer(const std::uint8_t* data, std::size_t size)
{
    StunMessage m;
    StunParse plain = cwmp_stunParse(data, size, nullptr, 0, &m);
    if (plain == StunParse::Ok && m.integrityOk)
        fuzz::fail("integrity taken without a key", reinterpret_cast<const char*>(data), size);
    if (plain == StunParse::Ok && m.mapped.family != 0) {
        char text[64];
        if (cwmp_stunAddressText(m.mapped, text, sizeof text) < 0)
            fuzz::fail("a mapped address that cannot be written", reinterpret_cast<const char*>(data), size);
    }
    StunParse keyed = cwmp_stunParse(data, size, KEY, sizeof KEY, &m);
    if (keyed != plain)
        fuzz::fail("the key changed how the message reads", reinterpret_cast<const char*>(data), size);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUpProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > 2 * UDP_CONN_REQ_MAX)
        return -1;
    if (data[0] & 1)
        readAnswer(data + 1, size - 1);
    else
        judgeRequest(reinterpret_cast<const char*>(data + 1), size - 1);
    return 0;
}
