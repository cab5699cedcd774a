// Device actions (reboot, factory reset), firmware images, configuration backup and restore.
#include "firmware.h"
#include "log.h"
#include "paths.h"
#include "statefile.h"
#include "store.h"
#include "values.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/evp.h>
#include <unistd.h>

namespace {

// Longest version string firmware_check accepts; it becomes the only limit of the rule passed to
// value_check.
constexpr std::size_t FIRMWARE_VERSION_MAX = 63;
// Symbols of the two single-instance objects and their parameters: the staged version sits in the
// agent object until a reboot copies it into the device info object's version.
const char* const AGENT_OBJECT = "CWMP_CFG";
const char* const STAGED_VERSION = "StagedFirmwareVersion";
const char* const DEVICE_INFO_OBJECT = "IGD_DEV_INFO";
const char* const SOFTWARE_VERSION = "SoftwareVersion";
// Source name for statefile_read and the orphan block, so lines of a restore are reported as
// coming from the configuration file.
const char* const RESTORED_SOURCE = "configuration file";

} // namespace

// Gives 64 lowercase hex characters for the 32-byte digest, or an empty string when EVP_Digest
// fails; images and orphan blocks compare these strings as text.
std::string store_sha256Hex(const void* data, std::size_t len)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (EVP_Digest(data, len, md, &mdLen, EVP_sha256(), nullptr) != 1)
        return {};
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < mdLen; ++i) {
        std::snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return hex;
}

namespace {

// A single-instance object's instance and a parameter's index in it.
Instance* singleParam(const char* symbol, const char* name, InstKey* key, std::int32_t* param)
{
    auto it = g_store.model.bySymbol.find(std::string_view(symbol));
    if (it == g_store.model.bySymbol.end())
        return nullptr;
    // The single instance is the key with only oid set; null comes back for an unknown symbol, a
    // parameter the object lacks, or an instance absent from the state.
    const ObjectDef& o = g_store.model.objects[it->second];
    *key = InstKey();
    key->oid = o.oid;
    *param = model_paramIndex(o, name);
    auto in = g_store.state.instances.find(*key);
    return *param < 0 || in == g_store.state.instances.end() ? nullptr : &in->second;
}

// At a reboot a staged firmware image becomes the running one.
int applyStagedFirmware()
{
    // Opening the transaction can fail, and that code is returned before anything is read.
    Txn txn;
    if (txn.rc)
        return txn.rc;
    InstKey agent, info;
    std::int32_t staged = 0, version = 0;
    Instance* a = singleParam(AGENT_OBJECT, STAGED_VERSION, &agent, &staged);
    Instance* d = singleParam(DEVICE_INFO_OBJECT, SOFTWARE_VERSION, &info, &version);
    // Nothing staged, or either object missing, is not an error: the reboot goes on with the
    // running version.
    if (!a || !d || a->values[static_cast<std::size_t>(staged)].empty())
        return 0;
    // Copied because the staged slot is cleared next and the log line still needs the text.
    std::string v = a->values[static_cast<std::size_t>(staged)];
    txn_setValue(info, *d, version, v, CFG_REQ_DEVICE);
    txn_setValue(agent, *a, staged, std::string(), CFG_REQ_DEVICE);
    int rc = txn.commit();
    if (rc == 0)
        LOG_NOTE("firmware %s is now running", v.c_str());
    return rc;
}

int reboot()
{
    // The staged version is committed before any restart; a failed commit stops the reboot with
    // its code.
    if (int rc = applyStagedFirmware())
        return rc;
    // A non-empty CWMP_REBOOT_CMD does the reboot; any nonzero status from system becomes an
    // internal error.
    if (const char* cmd = std::getenv("CWMP_REBOOT_CMD"); cmd && *cmd) {
        LOG_NOTE("rebooting the device: %s", cmd);
        int status = std::system(cmd);
        return status == 0 ? 0 : CFG_ERR_INTERNAL;
    }
    // Otherwise the agent re-executes itself with the argv cfg_setRestartArgv saved; an empty list
    // means none was saved.
    if (g_store.restartArgv.empty()) {
        LOG_FAIL("no reboot command (CWMP_REBOOT_CMD) and this process is not the agent");
        return CFG_ERR_INTERNAL;
    }
    std::vector<char*> argv;
    for (std::string& a : g_store.restartArgv)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    LOG_NOTE("device restart: the agent starts again");
    // Buffered stdio output would be lost when exec replaces the process image; execv returns only
    // on failure.
    std::fflush(nullptr);
    execv("/proc/self/exe", argv.data());
    LOG_FAIL("restart failed: %s", std::strerror(errno));
    return CFG_ERR_INTERNAL;
}

int factoryReset()
{
    // Every current value is dropped: the new state holds only the model's defaults.
    State fresh;
    state_defaults(g_store.model, fresh);
    int rc = store_replaceState(std::move(fresh));
    if (rc == 0)
        LOG_NOTE("factory defaults restored");
    return rc;
}

// Takes one newline-ended line off rest, advancing rest even when the line is refused; no newline
// fails. An empty key asks for the blank line closing the head; otherwise the line must be key,
// one space, value, so "version 2.1" gives "2.1" and "versionX 2" fails.
bool readHeadLine(std::string_view& rest, std::string_view key, std::string_view* value)
{
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos)
        return false;
    std::string_view line = rest.substr(0, nl);
    rest = rest.substr(nl + 1);
    if (key.empty())
        return line.empty();
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ')
        return false;
    *value = line.substr(key.size() + 1);
    return true;
}

