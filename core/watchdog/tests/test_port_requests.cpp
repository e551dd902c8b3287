// The pulser's port requests and blink against a fake board: request word
// in, reply word, output image, taken-over bits and port writes out.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <utility>
#include <vector>

#include "port_requests.hpp"

namespace {

using Bytes3 = std::array<uint8_t, 3>;
using Writes = std::vector<std::pair<unsigned, uint8_t>>;

constexpr int32_t kOwnQid = 77;
constexpr int32_t kRequester = 5;

// Test double for the port hardware: reads come from abIn, and writes are only recorded, in call
// order. A test can therefore check which bytes went out and also that none did.
struct FakeBoard final : IoPortBoard {
    Bytes3 abIn{};
    bool bFailRead = false;
    Writes writes;
    // Reports success for any index and changes neither abIn nor the image, so a port number that
    // slipped through would show up as an extra entry in writes.
    int iWrite(unsigned uIndex, uint8_t b) override {
        writes.emplace_back(uIndex, b);
        return 0;
    }
    int iRead(unsigned uIndex, uint8_t* pb) override {
        // The failure leaves *pb untouched, so a caller that ignored the result would work with
        // whatever its byte held before.
        if (bFailRead) return -1;
        *pb = abIn.at(uIndex);
        return 0;
    }
};

// The pulser's image, as the tests set it up.
struct Image {
    uint8_t out[3];
    uint8_t mask[3];
    Image(Bytes3 o, Bytes3 m) {
        std::memcpy(out, o.data(), 3);
        std::memcpy(mask, m.data(), 3);
    }
    // The view refers to this object's own arrays, which is how changes made through it become
    // visible in aOut() and aMask(). The Image must outlive every call that is given the view.
    PortImage x() { return PortImage{out, mask}; }
    Bytes3 aOut() const { return {out[0], out[1], out[2]}; }
    Bytes3 aMask() const { return {mask[0], mask[1], mask[2]}; }
};

ModuleMessage xRequest(uint32_t uCmd, uint32_t uWord) {
    ModuleMessage m;
    // Zeroing the whole message first keeps stack leftovers out of the fields that are not set
    // here.
    std::memset(&m, 0, sizeof m);
    m.lType = 2000;
    m.uCmd = uCmd;
    // Differs from kOwnQid on purpose: the reply check can only pass if the served message had its
    // reply id replaced.
    m.iReplyId = kRequester;
    m.vSetWord0(static_cast<int32_t>(uWord));
    return m;
}

// Port request word: value byte, mask byte, port index byte.
constexpr uint32_t uPortWord(uint8_t v, uint8_t mask, uint8_t index) {
    // The casts widen the bytes before shifting. uPortWord(0xA5, 0xF0, 2) gives 0x0002F0A5: value
    // in bits 0-7, mask in bits 8-15, index in bits 16-23.
    return v | (static_cast<uint32_t>(mask) << 8) | (static_cast<uint32_t>(index) << 16);
}

constexpr uint32_t kReply = MSG_REPLY;
constexpr uint32_t kFail = MSG_REPLY | MSG_ERROR;

// One request with the image before it and everything expected after it. An empty writes list is a
// real expectation: the request must not touch the board.
struct Case {
    const char* name;
    bool bAccess;
    Bytes3 out, mask;
    uint32_t uCmd, uWord;
    uint32_t uReplyCmd;
    uint32_t uReplyWord;
    Bytes3 outAfter, maskAfter;
    Writes writes;
};

// A masked write merges: with 0x0F on port 2, value 0xA5 and mask 0xF0, the output is (0x0F &
// 0x0F) | (0xA5 & 0xF0) = 0xAF, and the mask grows from 0x01 to 0xF1. Mask 0 instead stores the
// value whole and clears the taken-over bits. A read adds the input byte to the request word, so a
// low byte of 0x10 plus 0xF0 carries into the mask byte: 0x00020010 becomes 0x00020100. Without
// access the request is echoed even for index 9, so the index is not judged there.
const Case kCases[] = {
    {"write_sets_bits_and_takes_them_over", true, {2, 0, 0}, {0, 0, 0},
     CMD_WRITE_DATA, uPortWord(1, 1, 0), kReply | CMD_WRITE_DATA, uPortWord(1, 1, 0),
     {3, 0, 0}, {1, 0, 0}, {{0, 3}}},
    {"write_only_touches_masked_bits", true, {2, 0, 0x0F}, {0, 0, 0x01},
     CMD_WRITE_DATA, uPortWord(0xA5, 0xF0, 2), kReply | CMD_WRITE_DATA, uPortWord(0xA5, 0xF0, 2),
     {2, 0, 0xAF}, {0, 0, 0xF1}, {{2, 0xAF}}},
    {"write_mask0_hands_port_back", true, {3, 0, 0}, {0x03, 0, 0},
     CMD_WRITE_DATA, uPortWord(2, 0, 0), kReply | CMD_WRITE_DATA, uPortWord(2, 0, 0),
     {2, 0, 0}, {0, 0, 0}, {{0, 2}}},
    {"write_index3_not_found", true, {2, 0, 0}, {0, 0, 0},
     CMD_WRITE_DATA, uPortWord(1, 1, 3), kFail | CMD_WRITE_DATA, ERR_NOT_FOUND,
     {2, 0, 0}, {0, 0, 0}, {}},
    {"write_without_access_echoes", false, {2, 0, 0}, {0, 0, 0},
     CMD_WRITE_DATA, uPortWord(1, 1, 9), kReply | CMD_WRITE_DATA, uPortWord(1, 1, 9),
     {2, 0, 0}, {0, 0, 0}, {}},
    {"status_0_sets_status_bit", true, {1, 0, 0}, {0, 0, 0},
     CMD_STATUS_OUTPUT, 0, kReply | CMD_STATUS_OUTPUT, 0,
     {3, 0, 0}, {2, 0, 0}, {{0, 3}}},
    {"status_other_clears_output_byte", true, {3, 0, 0}, {0, 0, 0},
     CMD_STATUS_OUTPUT, 7, kReply | CMD_STATUS_OUTPUT, 7,
     {0, 0, 0}, {2, 0, 0}, {{0, 0}}},
    {"status_taken_over_does_nothing", true, {0, 0, 0}, {2, 0, 0},
     CMD_STATUS_OUTPUT, 0, kReply | CMD_STATUS_OUTPUT, 0,
     {0, 0, 0}, {2, 0, 0}, {}},
    {"status_without_access_echoes", false, {0, 0, 0}, {0, 0, 0},
     CMD_STATUS_OUTPUT, 0, kReply | CMD_STATUS_OUTPUT, 0,
     {0, 0, 0}, {0, 0, 0}, {}},
    {"read_returns_input_byte", true, {2, 0, 0}, {0, 0, 0},
     CMD_READ_DATA, uPortWord(0, 0, 1), kReply | CMD_READ_DATA, uPortWord(0x5A, 0, 1),
     {2, 0, 0}, {0, 0, 0}, {}},
    {"read_adds_input_to_word", true, {2, 0, 0}, {0, 0, 0},
     CMD_READ_DATA, uPortWord(0x10, 0, 2), kReply | CMD_READ_DATA, uPortWord(0x10, 0, 2) + 0xF0,
     {2, 0, 0}, {0, 0, 0}, {}},
    {"read_index3_not_found", true, {2, 0, 0}, {0, 0, 0},
     CMD_READ_DATA, uPortWord(0, 0, 3), kFail | CMD_READ_DATA, ERR_NOT_FOUND,
     {2, 0, 0}, {0, 0, 0}, {}},
    {"read_without_access_echoes", false, {2, 0, 0}, {0, 0, 0},
     CMD_READ_DATA, uPortWord(0, 0, 1), kReply | CMD_READ_DATA, uPortWord(0, 0, 1),
     {2, 0, 0}, {0, 0, 0}, {}},
    {"unknown_code", true, {2, 0, 0}, {0, 0, 0},
     CMD_POLL, 1, kFail | CMD_POLL, ERR_NOT_SUPPORTED,
     {2, 0, 0}, {0, 0, 0}, {}},
    {"extra_bit_is_unknown", true, {2, 0, 0}, {0, 0, 0},
     CMD_WRITE_DATA | 0x10000, uPortWord(1, 1, 0), kFail | CMD_WRITE_DATA | 0x10000, ERR_NOT_SUPPORTED,
     {2, 0, 0}, {0, 0, 0}, {}},
};

// Test names carry the case name, not a byte dump.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PortRequest : public ::testing::TestWithParam<Case> {};

TEST_P(PortRequest, ReplyImageAndWrites) {
    const Case& c = GetParam();
    FakeBoard board;
    board.abIn = {0x11, 0x5A, 0xF0};
    Image img(c.out, c.mask);
    ModuleMessage m = xRequest(c.uCmd, c.uWord);
    // A null board is how missing port access is expressed, so the bAccess = false cases run
    // through the same call. The request is overwritten in place by its reply.
    const size_t len = uServePortRequest(&m, uSendLen(4), img.x(), c.bAccess ? &board : nullptr, kOwnQid);
    // The length is the same for refusals as for successes, since both carry one word.
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(m.uCmd, c.uReplyCmd);
    EXPECT_EQ(m.iReplyId, kOwnQid);
    EXPECT_EQ(static_cast<uint32_t>(m.iWord0()), c.uReplyWord);
    EXPECT_EQ(img.aOut(), c.outAfter);
    EXPECT_EQ(img.aMask(), c.maskAfter);
    // Compares order and count too, so writing the right byte twice would fail.
    EXPECT_EQ(board.writes, c.writes);
}

// The case name becomes part of the test name, so it must be unique and limited to letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, PortRequest, ::testing::ValuesIn(kCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST(PortRequestEdge, ShortRequestReadsMissingWordAsZero) {
    FakeBoard board;
    Image img({2, 0, 0}, {0, 0, 0});
    // A stale word from an earlier message must not be taken for this one.
    ModuleMessage m = xRequest(CMD_WRITE_DATA, uPortWord(0xFF, 0xFF, 0));
    // Only the head counts as received, although the buffer still holds value 0xFF and mask 0xFF.
    // Using them would leave port 0 at 0xFF instead of 0.
    uServePortRequest(&m, MSG_HEAD_LEN, img.x(), &board, kOwnQid);
    EXPECT_EQ(img.aOut(), (Bytes3{0, 0, 0}));  // mask 0, value 0 on port 0
    EXPECT_EQ(board.writes, (Writes{{0, 0}}));
}

