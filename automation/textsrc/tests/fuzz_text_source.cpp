// A text-file report of any mode over any field table and any source text:
// the walk never reads outside the text, always ends and never writes
// outside its unique-event file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rtu_test_port.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/wire.hpp"
#include "text_source.hpp"

using namespace saltrune::automation;
using rtu_test::operator+;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string sUniqueFile = [] {
        char t[] = "/tmp/fuzztextsrcXXXXXX";
        return std::string(mkdtemp(t) ? t : "/tmp") + "/u.uniq";
    }();
    if (size < 2) return 0;
    // Head: mode (1000 + byte % 9), field count; then the fields in their
    // text form and the source text.
    ReportRecord rec;
    rec.head.wOutputMode = static_cast<uint16_t>(1000 + data[0] % 9);
    const size_t uFields = data[1] % 24;
    saltrune::ByteReader r(data + 2, size - 2);
    for (size_t i = 0; i < uFields; ++i) {
        ReportField f;
        if (!f.bRead(r, true)) break;
        rec.table.push_back(f);
    }
    const size_t uUsed = 2 + r.uPos();
    const std::string sText(reinterpret_cast<const char*>(data) + std::min(uUsed, size), size - std::min(uUsed, size));

    rtu_test::RtuTestPort port;
    port.onSend = [&](const rtu_test::RtuTestPort::Sent& s) {
        rtu_test::Bytes item = rtu_test::words({12, 40, 1, static_cast<int32_t>(saltrune::dbm::PT_STRING32)});
        rtu_test::Bytes text(32, 0);
        std::memcpy(text.data(), "EVT ", 4);
        port.vAnswer(s.lType, s.uCmd | ::MSG_REPLY, 1, item + text);
    };
    AutomationContext ctx;
    ctx.xExchange.vSetPort(&port);
    RtuEntry entry;
    entry.wRtu = 12;
    entry.dbm.vKnow(3);
    AutomationRow row;
    std::FILE* fp = std::fopen("/dev/null", "w");
    if (!fp) return 0;
    ReportRun run{ctx, row, entry, rec, fp, "/dev/null"};
    xWalkTextFields(run, sText, "EVT 2", sUniqueFile);
    std::fclose(fp);
    return 0;
}
