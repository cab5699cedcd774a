// Benchmarks of the configuration store: walks, value reads, name lookups
// and counts over synthetic models of about 100, 1,000 and 10,000
// parameters, and over the default model. What each one shows is in
// README.md beside this file; the claim is that the cost per parameter does
// not grow with the size of the model.
//
// Every model gets its own state directory under one temporary directory,
// removed at exit. Only one store is attached at a time: a benchmark that
// needs another model detaches the current one and attaches its own before
// its timed loop, and what it needs from the model (descriptors, names) is
// gathered once per model and kept.
#include "cfg.h"
#include "synthetic_model.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>


#ifndef CWMP_BENCH_DEFAULT_MODEL
#define CWMP_BENCH_DEFAULT_MODEL "data/igd.model"
#endif

namespace {

constexpr int DEFAULT_MODEL = 0;            // key of the default model among the synthetic sizes
constexpr std::size_t VALUE_BUF_SIZE = 32768; // above the longest value of any model here (16385)
constexpr unsigned SHUFFLE_SEED = 20240611;   // fixed, so that runs compare

// Where a benchmark takes its model from.
enum Source { SYNTHETIC, DEFAULT };
// In which order the per-parameter benchmarks visit the parameters: the
// order of a walk, or a fixed shuffle that jumps across the whole model.
enum Order { MODEL_ORDER, SHUFFLED };

// What the benchmarks of one model use, gathered once with the model attached.
struct StoreCase : synthetic::ModelFiles {
    PathDescriptor root{};
    // Every parameter the ACS sees and its full name, in each Order.
    std::vector<PathDescriptor> params[2];
    std::vector<std::string> names[2];
    int paths = 0; // objects and parameters the ACS sees
};

std::string g_workDir; // temporary directory of all models and states
std::map<int, StoreCase> g_cases;
int g_attached = -1; // key of the attached model, -1 for none

// Number of paths of a whole-tree walk from root as the ACS.
int walkCount(const PathDescriptor& root, int leavesOnly)
{
    PathDescriptor cursor{};
    int n = 0;
    while (cfg_nextPath(CFG_REQ_ACS, leavesOnly, 0, 0, &root, &cursor) == 0)
        ++n;
    return n;
}

// Fills c from the attached store. Empty text, or what went wrong.
std::string gather(StoreCase& c)
{
    if (cfg_pathToDescriptor(c.rootPath.c_str(), &c.root) != 0)
        return "root " + c.rootPath + " not found";
    PathDescriptor cursor{};
    while (cfg_nextPath(CFG_REQ_ACS, 1, 0, 0, &c.root, &cursor) == 0) {
        char path[CFG_PATH_SIZE];
        if (cfg_descriptorToPath(&cursor, sizeof path, path) != 0)
            return "a walked parameter has no name";
        c.params[MODEL_ORDER].push_back(cursor);
        c.names[MODEL_ORDER].emplace_back(path);
    }
    if (c.params[MODEL_ORDER].empty())
        return "the model has no parameters";
    std::vector<std::size_t> order(c.params[MODEL_ORDER].size());
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(SHUFFLE_SEED));
    for (std::size_t i : order) {
        c.params[SHUFFLED].push_back(c.params[MODEL_ORDER][i]);
        c.names[SHUFFLED].push_back(c.names[MODEL_ORDER][i]);
    }
    c.paths = walkCount(c.root, 0);
    return {};
}

// Detaches the current store and attaches the model of key (a synthetic size,
// or DEFAULT_MODEL), writing the model file on first use. The model's case,
// or null after state.SkipWithError.
StoreCase* useStore(benchmark::State& state, int key)
{
    return synthetic::useCase(g_cases, &g_attached, state, key, DEFAULT_MODEL, g_workDir, CWMP_BENCH_DEFAULT_MODEL,
                              [](StoreCase& c, bool first) { return first ? gather(c) : std::string(); });
}

int keyOf(const benchmark::State& state, Source source)
{
    return source == SYNTHETIC ? static_cast<int>(state.range(0)) : DEFAULT_MODEL;
}

// Whole-tree walk as the ACS: parameters only (leavesOnly 1), or objects and
// parameters (0). One item is one path walked.
void BM_nextPath(benchmark::State& state, Source source, int leavesOnly)
{
    StoreCase* c = useStore(state, keyOf(state, source));
    if (!c)
        return;
    int expected = leavesOnly ? static_cast<int>(c->params[MODEL_ORDER].size()) : c->paths;
    int n = 0;
    for (auto _ : state) {
        n = walkCount(c->root, leavesOnly);
        benchmark::DoNotOptimize(n);
    }
    if (n != expected) {
        state.SkipWithError("the walk did not yield every path");
        return;
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["paths"] = n;
}

// cfg_getParamValue of every parameter, in the given order. One item is one read.
void BM_getParamValue(benchmark::State& state, Source source, Order order)
{
    StoreCase* c = useStore(state, keyOf(state, source));
    if (!c)
        return;
    alignas(8) static char buf[VALUE_BUF_SIZE];
    int failed = 0;
    for (auto _ : state) {
        for (const PathDescriptor& d : c->params[order]) {
            failed |= cfg_getParamValue(&d, sizeof buf, buf);
            benchmark::DoNotOptimize(buf);
        }
    }
    if (failed) {
        state.SkipWithError("cfg_getParamValue failed");
        return;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c->params[order].size()));
    state.counters["params"] = static_cast<double>(c->params[order].size());
}

