// Scan table files and the point database's answers to the generic row's
// block read, from any bytes: the first byte picks which.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "handlers/generic_data.hpp"
#include "handlers/row_checks.hpp"
#include "rtu_test_port.hpp"
#include "saltrune/commands.hpp"

namespace sa = saltrune::automation;

namespace {

// A scratch root for the run, removed at exit (kept alive past the
// statics' destructors for that).
const std::filesystem::path& rootDir() {
    static const std::filesystem::path* p = [] {
        char tmpl[] = "/tmp/fuzzscanXXXXXX";
        auto* r = new std::filesystem::path(mkdtemp(tmpl));
        std::filesystem::create_directories(*r / "usr/saltrune/config/Channel01");
        std::filesystem::create_directories(*r / "tmp/saltrune");
        setenv("SALTRUNE_ROOT", r->c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(rootDir(), ec);
        });
        return r;
    }();
    return *p;
}

void vScanTable(const uint8_t* p, size_t n) {
    const auto path = rootDir() / "usr/saltrune/config/Channel01/SCAN.1.cfg";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
    }
    sa::AutomationContext ctx;
    AutomationRow row;
    row.lChannel = 1;
    row.lRtu = n > 1 ? p[1] : 7;
    row.lParam1 = -static_cast<int32_t>(1 + (n > 2 ? p[2] : 0));
    ctx.uRowNum = 1;
    sa::vFindScanTableRowParm1(ctx, row);
    if (row.lParam1 != sa::PARM1_NOT_FOUND && row.lParam1 > sa::PARM1_RECORD_BASE) std::abort();
    // The parse alone, on the same bytes.
    sa::lFindScanRecord({p, n}, 7, 3);
}

// The generic row in mode 30 against an answer of these bytes (after
// the type word), then the same bytes as the answers to its trigger read.
void vBlockAnswer(const uint8_t* p, size_t n) {
    rtu_test::RtuTestPort port;
    sa::AutomationContext ctx;
    ctx.xExchange.vSetPort(&port);
    ctx.alChanQid[1] = 3;
    ctx.fnFindChannel = [](int, const char* s) { return std::string(s) == "DBM" ? 5 : 6; };
    int iReports = 0;
    ctx.fnGenerateReport = [&](sa::AutomationContext&, AutomationRow&, sa::RtuEntry&) {
        ++iReports;
        return std::string();
    };
    (void)rootDir();
    AutomationRow row;
    row.lChannel = 1;
    row.lRtu = 7;
    row.lType = 51;
    row.lComms = -1;
    row.lMode = 30;
    row.lTrigReg = 40001;
    row.lData = 30001;
    row.lParam2 = 5;
    sa::RowState st;
    st.OutSlot = sa::SLOT_NONE;
    ctx.pRow = &row;
    ctx.pState = &st;
    const rtu_test::Bytes body(p, p + n);
    port.onSend = [&](const rtu_test::RtuTestPort::Sent& s) { port.vRaw(s.lType, body); };
    sa::vGeneric_Data(ctx);
    // The signature of whatever came, read only within it.
    ModuleMessage m{};
    const size_t k = std::min(n, MSG_TEXT_MAX);
    std::memcpy(&m.uCmd, p, k);
    (void)sa::uAnswerSignature(m, k);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1)
        vScanTable(data + 1, size - 1);
    else
        vBlockAnswer(data + 1, size - 1);
    return 0;
}