// The state a restore makes: the model's defaults with the file's lines, and
// what the file does not carry (the device's own settings, read-only values,
// passwords) kept from the current state. Lines for paths the model lacks (a
// backup made under an older model) go to orphans, to be kept aside.
int restoredState(const std::string& text, State& out, OrphanBlock& orphans)
{
    // Defaults first; their dynamic, non-internal instances are collected and then removed, so
    // tables hold only the rows the file brings.
    state_defaults(g_store.model, out);
    std::vector<InstKey> dynamic;
    for (const auto& [key, in] : out.instances)
        if (g_store.model.objects[key.oid].dynamic && !g_store.model.objects[key.oid].internal)
            dynamic.push_back(key);
    for (const InstKey& k : dynamic)
        state_removeInstance(g_store.model, out, k, nullptr);
    // Internal objects, dynamic ones included, stay as they are.
    for (const auto& [key, in] : g_store.state.instances)
        if (g_store.model.objects[key.oid].internal)
            out.instances[key] = in;
    orphans.source = RESTORED_SOURCE;
    if (statefile_read(g_store.model, text, RESTORED_SOURCE, TextKind::Backup, out, &orphans.lines) != 0)
        return CFG_ERR_BAD_IMAGE;
    // The whole file's digest lets store_keepOrphans skip a block it has already kept.
    orphans.digest = store_sha256Hex(text.data(), text.size());
    // Instances only in the file keep the file's values; for instances also in the current state,
    // read-only, hidden and internal values, and every mark, come from the current state.
    for (auto& [key, in] : out.instances) {
        auto old = g_store.state.instances.find(key);
        if (old == g_store.state.instances.end())
            continue;
        const ObjectDef& o = g_store.model.objects[key.oid];
        for (std::size_t p = 0; p < o.params.size(); ++p) {
            const ParamDef& def = o.params[p];
            if (!def.writable || def.hidden || def.internal || o.internal)
                in.values[p] = old->second.values[p];
            in.marks[p] = old->second.marks[p];
        }
    }
    // Instance numbering continues from the current state, not from the defaults.
    out.nextNumber = g_store.state.nextNumber;
    return 0;
}

} // namespace

std::string firmware_makeImage(const std::string& version, const std::string& payload)
{
    // Head lines in the order firmware_check reads them, a blank line, then the payload; a 5-byte
    // payload gives "length 5".
    return "cwmp-firmware 1\nversion " + version + "\nlength " + std::to_string(payload.size()) + "\nsha256 " +
           store_sha256Hex(payload.data(), payload.size()) + "\n\n" + payload;
}

