// TS 27.010 basic-option frames as hex: the FCS, the frames we send, the
// parser's deliveries and drops, and the SABM answer check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmux_frame.hpp"
#include "saltrune_test/hex.hpp"

using namespace saltrune::cmux;
using saltrune_test::Bytes;
using saltrune_test::hex;

namespace {

// Upper-case hex with single spaces, the form of the expected strings, which must therefore be
// spaced the same way. No octets give an empty string.
std::string sHex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
std::string sHex(const Bytes& b) { return sHex(b.data(), b.size()); }

// Keeps the events in order of arrival. The frame is copied because Frame points into the parser's
// own buffer, which changes once vEvent returns.
struct Recorder : ParseSink {
    struct Seen {
        ParseEvent e;
        Bytes frame;
    };
    std::vector<Seen> seen;
    void vEvent(ParseEvent e, const Frame& f, uint8_t, uint8_t) override { seen.push_back({e, Bytes(f.p, f.p + f.size)}); }
    // Joins the good frames with a bar, so one string comparison covers their content, number and
    // order.
    std::string sGood() const {
        std::string s;
        for (const auto& x : seen)
            if (x.e == ParseEvent::Good) s += (s.empty() ? "" : " | ") + sHex(x.frame);
        return s;
    }
    int iCount(ParseEvent e) const {
        int n = 0;
        for (const auto& x : seen) n += x.e == e;
        return n;
    }
};

}  // namespace

TEST(CmuxFcs, TableOfTheStandard) {
    EXPECT_EQ(sHex(FCS_TABLE, 8), "00 91 E3 72 07 96 E4 75");
    EXPECT_EQ(FCS_TABLE[255], 0xCF);
}

// Each row gives the fields and the whole expected frame, so flags, length octet and FCS are
// checked together. In the UIH row three octets of information give length 07 and 3 + 6 = 9 octets
// in all.
TEST(CmuxFrames, BuiltAsTheStandardHasThem) {
    struct Case {
        const char* name;
        uint8_t address, control;
        const char* info;
        const char* want;
    } cases[] = {
        {"SABM DLCI 0", 0x03, CTRL_SABM, "", "F9 03 3F 01 1C F9"},
        {"UA DLCI 0", 0x03, CTRL_UA, "", "F9 03 63 01 C2 F9"},
        {"SABM DLCI 1", 0x07, CTRL_SABM, "", "F9 07 3F 01 DE F9"},
        {"SABM DLCI 2", 0x0B, CTRL_SABM, "", "F9 0B 3F 01 59 F9"},
        {"SABM DLCI 3", 0x0F, CTRL_SABM, "", "F9 0F 3F 01 9B F9"},
        {"SABM DLCI 4", 0x13, CTRL_SABM, "", "F9 13 3F 01 96 F9"},
        {"DM", 0x03, CTRL_DM, "", "F9 03 0F 01 23 F9"},
        {"DM with P/F", 0x03, CTRL_DM | CTRL_PF, "", "F9 03 1F 01 36 F9"},
        {"UIH abc DLCI 1", 0x07, CTRL_UIH, "61 62 63", "F9 07 EF 07 61 62 63 D3 F9"},
        {"MSC DLCI 1", 0x03, CTRL_UIH, "E3 05 07 0D", "F9 03 EF 09 E3 05 07 0D FB F9"},
    };
    for (const Case& c : cases) {
        uint8_t out[MAX_FRAME];
        const Bytes info = hex(c.info);
        const size_t n = uBuildFrame(c.address, c.control, info, out);
        EXPECT_EQ(sHex(out, n), c.want) << c.name;
    }
    uint8_t out[MAX_FRAME];
    // The builder runs while sHex's arguments are evaluated, so out is filled before sHex reads
    // it.
    EXPECT_EQ(sHex(out, uBuildMsc(MSC_COMMAND, 0x07, V24_OPEN, false, out)), "F9 03 EF 09 E3 05 07 0D FB F9");
    EXPECT_EQ(sHex(out, uBuildCld(out)), "F9 03 EF 05 C3 01 F2 F9");
    // The break MSC of the extra channel: a third value octet.
    const size_t n = uBuildMsc(MSC_COMMAND, 0x0F, V24_OPEN, true, out);
    // The frame is 5 + 6 = 11 octets; leaving off two compares everything but the FCS and the
    // closing flag.
    EXPECT_EQ(sHex(out, n - 2), "F9 03 EF 0B E3 07 0F 0D 01");
}

