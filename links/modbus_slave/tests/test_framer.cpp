/*
 * Runs the framer over a table of byte runs, without a serial port. Each case feeds its runs to
 * one Framer with addresses 5 and 7 attached, calls eSilence() after each run and compares the
 * outcome, written as text, with the expected one. Because the framer is kept between runs, a good
 * request placed second also proves that the refused or broken run before it left nothing behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framer.hpp"
#include "saltrune/crc16.hpp"
#include "saltrune_test/hex.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// "05 03 00 00 00 0A +" : hex bytes; "+" appends the CRC of what precedes it
// in the same text; "xNN*K" repeats byte NN K times.
constexpr auto& vHex = saltrune_test::hexTokens;

constexpr const saltrune_test::HexText& sHex = saltrune_test::spacedHex;

struct Case {
    const char* what;
    uint32_t flags;
    // Byte runs, each ended by a silence.
    std::vector<std::string> runs;
    // What each silence yields: "" nothing, "F:<hex>" a frame, "U:<hex>" an exception.
    std::vector<std::string> expect;
};

class FramerTable : public ::testing::TestWithParam<Case> {};

TEST_P(FramerTable, Frames) {
    const Case& c = GetParam();
    mbslave::Framer fr([](uint8_t b) { return b == 5 || b == 7; }, c.flags);
    // The loop indexes expect by run, so a case with unequal lists has to stop here.
    ASSERT_EQ(c.runs.size(), c.expect.size());
    for (size_t i = 0; i < c.runs.size(); ++i) {
        for (uint8_t b : vHex(c.runs[i])) {
            fr.eByte(b);
            // Checked after each byte, since a silence sets the held count back to 0 and would
            // hide an overrun.
            ASSERT_LE(fr.uHeld(), mbslave::FRAME_BUF_SIZE);
        }
        const mbslave::RxEvent ev = fr.eSilence();
        std::string got;
        if (ev == mbslave::RxEvent::Frame) got = "F:" + sHex(fr.pFrame(), fr.uLength());
        if (ev == mbslave::RxEvent::Unsupported) got = "U:" + sHex(fr.pReply(), 5);
        std::string want;
        // The two-character prefix is kept and the rest is parsed and printed again, so that "+"
        // becomes real CRC bytes and the spacing matches what sHex() gives for the received bytes.
        if (!c.expect[i].empty()) want = c.expect[i].substr(0, 2) + sHex(vHex(c.expect[i].substr(2)));
        EXPECT_EQ(got, want) << c.what << ", run " << i;
        EXPECT_EQ(fr.eState(), mbslave::RxState::Hunt);
    }
}

const std::string kRead = "05 03 00 00 00 0A +";
const std::string kReadF = "F:" + kRead;
// 7 bytes up to the byte count 0x14 = 20, then 20 data bytes and 2 of CRC: 29 in all.
const std::string kWrite10 = "05 10 00 00 00 0A 14 x11*20 +";

// The oversized cases pass the 256-byte buffer by their announced lengths: function 16 with count
// 255 needs 7 + 255 + 2 = 264, function 23 with count 250 needs 11 + 250 + 2 = 263, and the PLC
// message 5 + 255 + 2 = 262. Filling the first with 05, an attached address, makes the framer
// start false frames inside the discarded data. Exceptions carry the function with its top bit
// set: 08 becomes 88, 18 becomes 98. The 300-byte refused frame overruns the side buffer and so
// gets no exception.
INSTANTIATE_TEST_SUITE_P(
    Cases, FramerTable,
    ::testing::Values(
        Case{"read holding registers", 0, {kRead}, {kReadF}},
        Case{"unattached address, then the next request", 0, {"06 03 00 00 00 0A +", kRead}, {"", kReadF}},
        Case{"garbage, then the next request", 0, {"x99*40", kRead}, {"", kReadF}},
        Case{"function 16 of 10 registers is 29 bytes", 0, {kWrite10}, {"F:" + kWrite10}},
        Case{"function 15", 0, {"05 0F 00 00 00 0A 02 FF 03 +"}, {"F:05 0F 00 00 00 0A 02 FF 03 +"}},
        Case{"function 23", 0, {"05 17 00 00 00 02 00 10 00 01 02 12 34 +"},
             {"F:05 17 00 00 00 02 00 10 00 01 02 12 34 +"}},
        Case{"byte count 255 is discarded, the next request is answered", 0,
             {"05 10 00 00 00 80 FF x00*255 +", kRead}, {"", kReadF}},
        Case{"byte count 255 with address bytes inside", 0, {"05 10 00 00 00 80 FF x05*255 +", kRead},
             {"", kReadF}},
        Case{"function 23 write count 250 is discarded", 0, {"05 17 00 00 00 02 00 10 00 7D FA x00*250 +", kRead},
             {"", kReadF}},
        Case{"PLC message announcing 255 bytes is discarded", 0, {"05 41 00 00 FF x00*255 +", kRead},
             {"", kReadF}},
        Case{"PLC message with byte 4 = 0 is 7 bytes", 0, {"05 41 01 02 00 +"}, {"F:05 41 01 02 00 +"}},
        Case{"PLC message with data", 0, {"05 42 01 02 03 AA BB CC +"}, {"F:05 42 01 02 03 AA BB CC +"}},
        Case{"file function 25 is 8 bytes", 0, {"05 19 00 01 00 02 +"}, {"F:05 19 00 01 00 02 +"}},
        Case{"file function 24 is 16 bytes", 0, {"05 18 00 01 00 02 01 02 03 04 05 06 07 08 +"},
             {"F:05 18 00 01 00 02 01 02 03 04 05 06 07 08 +"}},
        Case{"function 8 is served without flag 0x08", 0, {"05 08 00 00 12 34 +"}, {"F:05 08 00 00 12 34 +"}},
        Case{"function 8 refused with flag 0x08", 0x08, {"05 08 00 00 12 34 +"}, {"U:05 88 01 +"}},
        Case{"function 24 refused with flag 0x08", 0x08, {"05 18 00 01 00 02 01 02 03 04 05 06 07 08 +"},
             {"U:05 98 01 +"}},
        Case{"function 7 gets exception 1", 0, {"07 07 +", kRead}, {"U:07 87 01 +", kReadF}},
        Case{"refused function with a bad CRC gets nothing", 0, {"05 07 00 00"}, {""}},
        Case{"bad CRC is dropped", 0, {"05 03 00 00 00 0A 00 00", kRead}, {"", kReadF}},
        Case{"cut short by silence", 0, {"05 03 00 00", kRead}, {"", kReadF}},
        Case{"bytes after a complete frame are dropped", 0, {kRead + " " + kRead}, {kReadF}},
        Case{"refused frame longer than the buffer", 0, {"05 63 x00*300 +", kRead}, {"", kReadF}}));

}  // namespace