int firmware_check(const void* image, std::size_t length, std::string* version, std::string* why)
{
    // A null image is read as zero bytes and fails the magic-line test.
    std::string_view rest(static_cast<const char*>(image), image ? length : 0);
    std::string_view v, len, sum, blank;
    if (!rest.starts_with("cwmp-firmware 1\n"))
        return *why = "not a firmware image", -1;
    // 16 is the length of "cwmp-firmware 1\n".
    rest.remove_prefix(16);
    if (!readHeadLine(rest, "version", &v) || !readHeadLine(rest, "length", &len) ||
        !readHeadLine(rest, "sha256", &sum) || !readHeadLine(rest, "", &blank))
        return *why = "the image head is damaged", -1;
    std::string canonical;
    ParamDef versionRule;
    versionRule.maxLen = FIRMWARE_VERSION_MAX;
    if (v.empty() || value_check(versionRule, std::string(v).c_str(), &canonical) != 0)
        return *why = "bad version", -1;
    // Length and checksum are compared as text: "length 05" fails for a 5-byte payload, as would
    // an uppercase digest.
    if (len != std::to_string(rest.size()))
        return *why = "the image is cut or too long", -1;
    if (sum != store_sha256Hex(rest.data(), rest.size()))
        return *why = "checksum mismatch", -1;
    *version = canonical;
    return 0;
}

void cfg_setRestartArgv(char* const* argv)
{
    // The list is replaced; a null argv leaves it empty, so reboot fails unless CWMP_REBOOT_CMD is
    // set.
    std::lock_guard<std::recursive_mutex> guard(g_store.mu);
    g_store.restartArgv.clear();
    for (; argv && *argv; ++argv)
        g_store.restartArgv.emplace_back(*argv);
}

int cfg_action(const char* name, const InstanceStack*)
{
    STORE_GUARD;
    if (name && std::strcmp(name, "ACT_REBOOT") == 0)
        return reboot();
    if (name && std::strcmp(name, "ACT_FACTORY_RESET") == 0)
        return factoryReset();
    LOG_FAIL("unknown device action %s", name ? name : "(null)");
    return CFG_ERR_INTERNAL;
}

int cfg_updateFirmware(const void* image, std::size_t length)
{
    STORE_GUARD;
    std::string version, why;
    // Checked before the transaction opens, so a refused image touches no state.
    if (firmware_check(image, length, &version, &why) != 0) {
        LOG_FAIL("firmware image refused: %s", why.c_str());
        return CFG_ERR_BAD_IMAGE;
    }
    Txn txn;
    if (txn.rc)
        return txn.rc;
    InstKey agent;
    std::int32_t staged = 0;
    Instance* a = singleParam(AGENT_OBJECT, STAGED_VERSION, &agent, &staged);
    if (!a)
        return CFG_ERR_INTERNAL;
    // Only the checked version is written, into the staged slot; applyStagedFirmware makes it
    // running at the next reboot.
    txn_setValue(agent, *a, staged, version, CFG_REQ_DEVICE);
    int rc = txn.commit();
    if (rc == 0)
        LOG_NOTE("firmware %s staged; it runs after the next reboot", version.c_str());
    return rc;
}

int cfg_backup(char* buf, std::size_t* length)
{
    STORE_GUARD;
    if (!buf || !length)
        return CFG_ERR_INTERNAL;
    std::string text = statefile_write(g_store.model, g_store.state, store_index(), TextKind::Backup);
    // *length is the capacity on entry and the byte count on success; no NUL is added, and when
    // too small *length stays unchanged.
    if (text.size() > *length)
        return CFG_ERR_RESOURCES;
    std::memcpy(buf, text.data(), text.size());
    *length = text.size();
    return 0;
}

int cfg_restore(const void* file, std::size_t length)
{
    STORE_GUARD;
    if (!file)
        return CFG_ERR_BAD_IMAGE;
    State restored;
    OrphanBlock orphans;
    // The file is parsed into a separate state; a refused file returns before store_replaceState,
    // leaving the current state as it was.
    if (int rc = restoredState(std::string(static_cast<const char*>(file), length), restored, orphans))
        return rc;
    int rc = store_replaceState(std::move(restored), &orphans);
    if (rc == 0)
        LOG_NOTE("configuration restored");
    return rc;
}
