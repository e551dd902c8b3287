// The DNP3 master layer against a scripted outstation: the outstation side
// here is written byte by byte (its own framing and segmenting), the layer
// only sees the line through the fake target.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dnpkit.hpp"
#include "fake_target.hpp"
#include "frames.hpp"
#include "saltrune/dnp3_crc.hpp"
#include "../../bacnet/tests/hex.hpp"

using bactest::hex;
using bactest::str;
using fake::Bytes;
using fake::w;

namespace {

// ------------------------------------------------ the outstation's encoder
Bytes frame(uint8_t ctrl, uint16_t dest, uint16_t src, const Bytes& user) {
    // The length byte counts control, both addresses and the user bytes, but no CRC bytes, so 250
    // user bytes give 255, the most it can hold. Addresses go low byte first, and the two trailing
    // zeros only keep room for the header CRC.
    Bytes f{0x05, 0x64, static_cast<uint8_t>(5 + user.size()), ctrl, static_cast<uint8_t>(dest),
            static_cast<uint8_t>(dest >> 8), static_cast<uint8_t>(src), static_cast<uint8_t>(src >> 8), 0, 0};
    // The CRC is written right behind the bytes it covers, here into bytes 8 and 9, so the buffer
    // must already be two bytes longer than the length passed.
    saltrune::vDnp3CrcPut(f.data(), 8);
    // Each run of up to 16 user bytes carries its own CRC. With 17 user bytes the blocks are 16+2
    // and 1+2, which makes a frame of 10+18+3 = 31 bytes. No user bytes leaves the bare 10-byte
    // header.
    for (size_t i = 0; i < user.size(); i += 16) {
        const size_t n = std::min<size_t>(16, user.size() - i);
        Bytes blk(user.begin() + i, user.begin() + i + n);
        blk.resize(n + 2);
        saltrune::vDnp3CrcPut(blk.data(), n);
        f.insert(f.end(), blk.begin(), blk.end());
    }
    return f;
}

// Transport sequence of the scripted outstation. It runs on over successive wire() calls, since
// the layer checks it across frames, and SetUp() sets it back. Wrapping at 256 does no harm
// because only the low 6 bits are sent and 256 is a multiple of 64.
uint8_t g_tp = 0;
// One application fragment from outstation 4 to master 3, cut in segments of
// at most `per` bytes, all frames glued as the line would carry them.
Bytes wire(const Bytes& frag, size_t per = 249) {
    // The default of 249 leaves room for the transport byte: 1 + 249 = 250 user bytes, the largest
    // frame. An empty fragment yields no frame at all.
    Bytes out;
    for (size_t pos = 0; pos < frag.size(); pos += per) {
        const size_t n = std::min(per, frag.size() - pos);
        // Transport byte: 0x40 marks the first segment, 0x80 the last, and the low 6 bits are the
        // sequence. A 509-byte fragment starting at sequence 0 is cut into 249, 249 and 11 bytes
        // with the headers 40, 01 and 82.
        Bytes seg{static_cast<uint8_t>((pos == 0 ? 0x40 : 0) | (pos + n >= frag.size() ? 0x80 : 0) | (g_tp++ & 0x3F))};
        seg.insert(seg.end(), frag.begin() + pos, frag.begin() + pos + n);
        // Control 0x44 is unconfirmed user data from an outstation, so the master owes no
        // link-level acknowledgement and the tests can count sent frames exactly.
        const Bytes f = frame(0x44, 3, 4, seg);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}
// The IIN word goes low byte first: 0x0080 sets a bit in the first indication octet, 0x0100 one in
// the second.
Bytes resp(uint8_t ac, uint8_t fc, uint16_t iin, const Bytes& objs) {
    Bytes b{ac, fc, static_cast<uint8_t>(iin), static_cast<uint8_t>(iin >> 8)};
    b.insert(b.end(), objs.begin(), objs.end());
    return b;
}

// The application bytes of sent frame k (CRCs and transport byte taken off), hex.
std::string app(size_t k) {
    // at() throws when frame k was never sent, so a missing request fails the test instead of
    // reading past the vector. This also covers last() on an empty list, where the index wraps
    // round.
    const Bytes& f = w().sent.at(k);
    EXPECT_TRUE(saltrune::bDnp3FrameOk(f.data(), f.size())) << str(f);
    Bytes user;
    // Walks the blocks behind the 10-byte header and leaves out their CRCs. For a 31-byte frame it
    // takes 16 bytes at 10, then 1 byte at 28, and stops at 31.
    for (size_t pos = 10; pos < f.size();) {
        const size_t n = std::min<size_t>(16, f.size() - pos - 2);
        user.insert(user.end(), f.begin() + pos, f.begin() + pos + n);
        pos += n + 2;
    }
    // A link-only frame has no transport byte to strip; without this return, begin() + 1 would
    // pass the end.
    if (user.empty()) return "";
    return str(Bytes(user.begin() + 1, user.end()));
}
std::string last() { return app(w().sent.size() - 1); }

class Kit : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake world is cleared before anything is opened, so neither log entries nor sent
        // frames of an earlier test count in this one.
        fake::vReset();
        g_tp = 0;
        dktimer_initialize();
        DkChnlConfig c;
        DkTprtConfig t;
        DkLinkConfig l;
        DkPhysConfig ph;
        dkchnl_initConfig(&c, &t, &l, &ph);
        DkTargConfig targ{};
        ch = dkchnl_openChannel(dkappl_initApplication(), &c, &t, &l, &ph, nullptr, &targ);
        ASSERT_NE(ch, nullptr);
    }
    void TearDown() override { dkchnl_closeChannel(ch); }
    // Opens a session with master address 3 and outstation address 4, the pair wire() puts in its
    // frames; changing one side alone makes the layer ignore the answers. With the defaults no
    // automatic requests are enabled, so a test sees only the frames it caused.
    MdkSession* open(uint16_t mask = 0, uint32_t linkPeriod = 0) {
        MdkSesnConfig s;
        mdksesn_initConfig(&s);
        s.source = 3;
        s.destination = 4;
        s.autoRequestMask = mask;
        s.linkStatusPeriod = linkPeriod;
        // The timeout test steps to either side of this value, with 990 ms and then 1010 ms of
        // silence.
        s.defaultResponseTimeout = 1000;
        MdkSession* p = mdksesn_openSession(ch, &s, nullptr);
        mdksesn_setUnsolUserCallback(p, fake::vUnsolCallback, nullptr);
        return p;
    }
    MdkReqDesc desc(MdkSession* s) {
        MdkReqDesc d;
        mdkreq_initReqDesc(&d, s);
        // This callback is what puts the "status n" lines in the log.
        d.pUserCallback = fake::vReqCallback;
        return d;
    }
    std::vector<std::string> log() const { return w().log; }
    DkChannel* ch = nullptr;
};

