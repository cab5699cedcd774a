// cwmpctl: the platform side's tool for the configuration store and the agent.
//
//   cwmpctl [-d DIR] get PATH...                     print "PATH=VALUE" lines
//   cwmpctl [-d DIR] set PATH VALUE [PATH VALUE]...  write as the device (all or nothing)
//   cwmpctl [-d DIR] add OBJECT.  |  del OBJECT.N.   create or delete an instance
//   cwmpctl [-d DIR] notify config|value|boot        send IPC 2070, 2071 or 2072 to the agent
//   cwmpctl [-d DIR] factory-reset | backup FILE | restore FILE | mkfw VERSION PAYLOAD OUT
//   cwmpctl status [--json]                          what the agent is doing
//
// Every bad input ends the program with status 1 and one line on standard
// error; success prints only what the verb is for (get's values, add's path).
#include "cfg.h"
#include "ctl_status.h"
#include "env.h"
#include "firmware.h"
#include "ipc.h"
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char* const MANAGEMENT_SERVER_PATH = "InternetGatewayDevice.ManagementServer.";
constexpr std::size_t VALUE_MAX = 64 * 1024;
constexpr std::size_t NUMBER_TEXT_MAX = 32;

int fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int fail(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::fputs("cwmpctl: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    return 1;
}

const char* codeText(int code)
{
    switch (code) {
    case CFG_ERR_NAME: return "unknown parameter or object";
    case CFG_ERR_VALUE: return "invalid value (wrong type, out of range or too long)";
    case CFG_ERR_NOT_WRITABLE: return "not writable";
    case CFG_ERR_DENIED: return "not allowed";
    case CFG_NO_MORE_INSTANCES: return "the table is full";
    case CFG_ERR_BAD_IMAGE: return "not a valid file";
    default: return "the store failed (see the log line above)";
    }
}

// The store's failures reach the user as "cwmpctl: ..." lines; its notes
// (a restored configuration, factory defaults) are what the user asked for
// and go unsaid. A sink runs under the log's lock: it writes, never logs.
void failuresToStderr(const LogRecord& r, void*)
{
    if (r.level >= LOG_LEVEL_FAIL)
        std::fprintf(stderr, "cwmpctl: %s\n", r.text);
}

int attach(int flags = 0)
{
    // The store has already said why in one line when it cannot attach.
    return cfg_attach(flags) == 0 ? 0 : 1;
}

// Prints one parameter. Passwords print as empty, as the ACS sees them.
int printParam(const PathDescriptor& d)
{
    char path[CFG_PATH_SIZE];
    std::uint8_t hidden = 0;
    char type = 0;
    std::uint32_t size = 0;
    if (cfg_descriptorToPath(&d, sizeof path, path) != 0 || cfg_getParamInfo(&d, nullptr, &hidden, &type, &size))
        return -1;
    std::string value(std::max<std::size_t>(size, NUMBER_TEXT_MAX) + 1, '\0'); // size: a number's binary size
    if (cfg_getParamText(&d, value.size(), value.data()) != 0)
        return -1;
    value.resize(std::strlen(value.c_str()));
    if (hidden)
        value.clear();
    else if (type == 'b')
        value = value == "1" ? "true" : "false";
    std::printf("%s=%s\n", path, value.c_str());
    return 0;
}

int cmdGet(int argc, char** argv)
{
    if (argc < 1)
        return fail("get needs a path");
    if (attach())
        return 1;
    for (int i = 0; i < argc; ++i) {
        PathDescriptor base{};
        if (cfg_pathToDescriptorAs(CFG_REQ_DEVICE, argv[i], &base) != 0)
            return fail("%s: unknown parameter or object", argv[i]);
        if (base.name[0]) {
            if (printParam(base) != 0)
                return fail("%s: cannot read it", argv[i]);
            continue;
        }
        PathDescriptor cursor{};
        int rc;
        while ((rc = cfg_nextPath(CFG_REQ_DEVICE, 1, 0, 0, &base, &cursor)) == 0)
            if (printParam(cursor) != 0)
                return fail("%s: cannot read it", cursor.name);
        if (rc != CFG_END_OF_WALK && rc != CFG_END_OF_SUBTREE)
            return fail("%s: %s", argv[i], codeText(rc));
    }
    return 0;
}

struct ObjectKey {
    std::uint16_t oid;
    std::vector<std::uint16_t> inst;
    auto operator<=>(const ObjectKey&) const = default;
};

struct Assignment {
    const char* path; // as the user wrote it
    std::string line; // "Name=value\n" for cfg_setInstance
};

// The store refuses an object's lines as a whole; the user is told which
// parameter it was. Each line is tried alone within the batch, which the
// caller aborts: nothing of it stays. The first refused path, its code in
// *rc (unchanged when no line fails alone).
const char* refusedParameter(const PathDescriptor& d, const std::vector<Assignment>& assignments, int* rc)
{
    for (const Assignment& a : assignments) {
        int one = cfg_setInstance(CFG_REQ_DEVICE, cfg_oidToString(d.oid), &d.stack, a.line.c_str(), 2);
        if (one != 0 && one != CFG_REBOOT_NEEDED) {
            *rc = one;
            return a.path;
        }
    }
    return assignments.front().path;
}

int cmdSet(int argc, char** argv)
{
    if (argc < 2 || argc % 2)
        return fail("set needs PATH VALUE pairs");
    if (attach())
        return 1;
    // Lines per object instance, in the order the objects first appear.
    std::vector<std::pair<ObjectKey, PathDescriptor>> order;
    std::map<ObjectKey, std::vector<Assignment>> lines;
    bool managementServer = false;
    for (int i = 0; i < argc; i += 2) {
        PathDescriptor d{};
        if (cfg_pathToDescriptorAs(CFG_REQ_DEVICE, argv[i], &d) != 0 || !d.name[0])
            return fail("%s: unknown parameter", argv[i]);
        if (int rc = cfg_validateString(&d, argv[i + 1])) {
            char expected[CFG_PATH_SIZE] = "";
            std::uint8_t hidden = 1;
            cfg_getParamInfo(&d, nullptr, &hidden, nullptr, nullptr);
            const char* shown = hidden ? "(hidden)" : argv[i + 1]; // a password is not echoed
            if (rc == CFG_ERR_VALUE && cfg_describeValue(&d, sizeof expected, expected) == 0)
                return fail("%s: invalid value \"%s\": not %s", argv[i], shown, expected);
            return fail("%s: %s: \"%s\"", argv[i], codeText(rc), shown);
        }
        ObjectKey key{d.oid, std::vector<std::uint16_t>(d.stack.inst, d.stack.inst + d.stack.depth)};
        if (!lines.contains(key))
            order.emplace_back(key, d);
        lines[key].push_back({argv[i], std::string(d.name) + "=" + argv[i + 1] + "\n"});
        managementServer = managementServer || std::strncmp(argv[i], MANAGEMENT_SERVER_PATH,
                                                            std::strlen(MANAGEMENT_SERVER_PATH)) == 0;
    }
    if (cfg_beginBatch() != 0)
        return fail("cannot change the configuration store");
    bool reboot = false;
    for (const auto& [key, d] : order) {
        std::string text;
        for (const Assignment& a : lines[key])
            text += a.line;
        int rc = cfg_setInstance(CFG_REQ_DEVICE, cfg_oidToString(d.oid), &d.stack, text.c_str(), 2);
        if (rc != 0 && rc != CFG_REBOOT_NEEDED) {
            const char* path = refusedParameter(d, lines[key], &rc);
            cfg_abortBatch();
            return fail("%s: %s; nothing was changed", path, codeText(rc));
        }
        reboot = reboot || rc == CFG_REBOOT_NEEDED;
    }
    if (int rc = cfg_commitBatch())
        return fail("%s; nothing was changed", codeText(rc));
    if (reboot)
        std::fprintf(stderr, "cwmpctl: the change takes effect after a reboot\n");
    // The agent reads its settings again when told that they changed.
    if (managementServer)
        ipc_notify(CWMP_IPC_MODULE, IPC_MSG_CONFIG_CHANGED);
    return 0;
}

int cmdAddDel(bool add, int argc, char** argv)
{
    if (argc != 1)
        return fail(add ? "add needs one OBJECT." : "del needs one OBJECT.N.");
    if (attach())
        return 1;
    PathDescriptor d{};
    if (cfg_pathToDescriptorAs(CFG_REQ_DEVICE, argv[0], &d) != 0 || d.name[0])
        return fail("%s: unknown object", argv[0]);
    const char* object = cfg_oidToString(d.oid);
    if (!add) {
        int rc = cfg_destroyInstance(CFG_REQ_DEVICE, object, &d.stack);
        return rc == 0 || rc == CFG_REBOOT_NEEDED ? 0 : fail("%s: %s", argv[0], codeText(rc));
    }
    InstanceStack created{};
    int rc = cfg_createInstance(CFG_REQ_DEVICE, object, &d.stack, &created);
    if (rc != 0 && rc != CFG_REBOOT_NEEDED)
        return fail("%s: %s", argv[0], codeText(rc));
    std::printf("%s%u.\n", argv[0], static_cast<unsigned>(created.inst[created.depth - 1]));
    return 0;
}

int cmdNotify(int argc, char** argv)
{
    static const std::pair<const char*, std::uint32_t> kinds[] = {
        {"config", IPC_MSG_CONFIG_CHANGED}, {"value", IPC_MSG_VALUE_CHANGE}, {"boot", IPC_MSG_BOOT}};
    if (argc != 1)
        return fail("notify needs config, value or boot");
    for (const auto& [name, type] : kinds)
        if (std::strcmp(argv[0], name) == 0)
            return ipc_notify(CWMP_IPC_MODULE, type) == 0
                       ? 0
                       : fail("no agent is listening in %s", platform_runDir());
    return fail("notify needs config, value or boot, not %s", argv[0]);
}

bool readFile(const char* path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return static_cast<bool>(in) || in.eof();
}

// Written whole and private: a configuration holds secrets.
bool writeFile(const char* path, const std::string& data)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return close(fd) == 0 && ok;
}

