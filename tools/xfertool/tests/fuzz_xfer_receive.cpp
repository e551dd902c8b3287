// The receiving side fed a peer's bytes: the input is a run of chunks
// (uint16 big-endian length, then the bytes); a chunk arrives whenever the
// tool writes or a timed read finds the line empty, as a peer's answers do.
// Files land in a scratch folder of the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "debug_log.hpp"
#include "fake_line.hpp"
#include "transfer.hpp"

namespace {

// A folder of its own per run, removed again before the run returns
// (libFuzzer may end the process without running exit handlers). One name
// per process: SALTRUNE_ROOT keeps the same value, and setenv allocates
// nothing new for it, so no run looks like a leak.
struct RunFolder {
    std::filesystem::path dir;
    std::filesystem::path back;
    RunFolder() {
        dir = std::filesystem::temp_directory_path() / ("fuzz-xfer-" + std::to_string(::getpid()));
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (!std::filesystem::create_directory(dir, ec)) std::abort();
        back = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        ::setenv("SALTRUNE_ROOT", dir.c_str(), 1);
    }
    ~RunFolder() {
        std::filesystem::current_path(back);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunFolder folder;
    xfer_test::FakeLine line;
    size_t at = 0;
    auto next = [&](xfer_test::FakeLine& l) {
        if (at + 2 > size) return;
        const size_t n = std::min<size_t>(static_cast<size_t>(data[at] << 8 | data[at + 1]), size - at - 2);
        l.feed(xfer_test::Bytes(data + at + 2, data + at + 2 + n));
        at += 2 + n;
    };
    line.onWrite = [&](xfer_test::FakeLine& l, const xfer_test::Bytes&) { next(l); };
    line.onSilence = next;
    xfer::wYmodemReceive(line);
    return 0;
}
