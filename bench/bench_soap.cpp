// Benchmarks of the SOAP writers: a whole Inform package over the default
// model, and whole-tree GetParameterValues and GetParameterNames answers
// (header, frame, list, Content-Length) over the default model and synthetic
// models of about 1,000, 10,000 and 100,000 parameters, each built in one
// send buffer of the agent's size and sent on a socket as the agent sends it:
// whole when it fits, else counted first and sent piece by piece while it is
// written again. What each one shows is in README.md beside this file; the
// claim is that the cost per parameter does not grow with the size of the
// model.
//
// As in bench_store, every model gets its own state directory under one
// temporary directory, removed at exit, and only one store is attached at a
// time. Attaching a model also sets up the user data the writers read: the
// agent's own (cwmp_init_userdata) for the default model; for a synthetic
// model, which has no management server records, a zeroed record with what
// the answers' frame needs.
#include "cfg.h"
#include "conn.h"
#include "inform.h"
#include "machine.h"
#include "params.h"
#include "records.h"
#include "request.h"
#include "send.h"
#include "shm.h"
#include "synthetic_model.h"
#include "userdata.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef CWMP_BENCH_DEFAULT_MODEL
#define CWMP_BENCH_DEFAULT_MODEL "data/igd.model"
#endif

namespace {

constexpr int DEFAULT_MODEL = 0;                      // key of the default model among the synthetic sizes
constexpr std::size_t SEND_BUF_SIZE = SHM_BUFFER_SIZE; // the agent's: larger answers are streamed
constexpr int MSG_GET_NAMES_RESPONSE = 15;
constexpr int MSG_GET_VALUES_RESPONSE = 16;
constexpr std::uint32_t EVENT_BOOT = 0x2;

enum Source { SYNTHETIC, DEFAULT };

// What the benchmarks of one model use, gathered once with the model attached.
struct SoapCase : synthetic::ModelFiles {
    PathDescriptor root{};      // the root object: GetParameterValues of the whole tree
    PathDescriptor namesBase{}; // GetParameterNames of the whole tree (zeroed: an empty ParameterPath)
    int params = 0;             // parameters the ACS sees
    int paths = 0;              // objects and parameters the ACS sees
};

std::string g_workDir; // temporary directory of all models and states
std::map<int, SoapCase> g_cases;
int g_attached = -1; // key of the attached model, -1 for none
CwmpUserData* g_user = nullptr;
CwmpUserData g_syntheticUser;
std::vector<char> g_sendBuf(SEND_BUF_SIZE);

// The ACS's end of the connection: a thread reads everything the agent sends,
// keeping it only while capture is on (to check one answer), else counting it.
struct Wire {
    int fds[2] = {-1, -1};
    std::thread reader;
    std::atomic<bool> capture{false};
    std::atomic<std::uint64_t> bytes{0};
    std::mutex mu;
    std::string captured; // under mu
};
Wire g_wire;

void readWire()
{
    std::vector<char> buf(64 * 1024);
    for (;;) {
        ssize_t n = read(g_wire.fds[1], buf.data(), buf.size());
        if (n <= 0)
            return;
        if (g_wire.capture) {
            std::lock_guard<std::mutex> lock(g_wire.mu);
            g_wire.captured.append(buf.data(), static_cast<std::size_t>(n));
        }
        g_wire.bytes += static_cast<std::uint64_t>(n);
    }
}

// Connects the machine's connection to the wire once. Empty text, or what went wrong.
std::string openWire()
{
    if (g_wire.fds[0] < 0) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, g_wire.fds) != 0)
            return "socketpair failed";
        g_wire.reader = std::thread(readWire);
        std::atexit([] {
            shutdown(g_wire.fds[0], SHUT_WR);
            g_wire.reader.join();
        });
    }
    cpeClient.conn.socketfd = -1; // the machine was reset: its connection is closed
    http_attachSocket(&cpeClient.conn, "acs", dup(g_wire.fds[0]), nullptr, nullptr, 0);
    g_user->acsConn = &cpeClient.conn;
    return {};
}

// One answer built and sent as the agent does (whole, or already sent in pieces). true when it went out.
bool answer(int type, ArgumentWriter writer, std::uintptr_t arg1, std::uintptr_t arg2)
{
    int n = cwmp_genHttpPkg(g_user, type, writer, arg1, arg2, SEND_BUF_SIZE, g_sendBuf.data());
    return n >= 0 && cwmp_processSend(g_user, g_sendBuf.data()) == 0;
}

