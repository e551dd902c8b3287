// FINS requests of poll records and writes, response checks and the
// response data as point-database blocks: bytes in, bytes out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fins.hpp"
#include "saltrune/message.hpp"
#include "test_support.hpp"

using namespace fins_test;

namespace {
// Compares FINS frames and decoded blocks with byte strings written out by hand. The requests and
// writes start from a poll record, the replies are matched to a request and then turned into
// database blocks, and the last test runs a real exchange over a loopback UDP socket. This helper
// gives the header fields different values, so two fields put in the wrong order change the bytes
// compared.
Rtu rtuWith(std::vector<Bytes> records) {
    Rtu r(1, std::move(records));
    r.state.prm.ext.awWords[0] = 3;  // DNA
    r.state.prm.ext.awWords[1] = 4;  // DA2
    r.state.prm.ext.awWords[2] = 5;  // SNA
    r.state.prm.ext.awWords[3] = 6;  // SA1
    r.state.prm.ext.awWords[4] = 7;  // SA2
    return r;
}
}  // namespace

// The function code selects command and memory area, and start and count follow high byte first.
// Code 3 from 100 for 3 gives 0101, area 82, word 0064, bit 00, count 0003. Codes 50 and 51 use
// the areas of 40 and 41 but add 0x8000 to the word, so start 2 becomes 8002. Codes 7 and 8 send a
// bare command with no address or count.
TEST(FinsPoll, RequestOfEachFunctionCode) {
    struct Case {
        uint16_t code, start, count;
        const char* want;  // after the 10 header bytes; "" refused
    } cases[] = {
        {3, 100, 3, "0101 82 0064 00 0003"},
        {1, 5, 10, "0101 00 0005 00 000A"},
        {2, 10, 2, "0101 80 000A 00 0002"},
        {7, 0, 0, "0601"},
        {8, 0, 0, "0701"},
        {20, 1, 1, "0101 90 0001 00 0001"},
        {27, 1, 1, "0101 97 0001 00 0001"},
        {40, 2, 1, "0101 01 0002 00 0001"},
        {50, 2, 1, "0101 01 8002 00 0001"},
        {41, 2, 1, "0101 82 0002 00 0001"},
        {51, 2, 1, "0101 82 8002 00 0001"},
        {4, 0, 1, ""},
        {6, 0, 1, ""},
        {13, 0, 1, ""},
        {16, 0, 1, ""},
        {28, 0, 1, ""},
    };
    for (const auto& c : cases) {
        Rtu r = rtuWith({record(c.code, c.start, c.count, 40001, c.count, 4)});
        uint8_t out[32] = {};
        const size_t n = fins::uPollFrame(&r.node, r.at(0), out);
        // An empty expected string marks a code that cannot be polled by itself; the builder
        // reports that with length 0.
        if (!*c.want) {
            EXPECT_EQ(n, 0u) << c.code;
            continue;
        }
        // Twelve bytes is the shortest valid request, the 10-byte header and a command such as
        // 0601. Stopping here keeps the slices below from running backwards.
        ASSERT_GE(n, 12u) << c.code;
        // Byte 4 is the RTU's own address, 1, set between the address words from rtuWith; the
        // closing 01 is the SID.
        EXPECT_EQ(Bytes(out, out + 10), hex("800002 03 01 04 05 06 07 01")) << c.code;
        EXPECT_EQ(Bytes(out + 10, out + n), hex(c.want)) << c.code;
    }
}

