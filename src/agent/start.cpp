#include "start.h"

#include "cfg.h"
#include "client.h"
#include "connreq.h"
#include "diag.h"
#include "env.h"
#include "inform.h"
#include "ipc.h"
#include "log.h"
#include "machine.h"
#include "options.h"
#include "records.h"
#include "stun_client.h"
#include "sys.h"
#include "userdata.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr int SERVER_PRIORITY = 254;
constexpr std::size_t SERVER_STACK = 10240;
// The STUN thread resolves the server's name: the resolver's stack use is the C library's.
constexpr std::size_t STUN_STACK = 64 * 1024;
constexpr unsigned STATE_DIR_MODE = 0700;         // the state holds passwords
constexpr const char* AGENT_LOCK_NAME = "cwmpd.lock"; // not the store's state.lock: that one is taken per change

// What start-up hands on to the running agent. Static: one agent a process.
struct Agent {
    ManagementServerRecord record;
    IpcHandle ipc;
    CwmpUserData* u;
    int lockFd;
};
Agent theAgent;

int checkTick()
{
    const char* bad = platform_badTickMs();
    if (bad) {
        LOG_FAIL("CWMP_TICK_MS=\"%s\": not a number of milliseconds in 1..%d", bad, PLATFORM_TICK_MS_MAX);
        return -1;
    }
    return 0;
}

// The state directory, made if missing, and writable: an agent that cannot
// keep its state would lose its events at the first restart.
int checkStateDir(const char* dir)
{
    if (platform_makeDir(dir, STATE_DIR_MODE) != 0)
        return -1; // it named the directory and why
    if (access(dir, W_OK | X_OK) != 0) {
        LOG_FAIL("%s: the state directory is not writable: %s", dir, std::strerror(errno));
        return -1;
    }
    return 0;
}

// One agent per state directory: two would answer the same ACS as one
// device and undo each other's state. The lock lasts the process's life
// (close-on-exec: a device restart executes the agent again, which takes it
// anew). A file of its own, since the store locks state.lock for each
// change and cwmpctl must keep working beside the agent.
int lockStateDir(const char* dir)
{
    char path[PATH_MAX];
    int n = std::snprintf(path, sizeof path, "%s/%s", dir, AGENT_LOCK_NAME);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
        LOG_FAIL("%s: state directory name too long", dir);
        return -1;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOG_FAIL("%s: cannot open the agent's lock: %s", path, std::strerror(errno));
        return -1;
    }
    int rc;
    while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        if (errno == EWOULDBLOCK)
            LOG_FAIL("%s: another cwmpd runs on this state directory (it holds %s)", dir, path);
        else
            LOG_FAIL("%s: cannot lock: %s", path, std::strerror(errno));
        close(fd);
        return -1;
    }
    theAgent.lockFd = fd;
    return 0;
}

// The store, and the management server's settings from it.
int readSettings(ManagementServerRecord* record)
{
    if (cfg_attach(0) != 0)
        return -1; // the store named the model, directory or state file and why
    InstanceStack zero{};
    int rc = cfg_getObj("MANAGEMENT_SERVER", &zero, sizeof *record, record);
    if (rc != 0) {
        LOG_FAIL("%s: no InternetGatewayDevice.ManagementServer. settings in this data model (code %d)",
                 platform_modelPath(), rc);
        return -1;
    }
    return 0;
}

int openIpc(IpcHandle* handle)
{
    // Each step logs its own failure with the socket's path.
    if (ipc_init(handle) != 0 || ipc_serverInit(CWMP_IPC_MODULE, handle) != 0)
        return -1;
    return 0;
}

// The settings record, the session machine and the Inform's fixed part.
CwmpUserData* wireSession(ManagementServerRecord* record)
{
    CwmpUserData* u = cwmp_init_userdata(record);
    cwmp_diagAtStart();
    if (record->optionFlags & OPT_DELAY_START)
        cwmpinit_delayStart(u);
    cwmp_resetMachine(&cpeClient);
    cwmp_linkMachine(&cpeClient, u);
    cpeClient.needGetRpc = gNeedSendGetRPC;
    cwmp_initInformArgu(u);
    return u;
}

// The connection-request port is bound before the agent is ready: an agent
// the ACS cannot call on must not pass for a working one.
int startServer(CwmpUserData* u)
{
    if (cwmp_openConnReqListener(u) != 0)
        return -1;
    SysThread server, stun;
    // sys_threadCreate names the thread in its own line when it fails.
    // The STUN thread holds no socket while STUNEnable is false.
    return sys_threadCreate("cwmpServer", SERVER_PRIORITY, SERVER_STACK, cwmp_webserver, u, &server) != 0 ||
                   sys_threadCreate("cwmpStun", SERVER_PRIORITY, STUN_STACK, cwmp_stunClient, u, &stun) != 0
               ? -1
               : 0;
}

} // namespace

int cwmp_startUp()
{
    const char* stateDir = platform_stateDir();
    theAgent.lockFd = -1;
    if (checkTick() != 0 || checkStateDir(stateDir) != 0 || lockStateDir(stateDir) != 0 ||
        readSettings(&theAgent.record) != 0)
        return -1;
    ManagementServerRecord& record = theAgent.record;
    cwmpinit_applyOptionFlags(record.optionFlags);
    if (openIpc(&theAgent.ipc) != 0)
        return -1;
    theAgent.u = wireSession(&record);
    if (startServer(theAgent.u) != 0)
        return -1;
    LOG_NOTE("agent started: ACS %.*s, option flags 0x%x, IPC module %d", static_cast<int>(sizeof record.url),
             record.url, record.optionFlags, CWMP_IPC_MODULE);
    return 0;
}

int cwmp_run()
{
    return cwmp_webclient(theAgent.u, &theAgent.ipc) == 0 ? CWMPD_EXIT_OK : CWMPD_EXIT_STARTUP;
}
