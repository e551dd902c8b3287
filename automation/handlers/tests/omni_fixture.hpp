// An OMNI flow computer behind the handler fixture's point database: the
// device keeps its own registers, takes the values the RTU task writes
// (and reacts as a script says), and the database sees them only when a
// poll copies them over: at a scan request, or when the test polls.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "handler_fixture.hpp"
#include "saltrune_test/fake_rtu_task.hpp"

namespace handler_test {

class OmniFixture : public HandlerFixture {
protected:
    void SetUp() override {
        HandlerFixture::SetUp();
        port.onSend = [this](const rtu_test::RtuTestPort::Sent& s) { vServeOmni(s); };
        db.vKeepWrites();
        task.vServeOn(port, kProt);
        ctx.fnGenerateReport = [this](sa::AutomationContext& c, ::AutomationRow&, sa::RtuEntry&) {
            ++reports;
            std::array<int32_t, 9> a{};
            std::copy_n(c.pState->alData, 9, a.begin());
            reported.push_back(a);
            return std::string("/tmp/report");
        };
    }

    void vServeOmni(const rtu_test::RtuTestPort::Sent& s) {
        saltrune::ByteReader r(s.payload.data(), s.payload.size());
        if (s.uCmd == CMD_WRITE_DATA) {
            r.i32();
            const int32_t a = r.i32();
            r.i32();
            const int32_t v = r.i32();
            if (s.iQid == kProt) {
                deviceWrites.push_back({s.iQid, a, v});
                device[a] = v;
                if (onDeviceWrite) onDeviceWrite(a, v);
            } else if (s.iQid == kDbm) {
                pointSets.push_back({s.iQid, a, v});
            }
            return;
        }
        if (s.iQid == kScan) {
            scans.push_back(r.i32());
            if (bPollOnScan) vPoll(true);
            return;
        }
        if (s.iQid == kDbm && (s.uCmd == CMD_READ_DATA || s.uCmd == CMD_READ_TYPED)) {
            r.i32();
            reads.push_back(r.i32());
        }
    }
    // Reads of the database taken and never answered.
    void vDbmSilent(bool b) { db.vReadsOfType(0, b ? ReadRule::Silent : ReadRule::Answer); }
    // The device's registers into the database; the registers of the
    // scan record only when that is scanned.
    void vPoll(bool bScan = false) {
        for (auto [a, v] : device)
            if (bScan || !scanOnly.count(a)) regs[a] = v;
    }
    void vDevice(int32_t lAddress, std::initializer_list<int32_t> values) {
        for (int32_t v : values) device[lAddress++] = v;
    }
    std::vector<Write> writesTo(int32_t lAddress) const {
        std::vector<Write> v;
        for (const Write& w : deviceWrites)
            if (w.lAddress == lAddress) v.push_back(w);
        return v;
    }
    std::vector<int32_t> setsOf(int32_t lAddress) const {
        std::vector<int32_t> v;
        for (const Write& w : pointSets)
            if (w.lAddress == lAddress) v.push_back(w.lValue);
        return v;
    }
    void vClearLogs() {
        deviceWrites.clear();
        pointSets.clear();
        scans.clear();
        reads.clear();
        reported.clear();
        port.sent.clear();
    }

    saltrune_test::FakeRtuTask task;
    std::map<int32_t, int32_t> device;
    std::function<void(int32_t, int32_t)> onDeviceWrite;
    std::vector<Write> deviceWrites;
    std::vector<Write> pointSets;
    std::vector<int32_t> scans;
    std::vector<int32_t> reads;  // the address of every database read
    std::vector<std::array<int32_t, 9>> reported;
    std::set<int32_t> scanOnly;
    bool bPollOnScan = true;
};

}  // namespace handler_test
