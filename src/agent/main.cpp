// cwmpd: the TR-069 agent. The usage text below is its manual in brief.
#include "cfg.h"
#include "log.h"
#include "start.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char USAGE[] =
    "usage: cwmpd [-f] [-h]\n"
    "  -f  stay in the foreground and log to standard error; without it cwmpd\n"
    "      becomes a daemon once started and logs to syslog as \"cwmpd\"\n"
    "  -h  print this help\n"
    "environment:\n"
    "  CWMP_STATE_DIR  directory of the persistent state (default /var/lib/cwmp)\n"
    "  CWMP_RUN_DIR    directory of the IPC sockets (default /run/cwmp)\n"
    "  CWMP_MODEL      data-model definition file (default: the one installed beside the program)\n"
    "  CWMP_CERT_DIR   directory of ca.crt, cpe.crt and cpe.key (default /etc)\n"
    "  CWMP_TICK_MS    length of the agent's one-second tick, 1..60000 (default 1000)\n"
    "exit status:\n"
    "  0  stopped cleanly\n"
    "  1  start-up failed (one line says why), or the agent ended on a failure\n"
    "  2  bad command line\n";

// The write end of the pipe on which a daemon tells the waiting parent that
// it is ready; -1 in the foreground or once said.
int readyFd = -1;

// While a daemon starts, its failures also go to the standard error that
// the parent's caller reads, as one "cwmpd: ..." line each. A sink runs
// under the log's lock: it writes, never logs.
void startUpFailureToStderr(const LogRecord& r, void*)
{
    if (r.level < LOG_LEVEL_FAIL)
        return;
    char line[LOG_TEXT_MAX + 16];
    int n = std::snprintf(line, sizeof line, "cwmpd: %s\n", r.text);
    if (n > 0 && write(STDERR_FILENO, line, static_cast<std::size_t>(n) < sizeof line ? n : sizeof line - 1) < 0) {
        // Nowhere left to report it.
    }
}

// The first parent waits until the daemon says it is ready (exit 0) or its
// pipe closes unsaid: start-up failed, and the daemon has said why on
// standard error already (exit 1). A supervisor thus sees the failure.
[[noreturn]] void waitForReady(pid_t child, int fd)
{
    char ready = 0;
    ssize_t n;
    while ((n = read(fd, &ready, 1)) < 0 && errno == EINTR) {
    }
    waitpid(child, nullptr, 0); // the middle process, which exits at once
    _exit(n == 1 ? CWMPD_EXIT_OK : CWMPD_EXIT_STARTUP);
}

// Two forks and a new session: the agent is no process group's leader and
// has no terminal. The first parent stays until start-up is over. 0 in the
// daemon, -1 after one line when a step fails.
int daemonise()
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        LOG_FAIL("cannot become a daemon: pipe: %s", std::strerror(errno));
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        LOG_FAIL("cannot become a daemon: fork: %s", std::strerror(errno));
        return -1;
    }
    if (pid > 0) {
        close(ready[1]);
        waitForReady(pid, ready[0]);
    }
    close(ready[0]);
    if (setsid() < 0 || (pid = fork()) < 0) {
        LOG_FAIL("cannot become a daemon: %s", std::strerror(errno));
        _exit(CWMPD_EXIT_STARTUP);
    }
    if (pid > 0)
        _exit(CWMPD_EXIT_OK);
    readyFd = ready[1];
    if (chdir("/") != 0) {
        LOG_FAIL("cannot become a daemon: chdir /: %s", std::strerror(errno));
        return -1;
    }
    return 0;
}

// A daemon's standard files point at /dev/null once it is ready (its log
// goes to syslog), and the waiting parent is let go.
int reportReady()
{
    if (readyFd < 0)
        return 0;
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        LOG_FAIL("/dev/null: %s", std::strerror(errno));
        return -1;
    }
    sys_logSetSink(nullptr, nullptr);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        dup2(null, fd);
    close(null);
    char ready = 'R';
    if (write(readyFd, &ready, 1) < 0) {
        // The parent has gone: nobody waits for the word.
    }
    close(readyFd);
    readyFd = -1;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    bool foreground = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-f") == 0) {
            foreground = true;
        } else if (std::strcmp(argv[i], "-h") == 0) {
            std::fputs(USAGE, stdout);
            return CWMPD_EXIT_OK;
        } else {
            std::fprintf(stderr, "cwmpd: unknown option %s\n%s", argv[i], USAGE);
            return CWMPD_EXIT_USAGE;
        }
    }
    // One malloc arena for all threads: the agent's few threads seldom allocate at once, and each arena a
    // thread would get costs pages of its own (and 64 MiB of address space on a 64-bit system).
    mallopt(M_ARENA_MAX, 1);
    cfg_setRestartArgv(argv);
    // A peer that resets the connection is a failed write, not the end of the agent.
    std::signal(SIGPIPE, SIG_IGN);
    if (!foreground) {
        sys_logSetTarget(LogTarget::Syslog, "cwmpd");
        sys_logSetSink(startUpFailureToStderr, nullptr);
        if (daemonise() != 0)
            return CWMPD_EXIT_STARTUP;
    }
    if (cwmp_startUp() != 0 || reportReady() != 0)
        return CWMPD_EXIT_STARTUP;
    // Reading the model and the state leaves freed pages between what stays: give them back.
    malloc_trim(0);
    return cwmp_run();
}
