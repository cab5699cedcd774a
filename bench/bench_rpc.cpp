// Benchmarks of two ACS request handlers, from the request's text to the
// answer in a shared send buffer: SetParameterValues of 10, 100 and 160
// parameters on the routing table of the default model, the 100-parameter
// request on the default model enlarged by a table of 1,000 and 10,000
// parameters, and GetParameterNames of the whole tree on enlarged models
// whose answer still fits a send buffer. What each one shows is in README.md
// beside this file; the claim is that the cost per parameter grows neither
// with the request nor with the model.
//
// As in the other programs, every model gets its own state directory under
// one temporary directory, removed at exit, and only one store is attached at
// a time. Attaching a model also sets up the agent's own user data from its
// MANAGEMENT_SERVER record, as the agent does, since the handlers answer with
// it and SetParameterValues writes the ParameterKey through it.
#include "cfg.h"
#include "machine.h"
#include "queries.h"
#include "records.h"
#include "setvalues.h"
#include "shm.h"
#include "synthetic_model.h"
#include "userdata.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#ifndef CWMP_BENCH_DEFAULT_MODEL
#define CWMP_BENCH_DEFAULT_MODEL "data/igd.model"
#endif

namespace {

constexpr int MSG_GET_NAMES_RESPONSE = 15;
constexpr int MSG_SET_VALUES_RESPONSE = 17;
constexpr const char* IGD_ROOT = "InternetGatewayDevice.";
constexpr const char* FORWARDING_TABLE = "InternetGatewayDevice.Layer3Forwarding.Forwarding.";
constexpr int FORWARDING_MAX = 16;       // the table's max=16: every instance exists before any request
constexpr int MODEL_GROWTH_OBJECTS = 10; // the request of the model benchmarks: 100 parameters

enum Axis { OBJECTS, MODEL };

// One model: the default one enlarged by a table of extra parameters.
struct RpcModel : synthetic::ModelFiles {
    int paths = 0; // objects and parameters the ACS sees: the whole-tree GetParameterNames
};

std::string g_workDir;            // temporary directory of all models and states
std::map<int, RpcModel> g_models; // by extra parameters
int g_attached = -1;              // extra parameters of the attached model, -1 for none
CwmpUserData* g_user = nullptr;

// The files of the default model enlarged by extra parameters: a table of
// extra/10 instances of the synthetic object's ten parameters below the root,
// walked after the default model's own objects. 0 is the default model itself.
synthetic::ModelFiles modelFiles(int extra)
{
    std::string name = "igd+" + std::to_string(extra);
    synthetic::ModelFiles f{CWMP_BENCH_DEFAULT_MODEL, g_workDir + "/" + name + ".state", IGD_ROOT};
    if (extra == 0)
        return f;
    std::ifstream in(CWMP_BENCH_DEFAULT_MODEL, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    int instances = extra / synthetic::PARAMS_PER_OBJECT;
    text << "\n# " << extra << " parameters more, for the benchmarks\n"
         << "object BENCH_TABLE InternetGatewayDevice.BenchTable.{i}. init=" << instances << " max=" << instances
         << "\n"
         << synthetic::OBJECT_PARAMS;
    f.model = g_workDir + "/" + name + ".model";
    std::ofstream(f.model, std::ios::binary | std::ios::trunc) << text.str();
    return f;
}

// The agent's user data for the attached model, as the agent sets it up. Empty text, or what went wrong.
std::string setUpAgent()
{
    static ManagementServerRecord r;
    const InstanceStack zero{};
    cwmp_resetMachine(&cpeClient);
    if (cfg_getObj("MANAGEMENT_SERVER", &zero, sizeof r, &r) != 0)
        return "MANAGEMENT_SERVER cannot be read";
    g_user = cwmp_init_userdata(&r);
    g_user->machine = &cpeClient;
    cpeClient.userData = g_user;
    std::strcpy(g_user->acsPath, "/acs");
    std::strcpy(g_user->acsHost, "acs");
    std::strcpy(g_user->currentId, "bench-1");
    return {};
}

// On a model's first attach (a new state): every instance of the routing
// table, so that the requests only change values, and the whole tree's count.
std::string prepare(RpcModel& m)
{
    PathDescriptor table{};
    if (cfg_pathToDescriptorAs(CFG_REQ_DEVICE, FORWARDING_TABLE, &table) != 0)
        return std::string(FORWARDING_TABLE) + " not found";
    for (int i = 1; i <= FORWARDING_MAX; ++i) {
        InstanceStack made{};
        if (cfg_createInstance(CFG_REQ_DEVICE, cfg_oidToString(table.oid), &table.stack, &made) != 0 ||
            made.inst[made.depth - 1] != i)
            return "forwarding instance " + std::to_string(i) + " cannot be created";
    }
    PathDescriptor root{};
    if (cfg_pathToDescriptor(IGD_ROOT, &root) != 0 || cfg_pathCount(CFG_REQ_ACS, &root, 1, 0, 0, 0, &m.paths) != 0)
        return "cfg_pathCount of the root failed";
    return {};
}

// Detaches the current store and attaches the model with extra parameters,
// writing its file and preparing its state on first use, and sets up the
// agent for it. The model, or null after state.SkipWithError.
RpcModel* useModel(benchmark::State& state, int extra)
{
    auto it = g_models.find(extra);
    if (it != g_models.end() && g_attached == extra)
        return &it->second;
    bool first = it == g_models.end();
    RpcModel& m = g_models[extra];
    if (first)
        static_cast<synthetic::ModelFiles&>(m) = modelFiles(extra);
    g_attached = -1;
    if (!synthetic::attach(m)) {
        g_models.erase(extra);
        state.SkipWithError("cfg_attach failed (see the log line above)");
        return nullptr;
    }
    g_attached = extra;
    std::string err = first ? prepare(m) : std::string();
    if (err.empty())
        err = setUpAgent();
    if (!err.empty()) {
        g_models.erase(extra);
        g_attached = -1;
        cfg_detach();
        state.SkipWithError(err.c_str());
        return nullptr;
    }
    return &m;
}

std::string acsRequest(const std::string& method)
{
    return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><soap:Header><cwmp:ID soap:mustUnderstand=\"1\">bench-1</cwmp:ID>"
           "</soap:Header><soap:Body>" +
           method + "</soap:Body></soap:Envelope>";
}

// One parameter of a request: what the ACS sends, and the store's text of it afterwards.
struct SetParam {
    std::string name;
    const char* type;
    std::string value;
    std::string stored;
};

// The ten writable parameters of forwarding instance i in value set 0 or 1.
// Every value differs between the two sets, so that every request changes
// every parameter it names.
std::vector<SetParam> forwardingValues(int i, int set)
{
    std::string p = FORWARDING_TABLE + std::to_string(i) + ".";
    std::string n = std::to_string(i);
    bool a = set == 0;
    const char* wan = a ? "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1"
                        : "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1";
    return {
        {p + "Enable", "boolean", a ? "true" : "false", a ? "1" : "0"},
        {p + "Type", "string", a ? "Network" : "Host", a ? "Network" : "Host"},
        {p + "DestIPAddress", "string", (a ? "10.0." : "10.1.") + n + ".0", (a ? "10.0." : "10.1.") + n + ".0"},
        {p + "DestSubnetMask", "string", a ? "255.255.255.0" : "255.255.0.0", a ? "255.255.255.0" : "255.255.0.0"},
        {p + "SourceIPAddress", "string", (a ? "192.168.1." : "192.168.2.") + n, (a ? "192.168.1." : "192.168.2.") + n},
        {p + "SourceSubnetMask", "string", a ? "255.255.255.255" : "255.255.255.0",
         a ? "255.255.255.255" : "255.255.255.0"},
        {p + "GatewayIPAddress", "string", a ? "10.0.0.1" : "10.0.0.2", a ? "10.0.0.1" : "10.0.0.2"},
        {p + "Interface", "string", wan, wan},
        {p + "ForwardingMetric", "int", std::to_string(a ? i : i + 100), std::to_string(a ? i : i + 100)},
        {p + "MTU", "unsignedInt", a ? "1500" : "1400", a ? "1500" : "1400"},
    };
}

const char* parameterKey(int set)
{
    return set == 0 ? "bench-a" : "bench-b";
}

// A SetParameterValues request of value set `set` for forwarding instances 1..objects.
struct SetRequest {
    std::string text;
    std::vector<SetParam> params;
};

SetRequest setRequest(int objects, int set)
{
    SetRequest r;
    for (int i = 1; i <= objects; ++i)
        for (SetParam& p : forwardingValues(i, set))
            r.params.push_back(std::move(p));
    std::string list;
    for (const SetParam& p : r.params)
        list += "<ParameterValueStruct><Name>" + p.name + "</Name><Value xsi:type=\"xsd:" + p.type + "\">" +
                p.value + "</Value></ParameterValueStruct>";
    r.text = acsRequest("<cwmp:SetParameterValues><ParameterList soapenc:arrayType=\"cwmp:ParameterValueStruct[" +
                        std::to_string(r.params.size()) + "]\">" + list + "</ParameterList><ParameterKey>" +
                        parameterKey(set) + "</ParameterKey></cwmp:SetParameterValues>");
    return r;
}

// Sends one request to SetParameterValues, releases its answer; the answer's type.
int setValues(const std::string& text)
{
    char* out = nullptr;
    int type = -1;
    cwmp_processSetParameterValues(g_user, text.c_str(), &out, &type);
    if (!out)
        return -1;
    shm_detachBuffer(out);
    return type;
}

// Checks that the store holds every value of r and its ParameterKey. Empty text, or what is wrong.
std::string checkStored(const SetRequest& r, int set)
{
    std::vector<SetParam> all = r.params;
    all.push_back({std::string(IGD_ROOT) + "ManagementServer.ParameterKey", "string", "", parameterKey(set)});
    for (const SetParam& p : all) {
        PathDescriptor d{};
        char text[CFG_PATH_SIZE] = "";
        if (cfg_pathToDescriptor(p.name.c_str(), &d) != 0 || cfg_getParamText(&d, sizeof text, text) != 0)
            return p.name + " cannot be read";
        if (p.stored != text)
            return p.name + " holds \"" + text + "\", not \"" + p.stored + "\"";
    }
    return {};
}

// SetParameterValues of all ten parameters of forwarding instances 1..N, one
// whole request per iteration, alternating between two value sets. Axis
// OBJECTS: N is the argument, on the default model; axis MODEL: N is 10 and
// the argument is the extra parameters of the model. One item is one parameter.
void BM_setParameterValues(benchmark::State& state, Axis axis)
{
    int objects = axis == OBJECTS ? static_cast<int>(state.range(0)) : MODEL_GROWTH_OBJECTS;
    int extra = axis == MODEL ? static_cast<int>(state.range(0)) : 0;
    if (!useModel(state, extra))
        return;
    const std::array<SetRequest, 2> requests{setRequest(objects, 0), setRequest(objects, 1)};
    // The store is left holding set 1, whatever ran before: the first timed request, set 0, changes every value.
    if (setValues(requests[1].text) != MSG_SET_VALUES_RESPONSE) {
        state.SkipWithError("the request before the loop was refused (see the log lines above)");
        return;
    }
    int set = 0;
    int type = -1;
    for (auto _ : state) {
        type = setValues(requests[set].text);
        set ^= 1;
    }
    int last = set ^ 1;
    if (type != MSG_SET_VALUES_RESPONSE) {
        state.SkipWithError(("the last answer is of type " + std::to_string(type) +
                             ", not SetParameterValuesResponse (see the log lines above)")
                                .c_str());
        return;
    }
    std::string err = checkStored(requests[last], last);
    if (!err.empty()) {
        state.SkipWithError(err.c_str());
        return;
    }
    int params = static_cast<int>(requests[0].params.size());
    state.SetItemsProcessed(state.iterations() * params);
    state.counters["params"] = params;
    state.counters["request_bytes"] = static_cast<double>(requests[0].text.size());
}

// Occurrences of what in text.
int countIn(std::string_view text, std::string_view what)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// GetParameterNames of the whole tree (an empty ParameterPath, NextLevel
// false) on the default model enlarged by the argument's extra parameters.
// One item is one name in the answer (objects and parameters).
void BM_getParameterNames(benchmark::State& state, Axis)
{
    RpcModel* m = useModel(state, static_cast<int>(state.range(0)));
    if (!m)
        return;
    const std::string request = acsRequest(
        "<cwmp:GetParameterNames><ParameterPath></ParameterPath><NextLevel>false</NextLevel></cwmp:GetParameterNames>");
    int type = -1;
    char* out = nullptr; // the last answer stays attached for the check
    for (auto _ : state) {
        if (out)
            shm_detachBuffer(out);
        cwmp_getParameterNames(request.c_str(), &out, g_user, &type);
        benchmark::DoNotOptimize(out);
    }
    std::string answer = out ? out : "";
    if (out)
        shm_detachBuffer(out);
    if (type != MSG_GET_NAMES_RESPONSE || answer.empty()) {
        state.SkipWithError(("the answer is of type " + std::to_string(type) +
                             ", not GetParameterNamesResponse (does it fit a send buffer? see the log lines above)")
                                .c_str());
        return;
    }
    int names = countIn(answer, "<ParameterInfoStruct>");
    if (names != m->paths) {
        state.SkipWithError(("the answer lists " + std::to_string(names) + " names, not the tree's " +
                             std::to_string(m->paths))
                                .c_str());
        return;
    }
    state.SetItemsProcessed(state.iterations() * names);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answer.size()));
    state.counters["names"] = names;
    state.counters["bytes"] = static_cast<double>(answer.size());
}

} // namespace

// The store's flush is part of a request's cost: wall time, not only the process's CPU time.
BENCHMARK_CAPTURE(BM_setParameterValues, objects, OBJECTS)->Arg(1)->Arg(10)->Arg(FORWARDING_MAX)->UseRealTime();
BENCHMARK_CAPTURE(BM_setParameterValues, model, MODEL)->Arg(0)->Arg(1000)->Arg(10000)->UseRealTime();
BENCHMARK_CAPTURE(BM_getParameterNames, model, MODEL)->Arg(0)->Arg(300)->Arg(1000);

int main(int argc, char** argv)
{
    return synthetic::benchMain(argc, argv, &g_workDir);
}
