// The message channel over real Unix datagram sockets in a temporary run
// directory.
#include "log_capture.h"

#include "platform/ipc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Every test uses this one module number; socketPath() derives the socket file the server is
// expected to create from it.
constexpr int TEST_MODULE = CWMP_IPC_MODULE;

// Each test gets a fresh temporary base and a CWMP_RUN_DIR that does not exist yet; TearDown
// removes the whole tree, sockets included.
class Ipc : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cwmp-ipc-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        // A run directory that does not exist yet: the server creates it.
        runDir_ = base_ + "/run";
        setenv("CWMP_RUN_DIR", runDir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("CWMP_RUN_DIR");
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    // Builds the layout run directory, "/ipc.", module number; the tests use it to check the
    // file's presence, type and mode, and to reach the server directly.
    std::string socketPath() const { return runDir_ + "/ipc." + std::to_string(TEST_MODULE); }

    // Sends raw bytes to the module's socket, as a peer with another message layout would.
    void sendRaw(const void* data, std::size_t len) {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // snprintf truncates a path longer than sun_path instead of writing past it.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath().c_str());
        ssize_t n = sendto(fd, data, len, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        close(fd);
        // The descriptor is closed before the check, so a failing ASSERT, which returns from this
        // function, leaves nothing open.
        ASSERT_EQ(n, static_cast<ssize_t>(len)) << std::strerror(errno);
    }

    std::string base_;
    std::string runDir_;
    // Built with the fixture before SetUp runs, so each test counts only the failures logged
    // during itself.
    LogCapture capture_;
};

} // namespace