TEST(PortRequestEdge, FailedReadIsADeviceError) {
    FakeBoard board;
    board.bFailRead = true;
    Image img({2, 0, 0}, {0, 0, 0});
    ModuleMessage m = xRequest(CMD_READ_DATA, uPortWord(0, 0, 0));
    uServePortRequest(&m, uSendLen(4), img.x(), &board, kOwnQid);
    EXPECT_EQ(m.uCmd, kFail | CMD_READ_DATA);
    EXPECT_EQ(m.iWord0(), ERR_DEVICE);
}

// Status output acts once, until a mask-0 write gives port 0 back.
TEST(PortSequence, StatusOutputOnceUntilPortHandedBack) {
    FakeBoard board;
    Image img({2, 0, 0}, {0, 0, 0});
    auto send = [&](uint32_t cmd, uint32_t word) {
        ModuleMessage m = xRequest(cmd, word);
        uServePortRequest(&m, uSendLen(4), img.x(), &board, kOwnQid);
    };
    // Any word but 0 clears the output byte and takes the status bit over; that taken-over bit is
    // what makes the next status request a no-op.
    send(CMD_STATUS_OUTPUT, 1);
    EXPECT_EQ(img.out[0], 0);
    send(CMD_STATUS_OUTPUT, 0);
    EXPECT_EQ(img.out[0], 0) << "a second status request changed the output";
    // Mask 0 clears the taken-over bits, so the following status request acts again.
    send(CMD_WRITE_DATA, uPortWord(0, 0, 0));
    EXPECT_EQ(img.mask[0], 0);
    send(CMD_STATUS_OUTPUT, 0);
    EXPECT_EQ(img.out[0], OUT_STATUS);
    EXPECT_EQ(img.mask[0], OUT_STATUS);
}