// The target is the record's start plus the distance of A from the record's database start. With
// start 10 and database start 40001, A 40002 gives word 11, or 000B. For code 1 with A 18 and
// database start 1 the distance is 17, which is one word and one bit: word 000B, bit 01. Code 4
// spreads one register over 16 bit items, lowest bit first, so the value 3 becomes 01 01 and
// fourteen zero bytes.
TEST(FinsWrite, EncodingByCodeAddressAndFlags) {
    struct Case {
        uint16_t code, db;
        uint8_t flags;
        int32_t A;
        std::vector<int32_t> v;
        const char* want;  // from byte 10; "" refused
    } cases[] = {
        {2, 40001, 0, 40002, {0x1234}, "0102 80 000B 00 0001 3412"},
        {2, 40001, 1, 40002, {0x1234}, "0102 80 000B 00 0001 1234"},
        {3, 1, 0, 2, {0x1234}, "0102 82 000B 00 0001 1234"},        // at most 40000: always high byte first
        {3, 40001, 0, 40002, {0x1234}, "0102 82 000B 00 0001 3412"},
        {1, 1, 0, 18, {1, 0x1FF}, "0102 00 000B 01 0002 01FF"},      // bit: word + O/16, bit O%16, low bytes
        {4, 40001, 0, 40001, {0x0003}, "0102 00 000A 00 0010 01010000000000000000000000000000"},
        {50, 1, 0, 1, {1}, "0102 00 800A 00 0001 01"},
        {51, 1, 0, 1, {7}, "0102 82 800A 00 0001 0007"},
        {24, 1, 0, 3, {7}, "0102 94 000C 00 0001 0007"},
        {7, 1, 0, 1, {7}, ""},
        {13, 1, 0, 1, {7}, ""},
        {16, 1, 0, 1, {7}, ""},
    };
    for (const auto& c : cases) {
        Rtu r = rtuWith({record(c.code, 10, 100, c.db, 100, 4, c.flags)});
        uint8_t out[prot::XMIT_SIZE] = {};
        const size_t n = fins::uWriteFrame(&r.node, r.at(0), c.A, c.v.data(), static_cast<int32_t>(c.v.size()), out,
                                           sizeof out);
        if (!*c.want) {
            EXPECT_EQ(n, 0u) << c.code;
            continue;
        }
        ASSERT_GT(n, 12u) << c.code;
        EXPECT_EQ(Bytes(out + 10, out + n), hex(c.want)) << c.code << " A " << c.A;
    }
}

// Pins the size limit from both sides. A write that is too long is refused whole with 0, not cut
// short, because a register here turns into 16 one-byte items.
TEST(FinsWrite, BitItemsThatDoNotFitTheTransmitAreaAreRefused) {
    Rtu r = rtuWith({record(1, 0, 100, 40001, 8000, 1)});
    // Longer than both counts used below, so the refusal comes from the frame size and not from a
    // lack of values.
    std::vector<int32_t> v(200, 1);
    uint8_t out[prot::XMIT_SIZE];
    // 16 x 159 items and the 18-byte head fill 2562 bytes: one value too many.
    EXPECT_EQ(fins::uWriteFrame(&r.node, r.at(0), 40001, v.data(), 159, out, sizeof out), 0u);
    // 18 + 16 x 158 is 2546 bytes, which still fits.
    EXPECT_EQ(fins::uWriteFrame(&r.node, r.at(0), 40001, v.data(), 158, out, sizeof out), 18u + 16 * 158);
}

// A reply carries the request's addresses exchanged: the request goes to 03 01 04 from 05 06 07,
// so the answer must go to 05 06 07 from 03 01 04 with the same SID, 2A. The first byte must mark
// a response, and C1 is accepted as well as C0. Fourteen bytes are the minimum, since the end code
// takes bytes 12 and 13.
TEST(FinsReply, HeaderChecks) {
    const Bytes req = hex("800002 03 01 04 05 06 07 2A 0101 82 0064 00 0003");
    struct Case {
        const char* resp;
        int want;
    } cases[] = {
        {"C00002 05 06 07 03 01 04 2A 0101 0000 1234", 0},
        {"C10002 05 06 07 03 01 04 2A 0101 0000 1234", 0},
        {"C00002 05 06 07 03 01 04 2A 0101 0040 1234", 0},   // warning only
        {"C00002 05 06 07 03 01 04 2A 0102 0000 1234", 0},   // MRC/SRC logged
        {"C00002 05 06 07 03 01 04 2A 0101 0100 1234", -1},  // MRES
        {"C00002 05 06 07 03 01 04 2B 0101 0000 1234", -1},  // SID
        {"C00002 05 06 07 03 01 09 2A 0101 0000 1234", -1},  // source
        {"800002 05 06 07 03 01 04 2A 0101 0000 1234", -1},  // a command
        {"C00002 05 06 07 03 01 04 2A 0101 00", -1},         // 13 bytes
    };
    for (const auto& c : cases) {
        const Bytes r = hex(c.resp);
        EXPECT_EQ(fins::iCheckReply(req.data(), req.size(), r.data(), r.size()), c.want) << c.resp;
    }
}

