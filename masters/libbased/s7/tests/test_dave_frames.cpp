// The S7 layer: frames as bytes (hex in, hex out), the resumable TPKT
// receive, and the calls against a scripted peer on a socket pair (PDU
// negotiation, reads and writes split at the PDU, stale answers passed over).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "nodave.hpp"
#include "saltrune_test/hex.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace dave;

using saltrune_test::hex;

// A reference, so str names the packedHex object itself; it is called with a pointer and a length
// as well as with a whole vector, and gives hex digits without separators, two to a byte.
constexpr const saltrune_test::HexText& str = saltrune_test::packedHex;

TEST(Frames, ConnectRequestCarriesTheTsapsOfRackAndSlot) {
    // The TPKT length 0x16 is 22, the whole frame; the COTP length 0x11 is 17, the bytes behind
    // that length byte.
    uint8_t ab[64];
    const size_t n = frame::uConnectRequest(ab, frame::xTsapsFromRack(0, 2));
    EXPECT_EQ(str(ab, n), "0300001611e00000000100c0010ac1020100c2020102");
    // The remote TSAP is the last parameter, so the two bytes before the end are enough: rack 1,
    // slot 3 gives 0x0100 + 1 * 32 + 3 = 0x0123.
    const size_t m = frame::uConnectRequest(ab, frame::xTsapsFromRack(1, 3));
    EXPECT_EQ(str(ab + m - 2, 2), "0123");
}

TEST(Frames, TsapTexts) {
    struct Case {
        const char* s;
        bool ok;
        uint16_t v;
    } cases[] = {{"4D57", true, 0x4D57}, {"10.00", true, 0x1000}, {"0201", true, 0x0201},
                 {"", false, 0},         {"xyz", false, 0},       {"12345", false, 0}};
    for (const Case& c : cases) {
        uint16_t v = 0;
        EXPECT_EQ(frame::bTsapFromText(c.s, v), c.ok) << c.s;
        // The value is compared only for a text that parses; the test lays down nothing about v
        // after a refusal.
        if (c.ok) {
            EXPECT_EQ(v, c.v) << c.s;
        }
    }
}

TEST(Frames, ItemAddresses) {
    // The last three bytes of an address count bits for byte and bit access: flag byte 3 is 3 * 8
    // = 24 = 0x18, byte 4 bit 5 is 4 * 8 + 5 = 37 = 0x25. A timer's number goes in unshifted, so
    // timer 3 stays 000003.
    struct Case {
        frame::Item it;
        bool bWrite;
        const char* hex;
    } cases[] = {
        {{daveDB, 1, 0, 0, 20, false}, false, "0401120a10020014000184000000"},
        {{daveFlags, 0, 3, 0, 4, false}, false, "0401120a100200040000830000" "18"},
        {{daveTimer, 0, 3, 0, 2, false}, false, "0401120a101d000200001d000003"},
        {{daveDB, 2, 4, 5, 1, true}, true, "0501120a100100010002840000" "25"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        uint8_t ab[32];
        const size_t n = c.bWrite ? frame::uWriteParam(ab, c.it) : frame::uReadParam(ab, c.it);
        EXPECT_EQ(str(ab, n), c.hex) << i;
    }
    uint8_t ab[32];
    frame::Item bit{daveDB, 2, 4, 5, 1, true};
    const uint8_t one = 1;
    // uWriteData fills ab while the arguments are evaluated, so str sees the finished bytes. A bit
    // is sent with transport size 3 and a length of 1 bit.
    EXPECT_EQ(str(ab, frame::uWriteData(ab, bit, {&one, 1})), "0003000101");
    frame::Item bytes{daveDB, 1, 0, 0, 2, false};
    const uint8_t two[] = {1, 2};
    // Bytes go with transport size 4 and the length in bits: 2 bytes are 0x0010.
    EXPECT_EQ(str(ab, frame::uWriteData(ab, bytes, two)), "000400100102");
}

// A whole answer in TPKT, COTP DT and an S7 header.
Bytes answer(uint8_t rosctr, uint16_t ref, const std::string& errs, const std::string& param, const std::string& data) {
    // errs is two bytes for an answer with rosctr 3 and empty for the kinds whose header has no
    // error field (1 and 7). The parameters therefore start at byte 19 in the first case and at
    // byte 17 in the others.
    const Bytes p = hex(param), d = hex(data), e = hex(errs);
    // Bytes 2 and 3, the TPKT length, stay zero here and are filled in once the total is known.
    Bytes out = {3, 0, 0, 0, 2, 0xF0, 0x80, 0x32, rosctr, 0, 0, static_cast<uint8_t>(ref >> 8),
                 static_cast<uint8_t>(ref), static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size()),
                 static_cast<uint8_t>(d.size() >> 8), static_cast<uint8_t>(d.size())};
    out.insert(out.end(), e.begin(), e.end());
    out.insert(out.end(), p.begin(), p.end());
    out.insert(out.end(), d.begin(), d.end());
    // The length counts the whole frame, TPKT header included: a read answer with 2 error, 2
    // parameter and 6 data bytes is 17 + 2 + 2 + 6 = 27, so 00 1b.
    out[2] = static_cast<uint8_t>(out.size() >> 8);
    out[3] = static_cast<uint8_t>(out.size());
    return out;
}