using Log = std::vector<std::string>;

// ----------------------------------------------------------------- link
TEST(DnpCrc, CheckValueAndHeader) {
    const char* s = "123456789";
    // 0xEA82 is the published check value of the DNP CRC for the digits 1 to 9.
    EXPECT_EQ(saltrune::uDnp3Crc(reinterpret_cast<const uint8_t*>(s), 9), 0xEA82);
    uint8_t out[dnpkit::LINK_MAX_FRAME];
    const size_t n = dnpkit::uBuildFrame(0xC0, 1, 4, nullptr, 0, out);
    // The last two bytes are taken from the output itself, so this line pins the length and the
    // eight header bytes. The CRC's value and byte order are pinned by the fixed header below,
    // with the low byte E9 first.
    EXPECT_EQ(str(out, n), "05 64 05 C0 01 00 04 00 " + str(out + 8, 2));
    Bytes h = hex("05 64 05 C0 01 00 00 04");
    h.resize(10);
    saltrune::vDnp3CrcPut(h.data(), 8);
    EXPECT_EQ(str(h), "05 64 05 C0 01 00 00 04 E9 21");
}

// Frames of every size round the 16-byte blocks, split at every byte, and
// noise or a bad CRC in front of them.
TEST(DnpLinkRx, FramesAcrossReadsAndNoise) {
    // The sizes sit on the edges of the block split: no block, one partial block, 15/16/17 round a
    // full block, two full blocks, and the largest frames.
    for (size_t nUser : {0, 1, 15, 16, 17, 32, 249, 250}) {
        Bytes user(nUser);
        for (size_t i = 0; i < nUser; ++i) user[i] = static_cast<uint8_t>(i * 7);
        Bytes bad = frame(0x44, 3, 4, {1, 2, 3});
        // Byte 12 is the third user byte behind the 10-byte header, so the block no longer matches
        // its CRC while the header still does. The receiver must drop the frame at the block
        // check.
        bad[12] ^= 0xFF;  // user-block CRC spoiled
        // The noise holds a doubled 05 and then a false start, 05 64 with length FF. The receiver
        // has to reject that by its header CRC; waiting for 255 announced bytes would swallow the
        // real frame.
        Bytes line = hex("00 05 05 64 FF");
        line.insert(line.end(), bad.begin(), bad.end());
        const Bytes good = frame(0x44, 3, 4, user);
        line.insert(line.end(), good.begin(), good.end());
        dnpkit::LinkRx rx;
        dnpkit::LinkFrame f;
        int frames = 0;
        for (uint8_t b : line) {
            size_t used = 0;
            // One byte per call puts a read boundary at each position of the frame. The byte must
            // be reported as used both in mid-frame and when it completes one.
            if (rx.bPush(&b, 1, &used, f)) ++frames;
            ASSERT_EQ(used, 1u);
        }
        // Exactly one frame means the spoiled one was not delivered and did not take the good one
        // down with it.
        ASSERT_EQ(frames, 1) << nUser;
        EXPECT_EQ(f.nUser, nUser);
        EXPECT_EQ(Bytes(f.user, f.user + f.nUser), user);
        EXPECT_EQ(f.src, 4);
        EXPECT_EQ(f.dest, 3);
    }
}

