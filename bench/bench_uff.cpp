// The compiler's object walk over a generated UFF of 10000 objects
// (uff_image.hpp). Silent (print level 15). One run times the
// walk alone, the other the walk and the build of the tree in a scratch
// folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "build/build.hpp"
#include "front/console.hpp"
#include "front/front.hpp"
#include "model/model.hpp"
#include "saltrune/files/uff_format.hpp"
#include "uff_image.hpp"

namespace {

namespace fs = std::filesystem;
using uff_bench::Bytes;

constexpr int kObjects = 10000;

const Bytes& vImage() {
    static const Bytes image = uff_bench::vBuildImage(kObjects);
    return image;
}

void vFreshRun(Bytes& work, const Bytes& image) {
    uff::vResetModel();
    uff::S = uff::Settings{};
    uff::S.AbbrOut = 15;
    uff::SetPrintLevel(15);
    work = image;
    work.resize(image.size() + 100);
}

void BM_ParseUff(benchmark::State& state) {
    const Bytes& image = vImage();
    Bytes work;
    for (auto _ : state) {
        state.PauseTiming();
        vFreshRun(work, image);
        state.ResumeTiming();
        const int rc = uff::ParseUff(work.data(), image.size(), kObjects);
        if (rc != 0) {
            state.SkipWithError("ParseUff failed");
            break;
        }
        benchmark::DoNotOptimize(uff::M.chan.serials.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kObjects);
    uff::vResetModel();
}
BENCHMARK(BM_ParseUff)->Unit(benchmark::kMillisecond);

// The walk and the build of the whole tree, boot files left out, in a
// scratch folder that also stands in for the unit's fixed paths.
void BM_CompileUff(benchmark::State& state) {
    const Bytes& image = vImage();
    char tmpl[] = "/tmp/uffbenchXXXXXX";
    if (!::mkdtemp(tmpl)) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const fs::path dir = tmpl;
    const fs::path old = fs::current_path();
    const char* oldRoot = std::getenv("SALTRUNE_ROOT");
    const std::string savedRoot = oldRoot ? oldRoot : "";
    ::setenv("SALTRUNE_ROOT", dir.c_str(), 1);
    fs::current_path(dir);
    const std::string root = (dir / "tree").string();
    Bytes work;
    for (auto _ : state) {
        state.PauseTiming();
        vFreshRun(work, image);
        uff::S._bNoBootLoad = 1;
        std::error_code ec;
        fs::remove_all(root, ec);
        fs::create_directories(root, ec);
        state.ResumeTiming();
        if (uff::ParseUff(work.data(), image.size(), kObjects) != 0) {
            state.SkipWithError("ParseUff failed");
            break;
        }
        uff::vBuildCfg(root);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kObjects);
    uff::vResetModel();
    uff::S = uff::Settings{};
    fs::current_path(old);
    if (oldRoot)
        ::setenv("SALTRUNE_ROOT", savedRoot.c_str(), 1);
    else
        ::unsetenv("SALTRUNE_ROOT");
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_CompileUff)->Unit(benchmark::kMillisecond);

}  // namespace
