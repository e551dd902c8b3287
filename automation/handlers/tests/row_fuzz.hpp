// The fuzz targets' rig for device rows: one row of RTU 7 on channel 1
// whose point database and RTU task answer every request as the input
// bytes say (values, a refusal, nothing, or raw bytes), and whose clock
// moves as they say between passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "rtu/rtu_directory.hpp"
#include "rtu_test_port.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/wire.hpp"

namespace row_fuzz {

namespace sa = saltrune::automation;

inline constexpr int kDbm = 5, kProt = 6, kScan = 9, kServer = 55;

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t u8() { return n ? (--n, *p++) : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v |= static_cast<uint32_t>(u8()) << (8 * k);
        return v;
    }
    int32_t i32() {
        const uint32_t v = u32();
        // Small values most of the time, so that the rows' comparisons meet.
        return (v >> 30) ? static_cast<int32_t>(v) : static_cast<int32_t>(v & 0x3F);
    }
    bool bEmpty() const { return n == 0; }
};

struct Rig {
    explicit Rig(Input& in) : in_(in) {
        ctx.xExchange.vSetPort(&port);
        ctx.alChanQid[1] = 3;
        ctx.fnFindChannel = [](int, const char* s) {
            const std::string n(s);
            return n == "DBM" ? kDbm : n == "SCAN" ? kScan : kProt;
        };
        ctx.fnGenerateReport = [this](sa::AutomationContext&, AutomationRow&, sa::RtuEntry&) {
            ++reports;
            return std::string();
        };
        ctx.fnNow = [this] { return now; };
        row.lChannel = 1;
        row.lRtu = 7;
        row.lComms = -1;
        st.OutSlot = sa::SLOT_NONE;
        ctx.pRow = &row;
        ctx.pState = &st;
        ctx.uRowNum = 1;
        ctx.uRowNdx = 16;
        port.onSend = [this](const rtu_test::RtuTestPort::Sent& s) { vServe(s); };
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    void vServe(const rtu_test::RtuTestPort::Sent& s) {
        if (s.iQid == kScan) return;
        const uint8_t k = in_.u8() % 4;
        if (k == 2) return;
        if (k == 1) {
            port.vAnswer(s.lType, s.uCmd | MSG_REPLY | MSG_ERROR, kServer, rtu_test::words({2}));
            return;
        }
        if (k == 3) {
            rtu_test::Bytes raw(in_.u8() % 40);
            for (auto& b : raw) b = in_.u8();
            port.vRaw(s.lType, raw);
            return;
        }
        saltrune::ByteReader r(s.payload.data(), s.payload.size());
        const int32_t lRtu = r.i32(), lAddr = r.i32(), lCount = r.i32();
        if (s.uCmd != CMD_READ_DATA) {
            port.vAnswer(s.lType, s.uCmd | MSG_REPLY, kServer, rtu_test::words({1}));
            return;
        }
        using rtu_test::operator+;
        rtu_test::Bytes b = rtu_test::words({lRtu, lAddr, lCount});
        for (int32_t i = 0; i < lCount && i < 16; ++i) b = b + rtu_test::words({in_.i32()});
        port.vAnswer(s.lType, s.uCmd | MSG_REPLY, kServer, b);
    }

    Input& in_;
    rtu_test::RtuTestPort port;
    sa::AutomationContext ctx;
    AutomationRow row;
    sa::RowState st;
    std::time_t now = 1700000000;
    int reports = 0;
};

}  // namespace row_fuzz
