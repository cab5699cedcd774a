// Test helper: runs an ACS request handler on the default data model and
// keeps its answer's SOAP text, checked against the schema.
#pragma once

#include "shm.h"
#include "soap/soap_check.h"
#include "store/store_fixture.h"
#include "userdata.h"

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

using RequestHandler = int (*)(const char* text, char** outBuffer, CwmpUserData* u, int* outType);

// Wraps a method element in a SOAP envelope with the CWMP namespaces and a mustUnderstand ID
// header, hands it to a request handler and keeps the answer. HandlerTest::run drops everything
// before the first blank line of the returned package, checks the rest against the schema, and
// returns it with the message type as a HandlerAnswer. Its faultCodes and faultNames pull fault
// details out by pattern. attrs turns a parameter's stored attribute word into a short text, so
// tests can compare it before and after a request.
inline std::string acsRequest(const std::string& method)
{
    return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><soap:Header><cwmp:ID soap:mustUnderstand=\"1\">t1</cwmp:ID>"
           "</soap:Header><soap:Body>" +
           method + "</soap:Body></soap:Envelope>";
}

struct HandlerAnswer {
    int type = -1;
    std::string soap; // the SOAP part of the package

    // The codes of <FaultCode> in order: the fault's own first, then one per listed parameter.
    std::vector<int> faultCodes() const
    {
        std::vector<int> codes;
        // Scans the whole SOAP text, so the codes come in document order; an answer with no fault
        // gives an empty vector.
        std::regex code("<FaultCode>([0-9]+)</FaultCode>");
        for (auto it = std::sregex_iterator(soap.begin(), soap.end(), code); it != std::sregex_iterator(); ++it)
            codes.push_back(std::stoi((*it)[1]));
        return codes;
    }
    std::vector<std::string> faultNames() const
    {
        std::vector<std::string> names;
        // [^<]* stops at the first tag, so an empty name is captured as "".
        std::regex name("<ParameterName>([^<]*)</ParameterName>");
        for (auto it = std::sregex_iterator(soap.begin(), soap.end(), name); it != std::sregex_iterator(); ++it)
            names.push_back((*it)[1]);
        return names;
    }
};

class HandlerTest : public StoreTest {
protected:
    CwmpUserData u{};

    void SetUp() override
    {
        attachWith(nullptr);
        u.nextCwmpId = 1000;
        u.useSoapHeader = 1;
    }

    // Runs handler on the method element; the answer, valid under the schema.
    HandlerAnswer run(RequestHandler handler, const std::string& method)
    {
        std::string text = acsRequest(method);
        char* out = nullptr;
        HandlerAnswer a;
        LogCapture quiet;
        // The handler's return value is not checked; tests compare the answer text and the type it
        // wrote.
        handler(text.c_str(), &out, &u, &a.type);
        // ADD_FAILURE does not stop the test, so the caller still gets the type with an empty soap
        // text.
        if (!out) {
            ADD_FAILURE() << "no answer to " << method;
            return a;
        }
        std::string package(out);
        // The buffer is released right after it is copied, so nothing of it outlives run.
        shm_detachBuffer(out);
        // The part up to the first CRLF CRLF is dropped; with no blank line, the whole package is
        // taken as SOAP.
        std::size_t body = package.find("\r\n\r\n");
        a.soap = body == std::string::npos ? package : package.substr(body + 4);
        // The label is cut to 60 characters so long requests do not swamp the failure message.
        expectValidSoap(a.soap, "answer to " + method.substr(0, 60));
        return a;
    }

    std::string attrs(const char* path)
    {
        PathDescriptor d = desc(path);
        std::uint32_t word = 0;
        EXPECT_EQ(cfg_getParamAttrs(&d, &word), 0);
        char text[32];
        // >> binds tighter than &, so the notify value is the two bits at CFG_ATTR_NOTIFY_SHIFT
        // and access is the three bits at CFG_ATTR_ACCESS_SHIFT. A word holding notify 2 and
        // access 1 prints "notify 2 access 1".
        std::snprintf(text, sizeof text, "notify %u access %u", word >> CFG_ATTR_NOTIFY_SHIFT & 3,
                      word >> CFG_ATTR_ACCESS_SHIFT & 7);
        return text;
    }
};
