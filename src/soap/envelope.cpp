/*
 * Writes the fixed pieces of an outgoing SOAP message into the send buffer: XML declaration,
 * Envelope open tag, Header with cwmp:ID, Body open tag with the method element, and the closing
 * tags. cwmp_genSoapFrame chains Envelope, Header and Body, giving each writer the space left
 * behind the one before. The Header reads and updates ID state in the user data: nextCwmpId
 * numbers the agent's own requests and currentId holds the ID the message carries.
 */
#include "envelope.h"

#include "log.h"
#include "textout.h"
#include "userdata.h"

#include <cstdio>
#include <cstring>

namespace {

const char XML_HEADER[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
const char ENVELOPE[] = "<SOAP-ENV:Envelope SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
                        "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                        "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
                        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
                        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                        "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">\n";
const char HEADER_OPEN[] = "<SOAP-ENV:Header>\n";
const char HEADER_CLOSE[] = "</SOAP-ENV:Header>\n";
constexpr std::size_t ID_SCRATCH = 32;

// The lengths are fixed at compile time, so an edit to either text must keep these counts in step.
static_assert(sizeof XML_HEADER - 1 == 40);
static_assert(sizeof ENVELOPE - 1 == 343);

bool ownRequest(int methodType)
{
    // Only these three types get a fresh ID; every other type answers the ACS and reuses its ID.
    return methodType == MSG_INFORM || methodType == MSG_TRANSFER_COMPLETE || methodType == MSG_GET_RPC_METHODS;
}

} // namespace

int cwmp_genXmlHeader(std::uint32_t remaining, char* dst)
{
    if (!dst)
        return -1;
    if (static_cast<std::int32_t>(remaining) < static_cast<std::int32_t>(sizeof XML_HEADER)) {
        LOG_FAIL("Not enough space in send buf to generate xml header.");
        return -1;
    }
    std::memcpy(dst, XML_HEADER, sizeof XML_HEADER);
    return static_cast<int>(sizeof XML_HEADER - 1);
}

int cwmp_genEnv(std::uint32_t remaining, char* dst)
{
    if (!dst)
        return -1;
    if (remaining < sizeof ENVELOPE) {
        LOG_FAIL("Not enough memory in send buf to generate soap env.");
        return -1;
    }
    std::memcpy(dst, ENVELOPE, sizeof ENVELOPE);
    return static_cast<int>(sizeof ENVELOPE - 1);
}

int cwmp_genSoapHeader(CwmpUserData* u, int methodType, std::uint32_t remaining, char* dst)
{
    if (!dst || !u)
        return -1;
    char fresh[ID_SCRATCH] = "";
    const char* id = u->currentId;
    if (ownRequest(methodType)) {
        // With nextCwmpId at 7 the request carries ID "7" and the next request gets 8.
        std::snprintf(fresh, sizeof fresh, "%u", u->nextCwmpId++); // advances even if the rest fails
        id = fresh;
    }
    // An answer to a request that came without an ID carries none.
    if (!u->useSoapHeader || !id[0])
        return 0;
    TextOut out{dst, remaining};
    out.add("%s<cwmp:ID SOAP-ENV:mustUnderstand=\"1\">", HEADER_OPEN);
    // The ID goes through escaped() because an ID taken from the ACS is placed inside the XML.
    out.escaped(id);
    out.add("</cwmp:ID>\n%s", HEADER_CLOSE);
    if (!out.ok) {
        LOG_FAIL("Not enough memory in send buf to generate soap cwmp:ID.");
        return -1;
    }
    // currentId takes the fresh ID only once the Header fits, so a failed write leaves it
    // unchanged.
    if (ownRequest(methodType))
        std::snprintf(u->currentId, sizeof u->currentId, "%s", fresh);
    return static_cast<int>(out.len);
}

int cwmp_genSoapBody(const char* methodName, std::uint32_t remaining, char* dst)
{
    // The minimum covers the fixed text around the method name plus the NUL.
    if (!dst || !methodName || remaining < std::strlen(methodName) + 19)
        return -1;
    return std::snprintf(dst, remaining, "<SOAP-ENV:Body>\n<%s>", methodName);
}

int cwmp_genSoapFrame(CwmpUserData* u, int methodType, const char* methodName, std::uint32_t remaining, char* dst)
{
    if (!methodName || !dst)
        return -1;
    int env = cwmp_genEnv(remaining, dst);
    if (env < 0) {
        LOG_FAIL("Generate env for soap frame failed.");
        return env;
    }
    // Each writer starts behind the text of the one before, and the space it is given shrinks by
    // what was already written.
    std::uint32_t used = static_cast<std::uint32_t>(env);
    int header = cwmp_genSoapHeader(u, methodType, remaining - used, dst + used);
    if (header < 0) {
        LOG_FAIL("Generate soap head failed.");
        return -1;
    }
    used += static_cast<std::uint32_t>(header);
    int body = cwmp_genSoapBody(methodName, remaining - used, dst + used);
    if (body < 0) {
        LOG_FAIL("Generate soap body failed.");
        return -1;
    }
    return static_cast<int>(used) + body;
}

int cwmp_genSoapEnd(const char* methodName, std::uint32_t remaining, char* dst)
{
    if (!dst || !methodName)
        return -1;
    // The fixed closing text, the method name and the NUL must fit before anything is written.
    if (remaining < std::strlen(methodName) + 44) {
        LOG_FAIL("Not enough memory for send buf to generate end tag for inform package.");
        return -1;
    }
    return std::snprintf(dst, remaining, "</%s>\n</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\n", methodName);
}
