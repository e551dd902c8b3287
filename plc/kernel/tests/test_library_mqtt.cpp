// The library's MQTT publishing, segment writes, subscription readers and
// the Solvane requests: the packing and reading rules as tables, and the
// exchanges against stand-in peers on real System V queues of the test's
// own (private keys), a few through programs calling them by name.
#include "kernel_fixture.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "diag_capture.hpp"
#include "lib_exchange.hpp"
#include "messaging.hpp"
#include "pub_in_que.hpp"
#include "publishing.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "saltrune_test/fake_mqtt_client.hpp"
#include "shell.hpp"
#include "subscriptions.hpp"

using namespace saltrune::plc;
using saltrune::plc::test::KernelFixture;
namespace dbm = saltrune::dbm;

namespace {

// SetUpTestSuite opens this log for capture, and the tests hand the same name to captureDiag, so
// both uses have to stay in step.
constexpr char LOG_NAME[] = "plcmqtt";

using Bytes = std::vector<uint8_t>;

// Matches on a substring, so an expected text can leave out the varying head or tail of a log
// line. An empty text would match the first line there is.
bool bHas(const std::vector<std::string>& lines, const std::string& s) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
}

// Upper-case pairs with a blank between them, so 01 and 12 read "01 12". The four bytes of b are
// just enough for a blank, two digits and the NUL.
std::string sHex(const uint8_t* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t k = 0; k < n; ++k) {
        std::snprintf(b, sizeof b, k ? " %02X" : "%02X", p[k]);
        s += b;
    }
    return s;
}
std::string sHex(const Bytes& v) { return sHex(v.data(), v.size()); }

// ---- typed-read items as the point database lays them out ----

struct Pt {
    // The point type decides which of the two other fields xItems uses: sText for STRING32 and
    // STRING256, uValue for the rest.
    uint32_t uType;
    uint32_t uValue = 0;
    std::string sText = {};
};