TEST(Frames, ReadAnswers) {
    struct Case {
        Bytes in;
        // 0 for a good item, else the item's own return code, the error of the S7 header, or
        // daveErrFrame when the answer does not fit a read.
        int rc;
        const char* data;
    } cases[] = {
        {answer(3, 7, "0000", "0401", "ff0400100102"), 0, "0102"},            // bytes, length in bits
        {answer(3, 7, "0000", "0401", "ff09000301020300"), 0, "010203"},      // octets, length in bytes
        {answer(3, 7, "0000", "0401", "0a000000"), 10, ""},                    // object does not exist
        {answer(3, 7, "8104", "", ""), 0x8104, ""},                             // the job refused
        {answer(3, 7, "0000", "0401", "ff0400200102"), daveErrFrame, ""},      // announces more than it holds
        {answer(3, 7, "0000", "0501", "ff0400100102"), daveErrFrame, ""},      // a write's answer
        {answer(1, 7, "", "0401", "ff0400100102"), daveErrFrame, ""},          // not an answer
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        frame::Reply r;
        // Even the refused cases are well-formed frames, so parsing succeeds and it is iReadItem
        // that must judge them.
        ASSERT_TRUE(frame::bParseReply(cases[i].in, r)) << i;
        // Fresh for each case, so a failed read has to leave it empty. In the octet case the
        // fourth data byte is padding and must not show up in the result.
        std::span<const uint8_t> bytes;
        EXPECT_EQ(frame::iReadItem(r, bytes), cases[i].rc) << i;
        EXPECT_EQ(str(bytes.data(), bytes.size()), cases[i].data) << i;
    }
}

TEST(Frames, MalformedFramesAreRefused) {
    Bytes good = answer(3, 1, "0000", "0401", "ff0400100102");
    frame::Reply r;
    // The unchanged frame has to pass first; otherwise the refusals below could come from
    // something other than the one change made in each.
    EXPECT_TRUE(frame::bParseReply(good, r));
    Bytes shortLen = good;
    shortLen[3] = static_cast<uint8_t>(shortLen[3] - 1);  // TPKT length disagrees
    EXPECT_FALSE(frame::bParseReply(shortLen, r));
    Bytes cut(good.begin(), good.end() - 1);  // data length past the end
    // The TPKT length is set to match the shortened frame, which leaves the S7 data length (6
    // announced, 5 there) as the only contradiction.
    cut[3] = static_cast<uint8_t>(cut.size());
    EXPECT_FALSE(frame::bParseReply(cut, r));
    Bytes notS7 = good;
    // Byte 7 is the first of the S7 header, behind 4 bytes of TPKT and 3 of COTP; it has to be
    // 0x32.
    notS7[7] = 0x72;
    EXPECT_FALSE(frame::bParseReply(notS7, r));
    Bytes cr = good;
    cr[5] = 0xE0;  // a connection request, not data
    EXPECT_FALSE(frame::bParseReply(cr, r));
    EXPECT_FALSE(frame::bParseReply(hex("0300"), r));
}

TEST(Frames, WriteSetupAndUserDataAnswers) {
    frame::Reply r;
    ASSERT_TRUE(frame::bParseReply(answer(3, 1, "0000", "0501", "ff"), r));
    // A write's answer carries one return code per item and no data: ff becomes 0, other codes
    // come back as they are.
    EXPECT_EQ(frame::iWriteItem(r), 0);
    ASSERT_TRUE(frame::bParseReply(answer(3, 1, "0000", "0501", "05"), r));
    EXPECT_EQ(frame::iWriteItem(r), 5);
    ASSERT_TRUE(frame::bParseReply(answer(3, 1, "0000", "f00000010001" "00f0", ""), r));
    // The PDU size is the last two bytes of the setup parameters, 0x00f0 = 240.
    EXPECT_EQ(frame::wSetupPdu(r), 240);
    ASSERT_TRUE(frame::bParseReply(answer(7, 1, "", "000112081284010100000000", "ff09000400110000"), r));
    std::span<const uint8_t> b;
    // Starts as true so that the false expected below proves the call wrote it.
    bool bMore = true;
    EXPECT_EQ(frame::iUserDataPayload(r, 4, b, &bMore), 0);
    EXPECT_EQ(str(b.data(), b.size()), "00110000");
    EXPECT_FALSE(bMore);
    // Differs from the answer before only in the tenth parameter byte, 01 in place of 00, which
    // says that more data follows.
    ASSERT_TRUE(frame::bParseReply(answer(7, 1, "", "000112081284010100010000", "ff09000400110000"), r));
    EXPECT_EQ(frame::iUserDataPayload(r, 4, b, &bMore), 0);
    EXPECT_TRUE(bMore);
    ASSERT_TRUE(frame::bParseReply(answer(7, 1, "", "00011208128401010000d401", "0a000000"), r));
    // The error in the last two parameter bytes wins over the item's code 0a in the data. The
    // pointer for bMore may be left out.
    EXPECT_EQ(frame::iUserDataPayload(r, 4, b), 0xd401);
    ASSERT_TRUE(frame::bParseReply(answer(7, 1, "", "000112081284010100000000", "ff090004"), r));
    EXPECT_EQ(frame::iUserDataPayload(r, 4, b), daveErrFrame);  // 4 bytes announced, none there
    // The group is the low half of the sixth parameter byte, 0x84, so this answer belongs to group
    // 4.
    EXPECT_EQ(frame::iUserDataPayload(r, 7, b), daveErrFrame);  // another group's answer
}

