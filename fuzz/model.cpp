// The data-model reader: the input is a model file. A model the reader takes
// and whose initial instances stay few is built into a default state and
// its walk index, as the store does at start-up.
#include "fuzz_common.h"

#include "model.h"
#include "state.h"

#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t INSTANCES_BUILT_MAX = 20000; // a model of more is valid but slow to build

// How many instances the defaults of m hold: each object's initial count
// times its parent's.
std::uint64_t defaultInstances(const Model& m)
{
    std::vector<std::uint64_t> count(m.objects.size(), 0);
    std::uint64_t total = 0;
    for (std::size_t oid = 1; oid < m.objects.size(); ++oid) {
        const ObjectDef& o = m.objects[oid];
        std::uint64_t parent = o.parent && o.parent < oid ? count[o.parent] : 1;
        count[oid] = parent * (o.multi ? o.initInstances : 1);
        total += count[oid];
        if (total > INSTANCES_BUILT_MAX)
            return total;
    }
    return total;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUpProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 128 * 1024)
        return -1;
    static const std::string file = fuzz::scratchDir() + "/fuzz.model";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    Model m;
    if (model_load(file.c_str(), m) != 0)
        return 0;
    for (std::size_t oid = 1; oid < m.objects.size(); ++oid)
        for (std::size_t i = 0; i < m.objects[oid].params.size(); ++i)
            if (model_paramIndex(m.objects[oid], m.objects[oid].params[i].name) != static_cast<int>(i))
                fuzz::fail("a parameter not found by its name", reinterpret_cast<const char*>(data), size);
    if (defaultInstances(m) > INSTANCES_BUILT_MAX)
        return 0;
    State s;
    state_defaults(m, s);
    WalkIndex w;
    index_build(m, s, w);
    return 0;
}
