#include "transfer.h"

#include "answer.h"
#include "events.h"
#include "log.h"
#include "options.h"
#include "responses.h"
#include "userdata.h"
#include "utf8.h"
#include "xmlscan.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr int FAULT_DENIED = 9001;
constexpr int FAULT_PROTOCOL = 9013;
constexpr int FAULT_DOWNLOAD_FAILED = 9010;
constexpr int FAULT_UPLOAD_FAILED = 9011;
constexpr int MSG_DOWNLOAD_RESPONSE = 22, MSG_UPLOAD_RESPONSE = 23;
constexpr std::size_t NUMBER_TEXT_SIZE = 16;
constexpr std::uint32_t KIND_DOWNLOAD = 1, KIND_UPLOAD = 2;

// The text of an argument of the request (its own element, found by tag) into dst.
struct Arguments {
    const char* begin;
    const char* end;
    int rc = 0;

    void text(const char* name, char* dst, std::size_t size)
    {
        if (rc == 0)
            rc = getTagValue(begin, end, name, size, dst);
        // The CommandKey goes back in TransferComplete, the rest into the log and the transfer's requests.
        if (rc == 0 && !utf8_isXmlText(dst)) {
            LOG_FAIL("%s is not UTF-8 text", name);
            rc = XML_BAD_ARGUMENT;
        }
    }

    // A number: decimal, or hexadecimal after "0x"; an empty element, or a negative number (FileSize
    // -1: not known), is 0. Any other text ("5 minutes") or one past 32 bits is refused.
    void number(const char* name, std::uint32_t* out)
    {
        char scratch[NUMBER_TEXT_SIZE] = "";
        text(name, scratch, sizeof scratch);
        *out = 0;
        if (rc != 0 || !scratch[0])
            return;
        const char* digits = scratch[0] == '-' ? scratch + 1 : scratch;
        bool hex = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
        const char* from = hex ? digits + 2 : digits;
        // Digits alone: strtoull would also take blanks, a sign or a second "0x".
        bool whole = *from && std::strspn(from, hex ? "0123456789abcdefABCDEF" : "0123456789") == std::strlen(from);
        errno = 0;
        unsigned long long v = whole ? std::strtoull(from, nullptr, hex ? 16 : 10) : 0;
        if (!whole || errno == ERANGE || v > UINT32_MAX) {
            LOG_FAIL("%s \"%s\" is no number", name, scratch);
            rc = XML_BAD_ARGUMENT;
            return;
        }
        *out = scratch[0] == '-' ? 0 : static_cast<std::uint32_t>(v);
    }
};

bool typeIn(const char* fileType, const char* const* accepted)
{
    for (const char* const* a = accepted; *a; ++a)
        if (std::strncmp(fileType, *a, 2) == 0)
            return true;
    return false;
}

// Schemes are case-blind: "HTTP://" is http.
bool httpUrl(const char* url)
{
    return strncasecmp(url, "http:", 5) == 0 || strncasecmp(url, "https:", 6) == 0;
}

// The arguments inside the method's element; XML_PARSE_FAULT when it is missing.
int methodArguments(const char* text, const char* method, Arguments* a)
{
    if (!text || !methodContent(text, method, &a->begin, &a->end)) {
        LOG_FAIL("Can't get soap body tag!");
        return XML_PARSE_FAULT;
    }
    return 0;
}

// The arguments Download and Upload share, in the order both carry them.
void commonArguments(Arguments* a, TransferInfo* t)
{
    a->text("CommandKey", t->commandKey, sizeof t->commandKey);
    a->text("FileType", t->fileType, sizeof t->fileType);
    a->text("URL", t->url, sizeof t->url);
    a->text("Username", t->username, sizeof t->username);
    a->text("Password", t->password, sizeof t->password);
}

int parseDownloadInfo(const char* text, TransferInfo* t)
{
    Arguments a{nullptr, nullptr};
    if (int rc = methodArguments(text, "Download", &a))
        return rc;
    commonArguments(&a, t);
    a.number("FileSize", &t->fileSize);
    a.text("TargetFileName", t->targetFileName, sizeof t->targetFileName);
    a.number("DelaySeconds", &t->delaySeconds);
    a.text("SuccessURL", t->successUrl, sizeof t->successUrl);
    a.text("FailureURL", t->failureUrl, sizeof t->failureUrl);
    if (a.rc)
        LOG_FAIL("parse download info failed, ret = %d", a.rc);
    return a.rc;
}