namespace {
// The blocks of a CMD_WRITE_DATA payload behind the node word.
std::vector<std::vector<int32_t>> blocks(const ModuleMessage& m) {
    std::vector<std::vector<int32_t>> out;
    saltrune::ByteReader r(m.abData, MSG_PAYLOAD_ROOM);
    // Skips the node word, so that the loop starts on the first block's address.
    r.i32();
    for (;;) {
        const int32_t a = r.i32(), n = r.i32();
        // Two zeros form the end block. A zero count alone does not stop the loop, so a block with
        // an address and no values is still returned.
        if (!r.bOk() || (a == 0 && n == 0)) break;
        // The address goes in front of the values, which lets one vector compare a whole block.
        std::vector<int32_t> b{a};
        for (int32_t i = 0; i < n; ++i) b.push_back(r.i32());
        out.push_back(b);
    }
    return out;
}
}  // namespace

// The record's kind, flags and code decide how bytes become values. Without flags the word 1234 is
// read low byte first as 0x3412; flag 1 keeps it 0x1234. Kind 8 joins two words, so four points
// give two values, and 9ABCDEF0 comes out negative as a signed 32-bit number. A code 16 record
// takes up where the one before it stopped: three words split into one at 40001 and two at 40011.
// An unhandled kind yields its address with a count of zero.
TEST(FinsReply, DataIntoBlocks) {
    using V = std::vector<std::vector<int32_t>>;
    struct Case {
        const char* name;
        std::vector<Bytes> records;
        const char* data;  // response bytes from 14
        V want;
    } cases[] = {
        {"3 DM words, flags 1", {record(3, 100, 3, 40001, 3, 4, 1)}, "1234 ABCD 0007",
         {{40001, 0x1234, 0xABCD, 7}}},
        {"words low byte first without flags", {record(3, 100, 2, 40001, 2, 4)}, "1234 ABCD", {{40001, 0x3412, 0xCDAB}}},
        {"status read", {record(7, 0, 0, 40001, 4, 4)}, "0102030405060708090A", {{40001, 0x0201, 0x0403, 0x0605, 0x0807}}},
        {"clock", {record(8, 0, 0, 40001, 7, 4)}, "26121801234505", {{40001, 0x26, 0x12, 0x18, 0x01, 0x23, 0x45, 0x05}}},
        {"bits one byte each", {record(1, 0, 10, 1, 10, 1)}, "01000101000000010100", {{1, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0}}},
        {"32-bit, both swaps", {record(3, 0, 4, 42001, 4, 8, 3)}, "1234 5678 9ABC DEF0", {{42001, 0x12345678, 0x9ABCDEF0 - 0x100000000LL}}},
        {"continuations", {record(2, 0, 3, 40001, 1, 4, 1), record(16, 0, 0, 40011, 2, 4, 1)}, "0001 0002 0003",
         {{40001, 1}, {40011, 2, 3}}},
        {"end code kept", {record(3, 0, 1, 40001, 1, 4, 1, 30500)}, "0009", {{30500, 0x0040}, {40001, 9}}},
        {"other kind", {record(3, 0, 1, 40001, 1, 6)}, "0009", {{40001}}},
    };
    for (const auto& c : cases) {
        Rtu r = rtuWith(c.records);
        // strcmp returns nonzero for the other names, so their end code is 0000. The "end code
        // kept" row gets 0040, a code that still lets data through and must appear as a block of
        // its own at 30500, ahead of the data.
        Bytes resp = hex("C00002 05 06 07 03 01 04 01 0101 00" + std::string(std::strcmp(c.name, "end code kept") ? "00" : "40"));
        const Bytes d = hex(c.data);
        resp.insert(resp.end(), d.begin(), d.end());
        std::vector<uint8_t> buf(prot::CMD_BUF_SIZE);
        std::memcpy(buf.data(), resp.data(), resp.size());
        ModuleMessage m{};
        const size_t n = fins::uBuildDbWrite(&m, &r.node, r.at(0), buf.data(), resp.size(), 1, 5);
        // Zero means no message was built, in which case there would be nothing to decode.
        ASSERT_GT(n, 0u) << c.name;
        V got = blocks(m);
        EXPECT_EQ(got, c.want) << c.name;
    }
}