TEST(DnpTransport, SequenceGapDropsTheFragment) {
    dnpkit::TransportRx t;
    std::vector<uint8_t> frag;
    // Header 41 is a first segment with sequence 1, so the next one has to carry 2.
    EXPECT_FALSE(t.bPush(hex("41 AA").data(), 2, frag));
    EXPECT_FALSE(t.bPush(hex("83 BB").data(), 2, frag));  // seq 3 after 1
    // Sequence 2 would have continued the first segment, but the gap has already discarded it. A
    // last segment without a first one must not complete anything.
    EXPECT_FALSE(t.bPush(hex("82 CC").data(), 2, frag));
    // A segment with the first bit, here 44 with sequence 4, starts afresh whatever came before;
    // 05 and 86 then continue and finish it.
    EXPECT_FALSE(t.bPush(hex("44 01").data(), 2, frag));
    EXPECT_FALSE(t.bPush(hex("05 02").data(), 2, frag));
    EXPECT_TRUE(t.bPush(hex("86 03").data(), 2, frag));
    EXPECT_EQ(str(frag), "01 02 03");
    // The result is 09 alone, so a new first segment replaces the previous fragment's bytes and
    // does not append to them.
    EXPECT_TRUE(t.bPush(hex("C7 09").data(), 2, frag));  // FIR and FIN in one
    EXPECT_EQ(str(frag), "09");
}

// --------------------------------------------------------- object tables
struct ObjCase {
    const char* objects;
    Log want;
};
// Turns parser callbacks into log lines. Points go through the same mdkdata_store functions the
// session uses, with a null handle, so the expected texts have the same form in both kinds of
// test. Echoes and the delay have no store function and are written to the log directly.
class Recorder : public dnpkit::PointSink {
public:
    void vBinaryInput(uint16_t i, uint8_t f, bool ev, const DkDateTime* t) override {
        mdkdata_storeBinaryInput(nullptr, i, f, ev, t);
    }
    void vBinaryOutput(uint16_t i, uint8_t f) override { mdkdata_storeBinaryOutput(nullptr, i, f); }
    void vCounter(uint16_t i, uint32_t v, uint8_t f, bool ev, const DkDateTime* t) override {
        mdkdata_storeBinaryCounter(nullptr, i, v, f, ev, t);
    }
    void vFrozenCounter(uint16_t i, uint32_t v, uint8_t f, bool ev, const DkDateTime* t) override {
        mdkdata_storeFrozenCounter(nullptr, i, v, f, ev, t);
    }
    void vAnalogInput(uint16_t i, const DkAnalogValue& v, uint8_t f, bool ev, const DkDateTime* t) override {
        mdkdata_storeAnalogInput(nullptr, i, &v, f, ev, t);
    }
    void vAnalogOutput(uint16_t i, const DkAnalogValue& v, uint8_t f) override {
        mdkdata_storeAnalogOutput(nullptr, i, &v, f);
    }
    void vCrobEcho(uint16_t i, const MdkCrob& c, uint8_t st) override {
        w().log.push_back("CROB " + std::to_string(i) + " c" + std::to_string(c.control) + " s" + std::to_string(st));
    }
    // The echoed value is left out on purpose of the log line; only index, variation and status
    // can be compared.
    void vAnalogEcho(uint16_t i, uint8_t v, const DkAnalogValue&, uint8_t st) override {
        w().log.push_back("AOB " + std::to_string(i) + " v" + std::to_string(v) + " s" + std::to_string(st));
    }
    void vDelay(uint32_t ms) override { w().log.push_back("delay " + std::to_string(ms)); }
};

TEST(DnpObjects, ParseTable) {
    // 1700000000123 ms = 7B 68 E5 CF 8B 01 on the wire
    const ObjCase cases[] = {
        {"01 01 00 00 09 A5 01", {"BI 0 f129", "BI 1 f1", "BI 2 f129", "BI 3 f1", "BI 4 f1", "BI 5 f129", "BI 6 f1", "BI 7 f129", "BI 8 f129", "BI 9 f1"}},
        {"01 02 00 05 06 81 02", {"BI 5 f129", "BI 6 f2"}},
        {"02 02 17 01 03 81 7B 68 E5 CF 8B 01", {"BIE 3 f129 @1700000000123"}},
        {"33 01 07 01 7B 68 E5 CF 8B 01 02 03 17 01 02 01 0A 00", {"BIE 2 f1 @1700000000133"}},
        {"0A 02 00 00 00 81", {"BO 0 f129"}},
        {"14 01 01 2C 01 2C 01 01 44 33 22 11", {"C 300 =287454020 f1"}},
        {"14 06 07 01 34 12", {"C 0 =4660 f1"}},
        {"15 09 00 02 02 78 56 34 12", {"FC 2 =305419896 f1"}},
        {"16 05 28 01 00 07 00 01 05 00 00 00 7B 68 E5 CF 8B 01", {"CE 7 =5 f1 @1700000000123"}},
        {"1E 01 06", {}},
        {"1E 02 00 00 01 01 FB FF 01 10 00", {"AI 0 t0:-5 f1", "AI 1 t0:16 f1"}},
        {"1E 05 00 03 03 01 00 00 C0 3F", {"AI 3 f1.5 f1"}},
        {"1E 03 07 01 FF FF FF FF", {"AI 0 t2:-1 f1"}},
        {"20 03 17 01 09 01 10 00 00 00 7B 68 E5 CF 8B 01", {"AIE 9 t2:16 f1 @1700000000123"}},
        {"20 07 17 01 00 01 00 00 20 41 7B 68 E5 CF 8B 01", {"AIE 0 f10 f1 @1700000000123"}},
        {"28 03 00 01 01 01 00 00 80 BF", {"AO 1 f-1 f1"}},
        {"0C 01 28 01 00 00 01 03 01 00 00 00 00 00 00 00 00 00", {"CROB 256 c3 s0"}},
        {"29 03 17 01 02 00 00 48 42 04", {"AOB 2 v3 s4"}},
        {"34 02 07 01 2C 01", {"delay 300"}},
        // Truncated or unknown objects end the parse; earlier points stay.
        {"1E 02 00 00 01 01 FB FF", {}},
        {"1E 02 00 00 00 01 FB FF 63 01 06", {"AI 0 t0:-5 f1"}},
        {"1E 02 00 05 04 01 FB FF", {}},
        {"1E 02 08 FF FF 01 00", {}},
    };
    // The return value is not looked at; the rows judge the parser by its stored points. In the
    // first row the packed bits are read from the lowest up: A5 sets points 0, 2, 5 and 7, and 01
    // sets point 8. A set point becomes 129 (state plus online) and a clear one 1. An object whose
    // range needs more bytes than are left stores none of its points.
    for (const auto& c : cases) {
        fake::vReset();
        Recorder r;
        const Bytes b = hex(c.objects);
        dnpkit::iParseObjects(b.data(), b.size(), r);
        EXPECT_EQ(w().log, c.want) << c.objects;
    }
}

