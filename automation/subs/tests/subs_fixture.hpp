// A subscription row of one RTU behind a test port: the report built in the
// test, the payload put where the main loop leaves it, and every write the
// decoders send taken apart into points.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "diag_capture.hpp"
#include "report_defs.hpp"
#include "rtu/rtu_directory.hpp"
#include "rtu_test_port.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/wire.hpp"

namespace subs_test {

namespace sa = saltrune::automation;
namespace fs = std::filesystem;
using rtu_test::Bytes;

inline constexpr int kCh = 1;
inline constexpr int kRtu = 7;
// The queue ids the channel lookup in SetUp returns; tests tell by them whether a write went to
// the point database or to the RTU task.
inline constexpr int kDbm = 5;
inline constexpr int kProt = 6;

// Protobuf wire encoding by hand.
inline Bytes pbVarint(uint64_t v) {
    Bytes b;
    // The body runs at least once, so zero still gives one byte. 150 gives 0x96 0x01: the low
    // seven bits with the top bit set, then the rest.
    do {
        uint8_t c = v & 0x7F;
        v >>= 7;
        if (v) c |= 0x80;
        b.push_back(c);
    } while (v);
    return b;
}
// Field 16 with wire type 0 is 16 << 3 = 128, so from field 16 on a tag takes two bytes.
inline Bytes pbTag(int iField, int iWire) {
    return pbVarint(static_cast<uint64_t>(iField) << 3 | static_cast<uint64_t>(iWire));
}
// The value is written as it stands, without zigzag; a negative number has to be passed as its
// 64-bit pattern.
inline Bytes pbInt(int iField, uint64_t v) {
    return rtu_test::operator+(pbTag(iField, 0), pbVarint(v));
}
inline Bytes pbFloat(int iField, float f) {
    Bytes b = pbTag(iField, 5);
    uint8_t a[4];
    std::memcpy(a, &f, 4);
    b.insert(b.end(), a, a + 4);
    return b;
}
// Length first, then the bytes. Texts, embedded messages and packed arrays all have this form on
// the wire.
inline Bytes pbBytes(int iField, const Bytes& v) {
    Bytes b = rtu_test::operator+(pbTag(iField, 2), pbVarint(v.size()));
    b.insert(b.end(), v.begin(), v.end());
    return b;
}
inline Bytes pbText(int iField, const std::string& s) {
    return pbBytes(iField, Bytes(s.begin(), s.end()));
}
inline Bytes cat(std::initializer_list<Bytes> l) {
    Bytes b;
    for (const Bytes& x : l) b.insert(b.end(), x.begin(), x.end());
    return b;
}

struct Point {
    int iQid;
    long lType;
    int32_t lAddress;
    Bytes value;  // this point's bytes
};

// Fewer than four bytes leave the missing ones zero.
inline uint32_t uWord(const Bytes& b) {
    uint32_t u = 0;
    std::memcpy(&u, b.data(), std::min<size_t>(4, b.size()));
    return u;
}
inline float fWord(const Bytes& b) {
    const uint32_t u = uWord(b);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
// Ends at the first NUL, or at the end of the point when there is none.
inline std::string sText(const Bytes& b) {
    return std::string(reinterpret_cast<const char*>(b.data()),
                       strnlen(reinterpret_cast<const char*>(b.data()), b.size()));
}

class SubsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        vOpenCapturedDiagAll("ReportProc");
        char tmpl[] = "/tmp/subsXXXXXX";
        root = mkdtemp(tmpl);
        setenv("SALTRUNE_ROOT", root.c_str(), 1);
        ctx.xExchange.vSetPort(&port);
        ctx.alChanQid[kCh] = 3;
        // Any other name or channel gives -1, so a decoder that asks for the wrong task shows up
        // as missing writes.
        ctx.fnFindChannel = [](int ch, const char* n) {
            if (ch != kCh) return -1;
            const std::string s(n);
            if (s == "DBM") return kDbm;
            if (s == "Rtu00007") return kProt;
            return -1;
        };
        std::snprintf(ctx.sGateName, sizeof ctx.sGateName, "GW1");
        ctx.lGateNumber = 7;
        std::snprintf(ctx.sSerial, sizeof ctx.sSerial, "SN42");
        std::snprintf(ctx.sEth0, sizeof ctx.sEth0, "010.000.000.005");
        std::snprintf(ctx.sGroup, sizeof ctx.sGroup, "grpA");
        std::snprintf(ctx.asChanNames[kCh], sizeof ctx.asChanNames[kCh], "Chan1");
        row.lChannel = kCh;
        row.lRtu = kRtu;
        // Only pointers are handed over, so a test can change row, rec or the field table after
        // SetUp and the next decode sees it.
        state.Report = &rec;
        ctx.pRow = &row;
        ctx.pState = &state;
        ctx.uRowNum = 1;
        ctx.uRowNdx = 16;
        // With gateway GW1 and RTU 7 this template stands for the topic plant/GW1/Rtu-00007/data.
        vTopic("plant~${GATE}~${RTU}~data");
    }
    void TearDown() override {
        unsetenv("SALTRUNE_ROOT");
        fs::remove_all(root);
    }