TEST(CmuxFrames, LengthLimitAndUihFcsCoverage) {
    uint8_t out[MAX_FRAME];
    // 108 octets make the length octet (108 << 1) | 1 = D9 and the frame 114 octets, with the FCS
    // at 4 + 108 = 112.
    Bytes info(108, 0x41);
    const size_t n = uBuildFrame(0x07, CTRL_UIH, info, out);
    ASSERT_EQ(n, 114u);
    EXPECT_EQ(sHex(out, 4), "F9 07 EF D9");
    // A UIH frame's FCS covers address, control and length only.
    EXPECT_EQ(out[112], bFCS_Calc(out, 3));
    // 111 counts address, control, length and all 108 octets of information; the result must not
    // change, since a UIH control sets the count to 3.
    EXPECT_EQ(out[112], bFCS_Calc(out, 111));
    // 128 is one past the largest information field and is refused; 127 fills out to its last
    // octet.
    EXPECT_EQ(uBuildFrame(0x07, CTRL_UIH, Bytes(128, 0), out), 0u);
    EXPECT_EQ(uBuildFrame(0x07, CTRL_UIH, Bytes(127, 0), out), 133u);
}

// Each row names the frames that must come out and how often one event must be seen; with Good
// that is the number of deliveries. The repeated-flag row expects zero BadDlci, because F9 read as
// an address would lie above DLCI 4.
TEST(CmuxParser, DeliversGoodFramesAndDropsBadOnes) {
    const char* good = "F9 07 EF 07 61 62 63 D3 F9";
    struct Case {
        const char* name;
        const char* in;
        const char* delivered;
        ParseEvent drop;
        int drops;
    } cases[] = {
        {"good", "F9 07 EF 07 61 62 63 D3 F9", good, ParseEvent::Good, 1},
        {"junk before the flag", "00 41 F9 07 EF 07 61 62 63 D3 F9", good, ParseEvent::Good, 1},
        {"bad FCS", "F9 07 EF 07 61 62 63 D4 F9  F9 07 EF 07 61 62 63 D3 F9", good, ParseEvent::BadFcs, 1},
        {"no closing flag", "F9 07 EF 07 61 62 63 D3 00  F9 07 EF 07 61 62 63 D3 F9", good,
         ParseEvent::NoClosingFlag, 1},
        {"DLCI 5", "F9 17 EF 07 61 62 63 00 F9  F9 07 EF 07 61 62 63 D3 F9", good, ParseEvent::BadDlci, 1},
        {"DLCI 5 then at once a frame", "F9 17 F9 07 EF 07 61 62 63 D3 F9", good, ParseEvent::BadDlci, 1},
        {"repeated flag", "F9 F9 07 EF 07 61 62 63 D3 F9", good, ParseEvent::BadDlci, 0},
        {"DLCI 5 frame by frame", "F9 17 EF 01 00 F9 F9 17 EF 01 00 F9 F9 07 EF 07 61 62 63 D3 F9", good,
         ParseEvent::BadDlci, 2},
        {"control FF passes the FCS", "F9 07 FF 07 61 62 63 C6 F9", "F9 07 FF 07 61 62 63 C6 F9", ParseEvent::Good, 1},
        {"UA", "F9 03 63 01 C2 F9", "F9 03 63 01 C2 F9", ParseEvent::Good, 1},
        {"SABM FCS covers no info", "F9 03 3F 01 1C F9", "F9 03 3F 01 1C F9", ParseEvent::Good, 1},
        {"two frames", "F9 03 63 01 C2 F9 F9 07 EF 07 61 62 63 D3 F9", "F9 03 63 01 C2 F9 | F9 07 EF 07 61 62 63 D3 F9",
         ParseEvent::Good, 2},
    };
    for (const Case& c : cases) {
        const std::string want = c.delivered;
        FrameParser p;
        Recorder r;
        p.vFeed(hex(c.in), r);
        EXPECT_EQ(r.sGood(), want) << c.name;
        EXPECT_EQ(r.iCount(c.drop), c.drops) << c.name;
        // Every input ends with a good frame, which takes its closing flag along, so nothing may
        // be left.
        EXPECT_EQ(p.uCount(), 0u) << c.name;
    }
}