// ------------------------------------------------------------- requests
TEST_F(Kit, ReadRequestsCarryTheirQualifiers) {
    MdkSession* s = open();
    // The qualifier decides how start and stop are used. Forms 00 and 01 send both, in 8 or 16
    // bits; forms 07 and 08 send only a count, taken from stop, so 300 becomes 2C 01; form 06
    // sends neither.
    struct {
        uint8_t g, v, q;
        uint16_t start, stop;
        const char* want;
    } rows[] = {
        {30, 1, 0x06, 0, 0, "C0 01 1E 01 06"},
        {1, 2, 0x07, 0, 10, "C1 01 01 02 07 0A"},
        {1, 2, 0x08, 0, 300, "C2 01 01 02 08 2C 01"},
        {20, 0, 0x00, 3, 9, "C3 01 14 00 00 03 09"},
        {20, 0, 0x01, 3, 300, "C4 01 14 00 01 03 00 2C 01"},
    };
    for (const auto& r : rows) {
        MdkReqDesc d = desc(s);
        ASSERT_NE(mdkreq_readGroup(&d, r.g, r.v, r.q, r.start, r.stop), nullptr);
        EXPECT_EQ(last(), r.want);
        // The answer repeats the low 4 bits of the request's control byte, since an answer with
        // another sequence is ignored. It must arrive before the next round, or the next request
        // would wait in the queue and last() would still show the old one.
        fake::vDeliver(wire(resp(0xC0 | (hex(r.want)[0] & 0x0F), 0x81, 0, {})));
        EXPECT_EQ(w().log.back(), "status 0");
    }
    MdkReqDesc d = desc(s);
    // A reversed range and an index-prefixed qualifier are both refused with null when the request
    // is built.
    EXPECT_EQ(mdkreq_readGroup(&d, 1, 2, 0x00, 10, 5), nullptr);
    EXPECT_EQ(mdkreq_readGroup(&d, 1, 2, 0x17, 0, 5), nullptr);
}

// g30v1 over two fragments, the first in three frames: stores per point,
// status 1 after the first fragment (confirmed), status 0 after the last store.
TEST_F(Kit, MultiFragmentResponseStoresBeforeEachStatus) {
    MdkSession* s = open();
    MdkReqDesc d = desc(s);
    ASSERT_NE(mdkreq_readGroup(&d, 30, 1, 0x06, 0, 0), nullptr);
    // Start 0 and stop 0x63 make 100 points. With the 4 header bytes and 5 object bytes the
    // fragment is 509 bytes long.
    Bytes objs = hex("1E 01 00 00 63");  // 100 points of 5 bytes: 500 bytes, three frames
    for (int i = 0; i < 100; ++i) {
        const Bytes p{0x01, static_cast<uint8_t>(i), 0, 0, 0};
        objs.insert(objs.end(), p.begin(), p.end());
    }
    const size_t sentBefore = w().sent.size();
    fake::vDeliver(wire(resp(0xA0, 0x81, 0, objs)));  // FIR, CON, seq 0
    // One IIN line, 100 points and one status make 102 lines.
    ASSERT_EQ(w().log.size(), 102u);
    EXPECT_EQ(w().log[0], "iin 0000");
    EXPECT_EQ(w().log[1], "AI 0 t2:0 f1");
    EXPECT_EQ(w().log[100], "AI 99 t2:99 f1");
    EXPECT_EQ(w().log[101], "status 1");
    ASSERT_EQ(w().sent.size(), sentBefore + 1);
    EXPECT_EQ(last(), "C0 00");  // confirm of seq 0
    // Control 41 has the last bit and sequence 1 but not the confirm bit, so this fragment ends
    // the request. The range 64 to 64 is the single point 100.
    fake::vDeliver(wire(resp(0x41, 0x81, 0, hex("1E 01 00 64 64 01 07 00 00 00"))));  // FIN, seq 1
    EXPECT_EQ(Log(w().log.end() - 3, w().log.end()), (Log{"iin 0000", "AI 100 t2:7 f1", "status 0"}));
}

