// Basic and Digest answers to a 401, checked against Digest computed
// independently (Python's hashlib, following RFC 7616 and 2617).
#include "auth.h"

#include "platform/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// RFC 2617's request-digest computed by Python, for the given fields.
std::string pythonDigest(const std::string& algorithm, const std::string& qop, const std::string& user,
                         const std::string& realm, const std::string& password, const std::string& nonce,
                         const std::string& nc, const std::string& cnonce, const std::string& method,
                         const std::string& uri)
{
    std::string script =
        "import hashlib\n"
        "import os\n"
        "a,q,u,r,p,n,nc,cn,m,uri=(os.environ[f'CWMP_DIGEST_{i}'] for i in range(10))\n"
        "h=lambda b: hashlib.md5(b).hexdigest()\n"
        "ha1=h(f'{u}:{r}:{p}'.encode())\n"
        "if a.lower()=='md5-sess': ha1=h(f'{ha1}:{n}:{cn}'.encode())\n"
        "a2=f'{m}:{uri}'.encode()\n"
        "if q=='auth-int': a2+=b':'+bytes(32)\n"
        "ha2=h(a2)\n"
        "print(h(f'{ha1}:{n}:{nc}:{cn}:{q}:{ha2}'.encode()) if q else h(f'{ha1}:{n}:{ha2}'.encode()))\n";
    // Through the environment: the values may hold any character.
    std::string cmd = "python3 -c \"$CWMP_DIGEST\"";
    int i = 0;
    for (const std::string* s : {&algorithm, &qop, &user, &realm, &password, &nonce, &nc, &cnonce, &method, &uri})
        setenv(("CWMP_DIGEST_" + std::to_string(i++)).c_str(), s->c_str(), 1);
    setenv("CWMP_DIGEST", script.c_str(), 1);
    FILE* p = popen(cmd.c_str(), "r");
    char out[64] = "";
    if (p && !fgets(out, sizeof out, p))
        out[0] = '\0';
    if (p)
        pclose(p);
    std::string s(out);
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

std::string field(const std::string& line, const std::string& name)
{
    std::size_t at = line.find(name + "=");
    if (at == std::string::npos)
        return "<missing>";
    at += name.size() + 1;
    if (line[at] == '"')
        return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    return line.substr(at, line.find_first_of(",\r", at) - at);
}

} // namespace