TEST_F(Ipc, RoundTripBetweenServerAndClients) {
    IpcHandle server;
    ASSERT_EQ(ipc_init(&server), 0);
    ASSERT_EQ(ipc_serverInit(TEST_MODULE, &server), 0);
    EXPECT_GE(ipc_fd(&server), 0);

    struct stat st;
    ASSERT_EQ(stat(runDir_.c_str(), &st), 0);
    // The test never creates the run directory, so its 0700 mode can only come from
    // ipc_serverInit.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "run directory open to other users";
    ASSERT_EQ(stat(socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "socket open to other users";
    // Without close-on-exec, a program started by the server would inherit the listening socket.
    EXPECT_EQ(fcntl(ipc_fd(&server), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "socket leaks into children";

    // A notification carries its type and an otherwise empty body.
    ASSERT_EQ(ipc_notify(TEST_MODULE, IPC_MSG_VALUE_CHANGE), 0);
    IpcMsg got;
    // Filling the message with 0xAA first means zeros at both ends of the body can only have been
    // written by ipc_recv.
    std::memset(&got, 0xAA, sizeof got);
    ASSERT_EQ(ipc_recv(&server, &got), 0);
    EXPECT_EQ(got.type, IPC_MSG_VALUE_CHANGE);
    EXPECT_EQ(got.body[0], 0);
    EXPECT_EQ(got.body[sizeof got.body - 1], 0);

    // A connected client's whole message arrives intact, last byte included.
    IpcHandle client;
    ASSERT_EQ(ipc_init(&client), 0);
    ASSERT_EQ(ipc_connect(TEST_MODULE, &client), 0);
    IpcMsg sent{};
    sent.type = IPC_MSG_BOOT;
    for (std::size_t i = 0; i < sizeof sent.body; i++)
        sent.body[i] = static_cast<unsigned char>(i * 7 + 1);
    ASSERT_EQ(ipc_send(&client, &sent), 0);
    ASSERT_EQ(ipc_recv(&server, &got), 0);
    EXPECT_EQ(std::memcmp(&got, &sent, sizeof sent), 0);
    ipc_close(&client);
    // Closing sets the handle's descriptor to -1, the value a closed handle reports.
    EXPECT_EQ(ipc_fd(&client), -1);

    ipc_close(&server);
    EXPECT_EQ(ipc_fd(&server), -1);
    // Closing the server must also remove its socket file, so a later client finds no stale path.
    EXPECT_NE(access(socketPath().c_str(), F_OK), 0) << "server left its socket file behind";
    EXPECT_EQ(capture_.countAtLevel(LOG_LEVEL_FAIL), 0);
}

TEST_F(Ipc, DatagramOfWrongSizeIsRefused) {
    IpcHandle server;
    ASSERT_EQ(ipc_init(&server), 0);
    ASSERT_EQ(ipc_serverInit(TEST_MODULE, &server), 0);
    struct Row {
        const char* fault;
        std::size_t size;
    };
    const Row rows[] = {
        {"empty datagram taken as a message", 0},
        {"short datagram taken as a message", IPC_MSG_SIZE - 1},
        {"long datagram cut to a message", IPC_MSG_SIZE + 1},
        {"much longer datagram cut to a message", 4 * IPC_MSG_SIZE},
    };
    // One buffer of 4*IPC_MSG_SIZE bytes serves every row; each row sends only its first row.size
    // bytes.
    std::vector<unsigned char> bytes(4 * IPC_MSG_SIZE, 0x11);
    for (const Row& row : rows) {
        sendRaw(bytes.data(), row.size);
        IpcMsg got;
        // errno is cleared first, so the EMSGSIZE checked below can only come from this ipc_recv.
        errno = 0;
        EXPECT_EQ(ipc_recv(&server, &got), -1) << row.fault;
        EXPECT_EQ(errno, EMSGSIZE) << row.fault;
    }
    // Each refused datagram logs exactly one failure, so the count equals the number of rows.
    EXPECT_EQ(capture_.countAtLevel(LOG_LEVEL_FAIL), static_cast<int>(std::size(rows)));

    // The refused ones leave no remains in the queue: the next message is read whole.
    ASSERT_EQ(ipc_notify(TEST_MODULE, IPC_MSG_CONFIG_CHANGED), 0);
    IpcMsg got;
    ASSERT_EQ(ipc_recv(&server, &got), 0);
    EXPECT_EQ(got.type, IPC_MSG_CONFIG_CHANGED);
    ipc_close(&server);
}

TEST_F(Ipc, NoServerIsAnExpectedFailure) {
    struct Row {
        const char* fault;
        bool staleFile; // a socket file left by a server that died
    };
    const Row rows[] = {{"missing socket file taken as a server", false},
                        {"stale socket file taken as a server", true}};
    for (const Row& row : rows) {
        if (row.staleFile) {
            IpcHandle dead;
            ASSERT_EQ(ipc_init(&dead), 0);
            ASSERT_EQ(ipc_serverInit(TEST_MODULE, &dead), 0);
            // Closing the raw descriptor skips ipc_close, so the socket file stays with nothing
            // bound to it, as after a crash.
            close(dead.fd); // dies without ipc_close: the file stays
            ASSERT_EQ(access(socketPath().c_str(), F_OK), 0);
        }
        IpcHandle client;
        ASSERT_EQ(ipc_init(&client), 0);
        // Connecting fails alike whether the file is missing or stale.
        EXPECT_EQ(ipc_connect(TEST_MODULE, &client), -1) << row.fault;
        // ipc_close runs on a handle whose connect failed, which the test expects to be harmless.
        ipc_close(&client);
        EXPECT_EQ(ipc_notify(TEST_MODULE, IPC_MSG_VALUE_CHANGE), -1) << row.fault;
    }
    EXPECT_EQ(capture_.countAtLevel(LOG_LEVEL_FAIL), 0) << "no agent running is not a failure";

    // A new server replaces the stale file and is reached.
    IpcHandle server;
    ASSERT_EQ(ipc_init(&server), 0);
    // Server setup succeeds though the stale file from the last row is still in place.
    ASSERT_EQ(ipc_serverInit(TEST_MODULE, &server), 0);
    EXPECT_EQ(ipc_notify(TEST_MODULE, IPC_MSG_TICK), 0);
    IpcMsg got;
    ASSERT_EQ(ipc_recv(&server, &got), 0);
    EXPECT_EQ(got.type, IPC_MSG_TICK);
    ipc_close(&server);
}

// Two servers for one module: closing the first must not remove the socket file that the second
// now owns.
TEST_F(Ipc, ClosingAnOldServerLeavesItsSuccessorReachable) {
    IpcHandle old;
    ASSERT_EQ(ipc_init(&old), 0);
    ASSERT_EQ(ipc_serverInit(TEST_MODULE, &old), 0);
    IpcHandle successor;
    ASSERT_EQ(ipc_init(&successor), 0);
    ASSERT_EQ(ipc_serverInit(TEST_MODULE, &successor), 0);
    ipc_close(&old);
    ASSERT_EQ(ipc_notify(TEST_MODULE, IPC_MSG_BOOT), 0)
        << "closing the old server removed the new one's file";
    IpcMsg got;
    ASSERT_EQ(ipc_recv(&successor, &got), 0);
    EXPECT_EQ(got.type, IPC_MSG_BOOT);
    ipc_close(&successor);
}

TEST_F(Ipc, RunDirectoryTooLongForASocketPathIsRefused) {
    // The directory name alone is IPC_PATH_MAX characters, before the base and the socket name are
    // added, so no socket path under it can fit.
    std::string longDir = base_ + "/" + std::string(IPC_PATH_MAX, 'd');
    setenv("CWMP_RUN_DIR", longDir.c_str(), 1);
    IpcHandle h;
    ASSERT_EQ(ipc_init(&h), 0);
    EXPECT_EQ(ipc_serverInit(TEST_MODULE, &h), -1);
    // Connect is tried on the same handle after the failed setup and must fail on the path length
    // too.
    EXPECT_EQ(ipc_connect(TEST_MODULE, &h), -1);
    ipc_close(&h);
    // The server setup and the connect each log one failure.
    EXPECT_EQ(capture_.countAtLevel(LOG_LEVEL_FAIL), 2);
}