int cmdBackup(int argc, char** argv)
{
    if (argc != 1)
        return fail("backup needs a FILE");
    if (attach())
        return 1;
    std::string buf(VALUE_MAX, '\0');
    std::size_t length = buf.size();
    int rc;
    while ((rc = cfg_backup(buf.data(), &length)) == CFG_ERR_RESOURCES) {
        buf.resize(buf.size() * 2);
        length = buf.size();
    }
    if (rc != 0)
        return fail("backup: %s", codeText(rc));
    buf.resize(length);
    return writeFile(argv[0], buf) ? 0 : fail("%s: %s", argv[0], std::strerror(errno));
}

int cmdRestore(int argc, char** argv)
{
    if (argc != 1)
        return fail("restore needs a FILE");
    std::string data;
    if (!readFile(argv[0], data))
        return fail("%s: cannot read it", argv[0]);
    if (attach())
        return 1;
    if (int rc = cfg_restore(data.data(), data.size()))
        return fail("%s: %s; nothing was changed", argv[0], codeText(rc));
    ipc_notify(CWMP_IPC_MODULE, IPC_MSG_CONFIG_CHANGED);
    return 0;
}

int cmdFactoryReset(int argc)
{
    if (argc != 0)
        return fail("factory-reset takes no argument");
    // A reset is the way out of a damaged state: the store keeps that file under another name.
    if (attach(CFG_ATTACH_SET_BAD_STATE_ASIDE))
        return 1;
    if (int rc = cfg_action("ACT_FACTORY_RESET", nullptr))
        return fail("factory reset: %s", codeText(rc));
    // The agent learns that the device came up again with its defaults.
    ipc_notify(CWMP_IPC_MODULE, IPC_MSG_BOOT);
    return 0;
}