// The length needed is the sum over the record and its continuation: 3 + 2 words, or 10 bytes. Six
// bytes would fill the first record completely, yet still nothing is written, so the database
// never receives half of an answer.
TEST(FinsReply, AResponseShortOfTheRecordsDataWritesNothing) {
    Rtu r = rtuWith({record(3, 100, 3, 40001, 3, 4, 1), record(16, 0, 0, 40011, 2, 4)});
    for (const char* data : {"1234 ABCD", "1234 ABCD 0007", ""}) {
        Bytes resp = hex(std::string("C00002 05 06 07 03 01 04 01 0101 0000") + data);
        std::vector<uint8_t> buf(prot::CMD_BUF_SIZE);
        std::memcpy(buf.data(), resp.data(), resp.size());
        ModuleMessage m{};
        EXPECT_EQ(fins::uBuildDbWrite(&m, &r.node, r.at(0), buf.data(), resp.size(), 1, 5), 0u) << data;
    }
}

// Over UDP a lost request and a lost reply look alike: the receive notes
// silence past the time-out for the RTU's down line, which the caller's
// bare -1 cannot tell; an answer notes nothing.
TEST(FinsUdp, SilenceNotesNoAnswerWithinTheTimeOut) {
    const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof in;
    ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&in), n), 0);
    // The bind above left the port at 0 for the system to choose; this reads back the real one for
    // the node's address.
    ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&in), &n), 0);
    Rtu r = rtuWith({record(1, 100, 2, 40001, 2, 4)});
    r.node.lCircuitType = master::CIRCUIT_TCP;
    r.node.params.lTimeout = 150;
    saltrune::CirTcpAddress a;
    a.ip[0] = 127, a.ip[3] = 1;
    a.port = ntohs(in.sin_port);
    r.node.tcp.addresses = {a};
    prot::ProtControlBlock* c = prot::pNewControl();
    for (const bool bAnswer : {false, true}) {
        SCOPED_TRACE(bAnswer ? "answered" : "silent");
        // The rounds share one node. The answered round expects None, so the fault noted in the
        // silent round must not carry over.
        master::vHealthBegin(&r.node);
        const uint8_t ab[] = {0x80, 0, 2, 0, 1, 0, 0, 250, 0, 1, 1, 1};
        ASSERT_EQ(fins::iConSendTcp(*c, &r.node, ab, sizeof ab), 0);
        uint8_t got[64];
        sockaddr_in from{};
        socklen_t k = sizeof from;
        // Reading the datagram proves that the request left, so the silence that follows is the
        // peer's, and it captures the sender's address for the answer.
        const ssize_t m = ::recvfrom(peer, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &k);
        ASSERT_EQ(m, static_cast<ssize_t>(sizeof ab));
        // The answer is the request echoed unchanged. It still begins with 80, a command, but this
        // test asks only whether something arrived in time.
        if (bAnswer) ::sendto(peer, got, static_cast<size_t>(m), 0, reinterpret_cast<sockaddr*>(&from), k);
        fins::iConRecvTcp(*c, &r.node);
        EXPECT_EQ(r.node.health.eNoted, bAnswer ? master::LinkFault::None : master::LinkFault::NoAnswer);
        // The detail of a NoAnswer note is the time-out that ran out, 150 as set on the node
        // above.
        EXPECT_EQ(r.node.health.lNotedDetail, bAnswer ? 0 : 150);
    }
    prot::vFreeControl(c);
    if (r.node.iHandle >= 0) ::close(r.node.iHandle);
    ::close(peer);
}