// The next answer as the ACS receives it: header and body. Empty when it did not come whole.
std::string capturedAnswer(int type, ArgumentWriter writer, std::uintptr_t arg1, std::uintptr_t arg2)
{
    {
        std::lock_guard<std::mutex> lock(g_wire.mu);
        g_wire.captured.clear();
    }
    g_wire.capture = true;
    bool sent = answer(type, writer, arg1, arg2);
    std::string text;
    for (int i = 0; sent && i < 20000 && text.empty(); ++i) { // the reader drains what went out: up to 20 s
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> lock(g_wire.mu);
        // The last message begun is this one: the reader may have caught the end of earlier ones.
        std::size_t from = g_wire.captured.rfind("POST /");
        std::string_view c = from == std::string::npos ? std::string_view() : std::string_view(g_wire.captured).substr(from);
        std::size_t end = c.find("\r\n\r\n"), at = c.find("Content-Length: ");
        if (end != std::string::npos && at != std::string::npos && at < end &&
            c.size() >= end + 4 + std::strtoul(c.data() + at + 16, nullptr, 10))
            text = c;
    }
    g_wire.capture = false;
    return text;
}

// Sets up the machine and the user data for the attached model. Empty text, or what went wrong.
std::string setUpAgent(int key)
{
    cwmp_resetMachine(&cpeClient);
    if (key == DEFAULT_MODEL) {
        static ManagementServerRecord r;
        const InstanceStack zero{};
        if (cfg_getObj("MANAGEMENT_SERVER", &zero, sizeof r, &r) != 0)
            return "MANAGEMENT_SERVER cannot be read";
        g_user = cwmp_init_userdata(&r);
    } else {
        // Only the answers' frame reads the user data.
        std::memset(static_cast<void*>(&g_syntheticUser), 0, sizeof g_syntheticUser);
        g_syntheticUser.useSoapHeader = 1;
        g_syntheticUser.nextCwmpId = 1000;
        g_user = &g_syntheticUser;
    }
    g_user->machine = &cpeClient;
    cpeClient.userData = g_user;
    std::strcpy(g_user->acsPath, key == DEFAULT_MODEL ? "/acs" : "/");
    std::strcpy(g_user->acsHost, "acs");
    std::strcpy(g_user->currentId, "bench-1");
    if (key == DEFAULT_MODEL && cwmp_initInformArgu(g_user) != 0)
        return "cwmp_initInformArgu failed";
    cpeClient.pendingEvents = EVENT_BOOT;
    return openWire();
}

// Fills c from the attached store. Empty text, or what went wrong.
std::string gather(SoapCase& c, int key)
{
    if (cfg_pathToDescriptor(c.rootPath.c_str(), &c.root) != 0)
        return "root " + c.rootPath + " not found";
    // The default model's empty ParameterPath stands for its root; a
    // synthetic root has another name, so its walk starts from the root itself.
    c.namesBase = key == DEFAULT_MODEL ? PathDescriptor{} : c.root;
    if (cfg_pathCount(CFG_REQ_ACS, &c.root, 1, 1, 0, 0, &c.params) != 0 ||
        cfg_pathCount(CFG_REQ_ACS, &c.root, 1, 0, 0, 0, &c.paths) != 0)
        return "cfg_pathCount of the root failed";
    if (c.params == 0)
        return "the model has no parameters";
    return {};
}

// Detaches the current store and attaches the model of key (a synthetic size,
// or DEFAULT_MODEL), writing the model file on first use, and sets up the
// agent for it. The model's case, or null after state.SkipWithError.
SoapCase* useModel(benchmark::State& state, int key)
{
    return synthetic::useCase(g_cases, &g_attached, state, key, DEFAULT_MODEL, g_workDir, CWMP_BENCH_DEFAULT_MODEL,
                              [key](SoapCase& c, bool first) {
                                  std::string err = first ? gather(c, key) : std::string();
                                  return err.empty() ? setUpAgent(key) : err;
                              });
}

int keyOf(const benchmark::State& state, Source source)
{
    return source == SYNTHETIC ? static_cast<int>(state.range(0)) : DEFAULT_MODEL;
}

