// The side file state.orphans: lines of the state file or of a restored
// configuration whose paths the data model does not have (an older model's,
// before a firmware upgrade removed or renamed them). They are not applied;
// they are kept here whole, as they stood, for the operator to read or carry
// over by hand, and the state file written after them no longer holds them.
//
//   # cwmp-orphans 1: ...
//   # from /var/lib/cwmp/state, sha256 3f2a..., kept 2024-05-01T10:00:00Z, 2 lines
//   value InternetGatewayDevice.X_Old.Name home
//   attr InternetGatewayDevice.X_Old.Name 2 0
#include "log.h"
#include "store.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// A removed table may leave hundreds of lines: past these the log counts them, the file has them all.
constexpr std::size_t LOGGED_LINES_PER_BLOCK = 20;

const char* const ORPHANS_HEAD =
    "# cwmp-orphans 1: lines read under an older data model, for paths this one does not have.\n"
    "# They were not applied. Each block names the file they stood in; a value that the model now\n"
    "# keeps under another name can be set again with cwmpctl set.\n";

std::string utcNow()
{
    char when[32] = "";
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (gmtime_r(&now, &tm))
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return when;
}

void appendBlock(std::string& text, const OrphanBlock& b, const std::string& when)
{
    text += "# from " + b.source + ", sha256 " + b.digest + ", kept " + when + ", " +
            std::to_string(b.lines.size()) + " lines\n";
    for (const OrphanLine& l : b.lines)
        text += l.text + "\n";
}

// One line per kept line, naming where it stood: the one place they are logged.
void logBlock(const OrphanBlock& b)
{
    std::size_t n = 0;
    for (const OrphanLine& l : b.lines) {
        if (++n > LOGGED_LINES_PER_BLOCK) {
            LOG_FAIL("%s: %zu more lines for paths the data model does not have, kept in %s",
                     b.source.c_str(), b.lines.size() - LOGGED_LINES_PER_BLOCK, g_store.orphansPath.c_str());
            return;
        }
        LOG_FAIL("%s:%d: %s is not in the data model: not applied, kept in %s", b.source.c_str(), l.line,
                 l.path.c_str(), g_store.orphansPath.c_str());
    }
}

} // namespace

int store_keepOrphans()
{
    if (g_store.orphans.empty())
        return 0;
    std::string text;
    if (store_readFile(g_store.orphansPath, text, 0) != 0 && errno != ENOENT) {
        LOG_FAIL("%s: cannot read it: %s; the state keeps its lines for unknown paths",
                 g_store.orphansPath.c_str(), std::strerror(errno));
        return -1;
    }
    if (text.empty())
        text = ORPHANS_HEAD;
    std::string when = utcNow();
    std::vector<const OrphanBlock*> added;
    for (const OrphanBlock& b : g_store.orphans) {
        // Kept already when a crash came after this file's write and before the state's.
        if (text.find("sha256 " + b.digest + ",") != std::string::npos)
            continue;
        appendBlock(text, b, when);
        added.push_back(&b);
    }
    if (added.empty())
        return 0;
    if (store_writeFile(g_store.orphansPath, g_store.orphansTmpPath, text) != 0)
        return -1;
    for (const OrphanBlock* b : added)
        logBlock(*b);
    return 0;
}