// g1v2 in the count form (8- and 16-bit quantity) over two fragments of
// several frames each, the second without CON: one store per point, then the
// one status 0.
TEST_F(Kit, CountFormReadOverTwoFragments) {
    MdkSession* s = open();
    struct {
        uint8_t q;
        uint16_t total, first;  // points asked, points in the first fragment
        uint8_t respQ;          // the outstation's index prefix: 0x17 or 0x28
        const char* want;
    } rows[] = {
        {0x08, 300, 200, 0x28, "01 01 02 08 2C 01"},
        {0x07, 250, 150, 0x17, "01 01 02 07 FA"},
    };
    for (const auto& row : rows) {
        // Both rows run on one session, so the log is emptied to let the line positions below
        // start at 0.
        w().log.clear();
        MdkReqDesc d = desc(s);
        ASSERT_NE(mdkreq_readGroup(&d, 1, 2, row.q, 0, row.total), nullptr);
        const std::string req = last();
        EXPECT_EQ(req.substr(3), row.want);
        // The sequence is read back from the request because the second row's number depends on
        // what the first exchange used up.
        const uint8_t seq = hex(req)[0] & 0x0F;
        // Builds g1v2 with an index in front of each point: 3 bytes per point for 0x28, 2 for
        // 0x17. The 200 wide points of the first row thus take 600 bytes. Odd indexes are on, so
        // the last point of each fragment (199, 299, 149, 249) reads f129.
        auto objs = [&](uint16_t first, uint16_t n) {
            const bool wide = row.respQ == 0x28;
            Bytes b{1, 2, row.respQ, static_cast<uint8_t>(n)};
            if (wide) b.push_back(static_cast<uint8_t>(n >> 8));
            for (uint16_t i = 0; i < n; ++i) {
                const uint16_t idx = first + i;
                b.push_back(static_cast<uint8_t>(idx));
                if (wide) b.push_back(static_cast<uint8_t>(idx >> 8));
                b.push_back(static_cast<uint8_t>(idx % 2 ? 0x81 : 0x01));
            }
            return b;
        };
        const uint16_t rest = row.total - row.first;
        // The first fragment takes several frames.
        fake::vDeliver(wire(resp(0xA0 | seq, 0x81, 0, objs(0, row.first))));
        ASSERT_EQ(w().log.size(), row.first + 2u) << row.want;
        EXPECT_EQ(w().log[row.first], "BI " + std::to_string(row.first - 1) + " f129");
        EXPECT_EQ(w().log[row.first + 1], "status 1");
        EXPECT_EQ(last(), str(Bytes{static_cast<uint8_t>(0xC0 | seq), 0x00}));  // its confirm
        // The response sequence has 4 bits, so the step to the next fragment wraps from 15 to 0.
        fake::vDeliver(wire(resp(0x40 | ((seq + 1) & 0x0F), 0x81, 0, objs(row.first, rest))));
        // The second fragment adds an IIN line, its points and the final status: for the first row
        // 202 + 100 + 2 = 304 lines.
        ASSERT_EQ(w().log.size(), row.first + 2u + rest + 2u) << row.want;
        EXPECT_EQ(w().log[row.first + 2], "iin 0000");
        EXPECT_EQ(w().log[row.first + 2 + rest], "BI " + std::to_string(row.total - 1) + " f129");
        EXPECT_EQ(w().log.back(), "status 0");
    }
}

TEST_F(Kit, WrongSequenceAndOtherOutstationsAreIgnored) {
    MdkSession* s = open();
    MdkReqDesc d = desc(s);
    ASSERT_NE(mdkreq_readGroup(&d, 1, 2, 0x07, 0, 1), nullptr);
    fake::vDeliver(wire(resp(0xC5, 0x81, 0, hex("01 02 00 00 00 81"))));  // seq 5, not asked
    // This answer carries the right application sequence and function; only the source address 9
    // is wrong, so the address check alone has to stop it.
    Bytes other = frame(0x44, 3, 9, hex("C0 C0 81 00 00"));
    fake::vDeliver(other);
    EXPECT_TRUE(w().log.empty());
    // The proper answer still completes the request, so the two ignored ones neither ended it nor
    // left anything behind in the receiver.
    fake::vDeliver(wire(resp(0xC0, 0x81, 0, hex("01 02 00 00 00 81"))));
    EXPECT_EQ(w().log, (Log{"iin 0000", "BI 0 f129", "status 0"}));
}

TEST_F(Kit, SilenceTimesOutAndTheNextRequestGoes) {
    MdkSession* s = open();
    MdkReqDesc d = desc(s);
    ASSERT_NE(mdkreq_readGroup(&d, 30, 1, 0x06, 0, 0), nullptr);
    ASSERT_NE(mdkreq_readGroup(&d, 1, 2, 0x06, 0, 0), nullptr);
    EXPECT_EQ(w().sent.size(), 1u);  // the second waits for the first
    fake::vAdvance(990);
    EXPECT_TRUE(w().log.empty());
    // The clock now stands at 1010 ms, past the session's 1000 ms. The timeout must both report
    // status 6 and release the queued request, with the next sequence number.
    fake::vAdvance(20);
    EXPECT_EQ(w().log, (Log{"status 6"}));
    EXPECT_EQ(last(), "C1 01 01 02 06");
}

