#include "start.h"

#include "ipc.h"
#include "log.h"
#include "options.h"
#include "records.h"
#include "cfg.h"

#include <cerrno>

namespace {

// Until the session engine takes over the client loop, the agent waits on its
// IPC channel and says what it receives.
int waitOnIpc(IpcHandle* handle)
{
    IpcMsg msg{};
    for (;;) {
        if (ipc_recv(handle, &msg) != 0) {
            if (errno == EINTR)
                continue;
            if (ipc_fd(handle) < 0)
                return -1;
            continue;
        }
        LOG_NOTE("IPC message %u received", msg.type);
    }
}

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
    waitOnIpc(&handle);
    return 0;
}
