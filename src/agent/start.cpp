#include "start.h"

#include "cfg.h"
#include "client.h"
#include "connreq.h"
#include "inform.h"
#include "ipc.h"
#include "log.h"
#include "machine.h"
#include "options.h"
#include "records.h"
#include "sys.h"
#include "userdata.h"

namespace {

constexpr int SERVER_PRIORITY = 254;
constexpr std::size_t SERVER_STACK = 10240;

} // namespace

int cwmp_main()
{
    int ret = cfg_attach(0);
    if (ret != 0) {
        LOG_FAIL("CWMP attach to shared memory faild, ret = %d", ret);
        return ret;
    }
    static ManagementServerRecord record;
    InstanceStack zero{};
    ret = cfg_getObj("MANAGEMENT_SERVER", &zero, sizeof record, &record);
    if (ret != 0) {
        LOG_FAIL("CWMP get app config failed, ret = %d", ret);
        return ret;
    }
    cwmpinit_applyOptionFlags(record.optionFlags);
    static IpcHandle handle;
    ipc_init(&handle);
    ipc_serverInit(CWMP_IPC_MODULE, &handle);
    LOG_NOTE("agent started: ACS %.*s, option flags 0x%x, IPC module %d", static_cast<int>(sizeof record.url),
             record.url, record.optionFlags, CWMP_IPC_MODULE);
    CwmpUserData* u = cwmp_init_userdata(&record);
    if (record.optionFlags & OPT_DELAY_START)
        cwmpinit_delayStart(u);
    cwmp_resetMachine(&cpeClient);
    cwmp_linkMachine(&cpeClient, u);
    cpeClient.needGetRpc = gNeedSendGetRPC;
    cwmp_initInformArgu(u);
    SysThread server;
    if (sys_threadCreate("cwmpServer", SERVER_PRIORITY, SERVER_STACK, cwmp_webserver, u, &server) != 0)
        return 0; // an agent that the ACS cannot call on does not run at all
    cwmp_webclient(u, &handle);
    return 0;
}
