// The handler fixture with the write side answered too: values the RTU
// task is given for the device, and points set in the database (which
// then reads them back), both recorded in order.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "handler_fixture.hpp"
#include "rtu/rtu_directory.hpp"
#include "saltrune_test/fake_rtu_task.hpp"

namespace handler_test {

// One write as it went out: where, and the values from there on.
struct Put {
    int32_t lAddress;
    std::vector<int32_t> values;
    bool operator==(const Put&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const Put& p) {
    o << "{@" << p.lAddress << " =";
    for (int32_t v : p.values) o << " " << v;
    return o << "}";
}

class WriteFixture : public HandlerFixture {
protected:
    void SetUp() override {
        HandlerFixture::SetUp();
        const char* tz = std::getenv("TZ");
        if (tz) oldTz = tz;
        bHadTz = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
        db.vKeepWrites();
        task.vServeOn(port, kProt);
        port.onSend = [this](const rtu_test::RtuTestPort::Sent& s) {
            if (s.uCmd != CMD_WRITE_DATA) return;
            saltrune::ByteReader r(s.payload.data(), s.payload.size());
            r.i32();
            const int32_t lAddr = r.i32(), lCount = r.i32();
            Put p{lAddr, {}};
            for (int32_t k = 0; k < lCount && r.bOk(); ++k) p.values.push_back(r.i32());
            if (s.iQid == kProt && s.lType == sa::MT_RTU_WRITE) {
                device.push_back(p);
            } else if (s.iQid == kDbm && s.lType == sa::MT_SAVE_STATUS) {
                points.push_back(p);
            }
        };
    }
    void TearDown() override {
        if (bHadTz)
            setenv("TZ", oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        HandlerFixture::TearDown();
    }
    // One pass of the handler with its log lines.
    template <class F>
    std::vector<std::string> pass(F fn) {
        return captureDiag("ReportProc", [&] { fn(ctx); });
    }

    std::vector<Put> device;
    std::vector<Put> points;
    saltrune_test::FakeRtuTask task;
    // The device refuses writes (code 5).
    void vDeviceRefuses() { task.script.vFor(CMD_WRITE_DATA, saltrune_test::Script::Refuse, 5); }
    std::string oldTz;
    bool bHadTz = false;
};

}  // namespace handler_test