TEST(Frames, TpktReceiverTakesAFrameInPiecesAndRefusesImpossibleOnes) {
    uint8_t buf[32];
    const Bytes f = answer(3, 1, "0000", "0401", "ff0400100102");
    frame::TpktReceiver rx(buf);
    size_t at = 0;
    while (!rx.bWhole()) {
        // uNeed limits each piece, so the copy stays inside f as long as the receiver asks for no
        // more than this one frame.
        const size_t k = std::min<size_t>(rx.uNeed(), 3);  // pieces of at most 3 bytes
        // A receiver that is not whole yet needs nothing would keep this loop running forever; the
        // assertion ends the test instead.
        ASSERT_GT(k, 0u);
        std::memcpy(rx.pNext(), f.data() + at, k);
        at += k;
        ASSERT_TRUE(rx.bAdd(k));
    }
    EXPECT_EQ(str(rx.frame().data(), rx.frame().size()), str(f));
    // Four bytes are enough to refuse a frame: the header alone shows a length of 3, less than the
    // header itself, or of 255, more than the 32 bytes of buf.
    for (const char* head : {"04000010", "03000003", "030000ff"}) {  // version, too short, beyond the buffer
        frame::TpktReceiver bad(buf);
        const Bytes h = hex(head);
        std::memcpy(bad.pNext(), h.data(), 4);
        EXPECT_FALSE(bad.bAdd(4)) << head;
    }
}

TEST(Frames, TpktReceiverKeepsWhatFollowsTheFrame) {
    // One read brings a frame and the first bytes of the next: the frame is
    // whole, the rest is surplus; a frame cut short is not whole yet.
    uint8_t buf[64];
    const Bytes f = answer(3, 1, "0000", "0401", "ff0400100102");
    Bytes two = f;
    two.insert(two.end(), {0x03, 0x00, 0x00});
    // The frame has 27 bytes, so the cases feed 26, 27 and 30.
    struct Case {
        size_t n;
        bool whole;
        const char* surplus;
    } cases[] = {{f.size() - 1, false, ""}, {f.size(), true, ""}, {two.size(), true, "030000"}};
    for (const Case& c : cases) {
        frame::TpktReceiver rx(buf);
        // uRoom is the space left in the buffer and may exceed uNeed; reading up to it is what
        // lets one read bring in bytes of the next frame.
        ASSERT_LE(c.n, rx.uRoom());
        std::memcpy(rx.pNext(), two.data(), c.n);
        ASSERT_TRUE(rx.bAdd(c.n)) << c.n;
        EXPECT_EQ(rx.bWhole(), c.whole) << c.n;
        if (c.whole) EXPECT_EQ(str(rx.frame().data(), rx.frame().size()), str(f)) << c.n;
        EXPECT_EQ(str(rx.surplus().data(), rx.surplus().size()), c.surplus) << c.n;
        // With 26 of 27 bytes taken, 1 is still needed; surplus bytes do not change the 0 of a
        // whole frame.
        EXPECT_EQ(rx.uNeed(), c.whole ? 0u : f.size() - c.n) << c.n;
    }
}

TEST(Frames, SecondsOfS5Time) {
    // The top digit selects the time base (0: 10 ms, 1: 100 ms, 2: 1 s, 3: 10 s) and the other
    // three are a BCD count. So 0x0123 is 123 * 0.01 = 1.23 s, 0x3999 is 999 * 10 = 9990 s and
    // 0x1005 is 5 * 0.1 = 0.5 s.
    const uint8_t a[] = {0x01, 0x23, 0x21, 0x23, 0x39, 0x99, 0x10, 0x05};
    EXPECT_FLOAT_EQ(daveGetSecondsAt(a), 1.23f);
    EXPECT_FLOAT_EQ(daveGetSecondsAt(a + 2), 123.0f);
    EXPECT_FLOAT_EQ(daveGetSecondsAt(a + 4), 9990.0f);
    EXPECT_FLOAT_EQ(daveGetSecondsAt(a + 6), 0.5f);
}

// ---------------------------------------------------- a scripted peer
// Answers each whole TPKT it receives with what the script gives (no
// answer for an empty one); records every request.
class Peer {
public:
    using Script = std::function<std::vector<Bytes>(const Bytes& req)>;
    // The thread starts last, when the script and both descriptors are in place, because vServe
    // uses them at once.
    explicit Peer(Script s) : script_(std::move(s)) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd_ = sv[0];
        peer_ = sv[1];
        t_ = std::thread([this] { vServe(); });
    }
    // The shutdown makes a read waiting in vServe return 0, which ends the thread; without it the
    // join could wait forever. The descriptors are closed only after the join, so the thread
    // cannot touch a number that has been given out again.
    ~Peer() {
        ::shutdown(fd_, SHUT_RDWR);
        t_.join();
        ::close(fd_);
        ::close(peer_);
    }
    // The end for the code under test. The Peer still owns it and closes it.
    int fd() const { return fd_; }
    // Filled by the serving thread, and before the script's answers are written, so a request
    // whose answer has arrived is already in here.
    std::vector<Bytes> got;