// The blink toggles bit 0 unless a write has taken it over.
TEST(PortSequence, BlinkStopsWhileRunLedBitTakenOver) {
    FakeBoard board;
    Image img({2, 0, 0}, {0, 0, 0});
    // The result tells whether a byte was written. Two blinks take the image from 2 to 3 and back
    // to 2, leaving the status bit alone.
    EXPECT_TRUE(bBlinkPort(img.x(), &board));
    EXPECT_TRUE(bBlinkPort(img.x(), &board));
    EXPECT_EQ(board.writes, (Writes{{0, 3}, {0, 2}}));

    ModuleMessage m = xRequest(CMD_WRITE_DATA, uPortWord(1, 1, 0));
    uServePortRequest(&m, uSendLen(4), img.x(), &board, kOwnQid);
    // Drops the byte written by the request itself, so that only writes by the blink are checked.
    board.writes.clear();
    EXPECT_FALSE(bBlinkPort(img.x(), &board));
    EXPECT_TRUE(board.writes.empty());
    EXPECT_EQ(img.out[0], 3);

    // Hands the port back with bit 0 still set, so the next blink has to switch it off: 3 becomes
    // 2.
    m = xRequest(CMD_WRITE_DATA, uPortWord(3, 0, 0));
    uServePortRequest(&m, uSendLen(4), img.x(), &board, kOwnQid);
    board.writes.clear();
    EXPECT_TRUE(bBlinkPort(img.x(), &board));
    EXPECT_EQ(board.writes, (Writes{{0, 2}}));
    EXPECT_FALSE(bBlinkPort(img.x(), nullptr));
}

}  // namespace