// Shifting fixes the order as low byte first whatever the host's own order: 0x1234 becomes 34 12
// 00 00.
void vPut32(Bytes& b, uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// Each item is a descriptor word followed by its value: 4 bytes for a plain number, 8 for a 64-bit
// type, 32 or 256 for a text. Addresses count up from 1 in list order, so they do not follow the
// address a request asked for.
Bytes xItems(const std::vector<Pt>& pts) {
    Bytes b;
    uint32_t uAddr = 1;
    for (const Pt& p : pts) {
        vPut32(b, dbm::PointDescriptor::uMake(p.uType, uAddr++));
        if (p.uType == dbm::PT_STRING32 || p.uType == dbm::PT_STRING256) {
            Bytes t(p.uType == dbm::PT_STRING32 ? 32 : 256, 0);
            // A longer text is cut at the field's end and a shorter one is padded with zeros. A
            // text of exactly 32 characters fills a STRING32 without a NUL, which the full-text
            // case below depends on.
            std::memcpy(t.data(), p.sText.data(), std::min(p.sText.size(), t.size()));
            b.insert(b.end(), t.begin(), t.end());
        } else if (dbm::bIs64Bit(p.uType)) {
            // The low word goes first and the high word is zero, so the item keeps its full 8-byte
            // value and the next descriptor is found in the right place.
            vPut32(b, p.uValue);
            vPut32(b, 0);
        } else {
            vPut32(b, p.uValue);
        }
    }
    return b;
}

// Packs pts as though they had come in a typed-read answer. A negative lCount stands for the
// number of points given; a smaller or larger one tests the count against the data. The result's
// flags go to *pOut when the caller wants them.
Bytes xPack(const std::vector<Pt>& pts, bool bLittle, int32_t lCount = -1, PackedPoints* pOut = nullptr,
            size_t uRoom = PUB_PAYLOAD_MAX) {
    const Bytes items = xItems(pts);
    // The 0xEE fill makes a byte that was counted in uLen but not written show up in the hex
    // comparison, where a zero could pass for real data.
    Bytes out(uRoom, 0xEE);
    const PackedPoints p =
        xPackPoints(items, lCount < 0 ? static_cast<int32_t>(pts.size()) : lCount, bLittle, out.data(), out.size());
    if (pOut) *pOut = p;
    out.resize(p.uLen);
    return out;
}

constexpr uint32_t B = dbm::PT_BOOLEAN;

// Runs each row in both byte orders. The order changes only numbers wider than one byte; boolean
// bytes, texts and single bytes come out the same.
TEST(LibraryMqttPacking, TypeRunsPackByTheTable) {
    struct Case {
        const char* sName;
        std::vector<Pt> pts;
        const char* sBig;
        const char* sLittle;
    };
    // Booleans fill a byte from bit 0 upwards. In the nine-boolean row bits 0, 2 and 7 are set, 1
    // + 4 + 128 = 0x85, and the ninth starts a new byte as 01. Narrow types keep the low bits of
    // the value word: 0x1FF as UINT8 gives FF, 0x180 as SINT8 gives 80.
    const Case cases[] = {
        {"two booleans and a word", {{B, 1}, {B, 0}, {dbm::PT_UINT16, 0x1234}}, "01 12 34", "01 34 12"},
        {"nine booleans take two bytes",
         {{B, 1}, {B, 0}, {B, 1}, {B, 0}, {B, 0}, {B, 0}, {B, 0}, {B, 1}, {B, 1}},
         "85 01",
         "85 01"},
        {"a word, then three booleans from bit 0", {{dbm::PT_UINT16, 0xAB}, {B, 1}, {B, 1}, {B, 0}}, "00 AB 03",
         "AB 00 03"},
        {"another type closes the run, the next starts a fresh byte",
         {{B, 1}, {dbm::PT_UINT8, 0x1FF}, {B, 1}, {B, 1}},
         "01 FF 03",
         "01 FF 03"},
        {"eight booleans fill a byte, the ninth opens the next",
         {{B, 1}, {B, 1}, {B, 1}, {B, 1}, {B, 1}, {B, 1}, {B, 1}, {B, 1}, {B, 0}},
         "FF 00",
         "FF 00"},
        {"any non-zero value is a set bit", {{B, 0x100}, {B, 2}}, "03", "03"},
        {"8, 24 and 32 bits", {{dbm::PT_SINT8, 0x180}, {dbm::PT_SINT24, 0x123456}, {dbm::PT_SINT32, 0xFFFFFFFE}},
         "80 12 34 56 FF FF FF FE", "80 56 34 12 FE FF FF FF"},
        {"REAL32 bits", {{dbm::PT_REAL32, std::bit_cast<uint32_t>(1.0f)}}, "3F 80 00 00", "00 00 80 3F"},
        {"NULL is one zero byte", {{dbm::PT_NULL, 7}, {dbm::PT_UINT8, 9}}, "00 09", "00 09"},
        {"texts up to their NUL and one NUL",
         {{dbm::PT_STRING32, 0, "ab"}, {dbm::PT_UINT8, 1}, {dbm::PT_STRING256, 0, "xyz"}},
         "61 62 00 01 78 79 7A 00",
         "61 62 00 01 78 79 7A 00"},
        {"a full STRING-32 gets its NUL", {{dbm::PT_STRING32, 0, std::string(32, 'k')}},
         nullptr, nullptr},
        {"64-bit and EVENTS points add nothing", {{dbm::PT_REAL64, 5}, {dbm::PT_EVENTS, 0}, {dbm::PT_UINT8, 4}}, "04",
         "04"},
    };
    for (const Case& c : cases) {
        // A row without hex texts is checked by size instead: 32 characters and the added NUL make
        // 33 bytes, the last one zero.
        if (!c.sBig) {
            const Bytes got = xPack(c.pts, false);
            EXPECT_EQ(got.size(), 33u) << c.sName;
            EXPECT_EQ(got.back(), 0) << c.sName;
            continue;
        }
        EXPECT_EQ(sHex(xPack(c.pts, false)), c.sBig) << c.sName;
        EXPECT_EQ(sHex(xPack(c.pts, true)), c.sLittle) << c.sName;
    }
    // UTF-STRING: 32 bytes, none of which the typed read carries.
    Bytes utf(32, 0);
    // The UINT8 point after the string has to land at byte 32, which shows that the packer wrote
    // the full width of zeros and then went on with the next item.
    utf.push_back(1);
    EXPECT_EQ(xPack({{dbm::PT_UTF_STRING}, {dbm::PT_UINT8, 1}}, false), utf);
}

// Separates the three ways a walk can end: the count is reached, the data run out (bShort), or the
// output has no room (bOverflow).
TEST(LibraryMqttPacking, TheAnswersCountAndLengthAndThePayloadBound) {
    PackedPoints p;
    // The count asked for ends the walk, and so does the answer's end.
    EXPECT_EQ(sHex(xPack({{dbm::PT_UINT8, 1}, {dbm::PT_UINT8, 2}, {dbm::PT_UINT8, 3}}, false, 2, &p)), "01 02");
    EXPECT_FALSE(p.bShort);
    Bytes items = xItems({{dbm::PT_UINT8, 1}, {dbm::PT_UINT8, 2}});
    // Two 8-byte items make 16 bytes, cut here to 14. The second still has its descriptor but half
    // its value, so one item is packed although five were asked for.
    items.resize(items.size() - 2);  // the second item cut short
    Bytes out(16, 0);
    p = xPackPoints(items, 5, false, out.data(), out.size());
    EXPECT_TRUE(p.bShort);
    EXPECT_EQ(p.lItems, 1);
    EXPECT_EQ(p.uLen, 1u);
    // A packed form longer than the payload is refused whole, never cut.
    std::vector<Pt> many(PUB_PAYLOAD_MAX / 4 + 1, Pt{dbm::PT_UINT32, 0x01020304});
    EXPECT_TRUE(xPack(many, false, -1, &p).empty());
    EXPECT_TRUE(p.bOverflow);
    many.pop_back();
    EXPECT_EQ(xPack(many, false, -1, &p).size(), PUB_PAYLOAD_MAX);
    EXPECT_FALSE(p.bOverflow);
    // A text of 31 characters packs to 32 bytes with its NUL, so 65 of them need 2080 bytes. The
    // bound has to hold for texts as well as for numbers.
    std::vector<Pt> texts(PUB_PAYLOAD_MAX / 32 + 1, Pt{dbm::PT_STRING32, 0, std::string(31, 't')});
    EXPECT_TRUE(xPack(texts, false, -1, &p).empty());
    EXPECT_TRUE(p.bOverflow);
    // The boolean run's fresh byte past the room.
    std::vector<Pt> edge(PUB_PAYLOAD_MAX, Pt{dbm::PT_UINT8, 1});
    edge.push_back({B, 1});
    EXPECT_TRUE(xPack(edge, false, -1, &p).empty());
    EXPECT_TRUE(p.bOverflow);
    // No items and a count of zero give an empty result, though out still holds bytes from the
    // earlier pack.
    EXPECT_EQ(xPackPoints({}, 0, false, out.data(), out.size()).uLen, 0u);
}

TEST(LibraryMqttPacking, FileTopicsAndSegmentAddresses) {
    // The path is cut at the double tilde, then what follows the last slash is kept, then each
    // single tilde becomes a slash. In "a/b/plant~~x/y" looking for the slash first would leave
    // "y". With nothing before the double tilde the topic is empty.
    const std::pair<const char*, const char*> topics[] = {
        {"/data/out/site~tank1~~0007", "site/tank1"},
        {"site~tank1~~0007", "site/tank1"},
        {"a/b/plant~~x/y", "plant"},  // cut first, then the last '/'
        {"/q/~lead~~", "/lead"},
        {"dir~x/name~one", "name/one"},
        {"/q/~~0001", ""},
    };
    for (const auto& [sPath, sTopic] : topics) EXPECT_EQ(sTopicFromPath(sPath), sTopic) << sPath;
    // The address is (segment - 1) * 300 + offset + 1, so segment 2 offset 5 gives 300 + 5 + 1 =
    // 306. Only the low 16 bits of both inputs count: 0x10002 and 0x10005 give 306 too. Segment 0
    // is not refused and yields -299.
    const struct {
        int32_t lSeg, lOff, lAddr;
    } seg[] = {{2, 5, 306}, {1, 0, 1}, {1, 299, 300}, {3, 0, 601}, {0x10002, 0x10005, 306}, {0, 0, -299}};
    for (const auto& s : seg) EXPECT_EQ(lSegmentAddress(s.lSeg, s.lOff), s.lAddr) << s.lSeg << "/" << s.lOff;
}

TEST(LibraryMqttPop, BigEndianNumbersAtTheCursor) {
    const Bytes p = {0x00, 0x01, 0x02, 0x03, 0x04};
    // A width other than 8, 16 or 32, a cursor at or past the end, and a number that does not fit
    // in the bytes left all take nothing. The returned byte count is what the caller advances by,
    // so 0 leaves the cursor where it was.
    const struct {
        size_t uAt;
        int32_t lBits;
        size_t uTaken;
        uint32_t uValue;
    } cases[] = {
        {0, 16, 2, 1},           {2, 32, 0, 0},  // three bytes left
        {2, 8, 1, 2},            {1, 32, 4, 0x01020304}, {4, 8, 1, 4}, {5, 8, 0, 0}, {9, 8, 0, 0},
        {0, 24, 0, 0},           {0, 0, 0, 0},   {0, -8, 0, 0},
    };
    for (const auto& c : cases) {
        // Reset for each row, because the rows that take nothing expect to find 0 here and must
        // not see the previous row's number.
        uint32_t v = 0;
        EXPECT_EQ(uTakeBigEndian(p, c.uAt, c.lBits, &v), c.uTaken) << c.uAt << "/" << c.lBits;
        EXPECT_EQ(v, c.uValue) << c.uAt << "/" << c.lBits;
    }
    const Bytes ff = {0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t v = 0;
    EXPECT_EQ(uTakeBigEndian(ff, 0, 32, &v), 4u);
    EXPECT_EQ(v, 0xFFFFFFFFu) << "unsigned: the 32-bit pattern";
    EXPECT_EQ(uTakeBigEndian({}, 0, 8, &v), 0u);
}

TEST(LibraryMqttPop, NameLengthsOfPubWName) {
    // Sixteen characters still count in full, but one more drops the length to 15, not 16. A null
    // pointer counts as an empty name.
    const std::pair<std::string, int32_t> cases[] = {
        {"", 0}, {"abc", 3}, {std::string(16, 'n'), 16}, {std::string(17, 'n'), 15}, {std::string(20, 'n'), 15}};
    for (const auto& [s, n] : cases) EXPECT_EQ(lYrnNameLength(s.c_str()), n) << s.size();
    EXPECT_EQ(lYrnNameLength(nullptr), 0);
}

// ------------------------------------------------ against stand-in peers

int iPrivateQueue() { return msgget(IPC_PRIVATE, IPC_CREAT | 0600); }

// What a peer received, before any answer was built in it. The peer's thread fills it, so read it
// only after vJoin. A length of -1 means that nothing came in time.
struct Taken {
    ModuleMessage m{};
    ssize_t n = -1;
    // Counts uFrom from the start of the message data and copies exactly uLen bytes, NULs
    // included. It does not look at n, so the caller compares the received length separately.
    std::string sPayload(size_t uFrom, size_t uLen) const {
        return std::string(reinterpret_cast<const char*>(m.abData) + uFrom, uLen);
    }
    // The index counts 4-byte words, not bytes: word 9 lies at byte 36. The copy avoids reading a
    // word through a pointer that may not be aligned for it.
    int32_t lWord(size_t i) const {
        int32_t v = 0;
        std::memcpy(&v, m.abData + 4 * i, 4);
        return v;
    }
};

using Answer = std::function<size_t(ModuleMessage&, size_t)>;

// The module's own queue and buffer, its name tables, a scratch working
// directory (no CoreMSQID: the root is not known), short bounds.
class MqttLib : public KernelFixture {
protected:
    static void SetUpTestSuite() { vOpenCapturedDiagAll(LOG_NAME); }
    void SetUp() override {
        KernelFixture::SetUp();
        // A queue that could not be made keeps a negative id, which TearDown skips. iOther goes
        // into none of the tables below; it plays the sender nobody asked.
        for (int* q : {&iOwn, &iClient, &iDbm, &iOther, &iYrn, &iPub, &iTask}) {
            *q = iPrivateQueue();
            ASSERT_GE(*q, 0);
        }
        // Requests carry this id as their reply address, and the peers send their answers there.
        _iMyMSQID = iOwn;
        _pMsg = MSQID_Get_Buffer();
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array.
        char tmpl[] = "/tmp/plcmqttXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        sDir = tmpl;
        // Remembered so that TearDown can step out of the scratch directory before deleting it.
        sOldDir = std::filesystem::current_path();
        std::filesystem::current_path(sDir);
        // Keeps the unanswered cases short: the module gives up after 400 ms, while a peer listens
        // for up to 3 seconds.
        xMsgSettings().lWaitMs = 400;
        xMsgSettings().lFailPauseMs = 10;
        lRootMSQID() = -1;
        pChanQ = MSQID_Table_Init(CHAN_Q_ENTRIES);
        pRtdbQ = MSQID_Table_Init(RTDB_Q_ENTRIES);
        pProtQ = MSQID_Table_Init(PROT_Q_ENTRIES);
        // The names tie the tests' numbers to queues. Channel 3 is found as "DBM03", and channel 3
        // with RTU 7 as "Rtu0300007". A channel such as 4 or 5 has no entry and tests the missing
        // peer.
        vTableStore(pChanQ, MQTT_CLIENT_NAME, iClient);
        vTableStore(pRtdbQ, "DBM03", iDbm);
        vTableStore(pProtQ, "Rtu0300007", iTask);
        // Channel 3 and RTU 40 form the segment node. Segment writes go there, and a PUB that
        // names the same pair is read by segment and offset and packed little-endian.
        _lSegChannel = 3;
        _lSegRtuAddr = 40;
        // Setting these two ids here saves the calls from asking the root, which is unknown in
        // this fixture. Tests set them back to -1 to reach the lookup.
        _lRbeMsq = iPub;
        _lYrnMsq = iYrn;
        xBrokerInfo = {};
        ASSERT_EQ(fPubInQue_Create(PUB_IN_QUE_SLOTS), 0);
    }
    void TearDown() override {
        // The threads end first, since they still use the queues that are removed below.
        for (std::thread& t : peers)
            if (t.joinable()) t.join();
        vPubInQueDestroy();
        // The working directory must be left before it is deleted.
        std::filesystem::current_path(sOldDir);
        std::filesystem::remove_all(sDir);
        // An id set to -1 marks a queue that is already gone, as iPub is after the publisher test
        // removes it.
        for (int q : {iOwn, iClient, iDbm, iOther, iYrn, iPub, iTask})
            if (q >= 0) msgctl(q, IPC_RMID, nullptr);
        // Frees through the global pointers because some tests replace a table with an empty one;
        // what is installed now is what has to go.
        for (MsqidTable** t : {&pChanQ, &pRtdbQ, &pProtQ}) {
            MSQID_Table_Free(*t);
            *t = nullptr;
        }
        MSQID_Free_Buffer(_pMsg);
        _pMsg = nullptr;
        _iMyMSQID = -1;
        lRootMSQID() = -1;
        _lRbeMsq = -1;
        _lYrnMsq = -1;
        _lSegChannel = 0;
        _lSegRtuAddr = 0;
        // Puts the default bounds back, so the short waits do not leak into other suites of the
        // same program.
        xMsgSettings() = MsgSettings{};
        KernelFixture::TearDown();
    }

    // A peer on queue q: takes one message within 3 s into *pOut and
    // answers what answer() builds in it (its send length; 0: silence).
    void vPeer(int q, Taken* pOut, Answer answer = {}) {
        // The thread holds its own copies of the arguments, but pOut still points at the test's
        // Taken. That object has to live until vJoin.
        peers.emplace_back([=] {
            ModuleMessage m{};
            // Type 0 takes the first message whatever its type, so tests that care check lType
            // themselves.
            const ssize_t n = saltrune::lMsgRecvWithin(q, &m, MSG_TEXT_MAX, 0, 3000);
            if (pOut) {
                // Saved before answer() runs, because the answer is built over the same message.
                pOut->m = m;
                pOut->n = n;
            }
            if (n < 0 || !answer) return;
            // Has to be read first: the answers put their own queue id into iReplyId, and after
            // that the way back to the module would be lost.
            const int32_t iTo = m.iReplyId;
            const size_t uLen = answer(m, static_cast<size_t>(n));
            if (uLen) saltrune::iMsgSend(iTo, &m, uLen, false);
        });
    }
    // Answers as server q: reply flag (and error flag with bError), the
    // first word, send size 16.
    static Answer xWord(int q, int32_t lWord, bool bError = false, uint32_t uFlags = MSG_REPLY) {
        return [=](ModuleMessage& m, size_t) {
            m.uCmd |= uFlags | (bError ? MSG_ERROR : 0);
            m.iReplyId = q;
            m.vSetWord0(lWord);
            return uSendLen(4);
        };
    }
    // Clearing the list lets one test run several exchanges in a row. It also ends the peers' hold
    // on the Taken objects, so these can be read or used again.
    void vJoin() {
        for (std::thread& t : peers)
            if (t.joinable()) t.join();
        peers.clear();
    }
    // Puts the data on the module's own queue as the client would, before or between calls, under
    // the type the builder gives it.
    void vArriveSubData(const std::string& sTopic, const Bytes& payload) {
        ModuleMessage m{};
        const size_t n = saltrune::uBuildMqttSubData(m, iClient, sTopic, payload);
        ASSERT_EQ(saltrune::iMsgSend(iOwn, &m, n, false), 0);
    }
    // Counts messages of whatever type. If the status cannot be read the zeroed structure gives 0,
    // so a removed queue looks empty.
    static size_t uPending(int q) {
        msqid_ds ds{};
        msgctl(q, IPC_STAT, &ds);
        return ds.msg_qnum;
    }

    int iOwn = -1, iClient = -1, iDbm = -1, iOther = -1, iYrn = -1, iPub = -1, iTask = -1;
    std::string sDir, sOldDir;
    std::vector<std::thread> peers;
};

// The point database's answer to a typed read of pts (count answered =
// pts.size()), from server q.
Answer xTypedAnswer(int q, const std::vector<Pt>& pts) {
    return [q, pts](ModuleMessage& m, size_t) {
        // RTU and address are read before the writer starts, since the answer overwrites the same
        // bytes. The answer repeats both, then gives the count, the items and an end word of all
        // ones.
        const int32_t lRtu = m.iWord0();
        int32_t lAddr = 0;
        std::memcpy(&lAddr, m.abData + 4, 4);
        m.uCmd |= MSG_REPLY;
        m.iReplyId = q;
        saltrune::ByteWriter w = m.writer();
        w.i32(lRtu);
        w.i32(lAddr);
        w.i32(static_cast<int32_t>(pts.size()));
        const Bytes items = xItems(pts);
        w.bBytes(items.data(), items.size());
        w.u32(0xFFFFFFFFu);
        return uSendLen(w.uPos());
    };
}

// The MQTT client on queue q, connected, whose next publish gets handle h:
// the shared scripted client, which checks the request as the client does.
Answer xClient(int q, int16_t h) {
    return [q, h](ModuleMessage& m, size_t n) {
        saltrune_test::FakeMqttClient c;
        // The fake gives out the number after its last handle, so a wanted 17 is set up as 16.
        c.wLastHandle = static_cast<int16_t>(h - 1);
        return c.uAnswer(m, n, q);
    };
}

// A publish answer of handle h as a client left it on the queue.
size_t uLeftPublishAnswer(ModuleMessage& m, int q, int16_t h) {
    m.uCmd |= MSG_REPLY;
    m.iReplyId = q;
    saltrune::ByteWriter w = m.writer();
    saltrune::MqttPublishReply{h, 2, 0}.bWrite(w);
    return uSendLen(12);
}

// The defaults describe a plain read of three points from channel 3, RTU 7, which reaches DBM03
// and not the segment node. Tests change just the fields they are about.
struct PubArgs {
    std::string sTopic;
    int32_t lQos = 1, lRetain = 0, lPriority = 2, lChannel = 3, lRtu = 7, lSegment = 0, lAddress = 1, lCount = 3;
};

int32_t lCallPub(const PubArgs& a) {
    // The order is the one USP_pub reads its arguments in, with the result in the last word. The
    // topic goes in as an address, so a must outlive the call; numbers pass through uint32_t so
    // that a negative one is not sign-extended into the wider word.
    ArgWord f[10] = {reinterpret_cast<ArgWord>(a.sTopic.c_str()),
                     static_cast<uint32_t>(a.lQos),
                     static_cast<uint32_t>(a.lRetain),
                     static_cast<uint32_t>(a.lPriority),
                     static_cast<uint32_t>(a.lChannel),
                     static_cast<uint32_t>(a.lRtu),
                     static_cast<uint32_t>(a.lSegment),
                     static_cast<uint32_t>(a.lAddress),
                     static_cast<uint32_t>(a.lCount),
                     0};
    USP_pub(f);
    // Going back through 32 bits turns the stored word into a signed number again, so the negative
    // PUB_ codes compare equal.
    return static_cast<int32_t>(static_cast<uint32_t>(f[9]));
}

// The publish request as the client reads it: head, topic, payload.
struct SeenPublish {
    uint16_t uLen = 0;
    uint8_t bQos = 0, bPriority = 0, bRetain = 0;
    std::string sTopic;
    Bytes payload;
    size_t uSend = 0;
};
// The parts must be read in this order, because the reader moves on past each one. The payload is
// limited to the bytes that really came, so a head that claims too much shows up as a short
// payload. It needs a message that was received, with n not negative.
SeenPublish xSeen(const Taken& t) {
    SeenPublish s;
    saltrune::ByteReader r = t.m.received(static_cast<size_t>(t.n));
    saltrune::MqttPublishRequest h;
    h.bRead(r);
    s.uLen = h.uLength;
    s.bQos = h.bQos;
    s.bPriority = h.bPriority;
    s.bRetain = h.bRetain;
    s.sTopic = std::string(r.sCString());
    const auto rest = r.sView(std::min<size_t>(h.uLength, r.uLeft()));
    s.payload.assign(rest.begin(), rest.end());
    s.uSend = static_cast<size_t>(t.n);
    return s;
}

// Follows one PUB through both of its exchanges: the typed read at the point database, then the
// publish at the client, whose handle becomes the block's result.
TEST_F(MqttLib, PubReadsTypedPointsAndPublishesThemPacked) {
    Taken read, pub;
    vPeer(iDbm, &read, xTypedAnswer(iDbm, {{B, 1}, {B, 0}, {dbm::PT_UINT16, 0x1234}}));
    vPeer(iClient, &pub, xClient(iClient, 17));
    PubArgs a{"plant/a"};
    a.lAddress = 12;
    EXPECT_EQ(lCallPub(a), 17);
    vJoin();
    EXPECT_EQ(read.m.lType, MT_PUB_READ);
    EXPECT_EQ(read.m.uCmd, CMD_READ_TYPED);
    EXPECT_EQ(read.m.iReplyId, iOwn);
    // The count includes 12 bytes ahead of the data, so 28 means four words. The first three are
    // the RTU, the start address and the number of points.
    EXPECT_EQ(read.n, 28);
    EXPECT_EQ((std::vector<int32_t>{read.lWord(0), read.lWord(1), read.lWord(2)}), (std::vector<int32_t>{7, 12, 3}));
    const SeenPublish s = xSeen(pub);
    EXPECT_EQ(pub.m.lType, MT_PUB_CLIENT);
    EXPECT_EQ(pub.m.uCmd, CMD_MQ_PUBLISH);
    EXPECT_EQ(s.sTopic, "plant/a");
    EXPECT_EQ(sHex(s.payload), "01 12 34");
    EXPECT_EQ(s.uLen, 3);
    EXPECT_EQ((std::vector<int>{s.bQos, s.bPriority, s.bRetain}), (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(s.uSend, 18u + 7u + 3u);

    // The segment node: its own addresses, little-endian.
    vPeer(iDbm, &read, xTypedAnswer(iDbm, {{B, 1}, {B, 0}, {dbm::PT_UINT16, 0x1234}}));
    vPeer(iClient, &pub, xClient(iClient, 18));
    // With channel 3 this RTU is the segment node, so segment and offset decide the address: 300 +
    // 5 + 1 = 306. The same word 0x1234 now packs as 34 12.
    a.lRtu = 40;
    a.lSegment = 2;
    a.lAddress = 5;
    EXPECT_EQ(lCallPub(a), 18);
    vJoin();
    EXPECT_EQ(read.lWord(1), 306);
    EXPECT_EQ(sHex(xSeen(pub).payload), "01 34 12");
}

TEST_F(MqttLib, AnswersLeftByAnEarlierWaitAreNotTakenForTheNext) {
    // What a point database and the client answered after the PLC had
    // given up on them.
    ModuleMessage stale{};
    stale.lType = MT_PUB_READ;
    stale.uCmd = CMD_READ_TYPED;
    // Built on an empty message, so the RTU and address repeated in this answer are both 0. Type
    // and command are those of a real answer, which means they cannot give it away as old.
    const size_t uRead = xTypedAnswer(iDbm, {{dbm::PT_UINT8, 0x99}})(stale, 0);
    ASSERT_EQ(saltrune::iMsgSend(iOwn, &stale, uRead, false), 0);
    stale = {};
    stale.lType = MT_PUB_CLIENT;
    stale.uCmd = CMD_MQ_PUBLISH;
    // The answer is written into stale while the length argument is worked out, so it is complete
    // by the time the send starts.
    ASSERT_EQ(saltrune::iMsgSend(iOwn, &stale, uLeftPublishAnswer(stale, iClient, 5), false), 0);
    stale = {};
    stale.lType = MT_YRN_CHECK;
    ASSERT_EQ(saltrune::iMsgSend(iOwn, &stale, xWord(iYrn, 77)(stale, 0), false), 0);

    Taken pub;
    vPeer(iDbm, nullptr, xTypedAnswer(iDbm, {{B, 1}, {B, 0}, {dbm::PT_UINT16, 0x1234}}));
    vPeer(iClient, &pub, xClient(iClient, 17));
    // Had an old answer been taken, the handle would be 5 and the payload 99; the check further
    // down would give 77 in place of 6.
    EXPECT_EQ(lCallPub(PubArgs{"fresh"}), 17);
    vJoin();
    EXPECT_EQ(sHex(xSeen(pub).payload), "01 12 34");
    vPeer(iYrn, nullptr, xWord(iYrn, 6));
    ArgWord c[1] = {99};
    USP_pubcheck(c);
    vJoin();
    EXPECT_EQ(static_cast<int32_t>(c[0]), 6);
    // The old messages are gone as well, not just passed over, so they cannot pile up in the
    // module's queue.
    EXPECT_EQ(uPending(iOwn), 0u);
}

TEST_F(MqttLib, PubFindsItsPeersOrSaysWhichIsMissing) {
    // Channels above 98 read from the global point database, "DBM".
    int iGlobal = iPrivateQueue();
    vTableStore(pRtdbQ, "DBM", iGlobal);
    Taken read, pub;
    vPeer(iGlobal, &read, xTypedAnswer(iGlobal, {{dbm::PT_UINT8, 5}}));
    vPeer(iClient, &pub, xClient(iClient, 3));
    PubArgs a{"g"};
    a.lChannel = 99;
    a.lCount = 1;
    EXPECT_EQ(lCallPub(a), 3);
    vJoin();
    EXPECT_EQ(read.m.uCmd, CMD_READ_TYPED);
    // This queue is local to the test and unknown to TearDown, so it is removed here. Its table
    // entry stays behind, which is harmless to the rows below because they use channels 3 and 4.
    msgctl(iGlobal, IPC_RMID, nullptr);

    struct Case {
        const char* sName;
        int32_t lChannel;
        Answer dbmAnswer;
        Answer clientAnswer;
        int32_t lResult;
    };
    // An empty answer starts no peer. The rows that are never answered do start one, which takes
    // the request and stays silent, so no request is left over for the next row's peer.
    const Case cases[] = {
        {"no point database for the channel", 4, {}, {}, PUB_NO_DBM},
        {"the read refused", 3, xWord(iDbm, 2, true), {}, PUB_NO_ANSWER},
        {"the read never answered", 3, [](ModuleMessage&, size_t) { return size_t{0}; }, {}, PUB_NO_ANSWER},
        {"the publish refused", 3, xTypedAnswer(iDbm, {{dbm::PT_UINT8, 1}}), xWord(iClient, 5, true), PUB_NO_ANSWER},
        {"the publish never answered", 3, xTypedAnswer(iDbm, {{dbm::PT_UINT8, 1}}),
         [](ModuleMessage&, size_t) { return size_t{0}; }, PUB_NO_ANSWER},
    };
    for (const Case& c : cases) {
        if (c.dbmAnswer) vPeer(iDbm, nullptr, c.dbmAnswer);
        if (c.clientAnswer) vPeer(iClient, nullptr, c.clientAnswer);
        PubArgs b{"t"};
        b.lChannel = c.lChannel;
        b.lCount = 1;
        EXPECT_EQ(lCallPub(b), c.lResult) << c.sName;
        vJoin();
    }
    // Without the client nothing is read.
    MSQID_Table_Free(pChanQ);
    pChanQ = MSQID_Table_Init(CHAN_Q_ENTRIES);
    EXPECT_EQ(lCallPub(PubArgs{"t"}), PUB_NO_CLIENT);
    // Shows the order of the lookups: the client is found before the read is sent, so a missing
    // client costs the point database nothing.
    EXPECT_EQ(uPending(iDbm), 0u);
}

TEST_F(MqttLib, PubOfAFileNamesItsTopicAndRemovesItOnlyOnceQueued) {
    const std::string sPath = sDir + "/site~tank1~~0007";
    // Opening the file truncates it, so each call leaves exactly n bytes whatever an earlier step
    // wrote.
    auto vWrite = [&](size_t n) {
        std::ofstream f(sPath, std::ios::binary);
        for (size_t k = 0; k < n; ++k) f.put(static_cast<char>('a' + k % 26));
    };
    vWrite(40);
    Taken pub;
    vPeer(iClient, &pub, xClient(iClient, 9));
    PubArgs a{sPath};
    // A count of 0 makes the topic argument a file path. Segment 999 then asks for the file to be
    // removed after publishing; the step with segment 1 shows it being kept.
    a.lCount = 0;
    a.lSegment = 999;
    EXPECT_EQ(lCallPub(a), 9);
    vJoin();
    EXPECT_EQ(xSeen(pub).sTopic, "site/tank1");
    EXPECT_EQ(xSeen(pub).payload.size(), 40u);
    EXPECT_FALSE(std::filesystem::exists(sPath)) << "queued: removed";

    // Refused by the client: the file stays for the next try.
    vWrite(40);
    vPeer(iClient, nullptr, xWord(iClient, 3, true));
    EXPECT_EQ(lCallPub(a), PUB_NO_ANSWER);
    vJoin();
    EXPECT_TRUE(std::filesystem::exists(sPath));
    // Longer than a payload: refused with a line, nothing sent, file kept.
    vWrite(PUB_PAYLOAD_MAX + 1);
    // No peer is started, since the size is checked before anything goes to the client. A request
    // sent by mistake would show in the pending count below.
    std::vector<std::string> lines = captureDiag(LOG_NAME, [&] { EXPECT_EQ(lCallPub(a), PUB_NOT_SENT); });
    EXPECT_TRUE(bHas(lines, "is larger than 2048 bytes: not published"));
    EXPECT_EQ(uPending(iClient), 0u);
    EXPECT_TRUE(std::filesystem::exists(sPath));
    // Exactly a payload goes out; another segment keeps the file.
    vWrite(PUB_PAYLOAD_MAX);
    vPeer(iClient, &pub, xClient(iClient, 10));
    a.lSegment = 1;
    EXPECT_EQ(lCallPub(a), 10);
    vJoin();
    EXPECT_EQ(xSeen(pub).payload.size(), PUB_PAYLOAD_MAX);
    EXPECT_TRUE(std::filesystem::exists(sPath));
    // No such file.
    a.sTopic = sDir + "/none~x~~1";
    EXPECT_EQ(lCallPub(a), PUB_NO_FILE);
}

TEST_F(MqttLib, PublishRequestsStayWithinTheirBounds) {
    const Bytes big(PUB_PAYLOAD_MAX + 1, 1);
    // The client queue is valid, so the refusals come from the checks themselves: a payload one
    // byte too long, a topic of 256 characters, an empty topic and an empty payload.
    EXPECT_EQ(wSendMqttLegacyClient(iClient, "t", big, 0, 0, 0), PUB_NOT_SENT);
    EXPECT_EQ(wSendMqttLegacyClient(iClient, std::string(256, 't'), Bytes(4, 1), 0, 0, 0), PUB_NOT_SENT);
    EXPECT_EQ(wSendMqttLegacyClient(iClient, "", Bytes(4, 1), 0, 0, 0), PUB_NOT_SENT);
    EXPECT_EQ(wSendMqttLegacyClient(iClient, "t", {}, 0, 0, 0), PUB_NOT_SENT);
    EXPECT_EQ(uPending(iClient), 0u);
    // Points that pack past the payload are not published.
    // (Nine long texts: scalars of one answer never reach 2048 bytes.)
    std::vector<Pt> many(9, Pt{dbm::PT_STRING256, 0, std::string(255, 'L')});
    vPeer(iDbm, nullptr, xTypedAnswer(iDbm, many));
    PubArgs a{"big"};
    a.lCount = static_cast<int32_t>(many.size());
    const auto lines = captureDiag(LOG_NAME, [&] { EXPECT_EQ(lCallPub(a), PUB_NOT_SENT); });
    vJoin();
    EXPECT_TRUE(bHas(lines, "pack to more than 2048 bytes: not published"));
    EXPECT_EQ(uPending(iClient), 0u);
    // A reply whose count claims more points than it carries packs what came.
    Taken pub;
    vPeer(iDbm, nullptr, [this](ModuleMessage& m, size_t n) {
        const size_t uLen = xTypedAnswer(iDbm, {{dbm::PT_UINT8, 0x41}, {dbm::PT_UINT8, 0x42}})(m, n);
        // The count is the third word of the answer, after the RTU and the address, so its low
        // byte is at offset 8. The value 200 fits in that one byte.
        m.abData[8] = 200;  // count answered
        return uLen - 12;   // without the second value and the end word
    });
    vPeer(iClient, &pub, xClient(iClient, 4));
    a.lCount = 200;
    EXPECT_EQ(lCallPub(a), 4);
    vJoin();
    EXPECT_EQ(sHex(xSeen(pub).payload), "41") << "the second item has no value";
}

TEST_F(MqttLib, ClientQuestionsAndTheirAnswers) {
    struct Case {
        const char* sName;
        std::function<int32_t()> call;
        Answer answer;
        uint32_t uCmd;
        size_t uSend;
        int32_t lResult;
    };
    // The TOPSUB rows keep this string's address, so it has to stay unchanged until the loop is
    // done.
    std::string sFilter = "site/+/level";
    // Wraps a block call as a function without arguments. The block gets a fresh frame with a0 in
    // front, and iResult says which word it leaves its result in: 0 when there is no input, 1
    // after one input.
    auto frame = [](std::function<void(ArgWord*)> f, ArgWord a0, int iResult) {
        return [=] {
            ArgWord w[3] = {a0, 0, 0};
            f(w);
            return static_cast<int32_t>(static_cast<uint32_t>(w[iResult]));
        };
    };
    // The sizes follow from 12 bytes ahead of the data: 12 alone for a bare question, 16 with one
    // word, 13 plus the length for a text and its NUL. A refused TOPSUB hands on the client's
    // error code 7, whereas a missing answer gives -1.
    const Case cases[] = {
        {"PUBCONN", frame(USP_pubconn, 0, 0), xWord(iClient, 2), CMD_MQ_CONN_INFO, 12, 2},
        {"PUBQUE", frame(USP_pubque, 0, 0), xWord(iClient, 5), CMD_MQ_QUE_STAT, 12, 5},
        {"QUESTAT", frame(USP_questat, 77, 1), xWord(iClient, -1), CMD_MQ_PUB_STATUS, 16, -1},
        {"TOPSUB", frame(USP_topsub, reinterpret_cast<ArgWord>(sFilter.c_str()), 1), xWord(iClient, 3),
         CMD_MQ_SUBSCRIBE, 13 + sFilter.size(), 3},
        {"TOPSUB refused", frame(USP_topsub, reinterpret_cast<ArgWord>(sFilter.c_str()), 1), xWord(iClient, 7, true),
         CMD_MQ_SUBSCRIBE, 13 + sFilter.size(), 7},
        {"PUBCONN unanswered", frame(USP_pubconn, 0, 0), [](ModuleMessage&, size_t) { return size_t{0}; },
         CMD_MQ_CONN_INFO, 12, -1},
    };
    for (const Case& c : cases) {
        Taken t;
        vPeer(iClient, &t, c.answer);
        EXPECT_EQ(c.call(), c.lResult) << c.sName;
        vJoin();
        EXPECT_EQ(t.m.lType, MT_PUB_CLIENT) << c.sName;
        EXPECT_EQ(t.m.uCmd, c.uCmd) << c.sName;
        EXPECT_EQ(static_cast<size_t>(t.n), c.uSend) << c.sName;
        EXPECT_EQ(t.m.iReplyId, iOwn) << c.sName;
        if (c.uCmd == CMD_MQ_PUB_STATUS) EXPECT_EQ(t.lWord(0), 77) << "the handle arrives";
        if (c.uCmd == CMD_MQ_SUBSCRIBE) EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.m.abData)), sFilter);
    }
    // Subscription data come on the poll's type: they wait for it.
    vArriveSubData("on/the/way", {1, 2});
    vPeer(iClient, nullptr, xWord(iClient, 2));
    EXPECT_EQ(frame(USP_pubconn, 0, 0)(), 2);
    vJoin();
    EXPECT_EQ(uPending(iOwn), 1u);
    // The poll moves the waiting data into the input queue. Popping it then returns the payload
    // length, here 2.
    vPollSubscriptions();
    EXPECT_EQ(wPubInQue_PopTopic(nullptr), 2);
    // Without a client: -1, nothing sent.
    MSQID_Table_Free(pChanQ);
    pChanQ = MSQID_Table_Init(CHAN_Q_ENTRIES);
    EXPECT_EQ(frame(USP_pubque, 0, 0)(), -1);
}

// What comes on the client's type during the wait is the general
// receive's: data queued, anything but the client's answer dropped with
// its line; a client that never answers ends the wait as a failed receive.
TEST_F(MqttLib, ClientQuestionsTakeTheClientsAnswerPastWhatComesMeanwhile) {
    // One message that gets in ahead of the answer: its command and flags, who it seems to come
    // from, and the log line that must tell of it.
    struct Stray {
        uint32_t uCmd;
        bool bFromClient;
        std::string sLine;
    };
    const Stray strays[] = {
        {0x1234, false, "PubSupport Default Cmd=0x1234"},
        {CMD_MQ_CONN_INFO | MSG_REPLY | MSG_ERROR, false, "PubSupport Error(0x"},
        {CMD_MQ_CONN_INFO | MSG_REPLY, false,
         "PubSupport Discarding Cmd=" + std::to_string(CMD_MQ_CONN_INFO & CMD_CODE_MASK) + " from " +
             std::to_string(iOther)},
        {CMD_MQ_QUE_STAT | MSG_REPLY, true,
         "PubSupport Discarding Cmd=" + std::to_string(CMD_MQ_QUE_STAT & CMD_CODE_MASK) + " from " +
             std::to_string(iClient)},
        {CMD_MQ_SUBDATA, true, "PubSupport PubInQue_Push=0"},
    };
    const int iOwnQ = iOwn, iOtherQ = iOther, iClientQ = iClient;
    for (const Stray& st : strays) {
        // The client has the stray arrive first, then answers.
        vPeer(iClient, nullptr, [&](ModuleMessage& m, size_t) {
            // The stray is built in a message of its own, so the request in m stays whole for the
            // real answer.
            ModuleMessage x{};
            size_t n = uSendLen(4);
            if (st.uCmd == CMD_MQ_SUBDATA) {
                n = saltrune::uBuildMqttSubData(x, iClientQ, "during/the/wait", Bytes{7});
            } else {
                x.uCmd = st.uCmd;
                x.iReplyId = st.bFromClient ? iClientQ : iOtherQ;
                x.vSetWord0(9);
            }
            // Replaces the type the builder chose. On the poll's own type the data would stay
            // queued, as the previous test shows; on the client's type the wait has to deal with
            // them.
            x.lType = MT_PUB_CLIENT;
            saltrune::iMsgSend(iOwnQ, &x, n, false);
            // The peer sends this after the stray from the same thread, so the stray is first in
            // the module's queue each time.
            return xWord(iClientQ, 2)(m, 0);
        });
        saltrune::xDiagEachTable().vClear();
        ArgWord w[1] = {0};
        const auto lines = captureDiag(LOG_NAME, [&] { USP_pubconn(w); });
        vJoin();
        EXPECT_EQ(static_cast<int32_t>(w[0]), 2) << st.sLine;
        EXPECT_TRUE(bHas(lines, st.sLine)) << st.sLine;
        // Both the stray and the answer have been taken; a stray put back would still count here.
        EXPECT_EQ(uPending(iOwn), 0u) << st.sLine;
    }
    EXPECT_EQ(wPubInQue_PopTopic(nullptr), 1) << "the data met on the way were queued";

    // A peer without an answer takes the question off the queue and stays silent, so the wait runs
    // to its end.
    vPeer(iClient, nullptr);
    saltrune::xDiagEachTable().vClear();
    ArgWord w[1] = {0};
    const auto lines = captureDiag(LOG_NAME, [&] { USP_pubconn(w); });
    vJoin();
    EXPECT_EQ(static_cast<int32_t>(w[0]), -1);
    EXPECT_TRUE(bHas(lines, "ERROR: PubSupport MsgQue"));
}

TEST_F(MqttLib, PublisherRequestsCarryTheirForms) {
    const std::string sPath(20, 'p');
    Taken t;
    // No answer is built, because these requests are one-way: they carry -1 as reply id, and a
    // result of 0 says that the message was sent.
    vPeer(iPub, &t);
    // The result word starts at 99 so that the 0 checked afterwards must have been written by the
    // block. The four numbers travel as single bytes, 200 as C8.
    ArgWord f[6] = {reinterpret_cast<ArgWord>(sPath.c_str()), 10, 1, 2, 200, 99};
    USP_mqippath(f);
    EXPECT_EQ(static_cast<int32_t>(f[5]), 0);
    vJoin();
    EXPECT_EQ(t.m.uCmd, CMD_RBE_UPDATE);
    EXPECT_EQ(t.m.iReplyId, -1);
    EXPECT_EQ(t.n, 38);
    EXPECT_EQ(t.lWord(0), -1);
    EXPECT_EQ(sHex(t.m.abData + 4, 4), "0A 01 02 C8");
    EXPECT_EQ(t.sPayload(8, 17), std::string(17, 'p')) << "the first 17 bytes, no NUL";

    vPeer(iPub, &t);
    ArgWord r[5] = {1, 3, 40, 0, 99};
    USP_rbeupdat(r);
    EXPECT_EQ(static_cast<int32_t>(r[4]), 0);
    vJoin();
    EXPECT_EQ(t.m.lType, MT_PUB_RBE);
    EXPECT_EQ(t.m.uCmd, CMD_RBE_UPDATE);
    EXPECT_EQ(t.m.iReplyId, -1);
    EXPECT_EQ(t.n, 28);
    EXPECT_EQ((std::vector<int32_t>{t.lWord(0), t.lWord(1), t.lWord(2), t.lWord(3)}),
              (std::vector<int32_t>{1, 3, 40, 0}));
    // A publisher that went away is asked for again (at the root, unknown here).
    msgctl(iPub, IPC_RMID, nullptr);
    // Sending to the removed queue gives -2, and the next call gives -1 because no publisher is
    // known any more. The old id must therefore have been forgotten at the failed send.
    USP_rbeupdat(r);
    EXPECT_EQ(static_cast<int32_t>(r[4]), -2);
    // Tells TearDown that this queue no longer exists.
    iPub = -1;
    USP_rbeupdat(r);
    EXPECT_EQ(static_cast<int32_t>(r[4]), -1);
    USP_mqippath(f);
    EXPECT_EQ(static_cast<int32_t>(f[5]), -1);
}

TEST_F(MqttLib, GetUnitAsksTheRtuTaskAndLeavesControlRequestsQueued) {
    // A control request on the same type waits for the control thread.
    ModuleMessage req{};
    // The same type as the name reply, so the type alone cannot tell them apart. GETUNIT has to
    // look for the reply without taking this request off the queue.
    req.lType = MT_PUB_CFG_NAME;
    req.uCmd = CMD_MOD_STAT;
    req.iReplyId = iOther;
    ASSERT_EQ(saltrune::iMsgSend(iOwn, &req, uSendLen(4), false), 0);
    Taken t;
    vPeer(iTask, &t, [this](ModuleMessage& m, size_t) {
        m.uCmd |= MSG_REPLY;
        m.iReplyId = iTask;
        std::strcpy(reinterpret_cast<char*>(m.abData), "PUMP-7");
        // Six characters and the NUL.
        return uSendLen(7);
    });
    // Filled beforehand so that the checks for an empty text prove the block wrote one, and did
    // not just leave the buffer alone.
    char out[TEXT_RESULT_SIZE] = "stale";
    ArgWord f[3] = {3, 7, reinterpret_cast<ArgWord>(out)};
    USP_getunit(f);
    vJoin();
    EXPECT_STREQ(out, "PUMP-7");
    EXPECT_EQ(t.m.uCmd, CMD_GET_CFG_NAME);
    EXPECT_EQ(t.n, 16);
    EXPECT_EQ(t.lWord(0), 7);
    EXPECT_EQ(uPending(iOwn), 1u) << "the control request is still there";
    // Unknown RTU, refused, unanswered: the empty text.
    f[1] = 8;
    std::strcpy(out, "stale");
    USP_getunit(f);
    EXPECT_STREQ(out, "");
    f[1] = 7;
    vPeer(iTask, nullptr, xWord(iTask, 2, true));
    std::strcpy(out, "stale");
    USP_getunit(f);
    vJoin();
    EXPECT_STREQ(out, "");
    ArgWord g[1] = {reinterpret_cast<ArgWord>(out)};
    USP_getnode(g);
    char host[65] = {};
    // One byte less than the array is offered, so the last zero remains even if the host name is
    // cut.
    gethostname(host, 64);
    EXPECT_STREQ(out, host);
}

TEST_F(MqttLib, SegmentWritesJudgeTheMessageTheyTake) {
    struct Case {
        const char* sName;
        uint32_t uFlags;
        bool bFromOther;
        int32_t lWord;
        int32_t lResult;
    };
    // The sender is judged first: a message from another queue gives -7 whatever its flags. Next a
    // missing reply flag gives -6, even with the error flag set. Only then does an error reply
    // hand on its code, and a good reply gives 0.
    const Case cases[] = {
        {"the reply", MSG_REPLY, false, 1, 0},
        {"an error reply gives its code", MSG_REPLY | MSG_ERROR, false, 2, 2},
        {"no reply flag", 0, false, 0, -6},
        {"an error without the reply flag", MSG_ERROR, false, 2, -6},
        {"a reply from another queue", MSG_REPLY, true, 1, -7},
        {"an error reply from another queue", MSG_REPLY | MSG_ERROR, true, 2, -7},
        {"a request from another queue", 0, true, 0, -7},
    };
    for (const Case& c : cases) {
        Taken t;
        const int iFrom = c.bFromOther ? iOther : iDbm;
        vPeer(iDbm, &t, [=](ModuleMessage& m, size_t) {
            // Both flags are cleared before the row's own are set, so the message carries exactly
            // those and still has the request's command.
            m.uCmd = (m.uCmd & ~(MSG_REPLY | MSG_ERROR)) | c.uFlags;
            m.iReplyId = iFrom;
            m.vSetWord0(c.lWord);
            return uSendLen(4);
        });
        // Segment 2 and offset 5 become address 306 in the request. The last word is the result,
        // preset to a value no row expects.
        ArgWord f[4] = {2, 5, 0x01020304u, 99};
        USP_pushint(f);
        vJoin();
        EXPECT_EQ(static_cast<int32_t>(f[3]), c.lResult) << c.sName;
        EXPECT_EQ(t.m.lType, MT_PUB_SEG);
        EXPECT_EQ(t.m.uCmd, CMD_WRITE_DATA);
        EXPECT_EQ(t.n, 36);
        EXPECT_EQ((std::vector<int32_t>{t.lWord(0), t.lWord(1), t.lWord(2), t.lWord(3), t.lWord(4), t.lWord(5)}),
                  (std::vector<int32_t>{40, 306, 1, 0x01020304, 0, 0}))
            << c.sName;
    }
    // Subscription data met during the wait go into the input queue and
    // the wait goes on to the reply.
    vArriveSubData("seg/data", {9, 8, 7});
    vPeer(iDbm, nullptr, [this](ModuleMessage& m, size_t n) {
        // The delay makes sure the wait meets the data message first and has to go on waiting. At
        // 30 ms it stays well inside the 400 ms bound.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return xWord(iDbm, 1)(m, n);
    });
    const float fValue = 2.5f;
    // The block receives the bit pattern of the float, not a converted number.
    ArgWord f[4] = {1, 0, std::bit_cast<uint32_t>(fValue), 99};
    USP_pushreal(f);
    vJoin();
    EXPECT_EQ(static_cast<int32_t>(f[3]), 0);
    const char* sTopic = nullptr;
    EXPECT_EQ(wPubInQue_PopTopic(&sTopic), 3);
    EXPECT_STREQ(sTopic, "seg/data");
    // Nothing comes: -4; no point database for the segment channel: -2.
    USP_pushint(f);
    EXPECT_EQ(static_cast<int32_t>(f[3]), -4);
    // There is no "DBM05" in the table, so the lookup fails before anything is sent.
    _lSegChannel = 5;
    const auto lines = captureDiag(LOG_NAME, [&] { USP_pushint(f); });
    EXPECT_EQ(static_cast<int32_t>(f[3]), -2);
    EXPECT_TRUE(bHas(lines, "Invalid DBM Channel-5"));
}

TEST_F(MqttLib, SegmentWritesWaitForRoomOnlyWithinTheBound) {
    // Six messages already wait at the point database.
    for (int i = 0; i < PUB_SEG_GUARD; ++i) {
        ModuleMessage m{};
        m.lType = 1;
        ASSERT_EQ(saltrune::iMsgSend(iDbm, &m, uSendLen(4), false), 0);
    }
    ArgWord f[4] = {1, 0, 5, 99};
    const auto lines = captureDiag(LOG_NAME, [&] { USP_pushint(f); });
    EXPECT_EQ(static_cast<int32_t>(f[3]), -3);
    EXPECT_TRUE(bHas(lines, "stays full"));
    // The count has not moved, so the write that gave up left nothing behind in the queue.
    EXPECT_EQ(uPending(iDbm), static_cast<size_t>(PUB_SEG_GUARD));
    // A queue whose status cannot be read.
    vTableStore(pRtdbQ, "DBM03", 0x7FFFFFF0);
    USP_pushint(f);
    EXPECT_EQ(static_cast<int32_t>(f[3]), -5);
}

TEST_F(MqttLib, SolvaneRequestsAndAnswers) {
    struct Case {
        std::string sName;
        int32_t lLen;
        std::string sSent;
    };
    // A name of 16 characters goes out whole, while one of 20 is cut to 15. The length sent must
    // be that of the cut name, not of the original.
    const Case cases[] = {{std::string(16, 'a'), 16, std::string(16, 'a')},
                          {"abcdefghijklmnopqrst", 15, "abcdefghijklmno"},
                          {"x", 1, "x"}};
    for (const Case& c : cases) {
        Taken t;
        vPeer(iYrn, &t, xWord(iYrn, 44));
        ArgWord f[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, reinterpret_cast<ArgWord>(c.sName.c_str()), 0};
        USP_pubwname(f);
        vJoin();
        EXPECT_EQ(static_cast<int32_t>(f[10]), 44) << c.sName;
        EXPECT_EQ(t.m.lType, MT_YRN_NAME);
        EXPECT_EQ(t.m.uCmd, 0x2031u);
        // The size is the same for the three names, so the text travels in a field of fixed length
        // and the word before it tells how much of it counts.
        EXPECT_EQ(t.n, 72);
        for (int i = 0; i < 9; ++i) EXPECT_EQ(t.lWord(static_cast<size_t>(i)), i + 1);
        EXPECT_EQ(t.lWord(9), c.lLen) << c.sName;
        // The nine arguments and the length take ten words, which puts the text at byte 40. One
        // byte more than the name is compared, to see the NUL as well.
        EXPECT_EQ(t.sPayload(40, c.sSent.size() + 1), c.sSent + std::string(1, '\0')) << c.sName;
    }
    ArgWord f[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, reinterpret_cast<ArgWord>("n"), 0};
    vPeer(iYrn, nullptr, xWord(iYrn, 3, true));
    USP_pubwname(f);
    vJoin();
    // A refusal gives a fixed -4 here; the 3 that Solvane sent is not handed on.
    EXPECT_EQ(static_cast<int32_t>(f[10]), -4);

    Taken t;
    vPeer(iYrn, &t, xWord(iYrn, 6));
    ArgWord c[1] = {99};
    USP_pubcheck(c);
    vJoin();
    EXPECT_EQ(static_cast<int32_t>(c[0]), 6);
    EXPECT_EQ(t.m.lType, MT_YRN_CHECK);
    EXPECT_EQ(t.m.uCmd, 0x2032u);
    EXPECT_EQ(t.n, 16);
    // Unanswered: -3; without Solvane at the root: -9 and -2, asked each time.
    USP_pubcheck(c);
    EXPECT_EQ(static_cast<int32_t>(c[0]), -3);
    _lYrnMsq = -1;
    for (int i = 0; i < 2; ++i) {
        USP_pubcheck(c);
        EXPECT_EQ(static_cast<int32_t>(c[0]), -2);
        USP_pubwname(f);
        EXPECT_EQ(static_cast<int32_t>(f[10]), -9);
    }
    EXPECT_EQ(_lYrnMsq, -1);
}

// ---- the blocks through a program ----

class MqttProgram : public MqttLib {
protected:
    void SetUp() override {
        MqttLib::SetUp();
        // The base fixture has to come first, so that queues, tables and input queue are ready
        // before the program image is started.
        ASSERT_EQ(uStart("library_mqtt.img"), 0);
    }
    // Runs one block sequence to its end on the calling thread. Peers must be started before this,
    // as the blocks wait for their answers in here.
    void run(uint16_t uProgram) { k->interp.tic_dec(k->blocks.blk_seq(uProgram)); }
    std::string m(uint16_t n) { return std::string(k->messages.sText(n)); }
    // Both ends are included, so a range of one analog is written with the same number twice.
    std::vector<int32_t> anas(uint16_t from, uint16_t to) {
        std::vector<int32_t> v;
        for (uint16_t n = from; n <= to; ++n) v.push_back(k->lAna(n));
        return v;
    }
    // POPTOPIC into m1 and a1; POPINT of width a2 into a3, a4; POPREAL of
    // width a5 into a6, a7.
    void pop(int32_t lIntBits, int32_t lRealBits, bool bTopic) {
        k->vSetAna(2, static_cast<uint32_t>(lIntBits));
        k->vSetAna(5, static_cast<uint32_t>(lRealBits));
        run(bTopic ? 1 : 2);
    }
};

TEST_F(MqttProgram, PopsTakeTopicsAndNumbersInOrder) {
    pop(8, 16, true);
    EXPECT_EQ(m(1), "");
    EXPECT_EQ(anas(1, 1), (std::vector<int32_t>{-1}));
    EXPECT_EQ(anas(3, 4), (std::vector<int32_t>{0, -1})) << "no payload";
    // The numbers are the lengths of topic and payload. The temporary Bytes is gone after this
    // statement, so the built message has to hold its own copy of the data.
    ASSERT_EQ(bPubInQue_Push(pPubInQue_BuildMsg("plant/x", Bytes{0, 1, 2, 3, 4}.data(), 7, 5)), 0);
    const float fOne = 1.0f;
    const uint32_t u = std::bit_cast<uint32_t>(fOne);
    // High byte first, as the pops read it: 1.0f is 3F 80 00 00.
    const Bytes real = {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)};
    ASSERT_EQ(bPubInQue_Push(pPubInQue_BuildMsg("plant/y", real.data(), 7, 4)), 0);

    // POPINT takes 00 01 as 1 and moves the cursor to 2. The 16-bit POPREAL is refused and takes
    // nothing, so 02 03 04 are left for the steps below.
    pop(16, 16, true);
    EXPECT_EQ(m(1), "plant/x");
    EXPECT_EQ(anas(1, 1), (std::vector<int32_t>{5}));
    EXPECT_EQ(anas(3, 4), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(anas(6, 7), (std::vector<int32_t>{0, -1})) << "POPREAL takes only 32 bits";
    std::vector<std::string> lines = captureDiag(LOG_NAME, [&] { pop(32, 32, false); });
    EXPECT_EQ(anas(3, 4), (std::vector<int32_t>{0, -1})) << "three bytes left";
    EXPECT_TRUE(bHas(lines, "ERROR: Unsupported Numb Bits=32"));
    EXPECT_EQ(anas(6, 7), (std::vector<int32_t>{0, -1}));
    // The two failed 32-bit pops did not move the cursor, so this reads the byte 02. The two runs
    // after it read 03 and 04.
    pop(8, 16, false);
    EXPECT_EQ(anas(3, 4), (std::vector<int32_t>{2, 0})) << "the position stayed";
    pop(8, 16, false);
    pop(8, 16, false);
    EXPECT_EQ(anas(3, 4), (std::vector<int32_t>{4, 0}));
    pop(8, 16, false);
    EXPECT_EQ(anas(3, 4), (std::vector<int32_t>{0, -1})) << "the payload is used up";

    // POPINT refuses 24 bits and leaves the cursor at 0. That is why POPREAL, run after it, still
    // finds the four bytes of the float.
    pop(24, 32, true);
    EXPECT_EQ(m(1), "plant/y");
    EXPECT_EQ(std::bit_cast<float>(k->lAna(6)), 1.0f);
    EXPECT_EQ(k->lAna(7), 0);
    EXPECT_EQ(anas(3, 4), (std::vector<int32_t>{0, -1})) << "width 24";
    // An empty queue: topic empty, -1, and the last payload stays readable.
    pop(8, 16, true);
    EXPECT_EQ(m(1), "");
    EXPECT_EQ(k->lAna(1), -1);
}

TEST_F(MqttProgram, ATopicOfAnEarlierPopIsNeverReadFromReleasedMemory) {
    ASSERT_EQ(bPubInQue_Push(pPubInQue_BuildMsg("first", Bytes{1}.data(), 5, 1)), 0);
    ASSERT_EQ(bPubInQue_Push(pPubInQue_BuildMsg("second", Bytes{2}.data(), 6, 1)), 0);
    // Instance 1 pops "first", instance 2 "second", which releases it.
    run(1);
    // Program 3 belongs to the second instance and writes its topic to message 2, leaving the
    // first instance's outputs as they were.
    run(3);
    EXPECT_EQ(m(2), "second");
    run(4);  // reads instance 1's topic again
    EXPECT_EQ(m(1), "");
    // Only the topic text turns empty. The analog still holds 1, the payload length of the first
    // pop.
    EXPECT_EQ(k->lAna(1), 1);
}

TEST_F(MqttProgram, PubHostKeepsTheLastGoodAnswer) {
    vPeer(iClient, nullptr, [this](ModuleMessage& m, size_t n) {
        saltrune_test::FakeMqttClient c;
        c.wState = saltrune_test::FakeMqttClient::CONN_UP;
        c.connInfo.abAddress = {127, 0, 0, 9};
        // Sets the five outputs after the state: each address byte gets an analog of its own, 127,
        // 0, 0 and 9, and the port follows as 1883.
        c.connInfo.uPort = 1883;
        std::memcpy(c.connInfo.acAdaptor, "Ether1", 6);
        return c.uAnswer(m, n, iClient);
    });
    run(5);
    vJoin();
    EXPECT_EQ(anas(8, 13), (std::vector<int32_t>{2, 127, 0, 0, 9, 1883}));
    EXPECT_EQ(m(3), "Ether1");
    // No answer now: the outputs repeat the last good one.
    run(5);
    EXPECT_EQ(anas(8, 13), (std::vector<int32_t>{2, 127, 0, 0, 9, 1883}));
    EXPECT_EQ(m(3), "Ether1");
}

// Gives neighbouring arguments different values where it can, so that a swapped pair would show up
// in one of the two requests.
TEST_F(MqttProgram, PubAndPubWNameTakeTheirArgumentsInOrder) {
    Taken read, pub, yrn;
    vPeer(iDbm, &read, xTypedAnswer(iDbm, {{dbm::PT_UINT8, 0x7F}}));
    vPeer(iClient, &pub, xClient(iClient, 21));
    k->messages.msg_write(4, 5, "a/b/c");
    const int32_t args[] = {2, 1, 1, 3, 7, 0, 33, 1};  // QoS, retain, priority, channel, RTU, segment, address, count
    // The arguments fill analogs 14 to 21 in the order PUB takes them, so its result follows in 22
    // and that of PUBWNAME in 23.
    for (uint16_t i = 0; i < 8; ++i) k->vSetAna(uint16_t(14 + i), static_cast<uint32_t>(args[i]));
    vPeer(iYrn, &yrn, xWord(iYrn, 12));
    // The one program runs both blocks, so the three peers have to be in place before it starts.
    run(6);
    vJoin();
    EXPECT_EQ(k->lAna(22), 21);
    EXPECT_EQ(read.lWord(1), 33);
    const SeenPublish s = xSeen(pub);
    EXPECT_EQ(s.sTopic, "a/b/c");
    EXPECT_EQ((std::vector<int>{s.bQos, s.bRetain, s.bPriority}), (std::vector<int>{2, 1, 1}));
    EXPECT_EQ(sHex(s.payload), "7F");
    EXPECT_EQ(k->lAna(23), 12) << "PUBWNAME";
    EXPECT_EQ(yrn.lWord(0), 2);
    EXPECT_EQ(yrn.lWord(8), 1);
    EXPECT_EQ(yrn.sPayload(40, 6), std::string("a/b/c") + '\0');
}

}  // namespace
