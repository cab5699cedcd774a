/*
 * Builds the SOAP message that answers a request with a fault: XML header, Envelope, SOAP Header,
 * then a Body that also closes the Envelope. A nonzero code gives one cwmp:Fault carrying that
 * code and its string, while code 0 gives a 9003 fault listing one SetParameterValuesFault for
 * each entry of the g_pParamError list. Fault strings come from a fixed table searched by code.
 * Each writer takes the space left and a write position and returns the characters written or -1,
 * and genSoapFault advances both by the running length.
 */
#include "fault.h"

#include "envelope.h"
#include "log.h"
#include "textout.h"
#include "xml.h"

#include <cstdio>
#include <cstring>

// Head of the per-parameter fault list, walked through next until null; an empty list still gives
// a 9003 fault, just with no SetParameterValuesFault entries.
ParamError* g_pParamError = nullptr;

namespace {

constexpr int FAULT_INVALID_ARGUMENTS = 9003;
constexpr int FAULT_PARSE = 9814;
constexpr int ANSWER_TYPE = 26; // a fault answers a request: the Header repeats its ID

struct FaultText {
    int code;
    const char* text;
};

// Searched front to back by cwmp_errorString; 9814 is the one code outside the 9000 to 9013 run.
const FaultText faultTexts[] = {
    {9000, "Method not supported"},
    {9001, "Request denied"},
    {9002, "Internal error"},
    {9003, "Invalid arguments"},
    {9004, "Resources exceeded"},
    {9005, "Invalid parameter name"},
    {9006, "Invalid parameter type"},
    {9007, "Invalid parameter value"},
    {9008, "Attempt to set a non-writable parameter"},
    {9009, "Notification request rejected"},
    {9010, "Download failure"},
    {9011, "Upload failure"},
    {9012, "File transfer server authentication failure"},
    {9013, "Unsupported protocol for file transfer"},
    {FAULT_PARSE, "Parse xml string failed."},
};

const char* faultCode(int code)
{
    // Codes blamed on the request get "Client" and all others get "Server": 9006 gives Client,
    // while 9004 or an unlisted 9999 gives Server.
    bool client = code == FAULT_INVALID_ARGUMENTS || (code >= 9005 && code <= 9008) || code == FAULT_PARSE;
    return client ? "Client" : "Server";
}

int genSoapFaultBody(int code, std::uint32_t remaining, char* dst)
{
    const char* s = cwmp_errorString(code);
    // remaining must be strictly greater than the string length plus a fixed margin; otherwise
    // nothing is written and -1 is returned.
    if (remaining <= std::strlen(s) + 297) {
        LOG_FAIL("Not enough space in send buf to generate soap fault.");
        return -1;
    }
    // The count snprintf returns, without the terminator, is what genSoapFault adds to its length.
    return std::snprintf(dst, remaining,
                         "\t<SOAP-ENV:Body>\n\t\t<SOAP-ENV:Fault>\n\t\t\t<faultcode>%s</faultcode>\n\t\t\t<faultstring>CWMP "
                         "fault</faultstring>\n\t\t\t<detail>\n\t\t\t\t<cwmp:Fault>\n\t\t\t\t\t<FaultCode>%d</"
                         "FaultCode>\n\t\t\t\t\t<FaultString>%s</FaultString>\n\t\t\t\t</cwmp:Fault>\n\t\t\t</"
                         "detail>\n\t\t</SOAP-ENV:Fault>\n\t</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\n",
                         faultCode(code), code, s);
}

// One SetParameterValuesFault, its name escaped. Characters written, or -1.
int paramFault(const ParamError* e, std::uint32_t remaining, char* dst)
{
    const char* s = cwmp_errorString(e->faultCode);
    std::size_t nameLen = cwmp_xmlEscapedLength(e->name);
    // The name is counted at its escaped length, since escaping can lengthen it.
    if (remaining <= std::strlen(s) + nameLen + 171) {
        LOG_FAIL("Not enough space in send buf to generate SetParameterValuesFault fault.");
        return -1;
    }
    TextOut out{dst, remaining};
    bool ok = out.add("\t\t\t\t\t<SetParameterValuesFault>\n\t\t\t\t\t\t<ParameterName>") && out.escaped(e->name) &&
              out.add("</ParameterName>\n\t\t\t\t\t\t<FaultCode>%d</FaultCode>\n\t\t\t\t\t\t<FaultString>%s</"
                      "FaultString>\n\t\t\t\t\t</SetParameterValuesFault>\n",
                      e->faultCode, s);
    // The chain stops at the first piece that does not fit, and the partly written struct is then
    // reported as -1.
    return ok ? static_cast<int>(out.len) : -1;
}

int genSetParamValsFaultBody(std::uint32_t remaining, char* dst)
{
    if (remaining < 225) {
        LOG_FAIL("Not enough space in send buf to generate soap fault body.");
        return -1;
    }
    // The opening carries the fixed 9003 code with "Client", the same faultcode that faultCode
    // gives for 9003.
    int len = std::snprintf(dst, remaining,
                            "\t<SOAP-ENV:Body>\n\t\t<SOAP-ENV:Fault>\n\t\t\t<faultcode>%s</faultcode>\n\t\t\t<faultstring>"
                            "CWMP fault</faultstring>\n\t\t\t<detail>\n\t\t\t\t<cwmp:Fault>\n\t\t\t\t\t<FaultCode>9003</"
                            "FaultCode>\n\t\t\t\t\t<FaultString>Invalid arguments</FaultString>\n",
                            "Client");
    for (const ParamError* e = g_pParamError; e; e = e->next) {
        // Each entry goes after the text so far, with only the space still left; one entry that
        // does not fit fails the whole body.
        int n = paramFault(e, remaining - static_cast<std::uint32_t>(len), dst + len);
        if (n < 0)
            return -1;
        len += n;
    }
    if (remaining - static_cast<std::uint32_t>(len) < 91) {
        LOG_FAIL("Not enough space in send buf to generate SetParameterValuesFault end.");
        return -1;
    }
    return len + std::snprintf(dst + len, remaining - static_cast<std::uint32_t>(len),
                               "\t\t\t\t</cwmp:Fault>\n\t\t\t</detail>\n\t\t</SOAP-ENV:Fault>\n\t</SOAP-ENV:Body>\n</"
                               "SOAP-ENV:Envelope>\n");
}

} // namespace

