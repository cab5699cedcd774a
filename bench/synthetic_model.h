// The synthetic data model of the benchmarks: a model of about N parameters
// as the text of a model file, shaped like a gateway's (plain objects and one
// table). bench_store and bench_soap write it into their temporary directory.
#pragma once

#include "cfg.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

namespace synthetic {

constexpr const char* ROOT_PATH = "Root."; // the root object: its walk is the whole model
constexpr int PARAMS_PER_OBJECT = 10;      // parameters of each object and instance

// The ten parameters of every object and table instance: the types a gateway
// object mixes, writable and not, one with a range.
constexpr const char* OBJECT_PARAMS = R"(param Enable      boolean     w  true
param Alias       string(64)  w  "cpe-alias"
param Status      string(64)  -  "Up"
param Name        string(64)  w  ""
param Port        unsignedInt w  8080   range=1..65535
param Counter     unsignedInt -  0
param Offset      int         w  -5
param Priority    int         w  0
param LastChange  dateTime    -  "0001-01-01T00:00:00Z"
param Reset       boolean     w  false
)";

// A model of about target parameters: a root with two parameters, target/20
// single-instance objects and a fixed table of target/20 instances, each
// object and instance holding ten parameters (target + 2 in all).
inline std::string model(int target)
{
    int objects = target / (2 * PARAMS_PER_OBJECT);
    int instances = target / (2 * PARAMS_PER_OBJECT);
    std::string text = "# synthetic model of about " + std::to_string(target) + " parameters\n";
    text += "object ROOT Root.\n"
            "param Description string(64) - \"synthetic gateway\"\n"
            "param TableNumberOfEntries unsignedInt - @count:Table\n";
    for (int i = 1; i <= objects; ++i) {
        text += "object GROUP_" + std::to_string(i) + " Root.Group" + std::to_string(i) + ".\n";
        text += OBJECT_PARAMS;
    }
    text += "object TABLE Root.Table.{i}. init=" + std::to_string(instances) +
            " max=" + std::to_string(instances) + "\n";
    text += OBJECT_PARAMS;
    return text;
}

// Where a benchmark's model lives: its file, its own state directory, the root of its tree.
struct ModelFiles {
    std::string model;
    std::string stateDir;
    std::string rootPath;
};

// The files of key: defaultKey names the default model (defaultModel), any
// other key a synthetic model of that many parameters, written into workDir.
inline ModelFiles modelFiles(int key, int defaultKey, const std::string& workDir, const char* defaultModel)
{
    std::string name = key == defaultKey ? "igd" : "synthetic-" + std::to_string(key);
    ModelFiles f{key == defaultKey ? defaultModel : workDir + "/" + name + ".model", workDir + "/" + name + ".state",
                 key == defaultKey ? "InternetGatewayDevice." : ROOT_PATH};
    if (key != defaultKey)
        std::ofstream(f.model, std::ios::binary | std::ios::trunc) << model(key);
    return f;
}

// Detaches the store and attaches the model of f. false when it cannot (the store said why).
inline bool attach(const ModelFiles& f)
{
    cfg_detach();
    setenv("CWMP_MODEL", f.model.c_str(), 1);
    setenv("CWMP_STATE_DIR", f.stateDir.c_str(), 1);
    return cfg_attach(0) == 0;
}

// The case of key among cases (by model key), its model attached in place of
// the one attached before (*attached), the model file written on first use.
// prepare(case, first) then fills or sets up what the benchmarks need: empty
// text, or what went wrong. The case, or null after state.SkipWithError.
template <class Case, class Prepare>
Case* useCase(std::map<int, Case>& cases, int* attached, benchmark::State& state, int key, int defaultKey,
              const std::string& workDir, const char* defaultModel, Prepare prepare)
{
    auto it = cases.find(key);
    if (it != cases.end() && *attached == key)
        return &it->second;
    bool first = it == cases.end();
    Case& c = cases[key];
    if (first)
        static_cast<ModelFiles&>(c) = modelFiles(key, defaultKey, workDir, defaultModel);
    *attached = -1;
    std::string err = attach(c) ? prepare(c, first) : "cfg_attach failed (see the log line above)";
    if (!err.empty()) {
        cases.erase(key);
        state.SkipWithError(err.c_str());
        return nullptr;
    }
    *attached = key;
    return &c;
}

// The main of a benchmark program: its models and states go into a
// temporary directory (*workDir), removed once the benchmarks have run.
inline int benchMain(int argc, char** argv, std::string* workDir)
{
    char tmpl[] = "/tmp/cwmp-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    *workDir = tmpl;
    setenv("CWMP_RUN_DIR", (*workDir + "/run").c_str(), 1);

    benchmark::Initialize(&argc, argv);
    int rc = 0;
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        rc = 1;
    else
        benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    cfg_detach();
    std::error_code ec;
    std::filesystem::remove_all(*workDir, ec);
    return rc;
}

} // namespace synthetic
