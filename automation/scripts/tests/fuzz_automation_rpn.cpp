// Any bytes as a script file of an RPN-Logic row: loaded by the store,
// run for a few passes, every request answered with bytes of the input.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "rtu_test_port.hpp"
#include "saltrune/commands.hpp"
#include "scripts/custom_logic.hpp"

using namespace saltrune::automation;
using rtu_test::operator+;

namespace {

const std::filesystem::path& root() {
    // Built once per process; the process id in the name keeps parallel runs apart.
    static const std::filesystem::path p = [] {
        const std::filesystem::path r =
            std::filesystem::temp_directory_path() / ("fuzz_rpn_" + std::to_string(::getpid()));
        std::filesystem::create_directories(r / "usr/saltrune/config/Channel01");
        std::filesystem::create_directories(r / "tmp/saltrune");
        std::ofstream(r / "usr/saltrune/config/Channel01/Tags00002.1.cfg") << "40001,FLOW,10\n40003,MAINFLOW,8\n";
        setenv("SALTRUNE_ROOT", r.c_str(), 1);
        // Never destroyed, so the exit handler can still name it.
        static const std::string* pDir = new std::string(r.string());
        std::atexit([] {
            // With an error code a failed removal throws nothing at exit.
            std::error_code ec;
            std::filesystem::remove_all(*pDir, ec);
        });
        return r;
    }();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
    const std::filesystem::path& r = root();
    // The stream is a temporary, so the file is closed and complete before a pass below opens it.
    std::ofstream(r / "usr/saltrune/config/bash.001", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));

    rtu_test::RtuTestPort port;
    AutomationContext ctx;
    ctx.xExchange.vSetPort(&port);
    ctx.alChanQid[1] = 10;
    ctx.fnFindChannel = [](int, const char* s) {
        if (std::strcmp(s, "DBM") == 0) return 5;
        if (std::strcmp(s, "SCAN") == 0) return 31;
        return 6;
    };
    // Every request answered: its own first words, then input bytes.
    const rtu_test::Bytes tail(p, p + std::min<size_t>(n, 96));
    // A send with reply id -1 waits for no answer. Other replies carry up to 12 bytes of the
    // request and then up to 96 bytes of input. An odd first input byte marks every reply of this
    // run as an error, so one input takes either the good or the failed replies.
    port.onSend = [&](const rtu_test::RtuTestPort::Sent& s) {
        if (s.iReplyId == -1) return;
        rtu_test::Bytes body(s.payload.begin(), s.payload.begin() + std::min<size_t>(12, s.payload.size()));
        body.insert(body.end(), tail.begin(), tail.end());
        const uint32_t uFlags = (n > 0 && (p[0] & 1)) ? MSG_REPLY | MSG_ERROR : MSG_REPLY;
        port.vRaw(s.lType, rtu_test::words({static_cast<int32_t>(s.uCmd | uFlags), 55}) + body);
    };
    ctx.fnGenerateReport = [](AutomationContext&, AutomationRow&, RtuEntry&) { return std::string(); };

    AutomationRow row;
    row.lChannel = 1;
    row.lRtu = 2;
    row.lType = 99;
    row.lComms = -1;
    row.lRpnIndex = 1;
    std::memcpy(row.acTest, ">=5", 3);
    RowState st;
    ctx.pRow = &row;
    ctx.pState = &st;
    ctx.uRowNum = 1;
    ctx.uRowNdx = 16;

    // A new store for each input: a kept one would go on serving the text of an earlier input.
    // Since this is the store's first script, an input above 9999 bytes gets no text.
    ScriptStore store;
    ScriptEngine eng;
    eng.pStore = &store;
    eng.fnShell = [](const char*) { return 0; };  // never a real shell here
    // Several passes, since a jump ends a pass and its target is only run by the next one.
    for (int k = 0; k < 4; ++k) vCustomLogicPass(ctx, eng);
    return 0;
}