TEST(CmuxParser, FrameSplitAcrossReadsAndTheRing) {
    const Bytes in = hex("F9 07 EF 07 61 62 63 D3 F9");
    // Tries each of the eight places where the nine octets can be cut. Until the rest arrives no
    // event may come, and all octets so far must be held.
    for (size_t cut = 1; cut < in.size(); ++cut) {
        FrameParser p;
        Recorder r;
        p.vFeed(std::span(in.data(), cut), r);
        EXPECT_EQ(r.seen.size(), 0u);
        EXPECT_EQ(p.uCount(), cut);
        p.vFeed(std::span(in.data() + cut, in.size() - cut), r);
        EXPECT_EQ(r.sGood(), sHex(in)) << cut;
    }
    // Through the ring, the read that ends at the last octet of the array
    // and one that starts at its beginning.
    Ring ring;
    FrameParser p;
    Recorder r;
    size_t fed = 0;
    // Moves the head to 23996 with zeros, which the parser drops for want of a flag. One round is
    // enough, since the empty ring at 0 offers all 24000.
    while (ring.uHead() != RING_SIZE - 4) {
        const size_t k = std::min(ring.uFree(), RING_SIZE - 4 - ring.uHead());
        std::fill(ring.pHead(), ring.pHead() + k, 0x00);
        ring.vAdvance(k);
        ring.vDrain(p, r);
        fed += k;
    }
    ASSERT_EQ(ring.uFree(), 4u);
    // These four octets fill the array exactly, which sends the head back to 0 while the tail
    // still stands at 23996.
    std::copy(in.begin(), in.begin() + 4, ring.pHead());
    ring.vAdvance(4);
    EXPECT_EQ(ring.uHead(), 0u);
    // Takes the wrapped path: the four octets at the end, then an empty span at the start.
    ring.vDrain(p, r);
    EXPECT_EQ(p.uCount(), 4u);
    std::copy(in.begin() + 4, in.end(), ring.pHead());
    ring.vAdvance(in.size() - 4);
    ring.vDrain(p, r);
    EXPECT_EQ(r.sGood(), sHex(in));
    EXPECT_EQ(ring.uTail(), ring.uHead());
}

TEST(CmuxParser, LengthOctetWithoutEaIsReported) {
    FrameParser p;
    Recorder r;
    // Length 06 (EA clear) read as three octets.
    p.vFeed(hex("F9 07 EF 06 61 62 63 00 F9"), r);
    // The parser judges this length octet twice, with four octets held and again with all nine (06
    // >> 1 is 3, plus 6), yet must report it once.
    EXPECT_EQ(r.iCount(ParseEvent::LengthNoEa), 1);
}

// A set P/F bit and leading junk must not spoil an answer. Five octets are too few for a frame,
// and text without a flag runs the search to its end; both give Other, while None is kept for an
// empty reply.
TEST(CmuxSabm, OnlyAUaOfTheStationAnswersIt) {
    struct Case {
        const char* name;
        const char* reply;
        uint8_t address;
        SabmAnswer want;
    } cases[] = {
        {"UA", "F9 03 63 01 C2 F9", 0x03, SabmAnswer::Ua},
        {"UA with P/F", "F9 03 73 01 D7 F9", 0x03, SabmAnswer::Ua},
        {"UA after junk", "0D 0A F9 F9 03 63 01 C2 F9", 0x03, SabmAnswer::Ua},
        {"DM", "F9 03 0F 01 23 F9", 0x03, SabmAnswer::Dm},
        {"DM with P/F", "F9 03 1F 01 36 F9", 0x03, SabmAnswer::Dm},
        {"UA bad FCS", "F9 03 63 01 C3 F9", 0x03, SabmAnswer::Other},
        {"UA of another DLCI", "F9 03 63 01 C2 F9", 0x07, SabmAnswer::Other},
        {"six octets of text", "4F 4B 0D 0A 4F 4B", 0x03, SabmAnswer::Other},
        {"short", "F9 03 63 01 C2", 0x03, SabmAnswer::Other},
        {"nothing", "", 0x03, SabmAnswer::None},
    };
    for (const Case& c : cases) EXPECT_EQ(eSabmAnswer(hex(c.reply), c.address), c.want) << c.name;
    // Six octets are exactly a frame without information; with less room the builder would write
    // nothing.
    uint8_t ua[6];
    for (int d = 1; d <= 4; ++d) {
        uBuildFrame(uAddress(d), CTRL_UA, {}, ua);
        EXPECT_EQ(eSabmAnswer(ua, uAddress(d)), SabmAnswer::Ua) << d;
    }
}

