// The configuration file of a restore (cwmpctl restore, a downloaded
// "3 Vendor Configuration File"): the input is the file. A file the store
// takes is backed up, restored and backed up again: both backups must be the
// same text, and the store must take its own backup. Each input starts from
// the model's defaults.
#include "fuzz_common.h"

#include "cfg.h"

#include <string>
#include <vector>

namespace {

constexpr std::size_t BACKUP_MAX = 4 * 1024 * 1024;

std::string backup()
{
    static std::vector<char> buf(BACKUP_MAX);
    std::size_t len = buf.size();
    if (cfg_backup(buf.data(), &len) != 0)
        fuzz::fail("no backup of the configuration", "", 0);
    return std::string(buf.data(), len);
}

std::string& defaults()
{
    static std::string text;
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUpProcess();
    if (cfg_attach(0) != 0)
        fuzz::fail("the store does not attach on the default model", "", 0);
    defaults() = backup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 256 * 1024)
        return -1;
    if (cfg_restore(data, size) != 0)
        return 0; // refused whole, with a log line naming the line at fault
    std::string first = backup();
    if (cfg_restore(first.data(), first.size()) != 0)
        fuzz::fail("the store refuses its own backup", first.data(), first.size());
    std::string second = backup();
    if (first != second) {
        std::string both = std::string(reinterpret_cast<const char*>(data), size) + "\n--- backup\n" + first +
                           "\n--- restored and backed up again\n" + second;
        fuzz::fail("a backup restored is backed up differently", both.data(), both.size());
    }
    if (cfg_restore(defaults().data(), defaults().size()) != 0 || backup() != defaults())
        fuzz::fail("the defaults' backup does not bring the defaults back", first.data(), first.size());
    return 0;
}