private:
    // Runs until the other end closes, a read or write fails, or a header gives a length below 4.
    // The script is called on this thread, not on the test's.
    void vServe() {
        for (;;) {
            uint8_t h[4];
            if (!bRead(h, 4)) return;
            const size_t n = (static_cast<size_t>(h[2]) << 8) | h[3];
            Bytes req(h, h + 4);
            req.resize(n);
            // The length includes the 4 bytes already read: for 0x16 another 18 follow. The check
            // on n comes first, since n - 4 would wrap for a smaller value.
            if (n < 4 || !bRead(req.data() + 4, n - 4)) return;
            got.push_back(req);
            // Each element is a write of its own; a script that wants two frames to arrive
            // together has to join them in one element.
            for (const Bytes& a : script_(req))
                if (::write(peer_, a.data(), a.size()) != static_cast<ssize_t>(a.size())) return;
        }
    }
    // A stream may hand over fewer bytes than asked for, so this reads on until n are there; end
    // of stream and errors both give false.
    bool bRead(uint8_t* p, size_t n) {
        while (n) {
            const ssize_t k = ::read(peer_, p, n);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    Script script_;
    int fd_ = -1, peer_ = -1;
    std::thread t_;
};

// The reference is bytes 4 and 5 of the S7 header, which begins at byte 7. Only meaningful for a
// data frame, not for a connection request.
uint16_t refOf(const Bytes& req) { return static_cast<uint16_t>((req[11] << 8) | req[12]); }

// CC, a setup answer granting pdu, and read answers of 0x11 bytes of the asked length.
std::vector<Bytes> plcAnswer(const Bytes& req, uint16_t pdu) {
    // Must come before the rest: a connection request has no S7 header, so the offsets below would
    // pick up unrelated bytes.
    if (req[5] == 0xE0) return {hex("0300001611d00001000100c0010ac1020100c2020102")};
    const uint16_t ref = refOf(req);
    // A job's header has no error field and takes 10 bytes, so its parameters, with the function
    // code first, begin at 7 + 10 = 17.
    const uint8_t fn = req[17];
    if (fn == 0xF0) {
        char p[32];
        std::snprintf(p, sizeof p, "f00000010001%04x", pdu);
        return {answer(3, ref, "0000", p, "")};
    }
    if (fn == 0x04) {
        // The count of the first item, which is a number of bytes for the byte reads made here.
        const size_t len = (static_cast<size_t>(req[23]) << 8) | req[24];
        char head[16];
        // The length goes out in bits: 222 bytes are 1776 = 0x06f0. Four hex digits are enough for
        // up to 8191 bytes.
        std::snprintf(head, sizeof head, "ff04%04zx", len * 8);
        return {answer(3, ref, "0000", "0401", head + std::string(len * 2, '1'))};
    }
    if (fn == 0x05) return {answer(3, ref, "0000", "0501", "ff")};
    // An unknown function gets no answer, which the caller sees as silence.
    return {};
}

// Declared after the Peer in the tests, so it is destroyed first and the connection is freed while
// the Peer's descriptors are still open.
struct Session {
    daveInterface* di;
    daveConnection* dc;
    // The timeout is in microseconds, 2 s unless a test asks for less.
    explicit Session(int fd, int timeoutUs = 2000000) {
        di = daveNewInterface(fd, fd, "IF1", 0, daveProtoISOTCP, 0);
        daveSetTimeout(di, timeoutUs);
        dc = daveNewConnection(di, 2, 0, 2);
    }
    ~Session() {
        // The connection was made on the interface, so it goes first.
        daveFreeConnection(dc);
        daveFreeInterface(di);
    }
};

TEST(Calls, ConnectNegotiatesThePduAndLongReadsAreSplit) {
    Peer peer([](const Bytes& r) { return plcAnswer(r, 240); });
    Session s(peer.fd());
    ASSERT_EQ(daveConnectPLC(s.dc), 0);
    EXPECT_EQ(s.dc->maxPDUlength, 240);
    // A read answer spends 12 bytes on the header, 2 on parameters and 4 on the item's head,
    // leaving 240 - 18 = 222 for data; 300 bytes therefore take two jobs.
    ASSERT_EQ(daveReadBytes(s.dc, daveDB, 1, 10, 300, nullptr), 0);
    EXPECT_EQ(s.dc->AnswLen, 300);
    ASSERT_NE(s.dc->resultPointer, nullptr);
    // The last byte comes from the second answer, so this shows that both parts were joined in one
    // result.
    EXPECT_EQ(s.dc->resultPointer[299], 0x11);
    ASSERT_EQ(peer.got.size(), 4u);  // CR, setup, two reads
    // 222 bytes from byte 10, then 78 from byte 232; no job above the PDU.
    EXPECT_EQ(str(peer.got[2]).substr(34), "0401120a100200de000184000050");
    // Skips 34 digits, the 17 bytes before the parameters. The second part starts at byte 10 + 222
    // = 232, bit address 1856 = 0x740.
    EXPECT_EQ(str(peer.got[3]).substr(34), "0401120a1002004e000184000740");
    // Without the 7 bytes of TPKT and COTP, which do not count towards the PDU.
    for (const Bytes& b : peer.got) EXPECT_LE(b.size() - 7, 240u);
}

TEST(Calls, LongWritesAreSplitAndBitsGoAsBits) {
    Peer peer([](const Bytes& r) { return plcAnswer(r, 240); });
    Session s(peer.fd());
    ASSERT_EQ(daveConnectPLC(s.dc), 0);
    Bytes data(300, 0x5A);
    ASSERT_EQ(daveWriteBytes(s.dc, daveDB, 3, 0, 300, data.data()), 0);
    ASSERT_EQ(peer.got.size(), 4u);
    // A write job has 10 bytes of header, 14 of parameters and 4 of data head, so 240 - 28 = 212
    // bytes fit.
    EXPECT_EQ(peer.got[2].size() - 7, 240u);  // 212 bytes fill the PDU exactly
    // The remaining 88 = 0x58 bytes start at bit address 212 * 8 = 0x6a0. Only the 14 parameter
    // bytes are compared, not the data.
    EXPECT_EQ(str(peer.got[3]).substr(34, 28), "0501120a100200580003840006a0");
    ASSERT_EQ(daveSetBit(s.dc, daveFlags, 0, 2, 7), 0);
    // Byte 2, bit 7 is address 2 * 8 + 7 = 23 = 0x17; a data head for one bit and the value 1
    // follow.
    EXPECT_EQ(str(peer.got.back()).substr(34), "0501120a1001000100008300001700030001" "01");
}

TEST(Calls, StaleAnswersArePassedOverAndSilenceTimesOut) {
    // Declared before the Peer, whose script refers to it: the Peer's destructor joins the thread
    // before this goes away.
    bool bSilent = false;
    Peer peer([&](const Bytes& r) -> std::vector<Bytes> {
        if (bSilent) return {};
        std::vector<Bytes> a = plcAnswer(r, 480);
        // Only read jobs get the extra answer, so connecting and the setup run undisturbed.
        if (r[5] == 0xF0 && r[17] == 0x04) {
            // An answer to an earlier request comes first.
            Bytes stale = answer(3, static_cast<uint16_t>(refOf(r) - 1), "0000", "0401", "ff04001000ff");
            a.insert(a.begin(), stale);
        }
        return a;
    });
    // 0.2 s, as the last read below waits out the whole timeout.
    Session s(peer.fd(), 200000);
    ASSERT_EQ(daveConnectPLC(s.dc), 0);
    ASSERT_EQ(daveReadBytes(s.dc, daveDB, 1, 0, 2, nullptr), 0);
    EXPECT_EQ(s.dc->resultPointer[0], 0x11);
    bSilent = true;
    EXPECT_EQ(daveReadBytes(s.dc, daveDB, 1, 0, 2, nullptr), daveErrTimeout);
    // A failed read leaves no result behind, so the bytes of the read before cannot be taken for
    // new ones.
    EXPECT_EQ(s.dc->resultPointer, nullptr);
}

// The system's calls, counted: the reads a receive takes.
int g_iReads = 0;
// Counts calls, whatever they return. The Peer reads with the system call directly and so does not
// add to the number.
long lCountedRead(int fd, uint8_t* p, size_t n) {
    ++g_iReads;
    return kSystemIo.lRead(fd, p, n);
}
const Io kCountingIo{kSystemIo.iWait, lCountedRead, kSystemIo.lWrite};
// Installs the counting table for its own lifetime; the destructor takes it out so that later
// tests do not run through it.
struct CountReads {
    CountReads() {
        g_iReads = 0;
        vSetIo(&kCountingIo);
    }
    ~CountReads() { vSetIo(nullptr); }
};

TEST(Calls, AnAnswerIsOneReadAndAnswersSentTogetherAreEachTaken) {
    // The peer sends a stale answer and the one asked for in one write: the
    // read that takes both keeps the second for the same exchange; a lone
    // answer is taken in one read, header and all.
    bool bTogether = false;
    Peer peer([&](const Bytes& r) -> std::vector<Bytes> {
        std::vector<Bytes> a = plcAnswer(r, 480);
        if (!bTogether || r[5] != 0xF0 || r[17] != 0x04) return a;
        Bytes both = answer(3, static_cast<uint16_t>(refOf(r) - 1), "0000", "0401", "ff04001000ff");
        // Joined into one element, so the Peer sends both frames with a single write.
        both.insert(both.end(), a[0].begin(), a[0].end());
        return {both};
    });
    Session s(peer.fd());
    ASSERT_EQ(daveConnectPLC(s.dc), 0);
    const CountReads counted;
    // Repeated, since a later answer must not cost more than the first. 200 bytes fit in the PDU
    // of 480, so each round is a single job.
    for (int i = 0; i < 3; ++i) {
        g_iReads = 0;
        ASSERT_EQ(daveReadBytes(s.dc, daveDB, 1, 0, 200, nullptr), 0);
        EXPECT_EQ(g_iReads, 1) << i;
    }
    bTogether = true;
    ASSERT_EQ(daveReadBytes(s.dc, daveDB, 1, 0, 2, nullptr), 0);
    EXPECT_EQ(s.dc->AnswLen, 2);
    EXPECT_EQ(s.dc->resultPointer[0], 0x11);  // the asked-for answer, not the stale 0x00ff
    // Nothing may be left over once the second frame has been used.
    EXPECT_EQ(s.dc->aheadLen, 0u);
    bTogether = false;
    // An ordinary read must work again after the pair, with no old bytes in front of its answer.
    ASSERT_EQ(daveReadBytes(s.dc, daveDB, 1, 0, 4, nullptr), 0);
    EXPECT_EQ(s.dc->AnswLen, 4);
}

TEST(Calls, BytesBehindAnAnswerAreReadOnButNotIntoANewConnection) {
    // A stray byte behind an answer (sent with it, so one read takes both):
    // the next exchange on the connection starts from it and fails; a new
    // connection starts clean.
    Peer peer([](const Bytes& r) -> std::vector<Bytes> {
        std::vector<Bytes> a = plcAnswer(r, 480);
        // Added after the frame was built, so its TPKT length does not cover the byte and the
        // receiver sees it as surplus.
        if (r[5] == 0xF0 && r[17] == 0x04) a[0].push_back(0x04);  // no TPKT starts with 4
        return a;
    });
    Session s(peer.fd());
    ASSERT_EQ(daveConnectPLC(s.dc), 0);
    ASSERT_EQ(daveReadBytes(s.dc, daveDB, 1, 0, 2, nullptr), 0);
    // The stray byte is kept in the connection, not thrown away with the finished frame.
    ASSERT_EQ(s.dc->aheadLen, 1u);
    EXPECT_EQ(daveReadBytes(s.dc, daveDB, 1, 0, 2, nullptr), daveErrFrame);
    Peer fresh([](const Bytes& r) { return plcAnswer(r, 480); });
    // The same connection object moves to another stream. Connecting has to drop what was kept
    // from the old one, or the 04 would stand before the new peer's first answer.
    s.di->fdRead = s.di->fdWrite = fresh.fd();
    ASSERT_EQ(daveConnectPLC(s.dc), 0);
    EXPECT_EQ(daveReadBytes(s.dc, daveDB, 1, 0, 2, nullptr), 0);
}

TEST(Calls, ItemErrorsAndRefusals) {
    Peer peer([](const Bytes& r) -> std::vector<Bytes> {
        if (r[5] == 0xF0 && r[17] == 0x04) return {answer(3, refOf(r), "0000", "0401", "0a000000")};
        return plcAnswer(r, 480);
    });
    Session s(peer.fd());
    // Refused because nothing has been connected yet; the same read gets as far as the peer
    // further down.
    EXPECT_EQ(daveReadBytes(s.dc, daveDB, 1, 0, 2, nullptr), daveErrNotConnected);
    ASSERT_EQ(daveConnectPLC(s.dc), 0);
    // The item's return code 0a reaches the caller unchanged as 10.
    EXPECT_EQ(daveReadBytes(s.dc, daveDB, 99, 0, 2, nullptr), 10);
    EXPECT_EQ(s.dc->resultPointer, nullptr);
    EXPECT_EQ(daveReadBytes(s.dc, daveDB, 1, 0, static_cast<int>(RESULT_MAX) + 1, nullptr), daveErrTooLong);
    // An MPI connection on a port that is not there fails, and stays unconnected.
    daveInterface* mpi = daveNewInterface(-1, -1, "IF1", 0, daveProtoMPI, 0);
    daveConnection* dc = daveNewConnection(mpi, 2, 0, 2);
    EXPECT_EQ(daveConnectPLC(dc), daveErrIo);
    EXPECT_EQ(daveReadBytes(dc, daveDB, 1, 0, 2, nullptr), daveErrNotConnected);
    daveFreeConnection(dc);
    daveFreeInterface(mpi);
}

// The PC adapter's messages, as the protocol gives them.
TEST(MpiFrames, MessagesAndTheirLineForm) {
    namespace m = frame::mpi;
    // In order: destination, source, destination reference, source reference. On the wire the two
    // stations carry the bit 0x80, so 2 and 0 appear as 82 and 80.
    const m::Address a{2, 0, 0x11, 0x14};
    // Ends in 0x10 on purpose of the check: the doubled byte then stands directly before the
    // closing DLE ETX, where the two are easiest to confuse.
    static const uint8_t pdu[] = {0x32, 0x01, 0x10};
    struct Case {
        const char* what;
        std::function<size_t(std::span<uint8_t>)> build;
        const char* body;
        // A 0x10 in the body is doubled, then come 10 03 and the check, an XOR over the line form
        // including doubled bytes and the end mark. For "disconnect": 04 ^ 82 ^ 80 ^ 11 ^ 14 ^ 80
        // ^ 10 ^ 03 = 90.
        const char* onLine;  // after STX and the adapter's DLE
    } cases[] = {
        {"init", [](std::span<uint8_t> o) { return m::uInitBody(o, 0, 1); }, "010d0200001f0100",
         "010d0200001f0100" "1003" "03"},
        {"connect", [](std::span<uint8_t> o) { return m::uConnectBody(o, {2, 0, 0, 0x14}, 0, 2); },
         "0482800014e00102", "0482800014e00102" "1003" "e2"},
        {"ack", [&](std::span<uint8_t> o) { return m::uAckBody(o, a, 0x10); }, "0482801114b00110",
         "0482801114b001" "1010" "1003" "a1"},
        {"data", [&](std::span<uint8_t> o) { return m::uDataBody(o, a, 7, pdu); }, "0482801114f107320110",
         "0482801114f1073201" "1010" "1003" "d5"},
        {"disconnect", [&](std::span<uint8_t> o) { return m::uDisconnectBody(o, a); }, "048280111480",
         "048280111480" "1003" "90"},
    };
    for (const Case& c : cases) {
        uint8_t ab[64], line[160];
        const size_t n = c.build(ab);
        EXPECT_EQ(str(ab, n), c.body) << c.what;
        EXPECT_EQ(str(line, m::uEncode(line, std::span<const uint8_t>(ab, n))), c.onLine) << c.what;
        // The end mark and the check need at least 3 bytes more than the body, so an output of n
        // bytes is too small and the encoder returns 0.
        EXPECT_EQ(m::uEncode(std::span<uint8_t>(line, n), std::span<const uint8_t>(ab, n)), 0u) << c.what;
    }
}

TEST(MpiFrames, ReceiverUndoublesAndJudgesTheCheck) {
    namespace m = frame::mpi;
    using St = m::Receiver::State;
    // The input starts behind STX. A message that just stops stays in Body, and one lacking only
    // its last byte stays in Check; neither counts as an error.
    struct Case {
        const char* onLine;
        St st;
        const char* body;
    } cases[] = {
        {"010d20001003" "3f", St::Whole, "010d2000"},
        {"0482801114f1073201" "1010" "1003" "d5", St::Whole, "0482801114f107320110"},
        {"010d20001003" "3e", St::BadCheck, ""},
        {"0110" "05", St::Bad, ""},          // a lone DLE
        {"010d2000", St::Body, "010d2000"},  // the line went silent
        {"01021003", St::Check, "0102"},
    };
    for (const Case& c : cases) {
        uint8_t buf[32];
        m::Receiver rx(buf);
        for (const uint8_t b : hex(c.onLine))
            if (!rx.bAdd(b)) break;
        EXPECT_EQ(rx.state(), c.st) << c.onLine;
        // After a failure the body is not compared, so the empty texts in those two rows state no
        // expectation.
        if (c.st != St::BadCheck && c.st != St::Bad) {
            EXPECT_EQ(str(rx.body().data(), rx.body().size()), c.body) << c.onLine;
        }
    }
    uint8_t small[2];
    m::Receiver rx(small);
    // The third byte finds no place in the buffer of 2 and turns the state to Bad.
    for (const uint8_t b : hex("010203")) rx.bAdd(b);
    EXPECT_EQ(rx.state(), St::Bad);  // longer than the buffer
}

TEST(MpiFrames, BusMessagesParsed) {
    namespace m = frame::mpi;
    struct Case {
        const char* body;
        bool ok;
        // The expected fields; the references are from the sender's view, so the adapter's
        // messages have 0x14 and 0x11 the other way round from those the master builds.
        uint8_t fn, nr, dstRef, srcRef;
        size_t pdu;
    } cases[] = {
        {"0480821411d0", true, m::FN_CONFIRM, 0, 0x14, 0x11, 0},
        {"0480821411f105320300", true, m::FN_DATA, 5, 0x14, 0x11, 3},
        {"0480821411b00109", true, m::FN_ACK, 9, 0x14, 0x11, 0},
        {"0480821411b002", false, 0, 0, 0, 0, 0},
        {"0400821411d0", false, 0, 0, 0, 0, 0},   // an address without its bit
        {"0580821411d0", false, 0, 0, 0, 0, 0},
        {"0480821411", false, 0, 0, 0, 0, 0},
        {"048082141177", false, 0, 0, 0, 0, 0},   // no function of the protocol
    };
    for (const Case& c : cases) {
        const Bytes b = hex(c.body);
        m::Message msg;
        EXPECT_EQ(m::bParseMessage(b, msg), c.ok) << c.body;
        // A refused message has no fields worth checking.
        if (!c.ok) continue;
        EXPECT_EQ(msg.fn, c.fn) << c.body;
        EXPECT_EQ(msg.nr, c.nr) << c.body;
        // The bit 0x80 is taken off again: 80 gives station 0 and 82 gives station 2.
        EXPECT_EQ(msg.a.dst, 0) << c.body;
        EXPECT_EQ(msg.a.src, 2) << c.body;
        EXPECT_EQ(msg.a.dstRef, c.dstRef) << c.body;
        EXPECT_EQ(msg.a.srcRef, c.srcRef) << c.body;
        EXPECT_EQ(msg.pdu.size(), c.pdu) << c.body;
    }
    // The byte after 01 0d 20 is the result; an answer that does not start that way gives -1.
    EXPECT_EQ(m::iInitAnswer(hex("010d2000")), 0);
    EXPECT_EQ(m::iInitAnswer(hex("010d2003")), 3);
    EXPECT_EQ(m::iInitAnswer(hex("010d21")), -1);
}

TEST(Calls, Cp243TsapsComeFromTheTexts) {
    Peer peer([](const Bytes& r) { return plcAnswer(r, 240); });
    daveInterface* di = daveNewInterface(peer.fd(), peer.fd(), "IF1", 0, daveProtoISOTCP243, 0);
    // Set between creating the interface and connecting, because the connection request is what
    // carries them.
    std::strcpy(di->localTsap, "4D57");
    std::strcpy(di->remoteTsap, "4D57");
    daveConnection* dc = daveNewConnection(di, 2, 0, 2);
    ASSERT_EQ(daveConnectPLC(dc), 0);
    // Skips 14 bytes: TPKT, the fixed part of the COTP request and the three bytes of the TPDU
    // size.
    EXPECT_EQ(str(peer.got[0]).substr(28), "c1024d57c2024d57");
    daveFreeConnection(dc);
    daveFreeInterface(di);
}

// The adapter's side of a session, scripted: what it sends is read in
// order; what the master sends is kept.
struct ScriptedLine {
    // Static, because Io holds plain function pointers that pass no object along. Tests must reset
    // all three members before each script.
    static inline Bytes in, out;
    static inline size_t at = 0;
    // Never waits: once the script is used up it reports a timeout at once.
    static int iWait(int, int) { return at < in.size() ? 1 : 0; }
    static long lRead(int, uint8_t* p, size_t n) {
        const size_t k = std::min(n, in.size() - at);
        std::memcpy(p, in.data() + at, k);
        at += k;
        return static_cast<long>(k);
    }
    static long lWrite(int, const uint8_t* p, size_t n) {
        out.insert(out.end(), p, p + n);
        return static_cast<long>(n);
    }
};

// Builds a complete message from STX to check byte; uEncode leaves the STX to its caller. The body
// may have at most 256 bytes, and 520 covers the worst case of 2 * 256 + 3.
Bytes line(const std::string& body) {
    uint8_t ab[256], l[520];
    const Bytes b = hex(body);
    std::memcpy(ab, b.data(), b.size());
    const size_t n = frame::mpi::uEncode(l, std::span<const uint8_t>(ab, b.size()));
    Bytes out = {frame::mpi::STX};
    out.insert(out.end(), l, l + n);
    return out;
}

TEST(MpiCalls, ConnectInitialisesOnceAndTakesAtMostWhatAMessageCarries) {
    // The two DLEs with which a side takes a message: one in reply to STX, one after the check
    // byte.
    const Bytes took = {0x10, 0x10};
    Bytes in;
    auto add = [&](const Bytes& b) { in.insert(in.end(), b.begin(), b.end()); };
    // init answered; connect confirmed; Setup Communication acknowledged and
    // answered with a PDU of 4096, more than an adapter message carries.
    add(took), add(line("010d2000"));
    add(took), add(line("0480820120d0"));
    add(took), add(line("0480820120b00101")), add(line("0480820120f101" "320300000001000800000000f0000001000110" "00"));
    // For the master's acknowledgement of the answer, the fourth message it sends.
    add(took);
    ScriptedLine::in = in;
    ScriptedLine::out.clear();
    ScriptedLine::at = 0;
    const Io io{ScriptedLine::iWait, ScriptedLine::lRead, ScriptedLine::lWrite};
    vSetIo(&io);
    // Whether an adapter has been initialised is remembered per port, beyond the life of a
    // connection, so it is cleared here and again at the end.
    daveMpiForgetAdapter(9);
    daveInterface* di = daveNewInterface(9, 9, "IF1", 0, daveProtoMPI, 2);
    daveSetTimeout(di, 200000);
    daveConnection* dc = daveNewConnection(di, 2, 0, 2);
    EXPECT_EQ(daveConnectPLC(dc), 0);
    // The limit is the room in an adapter message, not the 4096 that was granted.
    EXPECT_EQ(dc->maxPDUlength, static_cast<int>(frame::mpi::BODY_MAX - frame::mpi::BUS_HEAD - 1));
    Bytes want = line("010d0200001f0200");
    for (const Bytes& b : {took, line("0482800001e00102"), took}) want.insert(want.end(), b.begin(), b.end());
    // Compares only as far as the expected bytes go; the setup job and the acknowledgement behind
    // them are not looked at. The minimum keeps str inside out if less was sent.
    EXPECT_EQ(str(ScriptedLine::out.data(), std::min(want.size(), ScriptedLine::out.size())), str(want.data(), want.size()));
    // A second connection on the port: no initialisation again, the next reference.
    ScriptedLine::in = took;
    const Bytes confirm = line("0480820221d0");
    ScriptedLine::in.insert(ScriptedLine::in.end(), confirm.begin(), confirm.end());
    ScriptedLine::out.clear();
    ScriptedLine::at = 0;
    daveConnection* dc2 = daveNewConnection(di, 2, 0, 3);
    EXPECT_NE(daveConnectPLC(dc2), 0);  // no Setup Communication answer scripted
    const Bytes connect2 = line("0482800002e00103");
    ASSERT_GE(ScriptedLine::out.size(), connect2.size());
    // The output begins with the connect message, so no initialisation went before it; it has 02
    // as its own reference and ends in slot 3.
    EXPECT_EQ(str(ScriptedLine::out.data(), connect2.size()), str(connect2.data(), connect2.size()));
    // Taken from the source reference of the confirmation, 21.
    EXPECT_EQ(dc2->mpiRemoteRef, 0x21);
    daveFreeConnection(dc2);
    daveFreeConnection(dc);
    daveFreeInterface(di);
    daveMpiForgetAdapter(9);
    // io is a local variable and only its address was installed, so it has to be taken out before
    // the test returns.
    vSetIo(nullptr);
}

}  // namespace
