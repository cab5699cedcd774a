// cwmpd: the TR-069 agent.
//
//   cwmpd [-f]    -f: stay in the foreground and log to standard error;
//                 without it the agent daemonises and logs to syslog.
#include "cfg.h"
#include "log.h"
#include "start.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

void usage()
{
    std::fprintf(stderr, "usage: cwmpd [-f]\n");
}

// Two forks and a new session: the agent is no process group's leader and has no terminal.
int daemonise()
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid > 0)
        _exit(0);
    if (setsid() < 0)
        return -1;
    pid = fork();
    if (pid < 0)
        return -1;
    if (pid > 0)
        _exit(0);
    return chdir("/") == 0 ? 0 : -1;
}

} // namespace

int main(int argc, char** argv)
{
    bool foreground = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-f") == 0) {
            foreground = true;
        } else {
            usage();
            return 2;
        }
    }
    cfg_setRestartArgv(argv);
    // A peer that resets the connection is a failed write, not the end of the agent.
    std::signal(SIGPIPE, SIG_IGN);
    if (!foreground) {
        sys_logSetTarget(LogTarget::Syslog, "cwmpd");
        if (daemonise() != 0)
            return -1;
    }
    cwmp_main();
    return 0;
}
