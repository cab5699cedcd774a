// The message channel between the agent and the other platform processes:
// one Unix datagram socket per module in CWMP_RUN_DIR. A message is a 520-byte
// block whose first word is its type.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int CWMP_IPC_MODULE = 17; // the agent
constexpr std::size_t IPC_MSG_SIZE = 520;

enum : std::uint32_t {
    IPC_MSG_CONFIG_CHANGED = 2070,
    IPC_MSG_VALUE_CHANGE = 2071,
    IPC_MSG_BOOT = 2072,
    IPC_MSG_TICK = 2073,
    IPC_MSG_CONN_REQ = 2074, // the agent to itself: a connection request was accepted
};

struct IpcMsg {
    std::uint32_t type;
    unsigned char body[IPC_MSG_SIZE - sizeof(std::uint32_t)];
};
static_assert(sizeof(IpcMsg) == IPC_MSG_SIZE);

constexpr std::size_t IPC_HANDLE_SIZE = 224;
constexpr std::size_t IPC_PATH_MAX = 108; // sun_path

struct IpcHandle {
    int fd;     // -1 when not open
    int module; // module served or connected to, 0 before
    char path[IPC_PATH_MAX];
    unsigned char reserved[IPC_HANDLE_SIZE - 2 * sizeof(int) - IPC_PATH_MAX];
};
static_assert(sizeof(IpcHandle) == IPC_HANDLE_SIZE);

// Opens a datagram socket (close-on-exec) into a cleared handle. 0 or -1.
int ipc_init(IpcHandle* h);
// Binds the handle to module's socket in CWMP_RUN_DIR (created 0700 when
// missing; a stale socket file is replaced; the socket is made 0600). 0 or -1.
int ipc_serverInit(int module, IpcHandle* h);
// Connects the handle to module's socket. 0, or -1 when nobody serves it.
int ipc_connect(int module, IpcHandle* h);
// Sends one message without blocking. 0 or -1.
int ipc_send(IpcHandle* h, const IpcMsg* msg);
// Receives one message, waiting for it. A datagram that is not exactly
// IPC_MSG_SIZE bytes is dropped with a log line and -1 is returned; an
// interrupted wait returns -1 with errno EINTR. 0 when msg holds a message.
int ipc_recv(IpcHandle* h, IpcMsg* msg);
// Descriptor to wait on with select or poll, or -1.
int ipc_fd(const IpcHandle* h);
// Closes the socket (and removes the socket file of a server handle).
void ipc_close(IpcHandle* h);

// Sends a message with only its type set to module. 0, or -1 when the module
// does not listen (no agent running).
int ipc_notify(int module, std::uint32_t type);
