// The frame of every message: declaration, Envelope, Header with cwmp:ID, Body.
#include "envelope.h"

#include "platform/log_capture.h"
#include "soap_check.h"
#include "userdata.h"

#include <cstring>

namespace {

// A whole message without arguments, as the package builder writes it.
std::string message(CwmpUserData* u, int type, const char* method)
{
    char buf[2048];
    std::uint32_t left = sizeof buf;
    char* at = buf;
    int n = cwmp_genXmlHeader(left, at);
    EXPECT_EQ(n, 40);
    at += n;
    left -= static_cast<std::uint32_t>(n);
    n = cwmp_genSoapFrame(u, type, method, left, at);
    EXPECT_GT(n, 0);
    at += n;
    left -= static_cast<std::uint32_t>(n);
    n = cwmp_genSoapEnd(method, left, at);
    EXPECT_GT(n, 0);
    at += n;
    EXPECT_EQ(std::strlen(buf), static_cast<std::size_t>(at - buf));
    return buf;
}

CwmpUserData freshUserData()
{
    CwmpUserData u{};
    u.nextCwmpId = 1000;
    u.useSoapHeader = 1;
    return u;
}

} // namespace

TEST(Envelope, OwnRequestsTakeFreshIdsAnswersRepeatTheAcs)
{
    CwmpUserData u = freshUserData();
    std::string first = message(&u, MSG_GET_RPC_METHODS, "cwmp:GetRPCMethods");
    EXPECT_NE(first.find("<cwmp:ID SOAP-ENV:mustUnderstand=\"1\">1000</cwmp:ID>\n"), std::string::npos);
    EXPECT_STREQ(u.currentId, "1000");
    expectValidSoap(first, "GetRPCMethods");
    // An empty method element: the close tag stands on the open tag's line.
    EXPECT_NE(first.find("<cwmp:GetRPCMethods></cwmp:GetRPCMethods>\n</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\n"),
              std::string::npos);

    std::strcpy(u.currentId, "abc");
    std::string answer = message(&u, 26, "cwmp:RebootResponse");
    EXPECT_NE(answer.find(">abc</cwmp:ID>"), std::string::npos);
    EXPECT_EQ(u.nextCwmpId, 1001u);
    expectValidSoap(answer, "RebootResponse");
    std::string second = message(&u, MSG_GET_RPC_METHODS, "cwmp:GetRPCMethods");
    EXPECT_NE(second.find(">1001</cwmp:ID>"), std::string::npos);

    u.useSoapHeader = 0;
    EXPECT_EQ(message(&u, MSG_GET_RPC_METHODS, "cwmp:GetRPCMethods").find("Header"), std::string::npos);
}

TEST(Envelope, EveryPieceChecksItsSpace)
{
    char buf[512];
    struct {
        const char* piece;
        int (*write)(std::uint32_t, char*);
        std::uint32_t fits;
        int written;
        const char* logs;
    } rows[] = {
        {"declaration", cwmp_genXmlHeader, 41, 40, "Not enough space in send buf to generate xml header."},
        {"envelope", cwmp_genEnv, 344, 343, "Not enough memory in send buf to generate soap env."},
    };
    for (const auto& row : rows) {
        LogCapture log;
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(row.write(row.fits, buf), row.written) << row.piece;
        EXPECT_EQ(buf[row.written], '\0') << row.piece;
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(row.write(row.fits - 1, buf), -1) << row.piece;
        EXPECT_EQ(buf[0], '#') << row.piece << ": wrote although it did not fit";
        auto records = log.take();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].text, row.logs);
    }
    LogCapture log;
    EXPECT_EQ(cwmp_genXmlHeader(0x80000000u, buf), -1) << "a space beyond the signed range is too small";
    EXPECT_EQ(cwmp_genSoapBody("cwmp:X", 25, buf), 24);
    EXPECT_EQ(cwmp_genSoapBody("cwmp:X", 24, buf), -1);
    EXPECT_EQ(cwmp_genSoapEnd("cwmp:X", 50, buf), 48);
    EXPECT_EQ(cwmp_genSoapEnd("cwmp:X", 49, buf), -1);

    // A Header cut at its end tag still used up its ID.
    CwmpUserData u = freshUserData();
    EXPECT_EQ(cwmp_genSoapHeader(&u, MSG_INFORM, 18 + 52 + 10, buf), -1);
    EXPECT_EQ(u.nextCwmpId, 1001u);
    EXPECT_EQ(cwmp_genSoapHeader(&u, MSG_INFORM, 85 + 4 + 1, buf), 89);
    EXPECT_EQ(u.nextCwmpId, 1002u);
}
