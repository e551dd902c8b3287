// A row of one RTU behind a test port with the shared point database on
// it (registers by address, typed and raw reads), every write and scan
// request recorded.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "diag_capture.hpp"
#include "rtu/rtu_directory.hpp"
#include "rtu_test_port.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/wire.hpp"
#include "saltrune_test/fake_dbm.hpp"

namespace handler_test {

using rtu_test::Bytes;
using rtu_test::words;
using rtu_test::operator+;
namespace sa = saltrune::automation;
namespace fs = std::filesystem;

inline constexpr int kCh = 1;
inline constexpr int kRtu = 7;
inline constexpr int kDbm = 5;
inline constexpr int kProt = 6;
inline constexpr int kScan = 9;
inline constexpr int kServer = 55;

inline bool bHas(const std::vector<std::string>& lines, const std::string& s) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
}

// One CMD_WRITE_DATA as it went out: queue, address and value of its one
// block, and whether the end block followed.
struct Write {
    int iQid;
    int32_t lAddress;
    int32_t lValue;
    bool operator==(const Write&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const Write& w) {
    return o << "{q" << w.iQid << " @" << w.lAddress << " =" << w.lValue << "}";
}

class HandlerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        vOpenCapturedDiagAll("ReportProc");
        char tmpl[] = "/tmp/handlersXXXXXX";
        root = mkdtemp(tmpl);
        setenv("SALTRUNE_ROOT", root.c_str(), 1);
        fs::create_directories(root / "tmp/saltrune");
        fs::create_directories(root / "usr/saltrune/config/Channel01");
        ctx.xExchange.vSetPort(&port);
        ctx.alChanQid[kCh] = 3;
        ctx.fnFindChannel = [this](int ch, const char* n) {
            ++lookups;
            if (ch != kCh) return -1;
            const std::string s(n);
            if (s == "DBM") return bDbmKnown ? kDbm : -1;
            if (s == "Rtu00007") return kProt;
            if (s == "SCAN") return bScanKnown ? kScan : -1;
            return -1;
        };
        ctx.fnGenerateReport = [this](sa::AutomationContext&, ::AutomationRow&, sa::RtuEntry&) {
            ++reports;
            return std::string("/tmp/report");
        };
        ctx.fnNow = [this] { return now; };
        row.lChannel = kCh;
        row.lRtu = kRtu;
        row.lType = 51;
        row.lComms = -1;
        state.OutSlot = sa::SLOT_NONE;
        ctx.pRow = &row;
        ctx.pState = &state;
        ctx.uRowNum = 1;
        ctx.uRowNdx = 16;
        // The database: registers by address (SINT32 unless typed), reads
        // of others refused, requests it does not serve unanswered.
        db.vPointsWhereSet();
        db.vDataRequestsOnly();
        db.vServeOn(port, kDbm);
    }
    void TearDown() override {
        unsetenv("SALTRUNE_ROOT");
        fs::remove_all(root);
    }

    void vRefuse(const rtu_test::RtuTestPort::Sent& s, int32_t lCode) {
        port.vAnswer(s.lType, s.uCmd | MSG_REPLY | MSG_ERROR, kServer, words({lCode}));
    }

    // The writes the handler told (message type 2000, reply queue -1).
    std::vector<Write> writes() const {
        std::vector<Write> out;
        for (const auto& s : port.sent) {
            if (s.uCmd != CMD_WRITE_DATA || s.lType != 2000) continue;
            EXPECT_EQ(s.iReplyId, -1);
            EXPECT_EQ(s.uLen, 36u);  // RTU, one block of one value, end block
            saltrune::ByteReader r(s.payload.data(), s.payload.size());
            EXPECT_EQ(r.i32(), kRtu);
            const int32_t a = r.i32();
            EXPECT_EQ(r.i32(), 1);
            const int32_t v = r.i32();
            EXPECT_EQ(r.i32(), 0);
            EXPECT_EQ(r.i32(), 0);
            out.push_back({s.iQid, a, v});
        }
        return out;
    }

    fs::path root;
    rtu_test::RtuTestPort port;
    sa::AutomationContext ctx;
    ::AutomationRow row;
    sa::RowState state;
    using ReadRule = saltrune_test::FakeDbmCore::ReadRule;
    saltrune_test::FakeDbmCore db;
    std::map<int32_t, int32_t>& regs = db.values();
    std::map<int32_t, uint32_t>& types = db.types();
    int reports = 0;
    int lookups = 0;
    bool bDbmKnown = true;
    bool bScanKnown = true;
    std::time_t now = 1700000000;
};

}  // namespace handler_test
