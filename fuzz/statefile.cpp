// The state file as the store loads it at start-up: the input is the file
// found in the state directory. A state the store takes is written back (a
// configuration restore of its own backup rewrites the whole file), read
// again and written again: both writings must be the same text but for the
// generation, and the store must take what it wrote.
#include "fuzz_common.h"

#include "cfg.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t BACKUP_MAX = 4 * 1024 * 1024;

std::string statePath()
{
    return fuzz::scratchDir() + "/state/state";
}

std::string readState()
{
    std::ifstream in(statePath(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Loads the state file as a process starting now would: 0, or the store's refusal.
int loadAsNewProcess(const char* text, std::size_t len)
{
    cfg_detach();
    unlink((fuzz::scratchDir() + "/state/state.gen").c_str());
    if (text) {
        std::ofstream out(statePath(), std::ios::binary | std::ios::trunc);
        out.write(text, static_cast<std::streamsize>(len));
    }
    return cfg_attach(0);
}

// The store's backup, restored at once: the state file is written whole.
// The backup's text.
std::string rewrite(const std::string& loaded)
{
    static std::vector<char> buf(BACKUP_MAX);
    std::size_t len = buf.size();
    if (cfg_backup(buf.data(), &len) != 0)
        fuzz::fail("no backup of a state the store took", loaded.data(), loaded.size());
    if (cfg_restore(buf.data(), len) != 0)
        fuzz::fail("the store refuses its own backup", buf.data(), len);
    return std::string(buf.data(), len);
}

// The state text without its generation line, which every write counts up.
std::string withoutGeneration(std::string text)
{
    std::size_t at = text.find("\ngeneration ");
    if (at != std::string::npos)
        text.erase(at + 1, text.find('\n', at + 1) - at);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUpProcess();
    if (loadAsNewProcess(nullptr, 0) != 0)
        fuzz::fail("the store does not attach on the default model", "", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 256 * 1024)
        return -1;
    std::string input(reinterpret_cast<const char*>(data), size);
    if (loadAsNewProcess(input.data(), input.size()) != 0)
        return 0; // refused, with a log line naming the line at fault
    std::string backup1 = rewrite(input);
    std::string written1 = readState();
    if (loadAsNewProcess(nullptr, 0) != 0)
        fuzz::fail("the store refuses the state file it wrote", written1.data(), written1.size());
    std::string backup2 = rewrite(written1);
    std::string written2 = readState();
    if (backup1 != backup2) {
        std::string both = input + "\n--- backup before\n" + backup1 + "\n--- backup after\n" + backup2;
        fuzz::fail("the backup changed through a write and a read of the state", both.data(), both.size());
    }
    if (withoutGeneration(written1) != withoutGeneration(written2)) {
        std::string both = input + "\n--- written\n" + written1 + "\n--- read and written again\n" + written2;
        fuzz::fail("the state changed through a write and a read", both.data(), both.size());
    }
    return 0;
}
