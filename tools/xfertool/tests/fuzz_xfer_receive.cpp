// The receiving side fed a peer's bytes: the input is a run of chunks
// (uint16 big-endian length, then the bytes); a chunk arrives whenever the
// tool writes or a timed read finds the line empty, as a peer's answers do.
// Files land in a scratch folder that is emptied after every run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "debug_log.hpp"
#include "fake_line.hpp"
#include "transfer.hpp"

namespace {

std::filesystem::path& scratch() {
    static std::filesystem::path p = [] {
        std::string t = (std::filesystem::temp_directory_path() / "fuzz-xfer-XXXXXX").string();
        const char* d = ::mkdtemp(t.data());
        if (!d || ::chdir(d) != 0) std::abort();
        ::setenv("SALTRUNE_ROOT", d, 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch(), ec);
        });
        return std::filesystem::path(d);
    }();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path& dir = scratch();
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

    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(e.path(), ec);
    return 0;
}
