// Download and Upload: the request checked and kept for the transfer thread, answered at once.
#include "transfer.h"

#include "handler_fixture.h"
#include "options.h"

namespace {

// FileSize is written as 0x10 and DelaySeconds as 3. Any extra text goes in just before the
// closing tag.
std::string download(const std::string& fileType, const std::string& url, const std::string& more = "")
{
    return "<cwmp:Download><CommandKey>ck-1</CommandKey><FileType>" + fileType + "</FileType><URL>" + url +
           "</URL><Username>u</Username><Password>p</Password><FileSize>0x10</FileSize><TargetFileName></TargetFileName>"
           "<DelaySeconds>3</DelaySeconds><SuccessURL>http://ok/</SuccessURL><FailureURL></FailureURL>" +
           more + "</cwmp:Download>";
}

// Username and Password are sent empty; DelaySeconds is 7.
std::string upload(const std::string& fileType, const std::string& url)
{
    return "<cwmp:Upload><CommandKey>up</CommandKey><FileType>" + fileType + "</FileType><URL>" + url +
           "</URL><Username></Username><Password></Password><DelaySeconds>7</DelaySeconds></cwmp:Upload>";
}

} // namespace

TEST_F(HandlerTest, DownloadAndUploadAreCheckedAndKept)
{
    const std::string fw = "1 Firmware Upgrade Image", http = "http://files/fw.img";
    // kind is the transferKind each row leaves: 1 after a download, 2 after an upload, 0 after a
    // fault.
    struct {
        const char* name;
        RequestHandler handler;
        std::string request;
        int type; // 22 DownloadResponse, 23 UploadResponse, 30 fault
        int fault;
        std::uint32_t kind;
    } rows[] = {
        {"firmware over http", cwmp_download, download(fw, http), 22, 0, 1},
        {"a configuration file over an upper-case HTTPS", cwmp_download, download("3 Vendor Configuration File",
                                                                                    "HTTPS://files/c.cfg"),
         22, 0, 1},
        {"web content is not taken", cwmp_download, download("2 Web Content", http), 30, 9001, 0},
        {"ftp is not spoken", cwmp_download, download(fw, "ftp://files/fw.img"), 30, 9013, 0},
        {"no URL", cwmp_download, download(fw, ""), 30, 9013, 0},
        {"a URL too long for its field", cwmp_download, download(fw, "http://f/" + std::string(250, 'x')), 30, 9814,
         0},
        {"a log upload", cwmp_upload, upload("4 Vendor Log File", http), 23, 0, 2},
        {"a configuration upload", cwmp_upload, upload("1 Vendor Configuration File", http), 23, 0, 2},
        {"an upload of firmware is not taken", cwmp_upload, upload("5 Other", http), 30, 9001, 0},
    };
    for (const auto& row : rows) {
        LogCapture quiet;
        // Reset on every row, because a transfer kept by the row before would refuse the next one.
        u.transferState = 0;
        u.transferKind = 0;
        gStartDownload = 0;
        HandlerAnswer a = run(row.handler, row.request);
        EXPECT_EQ(a.type, row.type) << row.name << "\n" << a.soap;
        // A refused request keeps nothing and does not start the transfer thread.
        if (row.fault) {
            EXPECT_EQ(a.faultCodes(), std::vector<int>{row.fault}) << row.name;
            EXPECT_EQ(u.transferState, 0u) << row.name;
            EXPECT_EQ(gStartDownload.load(), 0) << row.name;
        } else {
            // An accepted request answers Status 1 at once, marks the transfer pending and raises
            // gStartDownload.
            EXPECT_NE(a.soap.find("<Status>1</Status>"), std::string::npos) << row.name << "\n" << a.soap;
            EXPECT_EQ(u.transferState, 1u) << row.name;
            EXPECT_EQ(gStartDownload.load(), 1) << row.name;
        }
        EXPECT_EQ(u.transferKind, row.kind) << row.name;
    }
    // Cleared so that no later test starts a transfer.
    gStartDownload = 0;
}

TEST_F(HandlerTest, DownloadArgumentsAreFoundByTheirOwnElements)
{
    LogCapture quiet;
    // "URL" inside the CommandKey's value and in SuccessURL is no URL element.
    std::string request = "<cwmp:Download><CommandKey>&lt;URL&gt;x</CommandKey><FileType>1 Firmware Upgrade Image"
                          "</FileType><SuccessURL>http://wrong/</SuccessURL><URL> http://files/fw.img </URL>"
                          "<Username>u</Username><Password>p</Password><FileSize></FileSize>"
                          "<TargetFileName>t</TargetFileName><DelaySeconds>0x10</DelaySeconds>"
                          "<FailureURL></FailureURL></cwmp:Download>";
    HandlerAnswer a = run(cwmp_download, request);
    ASSERT_EQ(a.type, 22) << a.soap;
    // The URL is the URL element's own value with its surrounding spaces trimmed. The SuccessURL
    // before it is not taken.
    EXPECT_STREQ(u.transferInfo.url, "http://files/fw.img");
    // The CommandKey's character references are decoded into the kept value.
    EXPECT_STREQ(u.transferInfo.commandKey, "<URL>x");
    EXPECT_EQ(u.transferInfo.fileSize, 0u) << "an empty FileSize reads as 0";
    // DelaySeconds 0x10 is read as hexadecimal: 16.
    EXPECT_EQ(u.transferInfo.delaySeconds, 16u);

    // A second transfer while one is pending: refused, the first kept.
    a = run(cwmp_upload, upload("4 Vendor Log File", "http://other/"));
    // transferState is still 1 from the download, so the upload is refused with 9001 and the kept
    // URL is unchanged.
    EXPECT_EQ(a.faultCodes(), std::vector<int>{9001});
    EXPECT_STREQ(u.transferInfo.url, "http://files/fw.img");

    // FileSize -1: not known, the server's Content-Length will size the file.
    u.transferState = 0;
    // transferState was cleared just before, so this download is accepted.
    std::string unknownSize = download("1 Firmware Upgrade Image", "http://files/fw.img");
    // 14 is the length of "<FileSize>0x10" (10 + 4), so only that value becomes -1.
    unknownSize.replace(unknownSize.find("<FileSize>0x10"), 14, "<FileSize>-1");
    ASSERT_EQ(run(cwmp_download, unknownSize).type, 22);
    // A FileSize of -1 is kept as 0, like an empty one.
    EXPECT_EQ(u.transferInfo.fileSize, 0u);
    gStartDownload = 0;
}
