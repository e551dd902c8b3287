// One pod function on one row: slot 0 and slot 41 prepared as the fetches
// leave them, the row's fields set, the function called through the
// dispatch table, against the test point database (which here also
// answers raw reads) with the log lines it wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "diag_capture.hpp"
#include "pod_model.hpp"
#include "pod_test_port.hpp"

namespace pod_test {

// The test database, answering CMD_READ_DATA with the points' raw 32-bit words.
class RawReadPort : public PodTestPort {
public:
    RawReadPort() { vRawReads(); }
};

// A payload as its 32-bit words.
inline std::vector<int32_t> words(const Bytes& b) {
    std::vector<int32_t> w;
    saltrune::ByteReader r(b.data(), b.size());
    for (size_t k = 0; k + 4 <= b.size(); k += 4) w.push_back(r.i32());
    return w;
}

inline constexpr uint8_t OPER_LIT = 16;  // SINT32 literal
inline constexpr uint8_t OPER_TXT = 10;  // text literal

class FnRowTest : public ::testing::Test {
protected:
    void SetUp() override {
        vOpenCapturedDiagAll("PODTEST");
        vResetPodWorld(port);
        rtu.lAddress = kRtu;
        rtu.wCategory = 16;
        pod.uNumber = 12;
    }
    void TearDown() override {
        sp::vSetPodPort(nullptr);
        sp::xPodExchange().vSetWaitMs(sp::POD_ANSWER_WAIT_MS);
        vClearPods();
    }

    // Slot 0 as a value of each type.
    static void vSrcInt(int32_t v) { sp::vPutInt(0, v); }
    static void vSrcReal(float v) { sp::vPutReal(0, v); }
    static void vSrcText(const std::string& s) { sp::vPutText(0, s.c_str()); }
    // Slot 41: an integer operand (its text too, as the fetch converts),
    // or a text operand.
    static void vOperInt(int32_t v) {
        sp::vPutInt(sp::SLOT_OPERAND, v);
        std::snprintf(sp::_xStack.aSStack[sp::SLOT_OPERAND], sp::TEXT_SIZE, "%d", v);
    }
    static void vOperText(const std::string& s) { sp::vPutText(sp::SLOT_OPERAND, s.c_str()); }

    // Runs code on a row of these fields; the log lines.
    std::vector<std::string> run(uint8_t code, int32_t lSrc = 500, uint8_t bOperType = OPER_LIT,
                                 const std::string& sOperand = "", uint8_t bCast = dbm::PT_SINT32) {
        uint8_t row[23] = {};
        saltrune::ByteWriter(row, 4).i32(lSrc);
        row[4] = code;
        row[5] = bOperType;
        std::memcpy(row + 6, sOperand.data(), std::min<size_t>(sOperand.size(), 12));
        row[22] = bCast;
        sp::PodRun r;
        r.pRtu = &rtu;
        r.pMsg = &msg;
        r.pPod = &pod;
        r.uPodNumber = pod.uNumber;
        r.row.p = row;
        r.uRow = 7;
        r.bFunctionCode = code;
        EXPECT_NE(sp::_apfnPod[code], nullptr) << int(code);
        if (!sp::_apfnPod[code]) return {};
        sp::PodEnd end = sp::PodEnd::EndRun;
        auto log = captureDiag("PODTEST", [&] { end = sp::_apfnPod[code](r); });
        EXPECT_EQ(end, sp::PodEnd::Store);
        return log;
    }
    static bool bLogged(const std::vector<std::string>& log, const std::string& s) {
        for (const auto& l : log)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
    static std::string sText0() { return sp::_xStack.aSStack[0]; }

    RawReadPort port;
    sp::PodRtu rtu;
    sp::Pod pod;
    ModuleMessage msg{};
};

}  // namespace pod_test