// The three values are the lowest bits of the second IIN octet, with which an outstation rejects a
// request. The answer itself is well formed, so the status must come from the IIN and not from the
// parser.
TEST_F(Kit, IinRequestErrorsGiveStatusFive) {
    MdkSession* s = open();
    for (uint16_t iin : {0x0100, 0x0200, 0x0400}) {
        MdkReqDesc d = desc(s);
        ASSERT_NE(mdkreq_readGroup(&d, 30, 1, 0x06, 0, 0), nullptr);
        fake::vDeliver(wire(resp(0xC0 | (hex(last())[0] & 0x0F), 0x81, iin, {})));
        EXPECT_EQ(w().log.back(), "status 5");
    }
}

TEST_F(Kit, UnsolicitedIsConfirmedAndReportedAfterItsStores) {
    open();
    // Control F3 combines first, last, confirm wanted and unsolicited with sequence 3; function
    // 0x82 is the unsolicited response. No request is open at this point.
    fake::vDeliver(wire(resp(0xF3, 0x82, 0, hex("02 02 17 01 03 81 7B 68 E5 CF 8B 01"))));
    EXPECT_EQ(w().log, (Log{"iin 0000", "BIE 3 f129 @1700000000123", "unsol"}));
    // The confirm keeps the unsolicited bit and the sequence but drops the confirm bit: F3 becomes
    // D3.
    EXPECT_EQ(last(), "D3 00");
}

TEST_F(Kit, RepeatedUnsolicitedIsConfirmedAndStoredOnce) {
    open();
    const std::string ev = "02 02 17 01 03 81 7B 68 E5 CF 8B 01";
    const std::string stored = "BIE 3 f129 @1700000000123";
    // A fragment is a repeat only if both its sequence and its content equal those of the last
    // one. The fifth row has the same sequence with other objects and is stored; the last row
    // equals the first but is no longer the latest, so it is stored again.
    const struct {
        uint8_t ac;
        std::string objects;
        Log want;  // what the fragment stores
    } rows[] = {
        {0xF3, ev, {"iin 0000", stored, "unsol"}},
        {0xF3, ev, {}},                                                // confirm lost: a repeat
        {0xF3, ev, {}},
        {0xF4, ev, {"iin 0000", stored, "unsol"}},                     // next sequence number
        {0xF4, "02 02 17 01 03 01 7B 68 E5 CF 8B 01", {"iin 0000", "BIE 3 f1 @1700000000123", "unsol"}},
        {0xF3, ev, {"iin 0000", stored, "unsol"}},                     // an older one is not the last
    };
    for (const auto& r : rows) {
        w().log.clear();
        const size_t sent = w().sent.size();
        fake::vDeliver(wire(resp(r.ac, 0x82, 0, hex(r.objects))));
        EXPECT_EQ(log(), r.want) << int(r.ac) << " " << r.objects;
        // Repeats are confirmed too. An outstation that lost the first confirm would otherwise go
        // on sending the same events.
        ASSERT_EQ(w().sent.size(), sent + 1);
        EXPECT_EQ(last(), str(Bytes{static_cast<uint8_t>(0xD0 | (r.ac & 0x0F)), 0x00}));
    }
}

TEST_F(Kit, OutstationLinkRequestsAreAnswered) {
    open();
    const struct {
        Bytes in;
        const char* ctrl;
    } rows[] = {
        {hex("05 64 05 49 03 00 04 00 C9 10"), "0B"},  // link status
        {frame(0x40, 3, 4, {}), "80"},                 // reset link states: ACK
        {frame(0x42, 3, 4, {}), "80"},                 // test link: ACK
    };
    for (const auto& r : rows) {
        fake::vDeliver(r.in);
        const Bytes& out = w().sent.back();
        // Bytes 3 to 7 are control and the two addresses. The answer goes back with the addresses
        // swapped: 8B reports the link status, 80 acknowledges.
        EXPECT_EQ(str(Bytes(out.begin() + 3, out.begin() + 8)), std::string(r.ctrl) == "0B" ? "8B 04 00 03 00" : "80 04 00 03 00");
        EXPECT_TRUE(saltrune::bDnp3FrameOk(out.data(), out.size()));
    }
    EXPECT_EQ(str(w().sent[0]), "05 64 05 8B 04 00 03 00 00 56");
}

TEST_F(Kit, LinkStatusRequestAfterQuietPeriod) {
    open(0, 500);
    fake::vAdvance(490);
    EXPECT_TRUE(w().sent.empty());
    fake::vAdvance(20);
    ASSERT_EQ(w().sent.size(), 1u);
    // Control C9 is the master's own request for the link status. It may only appear after the
    // full 500 ms of quiet, hence the steps to 490 and 510 ms.
    EXPECT_EQ(str(Bytes(w().sent[0].begin(), w().sent[0].begin() + 8)), "05 64 05 C9 04 00 03 00");
}

// ------------------------------------------------------- auto requests
TEST_F(Kit, RestartIinClearsTheBit) {
    MdkSession* s = open(MDK_AUTO_CLEAR_RESTART);
    MdkReqDesc d = desc(s);
    ASSERT_NE(mdkreq_readGroup(&d, 30, 1, 0x06, 0, 0), nullptr);
    fake::vDeliver(wire(resp(0xC0, 0x81, 0x0080, {})));
    // The bit is cleared by writing 0 to g80v1, index 7 to 7. The request takes the next sequence
    // number after the read.
    EXPECT_EQ(last(), "C1 02 50 01 00 07 07 00");
    fake::vDeliver(wire(resp(0xC1, 0x81, 0, {})));
    // Two frames in all: the read and the write. An answer without the restart bit must not bring
    // another write.
    EXPECT_EQ(w().sent.size(), 2u);  // nothing more asked
}

