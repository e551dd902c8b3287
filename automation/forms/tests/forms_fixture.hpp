// The writer fixture with the form hooks, the writes a copy sends and a
// small protobuf wire reader of its own to check what mode 10 wrote.
#pragma once

#include <optional>

#include "report_forms.hpp"
#include "saltrune_test/fake_rtu_task.hpp"
#include "writer_fixture.hpp"

namespace forms_test {

using namespace writer_test;

constexpr int kTask = 9;  // the RTU task's queue

inline ReportField xField(const char* sName, uint16_t wFormat, int32_t lOffset, const char* sUnits = "",
                          const char* m1 = "", int iCount = 1) {
    ReportField f = xNamed(sName, wFormat, lOffset, iCount, m1);
    std::strncpy(f.acUnits, sUnits, sizeof f.acUnits - 1);
    return f;
}

class FormsFixture : public WriterFixture {
protected:
    void SetUp() override {
        WriterFixture::SetUp();
        entry.prot.vKnow(kTask);
        hooks.fnSleepUs = [](uint64_t) {};
        port.onSend = [this](const rtu_test::RtuTestPort::Sent& s) { vServeAll(s); };
        task.vServeOn(port, kTask);
        vMode(1, "rep.xml");
    }
    void vMode(uint16_t wMode, const char* sName) {
        vDefine(wMode, sName);
        writer = std::make_unique<ReportWriter>(*list, writer->identity(), &hooks);
    }
    // The writes recorded; the database answers them and the raw reads too,
    // the RTU task the writes to it.
    void vServeAll(const rtu_test::RtuTestPort::Sent& s) {
        if (s.uCmd == ::CMD_WRITE_DATA) {
            saltrune::ByteReader r(s.payload.data(), s.payload.size());
            const int32_t iRtu = r.i32();
            const int32_t iAddr = r.i32();
            r.i32();
            const int32_t lValue = r.i32();
            writes.push_back({s.iQid, iRtu, iAddr, lValue});
            return;
        }
        vServe(s);
    }

    struct Write {
        int iQid;
        int32_t iRtu, iAddr, lValue;
    };
    FormHooks hooks;
    saltrune_test::FakeRtuTask task;
    std::vector<Write> writes;
};

// One field of a protobuf message as the wire gives it.
struct PbField {
    uint32_t uNum = 0;
    uint32_t uWire = 0;
    uint64_t uValue = 0;  // varint, fixed32, fixed64
    std::string sBytes;   // length-delimited
};

// The fields of a message; empty with bOk false at the first fault.
inline std::vector<PbField> vDecodePb(const std::string& s, bool& bOk) {
    std::vector<PbField> out;
    size_t i = 0;
    auto varint = [&](uint64_t& u) {
        u = 0;
        for (int k = 0; k < 10; ++k) {
            if (i >= s.size()) return false;
            const uint8_t b = static_cast<uint8_t>(s[i++]);
            u |= static_cast<uint64_t>(b & 0x7F) << (7 * k);
            if (!(b & 0x80)) return true;
        }
        return false;
    };
    bOk = false;
    while (i < s.size()) {
        uint64_t uTag;
        if (!varint(uTag)) return {};
        PbField f;
        f.uNum = static_cast<uint32_t>(uTag >> 3);
        f.uWire = static_cast<uint32_t>(uTag & 7);
        if (f.uWire == 0) {
            if (!varint(f.uValue)) return {};
        } else if (f.uWire == 1 || f.uWire == 5) {
            const size_t n = f.uWire == 1 ? 8 : 4;
            if (s.size() - i < n) return {};
            for (size_t k = 0; k < n; ++k) f.uValue |= static_cast<uint64_t>(static_cast<uint8_t>(s[i + k])) << (8 * k);
            i += n;
        } else if (f.uWire == 2) {
            uint64_t n;
            if (!varint(n) || n > s.size() - i) return {};
            f.sBytes = s.substr(i, n);
            i += n;
        } else {
            return {};
        }
        out.push_back(f);
    }
    bOk = true;
    return out;
}

inline std::vector<PbField> vDecodePb(const std::string& s) {
    bool bOk;
    std::vector<PbField> v = vDecodePb(s, bOk);
    EXPECT_TRUE(bOk) << "not a protobuf message";
    return v;
}

// The untagged varints of a packed field.
inline std::vector<uint64_t> vPacked(const std::string& s) {
    std::vector<uint64_t> out;
    uint64_t u = 0;
    int k = 0;
    for (char c : s) {
        const uint8_t b = static_cast<uint8_t>(c);
        u |= static_cast<uint64_t>(b & 0x7F) << (7 * k++);
        if (!(b & 0x80)) {
            out.push_back(u);
            u = 0;
            k = 0;
        }
    }
    return out;
}

inline float fBits(uint64_t u) {
    const uint32_t w = static_cast<uint32_t>(u);
    float x;
    std::memcpy(&x, &w, 4);
    return x;
}

}  // namespace forms_test
