// The OMNI rows against a point database and RTU task whose answers, and
// the clock between passes, come from any bytes: the first byte picks the
// row type, the second its variant; each answer takes a kind byte and the
// values it carries. Every pass must end in one of the row's states.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <string>

#include "handlers/omni6.hpp"
#include "handlers/omni7.hpp"
#include "handlers/omni_archive.hpp"
#include "rtu_test_port.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/wire.hpp"

namespace sa = saltrune::automation;
using rtu_test::operator+;

namespace {

constexpr int kDbm = 5, kProt = 6, kScan = 9, kServer = 55;
constexpr int32_t kTypes[] = {0, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26};

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t u8() { return n ? (--n, *p++) : 0; }
    int32_t i32() {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v |= static_cast<uint32_t>(u8()) << (8 * k);
        // Small values most of the time, so that the rows' comparisons meet.
        return (v >> 30) ? static_cast<int32_t>(v) : static_cast<int32_t>(v & 0xF);
    }
    bool bEmpty() const { return n == 0; }
};

bool bStateOk(int32_t lState, std::initializer_list<int32_t> ok) {
    for (int32_t s : ok)
        if (s == lState) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    rtu_test::RtuTestPort port;
    sa::AutomationContext ctx;
    ctx.xExchange.vSetPort(&port);
    ctx._alChanMSQID[1] = 3;
    ctx.fnFindChannel = [](int, const char* s) {
        const std::string n(s);
        return n == "DBM" ? kDbm : n == "SCAN" ? kScan : kProt;
    };
    ctx.fnGenerateReport = [](sa::AutomationContext&, AutomationRow&, sa::RtuEntry&) { return std::string(); };
    std::time_t now = 1700000000;
    ctx.fnNow = [&now] { return now; };

    AutomationRow row;
    row.lChannel = 1;
    row.lRtu = 7;
    row.lType = kTypes[in.u8() % (sizeof kTypes / sizeof kTypes[0])];
    row.lComms = -1;
    const uint8_t bVariant = in.u8();
    row.lTrigReg = (bVariant & 1) ? 10001 : 40001;
    row.lData = 40101;
    row.lTrigVal = 40201;
    row.lTimeWrap = (bVariant & 2) ? 0 : 40301;
    row.lRun = 40401;
    row.lInhibit = (bVariant & 4) ? 40501 : (bVariant & 8) ? 600 : 0;
    row.lParam1 = (bVariant & 16) ? 40601 : (bVariant & 32) ? -10001 : 0;
    row.lParam2 = 77;
    sa::RowState st;
    st.OutSlot = sa::SLOT_NONE;
    ctx.CurRow = &row;
    ctx.CurState = &st;
    ctx._uRowNum = 1;
    ctx._uRowNdx = 16;

    // Every request answered as the bytes say: values, refused, nothing, or raw bytes.
    port.onSend = [&](const rtu_test::RtuTestPort::Sent& s) {
        if (s.iQid == kScan) return;
        const uint8_t k = in.u8() % 4;
        if (k == 2) return;
        if (k == 1) {
            port.vAnswer(s.lType, s.uCmd | MSG_REPLY | MSG_ERROR, kServer, rtu_test::words({2}));
            return;
        }
        if (k == 3) {
            rtu_test::Bytes raw(in.u8() % 40);
            for (auto& b : raw) b = in.u8();
            port.vRaw(s.lType, raw);
            return;
        }
        saltrune::ByteReader r(s.payload.data(), s.payload.size());
        const int32_t lRtu = r.i32(), lAddr = r.i32(), lCount = r.i32();
        if (s.uCmd != CMD_READ_DATA) {
            port.vAnswer(s.lType, s.uCmd | MSG_REPLY, kServer, rtu_test::words({1}));
            return;
        }
        rtu_test::Bytes b = rtu_test::words({lRtu, lAddr, lCount});
        for (int32_t i = 0; i < lCount && i < 16; ++i) b = b + rtu_test::words({in.i32()});
        port.vAnswer(s.lType, s.uCmd | MSG_REPLY, kServer, b);
    };

    for (int iPass = 0; iPass < 64 && !in.bEmpty(); ++iPass) {
        now += in.u8() % 200;
        const int32_t lBefore = st.lState;
        switch (row.lType) {
            case 0:
                sa::vOmni_Archive(ctx);
                if (!bStateOk(st.lState, {0, 1, 2})) std::abort();
                break;
            case 16:
                sa::vOmni7_Batch(ctx);
                if (!bStateOk(st.lState, {0, 1, 2, 3, 20})) std::abort();
                break;
            case 17:
                sa::vOmni7_Snap(ctx);
                if (!bStateOk(st.lState, {0, 1, 2, 3})) std::abort();
                break;
            case 18:
                sa::vOmni6_Batch(ctx);
                if (!bStateOk(st.lState, {0, 1, 2, 20})) std::abort();
                break;
            default:
                if (row.lType <= 21) {
                    sa::vOmni7_Alarm(ctx);
                    if (!bStateOk(st.lState, {0, 1, 2, 3})) std::abort();
                } else {
                    sa::vOmni6_Misc(ctx);
                    if (!bStateOk(st.lState, {0, 1, 2, 4})) std::abort();
                }
                break;
        }
        // No wait is longer than 120 s, an inhibit delay once in its state than 480 s.
        const uint32_t uNow = static_cast<uint32_t>(now);
        if (st.lState == 20 && lBefore == 20 && st.ulDeadline > uNow + 480) std::abort();
        if (st.lState != 0 && st.lState != 20 && st.ulDeadline > uNow + 120) std::abort();
        port.queued.clear();
    }
    return 0;
}