TEST_F(Kit, RestartWithoutMaskAsksNothing) {
    MdkSession* s = open(0);
    MdkReqDesc d = desc(s);
    ASSERT_NE(mdkreq_readGroup(&d, 30, 1, 0x06, 0, 0), nullptr);
    // 0x0090 reports a restart and a need for time together; with a mask of 0 neither may cause a
    // request.
    fake::vDeliver(wire(resp(0xC0, 0x81, 0x0090, {})));
    EXPECT_EQ(w().sent.size(), 1u);
}

TEST_F(Kit, NeedTimeBringsATimeWrite) {
    MdkSession* s = open(MDK_AUTO_TIME_SYNC);
    MdkReqDesc d = desc(s);
    ASSERT_NE(mdkreq_readGroup(&d, 30, 1, 0x06, 0, 0), nullptr);
    fake::vDeliver(wire(resp(0xC0, 0x81, 0x0010, {})));
    // wall clock 1700000000000 + 0 ms of the fake tick = 0x18BCFE56800
    EXPECT_EQ(last(), "C1 02 32 01 07 01 00 68 E5 CF 8B 01");
}

TEST_F(Kit, NeedTimeWithDelayMeasurement) {
    MdkSession* s = open(MDK_AUTO_TIME_SYNC | MDK_AUTO_DELAY_MEASURE);
    MdkReqDesc d = desc(s);
    ASSERT_NE(mdkreq_readGroup(&d, 30, 1, 0x06, 0, 0), nullptr);
    fake::vDeliver(wire(resp(0xC0, 0x81, 0x0010, {})));
    // With the delay option the time write is held back, and function 0x17 measures the line
    // first.
    EXPECT_EQ(last(), "C1 17");
    fake::vAdvance(100);
    // 100 ms there and back, 20 of them in the outstation: 40 ms one way.
    fake::vDeliver(wire(resp(0xC1, 0x81, 0x0010, hex("34 02 07 01 14 00"))));
    // 1700000000000 + 100 + 40 = 0x18BCFE5688C
    EXPECT_EQ(last(), "C2 02 32 01 07 01 8C 68 E5 CF 8B 01");
    fake::vDeliver(wire(resp(0xC2, 0x81, 0, {})));
    // Read, measurement and write make three. The need-time bit was still set in the measurement's
    // answer, yet it must lead to the write and not to a second measurement.
    EXPECT_EQ(w().sent.size(), 3u);
}

TEST_F(Kit, ClassIinBringsOneEventPoll) {
    MdkSession* s = open(MDK_AUTO_EVENT_POLL);
    MdkReqDesc d = desc(s);
    ASSERT_NE(mdkreq_readGroup(&d, 1, 2, 0x06, 0, 0), nullptr);
    fake::vDeliver(wire(resp(0xC0, 0x81, 0x0002, {})));
    // Only the class 1 bit is set, but the poll asks for classes 1, 2 and 3 in one request.
    EXPECT_EQ(last(), "C1 01 3C 02 06 3C 03 06 3C 04 06");
    // Its points are flushed by the IIN written behind them.
    fake::vDeliver(wire(resp(0xC1, 0x81, 0, hex("02 01 17 01 04 01"))));
    // For the automatic poll the IIN line follows the points, while for a user's request it comes
    // before them.
    EXPECT_EQ(Log(w().log.end() - 2, w().log.end()), (Log{"BIE 4 f1", "iin 0000"}));
    EXPECT_EQ(w().sent.size(), 2u);
}

TEST_F(Kit, TimeSyncModes) {
    MdkSession* s = open();
    MdkReqDesc d = desc(s);
    ASSERT_NE(mdkreq_timeSync(&d, MDK_SYNC_WRITE), nullptr);
    EXPECT_EQ(last(), "C0 02 32 01 07 01 00 68 E5 CF 8B 01");
    fake::vDeliver(wire(resp(0xC0, 0x81, 0, {})));
    EXPECT_EQ(w().log.back(), "status 0");
    ASSERT_NE(mdkreq_timeSync(&d, MDK_SYNC_RECORD_TIME), nullptr);
    EXPECT_EQ(last(), "C1 18");
    fake::vAdvance(50);
    fake::vDeliver(wire(resp(0xC1, 0x81, 0, {})));
    // The 50 ms that passed are not added. The outstation noted the moment the record request
    // arrived, so the write must give the time of that moment.
    EXPECT_EQ(last(), "C2 02 32 03 07 01 00 68 E5 CF 8B 01");  // the time the record request went
    fake::vDeliver(wire(resp(0xC2, 0x81, 0, {})));
    EXPECT_EQ(w().log.back(), "status 0");
    EXPECT_EQ(mdkreq_timeSync(&d, 2), nullptr);
    EXPECT_EQ(w().setTimeCalls, 0);
}