TEST(Auth, Rfc2617ExampleResponse)
{
    char ha1[HEX_DIGEST_SIZE], response[HEX_DIGEST_SIZE];
    cwmp_digestCalcHA1("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                       "0a4f113b", ha1);
    cwmp_digestCalcResponse(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", "GET",
                            "/dir/index.html", "", response);
    EXPECT_STREQ(response, pythonDigest("MD5", "auth", "Mufasa", "testrealm@host.com", "Circle Of Life",
                                        "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "GET",
                                        "/dir/index.html")
                               .c_str());
    EXPECT_STREQ(response, "6629fae49393a05397450978507c4ef1"); // as RFC 2617 prints it
}

TEST(Auth, ChallengesAnsweredAsTheServerComputes)
{
    struct {
        const char* name;
        const char* challenge;
        const char* qop;       // chosen ("<missing>": RFC 2069's answer, no qop, nc or cnonce)
        const char* algorithm; // as sent back
        const char* opaque;    // as sent back
    } rows[] = {
        {"qop auth", "Digest realm=\"acs\", nonce=\"n1\", qop=\"auth\"", "auth", "<missing>", "<missing>"},
        {"qop list with a comma inside quotes", "Digest realm=\"acs\", qop=\"auth,auth-int\", nonce=\"n2\"", "auth",
         "<missing>", "<missing>"},
        {"no qop", "Digest realm=\"acs\", nonce=\"n4\"", "<missing>", "<missing>", "<missing>"},
        {"md5-sess", "Digest realm=\"acs\", nonce=\"n5\", qop=\"auth\", algorithm=md5-sess", "auth", "md5-sess",
         "<missing>"},
        {"MD5-sess in capitals", "Digest realm=\"acs\", nonce=\"n6\", qop=auth, algorithm=MD5-sess", "auth",
         "MD5-sess", "<missing>"},
        {"algorithm MD5 and opaque echoed",
         "Digest realm=\"acs, the operator's\", domain=\"/\", nonce=\"n7\", opaque=\"o p\", stale=false, qop=\"auth\", "
         "algorithm=MD5",
         "auth", "MD5", "o p"},
        {"scheme in lower case", "digest realm=\"acs\", nonce=\"n8\", qop=\"auth\"", "auth", "<missing>", "<missing>"},
        {"Basic then Digest in one header: Digest", "Basic realm=\"acs\", Digest realm=\"acs\", nonce=\"n9\", qop=auth",
         "auth", "<missing>", "<missing>"},
        {"Digest with an algorithm the agent lacks, then MD5",
         "Digest realm=\"acs\", nonce=\"x\", algorithm=SHA-256, qop=auth, Digest realm=\"acs\", nonce=\"n10\", qop=auth",
         "auth", "<missing>", "<missing>"},
    };
    for (const auto& row : rows) {
        DigestInfo info;
        int type = 0;
        ASSERT_EQ(cwmp_parseAuthInfo(row.challenge, "POST", "/cwmp/acs", &info, &type), 0) << row.name;
        EXPECT_EQ(type, AUTH_SCHEME_DIGEST);
        EXPECT_STREQ(info.nc, "00000001");
        EXPECT_EQ(std::strlen(info.cnonce), 32u);
        ASSERT_EQ(cwmp_saveDaInfo("cpe-user", "s3cret:pw", &info), 0);
        char line[AUTH_LINE_MAX];
        ASSERT_GT(cwmp_getDigestAuthInfo(&info, line, sizeof line), 0);
        std::string l(line);
        EXPECT_TRUE(l.starts_with("Authorization: Digest ") && l.ends_with("\r\n")) << l;
        std::string qop = field(l, "qop");
        EXPECT_EQ(qop, row.qop) << row.name;
        EXPECT_EQ(field(l, "algorithm"), row.algorithm) << row.name;
        EXPECT_EQ(field(l, "opaque"), row.opaque) << row.name;
        if (qop == "<missing>") {
            EXPECT_EQ(field(l, "nc"), "<missing>") << row.name;
            EXPECT_EQ(field(l, "cnonce"), "<missing>") << row.name;
        }
        std::string algorithm = field(l, "algorithm") == "<missing>" ? "" : field(l, "algorithm");
        EXPECT_EQ(field(l, "response"),
                  pythonDigest(algorithm, qop == "<missing>" ? "" : qop, "cpe-user", info.realm, "s3cret:pw",
                               info.nonce, "00000001", field(l, "cnonce"), "POST", "/cwmp/acs"))
            << row.name;
    }
}

TEST(Auth, StrongestOfSeveralHeaders)
{
    DigestInfo info{};
    int type = AUTH_SCHEME_NONE;
    EXPECT_EQ(cwmp_parseAuthInfo("Digest realm=\"a\", nonce=\"n\", qop=\"auth\"", "POST", "/", &info, &type), 0);
    EXPECT_EQ(cwmp_parseAuthInfo("Basic realm=\"a\"", "POST", "/", &info, &type), 0);
    EXPECT_EQ(type, AUTH_SCHEME_DIGEST) << "a later Basic never replaces Digest";
    EXPECT_STREQ(info.nonce, "n");

    type = AUTH_SCHEME_NONE;
    EXPECT_EQ(cwmp_parseAuthInfo("Basic realm=\"a\"", "POST", "/", &info, &type), 0);
    EXPECT_EQ(type, AUTH_SCHEME_BASIC);
    EXPECT_EQ(cwmp_parseAuthInfo("Digest realm=\"a\", nonce=\"m\", stale=TRUE", "POST", "/", &info, &type), 0);
    EXPECT_EQ(type, AUTH_SCHEME_DIGEST);
    EXPECT_STREQ(info.nonce, "m");
    EXPECT_EQ(info.stale, 1);
}

TEST(Auth, SchemesOtherThanBasic)
{
    struct {
        const char* challenge;
        bool other;
    } rows[] = {
        {"Basic realm=\"acs\"", false},
        {"Basic realm=\"a, b\", charset=\"UTF-8\"", false},
        {"Basic realm=\"acs\", Digest realm=\"acs\", nonce=\"n\", qop=\"auth-int\"", true},
        {"Negotiate", true},
        {"digest realm=\"acs\"", true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(cwmp_offersOtherThanBasic(row.challenge), row.other) << row.challenge;
}

TEST(Auth, QuotedValuesAreEscapedInTheAnswer)
{
    DigestInfo info;
    int type = 0;
    ASSERT_EQ(cwmp_parseAuthInfo("Digest realm=\"a\\\"b\", nonce=\"n\"", "POST", "/", &info, &type), 0);
    EXPECT_STREQ(info.realm, "a\"b");
    ASSERT_EQ(cwmp_saveDaInfo("us\"er", "pw", &info), 0);
    char line[AUTH_LINE_MAX];
    ASSERT_GT(cwmp_getDigestAuthInfo(&info, line, sizeof line), 0);
    EXPECT_NE(std::string(line).find("username=\"us\\\"er\", realm=\"a\\\"b\""), std::string::npos) << line;
}

TEST(Auth, EveryChallengeGetsAFreshClientNonce)
{
    DigestInfo a, b;
    int type = 0;
    ASSERT_EQ(cwmp_parseAuthInfo("Digest realm=\"r\", nonce=\"n\"", "POST", "/", &a, &type), 0);
    ASSERT_EQ(cwmp_parseAuthInfo("Digest realm=\"r\", nonce=\"n\"", "POST", "/", &b, &type), 0);
    EXPECT_STRNE(a.cnonce, b.cnonce);
}

TEST(Auth, SchemesAndRefusals)
{
    DigestInfo info;
    int type = 0;
    EXPECT_EQ(cwmp_parseAuthInfo("  Basic realm=\"acs\"", "POST", "/", &info, &type), 0);
    EXPECT_EQ(type, AUTH_SCHEME_BASIC);
    LogCapture log;
    type = 7;
    for (const char* bad : {"Negotiate abc", "Bearer", "Digestive realm=\"x\"", "Digest realm=\"unterminated",
                            "Digest realm=\"acs\", nonce=\"n\", qop=\"auth-int\"" /* no body hash */,
                            "Digest realm=\"acs\", nonce=\"n\", algorithm=SHA-256"}) {
        EXPECT_EQ(cwmp_parseAuthInfo(bad, "POST", "/", &info, &type), AUTH_UNKNOWN_SCHEME) << bad;
        EXPECT_EQ(type, 7) << bad;
    }
    std::string huge = "Digest nonce=\"" + std::string(DIGEST_NONCE_SIZE, 'n') + "\"";
    EXPECT_EQ(cwmp_parseAuthInfo(huge.c_str(), "POST", "/", &info, &type), AUTH_UNKNOWN_SCHEME);
}

TEST(Auth, BasicLine)
{
    struct {
        const char* user;
        const char* password;
        const char* line;
    } rows[] = {
        {"Aladdin", "open sesame", "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"},
        {"cpe", "", "Authorization: Basic Y3BlOg==\r\n"},
        {"ab", "c", "Authorization: Basic YWI6Yw==\r\n"},
    };
    for (const auto& row : rows) {
        char line[AUTH_LINE_MAX];
        EXPECT_EQ(cwmp_getBasicAuthInfo(row.user, row.password, line, sizeof line),
                  static_cast<int>(std::strlen(row.line)));
        EXPECT_STREQ(line, row.line);
    }
    char tiny[10];
    EXPECT_EQ(cwmp_getBasicAuthInfo("Aladdin", "open sesame", tiny, sizeof tiny), -1);
}
