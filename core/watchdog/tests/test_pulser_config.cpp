// Watchdog.1.cfg body and the reset-file request, as tables.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "pulser_config.hpp"

namespace {

struct ConfigCase {
    const char* name;
    std::vector<uint8_t> body;
    int rc;
    uint32_t uPeriod;
    bool bBoardFlag;
    uint16_t uPort;
};

// Words are little-endian. 05 00 00 80 reads as 0x80000005: bit 31 is the board flag and the rest
// is period 5. 80 02 34 12 reads as 0x12340280, of which the low half, 0x0280, is the port. A
// partial port word is not an error, but a partial period is.
const ConfigCase kConfigs[] = {
    {"period_only_default_port", {0x01, 0, 0, 0}, 0, 1, false, 0x378},
    {"board_flag_is_bit31", {0x05, 0, 0, 0x80}, 0, 5, true, 0x378},
    {"port_word_low_16_bits", {0x05, 0, 0, 0, 0x80, 0x02, 0x34, 0x12}, 0, 5, false, 0x0280},
    {"partial_port_word_default", {0x05, 0, 0, 0, 0x80, 0x02}, 0, 5, false, 0x378},
    {"period_150_kept_raw", {0x96, 0, 0, 0}, 0, 150, false, 0x378},
    {"empty_refused", {}, -1, 0, false, 0x378},
    {"short_period_refused", {0x01, 0x00}, -1, 0, false, 0x378},
};

// Test names carry the case name, not a byte dump.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class PulserConfigParse : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(PulserConfigParse, Fields) {
    const ConfigCase& c = GetParam();
    // A fresh object for each case, so refused bodies are also checked for leaving period 0, no
    // flag and port 0x378.
    PulserConfig cfg;
    EXPECT_EQ(iParsePulserConfig(c.body.data(), c.body.size(), cfg), c.rc);
    EXPECT_EQ(cfg.uPeriod, c.uPeriod);
    EXPECT_EQ(cfg.bBoardFlag, c.bBoardFlag);
    EXPECT_EQ(cfg.uPort, c.uPort);
}

INSTANTIATE_TEST_SUITE_P(Table, PulserConfigParse, ::testing::ValuesIn(kConfigs),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST(PulserConfigClamp, AboveHundredIsHundred) {
    // Zero passes through unchanged: the clamp has an upper limit only. Parsing keeps 150 as it
    // is, so the limit applies only where this function is called.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 0}, {1, 1}, {100, 100}, {101, 100}, {150, 100}, {0x7FFFFFFF, 100}};
    for (auto [in, out] : cases) EXPECT_EQ(uClampPeriod(in), out) << in;
}

TEST(ResetRequestClassify, ReconfigureBeforeStopElseReboot) {
    // The words are found anywhere in the text and are case-sensitive. "reconfigure" wins even
    // when "stop" comes first, and anything unrecognised, including empty text, means a reboot.
    const std::pair<const char*, ResetRequest> cases[] = {
        {"reconfigure", ResetRequest::Reconfigure},
        {"stop then reconfigure\n", ResetRequest::Reconfigure},
        {"stop", ResetRequest::Stop},
        {"please stop now\n", ResetRequest::Stop},
        {"", ResetRequest::Reboot},
        {"reboot\n", ResetRequest::Reboot},
        {"recon", ResetRequest::Reboot},
        {"STOP", ResetRequest::Reboot},
    };
    for (auto [text, want] : cases) EXPECT_EQ(eClassifyReset(text), want) << '"' << text << '"';
}

}  // namespace