// ------------------------------------------------------------- controls
TEST_F(Kit, ControlsAndTheirEchoes) {
    MdkSession* s = open();
    MdkReqDesc d = desc(s);
    // The indexes cross the one-byte limit, so they need the two-byte prefix of 0x28: FE 00, FF 00
    // and 00 01.
    const MdkCrob crob[3] = {{254, 4, 1, 0, 0}, {255, 3, 1, 0, 0}, {256, 4, 1, 0, 0}};
    ASSERT_NE(mdkreq_binaryCommand(&d, MDK_FC_DIRECT_OP, 0x28, crob, 3), nullptr);
    const std::string req =
        "0C 01 28 03 00 FE 00 04 01 00 00 00 00 00 00 00 00 00 FF 00 03 01 00 00 00 00 00 00 00 00 00 00 01 04 01 00 00 00 00 00 00 00 00 00";
    EXPECT_EQ(last(), "C0 05 " + req);
    // The request's objects sent back unchanged, status bytes 0 included, count as success.
    fake::vDeliver(wire(resp(0xC0, 0x81, 0, hex(req))));
    EXPECT_EQ(w().log.back(), "status 0");

    const MdkCrob pulse[1] = {{2, 0x41, 1, 100, 200}};
    ASSERT_NE(mdkreq_binaryCommand(&d, MDK_FC_DIRECT_OP, 0x17, pulse, 1), nullptr);
    EXPECT_EQ(last(), "C1 05 0C 01 17 01 02 41 01 64 00 00 00 C8 00 00 00 00");
    // Only the final byte differs from the request. The outstation's control status 4 is passed on
    // as the request's status.
    fake::vDeliver(wire(resp(0xC1, 0x81, 0, hex("0C 01 17 01 02 41 01 64 00 00 00 C8 00 00 00 04"))));
    EXPECT_EQ(w().log.back(), "status 4");  // not supported by the outstation

    MdkAnalogCmd a[1];
    a[0].pointNumber = 7;
    a[0].value.type = DK_VALUE_SFLOAT;
    a[0].value.value.fval = 12.5f;
    ASSERT_NE(mdkreq_analogCommand(&d, MDK_FC_DIRECT_OP, 0x17, 3, a, 1), nullptr);
    EXPECT_EQ(last(), "C2 05 29 03 17 01 07 00 00 48 41 00");
    // An answer without IIN errors is not enough for a command; with the echo missing, the result
    // is status 3.
    fake::vDeliver(wire(resp(0xC2, 0x81, 0, {})));  // no echo at all
    EXPECT_EQ(w().log.back(), "status 3");

    a[0].value.type = DK_VALUE_SHORT;
    a[0].value.value.lval = -2;
    ASSERT_NE(mdkreq_analogCommand(&d, MDK_FC_DIRECT_OP, 0x17, 2, a, 1), nullptr);
    // Variation 2 sends a 16-bit value, so -2 becomes FE FF. The final 00 is the status byte the
    // outstation fills in.
    EXPECT_EQ(last(), "C3 05 29 02 17 01 07 FE FF 00");
    // Select-before-operate is not offered; more than 255 records need 0x28.
    EXPECT_EQ(mdkreq_binaryCommand(&d, 0x03, 0x17, crob, 1), nullptr);
    // This is a single record, but its point number 256 does not fit the one-byte index of 0x17.
    EXPECT_EQ(mdkreq_binaryCommand(&d, MDK_FC_DIRECT_OP, 0x17, crob + 2, 1), nullptr);
}

TEST_F(Kit, FreezeRequests) {
    MdkSession* s = open();
    MdkReqDesc d = desc(s);
    ASSERT_NE(mdkreq_freezeCounters(&d, false, 20, 0, 0x06, 0, 0), nullptr);
    EXPECT_EQ(last(), "C0 07 14 00 06");
    fake::vDeliver(wire(resp(0xC0, 0x81, 0, {})));
    ASSERT_NE(mdkreq_freezeCounters(&d, true, 20, 0, 0x01, 300, 300), nullptr);
    // The flag selects function 9, freeze and clear, instead of 7. Qualifier 01 writes start and
    // stop in 16 bits each, even for one counter.
    EXPECT_EQ(last(), "C1 09 14 00 01 2C 01 2C 01");
}

// A request fragment longer than one frame is cut in transport segments.
TEST_F(Kit, LongRequestInSeveralFrames) {
    MdkSession* s = open();
    MdkReqDesc d = desc(s);
    // 40 records of 12 bytes, with 2 bytes of application header and 4 of object header, make 486
    // bytes. They are cut into 249 and 237, so exactly two frames go out.
    std::vector<MdkCrob> many(40);
    for (size_t i = 0; i < many.size(); ++i) many[i] = {static_cast<uint16_t>(i), 3, 1, 0, 0};
    ASSERT_NE(mdkreq_binaryCommand(&d, MDK_FC_DIRECT_OP, 0x17, many.data(), many.size()), nullptr);
    ASSERT_EQ(w().sent.size(), 2u);
    const Bytes& f0 = w().sent[0];
    const Bytes& f1 = w().sent[1];
    EXPECT_EQ(f0[2], 255);   // 250 user bytes
    EXPECT_EQ(f0[10], 0x40);  // FIR
    EXPECT_EQ(f1[10], 0x81);  // FIN, seq 1
}

}  // namespace
