#include <gtest/gtest.h>

#include <array>

#include "enip_session.hpp"
#include "hex.hpp"

namespace {

// A route of two hops (backplane slot 2, then port 2 to station 7) before
// the Message Router: a path neither program's own route has, so the
// length words are seen to follow the path.
const uint8_t kTwoHops[] = {0x01, 0x02, 0x12, 0x01, 0x07, 0x00, 0x20, 0x02, 0x24, 0x01};

enip::ForwardOpen xOpen(std::span<const uint8_t> path) {
    enip::ForwardOpen fo;
    fo.uSession = 0x11223344;
    fo.bTimeoutTicks = 14;
    fo.wConnSerial = 0x0507;
    fo.wVendor = 0x1234;
    fo.uOriginatorSerial = 0x0A0B0C0D;
    fo.bMultiplier = 1;
    fo.uRpi = 0x001F8240;
    fo.wParams = 0x4312;
    fo.path = path;
    return fo;
}

}  // namespace

TEST(EnipSession, ForwardOpenLengthsFollowThePath) {
    std::array<uint8_t, 128> out{};
    const size_t n = enip::uBuildForwardOpen(out, xOpen(kTwoHops));
    ASSERT_EQ(n, 24u + 16u + 42u + sizeof kTwoHops);
    EXPECT_EQ(X({out.data(), n}),
              X(H("6f00 4400 44332211 00000000 0000000000000000 00000000"  // 16 + 52 behind the header
                  "00000000 0000 0200 0000 0000 b200 3400"                 // item of 52
                  "54 02 20062401 0a 0e 00000000 0001000b 0705 3412 0d0c0b0a 01 000000"
                  "40821f00 1243 40821f00 1243 a3 05"                      // five path words
                  "0102 1201 0700 2002 2401")));
}

TEST(EnipSession, ForwardOpenRefusesWhatItCannotCarry) {
    std::array<uint8_t, 128> out{};
    const uint8_t abOdd[] = {0x20, 0x02, 0x24};  // a path is whole words
    EXPECT_EQ(enip::uBuildForwardOpen(out, xOpen(abOdd)), 0u);
    // A buffer one byte short of the request.
    std::array<uint8_t, 24 + 16 + 42 + sizeof kTwoHops - 1> shortOut{};
    EXPECT_EQ(enip::uBuildForwardOpen(shortOut, xOpen(kTwoHops)), 0u);
}

TEST(EnipSession, RegisterCarriesTheSenderContextOrZeros) {
    std::array<uint8_t, 28> out{};
    const uint8_t abCtx[8] = {'c', 't', 'x', '-', '0', '0', '0', '1'};
    ASSERT_EQ(enip::uBuildRegister(out, abCtx), 28u);
    EXPECT_EQ(X(out), X(H("6500 0400 00000000 00000000 6374782d30303031 00000000 0100 0000")));
    ASSERT_EQ(enip::uBuildRegister(out, nullptr), 28u);
    EXPECT_EQ(X(out), X(H("6500 0400 00000000 00000000 0000000000000000 00000000 0100 0000")));
    std::array<uint8_t, 27> shortOut{};
    EXPECT_EQ(enip::uBuildRegister(shortOut, nullptr), 0u);
}