int cmdMkfw(int argc, char** argv)
{
    if (argc != 3)
        return fail("mkfw needs VERSION PAYLOAD OUT");
    std::string payload, version, why;
    if (!readFile(argv[1], payload))
        return fail("%s: cannot read it", argv[1]);
    std::string image = firmware_makeImage(argv[0], payload);
    if (firmware_check(image.data(), image.size(), &version, &why) != 0)
        return fail("%s: %s", argv[0], why.c_str());
    return writeFile(argv[2], image) ? 0 : fail("%s: %s", argv[2], std::strerror(errno));
}

const char USAGE[] =
    "usage: cwmpctl [-d DIR] VERB ARGS...\n"
    "  get PATH...                          print PATH=VALUE lines (a partial path: its subtree)\n"
    "  set PATH VALUE [PATH VALUE]...       write as the device, all or nothing\n"
    "  add OBJECT.                          create an instance, print its path\n"
    "  del OBJECT.N.                        delete an instance\n"
    "  notify config|value|boot             tell the agent (IPC 2070, 2071, 2072)\n"
    "  factory-reset                        restore the data model's defaults\n"
    "  backup FILE | restore FILE           write or apply the configuration as text\n"
    "  mkfw VERSION PAYLOAD OUT             make a firmware image\n"
    "  status [--json]                      what the agent is doing (1: agent not running)\n"
    "  -d DIR                               the state directory (beats CWMP_STATE_DIR)\n"
    "  -h                                   print this help\n"
    "environment:\n"
    "  CWMP_STATE_DIR  directory of the persistent state (default /var/lib/cwmp)\n"
    "  CWMP_RUN_DIR    directory of the agent's IPC sockets and status (default /run/cwmp)\n"
    "  CWMP_MODEL      data-model definition file (default: the one installed beside the program)\n"
    "  CWMP_CERT_DIR   directory of the agent's ca.crt, cpe.crt and cpe.key (default /etc)\n"
    "  CWMP_TICK_MS    length of the agent's one-second tick (default 1000)\n"
    "exit status: 0 done, 1 refused or failed (one line on standard error says why)\n";

int usage()
{
    std::fputs(USAGE, stderr);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    sys_logSetTarget(LogTarget::None, nullptr);
    sys_logSetSink(failuresToStderr, nullptr);
    int i = 1;
    if (i < argc && (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (i < argc && std::strcmp(argv[i], "-d") == 0) {
        if (i + 1 >= argc || !*argv[i + 1])
            return fail("-d needs a state directory");
        platform_setStateDir(argv[i + 1]);
        i += 2;
    }
    if (i >= argc)
        return usage();
    std::string verb = argv[i];
    int n = argc - i - 1;
    char** rest = argv + i + 1;
    if (verb == "get")
        return cmdGet(n, rest);
    if (verb == "set")
        return cmdSet(n, rest);
    if (verb == "add" || verb == "del")
        return cmdAddDel(verb == "add", n, rest);
    if (verb == "notify")
        return cmdNotify(n, rest);
    if (verb == "factory-reset")
        return cmdFactoryReset(n);
    if (verb == "backup")
        return cmdBackup(n, rest);
    if (verb == "restore")
        return cmdRestore(n, rest);
    if (verb == "mkfw")
        return cmdMkfw(n, rest);
    if (verb == "status")
        return cwmpctl_status(n, rest);
    return fail("unknown verb \"%s\" (cwmpctl -h lists them)", verb.c_str());
}