namespace {

// text may have 127 characters at most; a longer one makes the builder return 0 and the result
// empty.
Bytes uih(int dlci, const std::string& text) {
    uint8_t out[MAX_FRAME];
    const size_t n = uBuildFrame(uAddress(dlci), CTRL_UIH, Bytes(text.begin(), text.end()), out);
    return Bytes(out, out + n);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The good frames a stream carries, fed whole and then octet by octet.
std::vector<std::string> goodFrames(const Bytes& in, bool bOneByOne, Recorder& r) {
    FrameParser p;
    if (bOneByOne)
        for (uint8_t b : in) p.vFeed(std::span(&b, 1), r);
    else
        p.vFeed(in, r);
    // Ends the stream: frames still held behind a false length come out only here. With nothing
    // pending the call changes nothing.
    p.bExpire(r);
    std::vector<std::string> got;
    for (const auto& x : r.seen)
        if (x.e == ParseEvent::Good) got.push_back(sHex(x.frame));
    return got;
}

}  // namespace

// A frame whose length octet lies costs that frame alone: the scan goes on
// from the octet after its opening flag, whatever the length claimed.
TEST(CmuxParser, CorruptLengthLosesNoFollowingFrame) {
    Bytes nine;
    std::vector<std::string> nineWant;
    for (int k = 0; k < 9; ++k) {
        const Bytes f = uih(1, "frame " + std::to_string(k));
        nine.insert(nine.end(), f.begin(), f.end());
        nineWant.push_back(sHex(f));
    }
    const Bytes abc = hex("F9 07 EF 07 61 62 63 D3 F9");
    const Bytes twenty(20, 0x41);
    // Claims 12 octets: its "closing flag" is the next frame's, with that
    // frame's FCS before it.
    const Bytes longByOne = hex("F9 07 EF 19 61 62 63 D3 F9");
    // drop is an event that must turn up at least once. The nine frames take 13 octets each, 117
    // in all. Behind a head of 4 and 20 more they exceed the 133 claimed, so the false frame fills
    // and fails on its last octet; without the 20 only 121 arrive, and bExpire has to free them.
    // longByOne claims 12 + 6 = 18 octets, its own nine and the nine of abc.
    struct Case {
        const char* name;
        Bytes in;
        std::vector<std::string> want;
        ParseEvent drop;
    } cases[] = {
        {"head claims 127 octets, 20 follow", cat({hex("F9 07 EF FF"), twenty, nine}), nineWant,
         ParseEvent::NoClosingFlag},
        {"head claims 127 octets, nothing more comes", cat({hex("F9 07 EF FF"), nine}), nineWant,
         ParseEvent::Incomplete},
        {"length too short", cat({hex("F9 07 EF 03 61 62 63 D3 F9"), abc}), {sHex(abc)}, ParseEvent::NoClosingFlag},
        {"length ends on a later flag", cat({longByOne, abc}), {sHex(abc)}, ParseEvent::BadFcs},
        {"frame cut short", cat({hex("F9 07 EF 07 61 62"), abc, abc}), {sHex(abc), sHex(abc)},
         ParseEvent::NoClosingFlag},
        {"flags inside a good frame", cat({hex("F9 07 EF 07 F9 F9 F9 D3 F9"), abc}),
         {"F9 07 EF 07 F9 F9 F9 D3 F9", sHex(abc)}, ParseEvent::Good},
    };
    for (const Case& c : cases) {
        // Whole input lets vFeed copy the information in blocks, single octets make it judge after
        // every one; both must yield the same frames.
        for (bool one : {false, true}) {
            Recorder r;
            EXPECT_EQ(goodFrames(c.in, one, r), c.want) << c.name << (one ? " (octet by octet)" : "");
            EXPECT_GE(r.iCount(c.drop), 1) << c.name;
        }
    }
}

// A partial frame is dropped when its time is up, and the frames that come
// after start afresh instead of filling it.
TEST(CmuxParser, PartialFrameExpires) {
    const Bytes abc = hex("F9 07 EF 07 61 62 63 D3 F9");
    FrameParser p;
    Recorder r;
    EXPECT_FALSE(p.bExpire(r));
    // Only 24 of the 133 octets claimed arrive, so the frame stays pending. No flag lies among the
    // 20, so expiry leaves nothing behind.
    p.vFeed(cat({hex("F9 07 EF FF"), Bytes(20, 0x41)}), r);
    EXPECT_TRUE(p.bPending());
    const uint32_t opened = p.uOpened();
    EXPECT_TRUE(p.bExpire(r));
    EXPECT_EQ(r.iCount(ParseEvent::Incomplete), 1);
    EXPECT_FALSE(p.bPending());
    p.vFeed(abc, r);
    EXPECT_EQ(r.sGood(), sHex(abc));
    EXPECT_FALSE(p.bPending());
    // A good frame held inside the expired one comes out; a flag alone
    // waits on (it may open the next frame) and is no loss.
    r.seen.clear();
    // 17 octets are held. Expiry first drops the false head, then abc settles as good, and the
    // three octets after it make a second Incomplete, hence the count of 2 below.
    p.vFeed(cat({hex("F9 07 EF FF 00"), abc, hex("F9 07 EF")}), r);
    // The count has risen since the first partial frame, which tells a caller timing it that a
    // different frame is now pending.
    EXPECT_GT(p.uOpened(), opened);
    EXPECT_TRUE(p.bExpire(r));
    EXPECT_EQ(r.sGood(), sHex(abc));
    EXPECT_EQ(r.iCount(ParseEvent::Incomplete), 2);
    EXPECT_FALSE(p.bPending());
}