// cfg_pathToDescriptor of every full parameter name, in the given order. One item is one lookup.
void BM_pathToDescriptor(benchmark::State& state, Source source, Order order)
{
    StoreCase* c = useStore(state, keyOf(state, source));
    if (!c)
        return;
    PathDescriptor d{};
    int failed = 0;
    for (auto _ : state) {
        for (const std::string& name : c->names[order]) {
            failed |= cfg_pathToDescriptor(name.c_str(), &d);
            benchmark::DoNotOptimize(d);
        }
    }
    if (failed) {
        state.SkipWithError("cfg_pathToDescriptor failed");
        return;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c->names[order].size()));
    state.counters["params"] = static_cast<double>(c->names[order].size());
}

// cfg_descriptorToPath of every parameter, in the given order. One item is one name.
void BM_descriptorToPath(benchmark::State& state, Source source, Order order)
{
    StoreCase* c = useStore(state, keyOf(state, source));
    if (!c)
        return;
    char path[CFG_PATH_SIZE];
    int failed = 0;
    for (auto _ : state) {
        for (const PathDescriptor& d : c->params[order]) {
            failed |= cfg_descriptorToPath(&d, sizeof path, path);
            benchmark::DoNotOptimize(path);
        }
    }
    if (failed) {
        state.SkipWithError("cfg_descriptorToPath failed");
        return;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c->params[order].size()));
    state.counters["params"] = static_cast<double>(c->params[order].size());
}

// cfg_pathCount of the root as the ACS: one call counts the whole tree.
void BM_pathCount(benchmark::State& state, Source source, int leavesOnly)
{
    StoreCase* c = useStore(state, keyOf(state, source));
    if (!c)
        return;
    int count = -1;
    int failed = 0;
    for (auto _ : state) {
        failed |= cfg_pathCount(CFG_REQ_ACS, &c->root, 1, leavesOnly, 0, 0, &count);
        benchmark::DoNotOptimize(count);
    }
    int expected = leavesOnly ? static_cast<int>(c->params[MODEL_ORDER].size()) : c->paths;
    if (failed || count != expected) {
        state.SkipWithError("cfg_pathCount disagrees with the walk");
        return;
    }
    state.counters["paths"] = count;
}

void sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(100)->Arg(1000)->Arg(10000);
}

} // namespace

BENCHMARK_CAPTURE(BM_nextPath, params, SYNTHETIC, 1)->Apply(sizes);
BENCHMARK_CAPTURE(BM_nextPath, all, SYNTHETIC, 0)->Apply(sizes);
BENCHMARK_CAPTURE(BM_getParamValue, in_order, SYNTHETIC, MODEL_ORDER)->Apply(sizes);
BENCHMARK_CAPTURE(BM_getParamValue, shuffled, SYNTHETIC, SHUFFLED)->Apply(sizes);
BENCHMARK_CAPTURE(BM_pathToDescriptor, in_order, SYNTHETIC, MODEL_ORDER)->Apply(sizes);
BENCHMARK_CAPTURE(BM_pathToDescriptor, shuffled, SYNTHETIC, SHUFFLED)->Apply(sizes);
BENCHMARK_CAPTURE(BM_descriptorToPath, in_order, SYNTHETIC, MODEL_ORDER)->Apply(sizes);
BENCHMARK_CAPTURE(BM_descriptorToPath, shuffled, SYNTHETIC, SHUFFLED)->Apply(sizes);
BENCHMARK_CAPTURE(BM_pathCount, params, SYNTHETIC, 1)->Apply(sizes);
BENCHMARK_CAPTURE(BM_pathCount, all, SYNTHETIC, 0)->Apply(sizes);
BENCHMARK_CAPTURE(BM_nextPath, igd_params, DEFAULT, 1);
BENCHMARK_CAPTURE(BM_nextPath, igd_all, DEFAULT, 0);
BENCHMARK_CAPTURE(BM_getParamValue, igd_params, DEFAULT, MODEL_ORDER);

int main(int argc, char** argv)
{
    return synthetic::benchMain(argc, argv, &g_workDir);
}