// An unknown code gets the same text as 9002.
const char* cwmp_errorString(int code)
{
    for (const FaultText& f : faultTexts)
        if (f.code == code)
            return f.text;
    return "Internal error";
}

int genSoapFault(CwmpUserData* u, int code, std::uint32_t remaining, char* dst)
{
    // Nothing is written unless there are both user data and a buffer.
    if (!u || !dst)
        return -1;
    // Header, Envelope, SOAP Header and Body must come in this order. A failing earlier step
    // returns its own negative value, while a failing Body returns -1.
    int len = cwmp_genXmlHeader(remaining, dst);
    if (len < 0) {
        LOG_FAIL("Generate xml head for SOAP-ENV:Fault package failed.");
        return len;
    }
    int n = cwmp_genEnv(remaining - static_cast<std::uint32_t>(len), dst + len);
    if (n < 0) {
        LOG_FAIL("Generate soap env for SOAP-ENV:Fault failed.");
        return n;
    }
    len += n;
    n = cwmp_genSoapHeader(u, ANSWER_TYPE, remaining - static_cast<std::uint32_t>(len), dst + len);
    if (n < 0) {
        LOG_FAIL("Generate soap head for SOAP-ENV:Fault failed.");
        return n;
    }
    len += n;
    n = code ? genSoapFaultBody(code, remaining - static_cast<std::uint32_t>(len), dst + len)
             : genSetParamValsFaultBody(remaining - static_cast<std::uint32_t>(len), dst + len);
    if (n < 0) {
        LOG_FAIL("Generate soap body for SOAP-ENV:Fault failed.");
        return -1;
    }
    return len + n;
}
