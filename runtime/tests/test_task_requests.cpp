// The requests to RTU tasks, to a started module and to the name tables,
// byte for byte as their senders have always composed them. The message is
// filled with 0xee first: what the builder leaves is the caller's.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "saltrune/clients/control_client.hpp"
#include "saltrune/clients/root_client.hpp"
#include "saltrune/clients/rtu_task.hpp"
#include "saltrune_test/hex.hpp"

namespace {

using namespace saltrune;
using saltrune_test::Bytes;
using saltrune_test::hex;

// The bytes a send of uSend takes after the type word.
Bytes sent(const ModuleMessage& m, size_t uSend) {
    // The length passed to a System V send leaves out the type word, so the count starts at the
    // command word.
    const auto* p = reinterpret_cast<const uint8_t*>(&m.uCmd);
    return Bytes(p, p + uSend);
}

// A Modbus RTU read of two registers from unit 1, CRC included, eight bytes in all.
const uint8_t kFrame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xc4, 0x0b};
// Four different bytes, so the byte order shows: the value must come out as 44332211.
const RequestDeadline kGiveUp{0x11223344};

// The builder returns the send length, and sHex must hold exactly that many bytes.
struct Row {
    const char* sName;
    std::function<size_t(ModuleMessage&)> build;
    long lType;
    const char* sHex;  // from the command word to the send length's end
};

TEST(TaskRequests, BytesAsSent) {
    const uint8_t abKeys[4] = {'a', 'b', 'c', 'd'};
    // 41 bytes of the 0xee fill, two hex digits each. Registering sends 57 bytes: 8 of header, 8
    // of name, and these, which the builder leaves untouched, so not even a NUL follows the name.
    const std::string sFill41(41 * 2, 'e');
    const std::string sRegister = "06000000 07000000 | 52747530 30303035 |" + sFill41;
    // Each expected string ends in 0xee bytes, because the send length runs at least four bytes
    // past what the builder writes. The first row adds up to 36: 8 of header, 8 for the two words
    // before the frame, 8 of frame, 8 of trailer and those 4.
    const Row rows[] = {
        {"pass-through with the give-up time (the console, the slaves)",
         [](ModuleMessage& m) { return rtu::uPassThruRequest(m, 9, 7, 5, kFrame, &kGiveUp); }, 9,
         "0c000000 07000000 | 05000000 08000000 | 01030000 0002c40b | 47495645 44332211 | eeeeeeee"},
        {"pass-through without (the dial-up fallback's multicast)",
         [](ModuleMessage& m) { return rtu::uPassThruRequest(m, 4, 7, 0, {kFrame, 3}); }, 4,
         "0c000000 07000000 | 00000000 03000000 | 010300 | eeeeeeee"},
        {"read data counting the type word in (the console's key block)",
         [](ModuleMessage& m) { return rtu::uReadDataRequest(m, 3, 7, {123, 32, 2}); }, 3,
         "02800000 07000000 | 7b000000 20000000 02000000 | 00000000 | eeeeeeee"},
        {"write data counting the type word in",
         [&](ModuleMessage& m) { return rtu::uWriteDataRequest(m, 3, 7, {123, 32, 2}, abKeys); }, 3,
         "01800000 07000000 | 7b000000 20000000 02000000 | 61626364 | 00000000 00000000 | 00000000 | eeeeeeee"},
        {"configure as the launcher sends it: ten zero bytes",
         [](ModuleMessage& m) { return control::uConfigureRequest(m, MT_CONFIGURE, 7, "/a.cfg", 10); },
         MT_CONFIGURE, "07000000 07000000 | 2f612e636667 | 00000000000000000000 | eeeeeeee"},
        {"configure with the path's NUL only",
         [](ModuleMessage& m) { return control::uConfigureRequest(m, MT_CONFIGURE, 7, "/a.cfg"); }, MT_CONFIGURE,
         "07000000 07000000 | 2f612e636667 00 | eeeeeeee"},
        {"register: the fixed length",
         [](ModuleMessage& m) { return root::uRegisterRequest(m, MT_REGISTER, 7, "Rtu00005"); }, MT_REGISTER,
         sRegister.c_str()},
        {"find a name: its NUL and three bytes of no meaning",
         [](ModuleMessage& m) { return root::uFindNameRequest(m, MT_FIND_NAME, 7, "DBM"); }, MT_FIND_NAME,
         "05000000 07000000 | 44424d00 | eeeeee | eeeeeeee"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        ModuleMessage m;
        // The fill covers the type word too, so the lType check below proves that the builder set
        // it.
        std::memset(&m, 0xee, sizeof m);
        const size_t uSend = r.build(m);
        EXPECT_EQ(m.lType, r.lType);
        // Comparing whole vectors checks the returned length as well as the contents.
        EXPECT_EQ(sent(m, uSend), hex(r.sHex));
    }
}

TEST(TaskRequests, FileTransferGoesAsTheBufferStands) {
    uint8_t abBuf[256];
    // Every byte value occurs once, so a shifted, dropped or repeated byte shows up in the
    // comparison.
    for (size_t k = 0; k < sizeof abBuf; ++k) abBuf[k] = static_cast<uint8_t>(k);
    ModuleMessage m;
    std::memset(&m, 0xee, sizeof m);
    ASSERT_EQ(rtu::uFileTransferRequest(m, MT_REQUEST, 7, abBuf, 272), 272u);
    Bytes want = hex("0c000000 07000000");
    want.insert(want.end(), abBuf, abBuf + sizeof abBuf);
    // 8 of header and 256 of buffer leave 8 of the 272 bytes, and these must keep the fill: the
    // builder copies the buffer's 256 bytes, not everything the length covers.
    want.insert(want.end(), 8, 0xee);
    EXPECT_EQ(sent(m, 272), want);
}

TEST(TaskRequests, WhatDoesNotFitIsNotBuilt) {
    ModuleMessage m;
    const Bytes big(MSG_PAYLOAD_MAX, 0x55);
    // A builder returns 0 when the request is too long. Here the frame alone fills the payload,
    // leaving no room for the two words before it.
    EXPECT_EQ(rtu::uPassThruRequest(m, 4, 7, 1, big), 0u);
    // The trailer is left off where it does not fit; the frame still goes.
    const Bytes nearly(MSG_PAYLOAD_ROOM - rtu::PASS_HEAD - 4, 0x55);
    // Only four bytes are left after the frame and the trailer needs eight, so the length is that
    // of a request without one.
    EXPECT_EQ(rtu::uPassThruRequest(m, 4, 7, 1, nearly, &kGiveUp), uSendLen(rtu::PASS_HEAD + nearly.size()));
    // A path of MSG_PAYLOAD_MAX - 9 bytes and ten zeros come to one byte more than the maximum.
    EXPECT_EQ(control::uConfigureRequest(m, MT_CONFIGURE, 7, std::string(MSG_PAYLOAD_MAX - 9, 'p'), 10), 0u);
    // The name fills the payload by itself, so its NUL no longer fits.
    EXPECT_EQ(root::uFindNameRequest(m, MT_FIND_NAME, 7, std::string(MSG_PAYLOAD_MAX, 'n')), 0u);
}

}  // namespace
