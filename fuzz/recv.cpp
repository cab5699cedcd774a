// The receive path: one whole ACS message through cwmp_processRecv, with
// every method's parser and handler, on the default data model. Each input
// starts from the model's defaults and a fresh session record; every answer
// must be well-formed XML.
#include "fuzz_common.h"

#include "cfg.h"
#include "recv.h"
#include "shm.h"
#include "userdata.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace {

// The store's shared change counter: it moves with every write of the state.
std::uint64_t stateGeneration()
{
    std::uint64_t gen = 0;
    int fd = open((fuzz::scratchDir() + "/state/state.gen").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (pread(fd, &gen, sizeof gen, 0) != static_cast<ssize_t>(sizeof gen))
            gen = 0;
        close(fd);
    }
    return gen;
}

// Back to the model's defaults: an input that changed the store leaves it to
// the next one otherwise, and a crash found then could not be replayed alone.
void freshStore()
{
    cfg_detach();
    unlink((fuzz::scratchDir() + "/state/state").c_str());
    unlink((fuzz::scratchDir() + "/state/state.gen").c_str());
    if (cfg_attach(0) != 0)
        fuzz::fail("the store does not attach on the default model", "", 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUpProcess();
    freshStore();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static std::uint64_t pristine = stateGeneration();
    if (size > RECV_BODY_MAX)
        return -1;
    // The receive path is handed the body with a NUL after it, as the response reader keeps it.
    std::string body(reinterpret_cast<const char*>(data), size);

    CwmpUserData u{};
    u.nextCwmpId = 1000;
    u.useSoapHeader = 1;
    int recvType = 0, outType = 0;
    char* out = nullptr;
    cwmp_processRecv(&u, body.c_str(), body.size(), false, &recvType, &out, &outType);
    if (out) {
        std::string package(out);
        shm_detachBuffer(out);
        std::size_t head = package.find("\r\n\r\n");
        if (head == std::string::npos)
            fuzz::fail("an answer without an HTTP head", package.data(), package.size());
        std::string soap = package.substr(head + 4);
        fuzz::requireWellFormed(soap.data(), soap.size(), "the answer");
    }
    if (stateGeneration() != pristine) {
        freshStore();
        pristine = stateGeneration();
    }
    return 0;
}