// Occurrences of what in text.
int countIn(std::string_view text, std::string_view what)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Checks an answer as the ACS received it: its Content-Length is its body's
// length, and its list announces as many structs as it holds. Empty text, or
// what is wrong.
std::string checkList(const std::string& answer, const char* structName, int expected)
{
    if (answer.empty())
        return "the answer did not go out whole (see the log line above)";
    std::size_t end = answer.find("\r\n\r\n"), at = answer.find("Content-Length: ");
    if (std::strtoul(answer.c_str() + at + 16, nullptr, 10) != answer.size() - end - 4)
        return "the Content-Length is not the body's length";
    std::string arrayType = std::string("cwmp:") + structName + "[" + std::to_string(expected) + "]";
    if (countIn(answer, arrayType) != 1)
        return "the list does not announce " + arrayType;
    if (countIn(answer, std::string("<") + structName + ">") != expected)
        return std::string("the list does not hold as many ") + structName;
    return {};
}

// One item is one struct of the list, counted under label.
void report(benchmark::State& state, int length, const char* label, int items, const std::string& err)
{
    if (!err.empty()) {
        state.SkipWithError(err.c_str());
        return;
    }
    state.SetItemsProcessed(state.iterations() * items);
    state.SetBytesProcessed(state.iterations() * length);
    state.counters[label] = items;
    state.counters["bytes"] = length;
}

// A whole Inform package (BOOT, the fixed parameters, no changes) over the
// default model. One iteration is one package; nothing per parameter.
void BM_inform(benchmark::State& state)
{
    if (!useModel(state, DEFAULT_MODEL))
        return;
    int n = 0;
    for (auto _ : state) {
        n = cwmp_genHttpPkg(g_user, MSG_INFORM, cwmp_genInformArgu, 0x2, 0, SEND_BUF_SIZE, g_sendBuf.data());
        benchmark::DoNotOptimize(g_sendBuf.data());
    }
    int params = n > 0 ? countIn(std::string_view(g_sendBuf.data(), static_cast<std::size_t>(n)),
                                 "<ParameterValueStruct>")
                       : 0;
    if (params == 0) {
        state.SkipWithError("the Inform was not built, or has no parameters (see the log line above)");
        return;
    }
    state.SetBytesProcessed(state.iterations() * n);
    state.counters["params"] = params;
    state.counters["bytes"] = n;
}

// GetParameterValuesResponse of the whole tree: one partial path, the root.
// One item is one parameter in the answer.
void BM_getParameterValues(benchmark::State& state, Source source)
{
    SoapCase* c = useModel(state, keyOf(state, source));
    if (!c)
        return;
    auto arg = reinterpret_cast<std::uintptr_t>(&c->root);
    std::string first = capturedAnswer(MSG_GET_VALUES_RESPONSE, cwmp_genGetParameterValuesResponse, arg, 1);
    std::string err = checkList(first, "ParameterValueStruct", c->params);
    for (auto _ : state)
        if (!answer(MSG_GET_VALUES_RESPONSE, cwmp_genGetParameterValuesResponse, arg, 1))
            err = "an answer did not go out (see the log line above)";
    report(state, static_cast<int>(first.size()), "params", c->params, err);
}

// GetParameterNamesResponse of the whole tree, NextLevel false. One item is
// one name in the answer (objects and parameters).
void BM_getParameterNames(benchmark::State& state, Source source)
{
    SoapCase* c = useModel(state, keyOf(state, source));
    if (!c)
        return;
    static const std::uint8_t nextLevel = 0;
    PathDescriptor d = c->namesBase; // the writer fills in the root of an empty path
    auto arg1 = reinterpret_cast<std::uintptr_t>(&d), arg2 = reinterpret_cast<std::uintptr_t>(&nextLevel);
    std::string first = capturedAnswer(MSG_GET_NAMES_RESPONSE, cwmp_genGetParameterNamesResponse, arg1, arg2);
    std::string err = checkList(first, "ParameterInfoStruct", c->paths);
    for (auto _ : state) {
        d = c->namesBase;
        if (!answer(MSG_GET_NAMES_RESPONSE, cwmp_genGetParameterNamesResponse, arg1, arg2))
            err = "an answer did not go out (see the log line above)";
    }
    report(state, static_cast<int>(first.size()), "names", c->paths, err);
}

void sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(1000)->Arg(10000)->Arg(100000);
}

} // namespace

BENCHMARK(BM_inform);
BENCHMARK_CAPTURE(BM_getParameterValues, synthetic, SYNTHETIC)->Apply(sizes);
BENCHMARK_CAPTURE(BM_getParameterValues, igd, DEFAULT);
BENCHMARK_CAPTURE(BM_getParameterNames, synthetic, SYNTHETIC)->Apply(sizes);
BENCHMARK_CAPTURE(BM_getParameterNames, igd, DEFAULT);

int main(int argc, char** argv)
{
    return synthetic::benchMain(argc, argv, &g_workDir);
}