    void vTopic(const std::string& s) {
        // Cleared first and filled to one byte less than its size, so a shorter template leaves no
        // tail of the last one and the name stays terminated.
        std::memset(rec.head.acName, 0, sizeof rec.head.acName);
        std::memcpy(rec.head.acName, s.data(), std::min(s.size(), sizeof rec.head.acName - 1));
    }
    // A field: units (field number or key), offset, format, count, zero flag.
    ::ReportField& vField(const std::string& sUnits, int32_t lOffset, uint16_t wFormat, uint16_t wCount = 0,
                          const std::string& sName = {}, bool bZero = false) {
        ::ReportField f{};
        f.lOffset = lOffset;
        f.wFormat = wFormat;
        f.wCount = wCount;
        // Bit 0x100 of wSwap is the zero flag that the JSON tests rely on; the protobuf tests mark
        // a field with a z in its units instead.
        f.wSwap = bZero ? 0x100 : 0;
        std::memcpy(f.acUnits, sUnits.data(), std::min(sUnits.size(), sizeof f.acUnits - 1));
        std::memcpy(f.acName, sName.data(), std::min(sName.size(), sizeof f.acName - 1));
        rec.table.push_back(f);
        // The table size is in bytes, not entries, and has to follow each added field.
        rec.uTableSize = static_cast<uint32_t>(rec.table.size() * ::ReportField::SIZE);
        // For changing the new entry right away, such as its acTail; callers are done with it
        // before they add the next field.
        return rec.table.back();
    }
    void vDeliver(const std::string& sTopic, const Bytes& payload) {
        std::snprintf(ctx.sRxTopic, sizeof ctx.sRxTopic, "%s", sTopic.c_str());
        std::memcpy(ctx.abRxPayload, payload.data(), std::min(payload.size(), sizeof ctx.abRxPayload));
        // An empty payload is marked by -1, because 0 is what a decoder leaves once it has taken
        // the message.
        ctx.lRxPayLength = payload.empty() ? -1 : static_cast<int32_t>(payload.size());
    }
    void vDeliver(const std::string& sTopic, const std::string& s) { vDeliver(sTopic, Bytes(s.begin(), s.end())); }

    // Every point of every CMD_WRITE_DATA sent; iWidth(address) gives a
    // point's bytes (4 unless the test says otherwise).
    std::vector<Point> points() const {
        std::vector<Point> out;
        for (const auto& s : port.sent) {
            if (s.uCmd != CMD_WRITE_DATA) continue;
            saltrune::ByteReader r(s.payload.data(), s.payload.size());
            // The RTU number leads the payload; the blocks follow it.
            r.i32();
            while (r.uLeft() >= 8) {
                const int32_t lAddr = r.i32(), lCount = r.i32();
                // Address 0 with count 0 is the end block, not a point.
                if (lAddr == 0 && lCount == 0) break;
                for (int32_t k = 0; k < lCount && r.uLeft() > 0; ++k) {
                    // The width is looked up by the block's first address, so it holds for the
                    // whole block.
                    const size_t n = width.count(lAddr) ? width.at(lAddr) : 4;
                    // Only one-word points move the address on: a block at 500 with count 3 gives
                    // 500, 501 and 502. Wider points keep the block's address.
                    Point p{s.iQid, s.lType, lAddr + (n == 4 ? k : 0), Bytes()};
                    const auto v = r.sView(std::min(n, r.uLeft()));
                    p.value.assign(v.begin(), v.end());
                    out.push_back(p);
                }
            }
        }
        return out;
    }
    // address -> word of the points sent to iQid.
    std::map<int32_t, uint32_t> words(int iQid) const {
        // A later write to the same address replaces the earlier one, so this shows the final
        // values and not the order or number of writes.
        std::map<int32_t, uint32_t> m;
        for (const Point& p : points())
            if (p.iQid == iQid) m[p.lAddress] = uWord(p.value);
        return m;
    }

    fs::path root;
    rtu_test::RtuTestPort port;
    sa::AutomationContext ctx;
    ::AutomationRow row;
    sa::RowState state;
    sa::ReportRecord rec;
    // Bytes of a point by address, for those that are not one word; a text point needs 256 here.
    std::map<int32_t, size_t> width;
};

}  // namespace subs_test