int parseUploadInfo(const char* text, TransferInfo* t)
{
    Arguments a{nullptr, nullptr};
    if (int rc = methodArguments(text, "Upload", &a))
        return rc;
    commonArguments(&a, t);
    a.number("DelaySeconds", &t->fileSize); // an upload keeps its delay in the size's word
    if (a.rc)
        LOG_FAIL("parse upload info failed, ret = %d", a.rc);
    return a.rc;
}

// What tells Download and Upload apart.
struct TransferMethod {
    int (*parse)(const char* text, TransferInfo* t);
    const char* const* fileTypes; // accepted "N " prefixes, null-terminated
    const char* typeRefused;      // the log line of another file type
    const char* name;             // "download" or "upload", for the log
    std::uint32_t kind;
    int responseType;
    const char* answerFailed;
};

const char* const DOWNLOAD_TYPES[] = {"1 ", "3 ", nullptr};
const char* const UPLOAD_TYPES[] = {"1 ", "2 ", "3 ", "4 ", nullptr};

const TransferMethod DOWNLOAD{parseDownloadInfo, DOWNLOAD_TYPES,
                              "Only support '1 Firmware Upgrade Image & 3 config file' filetype!\n", "download",
                              KIND_DOWNLOAD, MSG_DOWNLOAD_RESPONSE, "Generate DownloadResponse package failed"};
const TransferMethod UPLOAD{parseUploadInfo, UPLOAD_TYPES,
                            "Only support '1 Vendor Configuration File' & '2 Vendor Log File'!\n", "upload",
                            KIND_UPLOAD, MSG_UPLOAD_RESPONSE, "Generate UploadResponse package failed"};

// The ACS was told the outcome follows: until the transfer thread records the
// real one, the saved state holds its failure, which a restart then reports.
void keepFailureOwed(CwmpUserData* u, std::uint32_t kind)
{
    bool download = kind == KIND_DOWNLOAD;
    std::memcpy(u->transferCommandKey, u->transferInfo.commandKey, sizeof u->transferCommandKey);
    u->transferFaultCode = download ? FAULT_DOWNLOAD_FAILED : FAULT_UPLOAD_FAILED;
    u->transferStartTime = u->transferCompleteTime = 0;
    u->persistedEvents |= EV_TRANSFER_COMPLETE | (download ? EV_M_DOWNLOAD : EV_M_UPLOAD);
    cwmp_port_saveReboot(u, 0);
}

// The checks of a request whose arguments were read. 0 when it may go on.
int accept(CwmpUserData* u, const TransferMethod& method)
{
    TransferInfo& t = u->transferInfo;
    if (!t.fileType[0] || !typeIn(t.fileType, method.fileTypes)) {
        LOG_FAIL("%s", method.typeRefused);
        cwmp_resetDownloadInfo(&t);
        return FAULT_DENIED;
    }
    if (!t.url[0] || !httpUrl(t.url)) {
        LOG_FAIL("Not support %s url \"%s\", only support http or https", method.name, t.url);
        cwmp_resetDownloadInfo(&t);
        return FAULT_PROTOCOL;
    }
    u->transferKind = method.kind;
    u->transferState = 1;
    gStartDownload = 1;
    keepFailureOwed(u, method.kind);
    return 0;
}

// The one handler of both methods: one transfer pending at a time, answered at once.
int handleTransfer(const TransferMethod& method, const char* text, char** outBuffer, CwmpUserData* u, int* outType)
{
    *outBuffer = nullptr;
    LOG_DEBUG("Got Request\n");
    int code = FAULT_DENIED;
    if (u->transferState != 0) {
        LOG_FAIL("The download thread has been running!\n");
    } else {
        cwmp_resetDownloadInfo(&u->transferInfo);
        code = method.parse(text, &u->transferInfo);
        if (code == 0)
            code = accept(u, method);
    }
    if (code != 0)
        answerFault(u, code, outBuffer, outType);
    else if (!answerPackage(u, method.responseType, cwmp_genDownloadResponse, 1, 0, outBuffer, outType))
        LOG_FAIL("%s", method.answerFailed);
    return 0;
}

} // namespace

void cwmp_resetDownloadInfo(TransferInfo* t)
{
    if (t)
        std::memset(t, 0, sizeof *t);
}

int cwmp_download(const char* text, char** outBuffer, CwmpUserData* u, int* outType)
{
    return handleTransfer(DOWNLOAD, text, outBuffer, u, outType);
}

int cwmp_upload(const char* text, char** outBuffer, CwmpUserData* u, int* outType)
{
    return handleTransfer(UPLOAD, text, outBuffer, u, outType);
}
