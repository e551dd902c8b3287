// The data moves through programs calling them by the kernel's registrar
// tables (library_moves.img, saltrune_test/plc_images/library_moves_images.py), with the
// point databases, RTU tasks, root and channel as real private queues of
// the test served by peer threads.
//
// Variables: C1..C16 (booleans 1..16) coils 1..16; R1..R10 (analogs 1..10)
// 16-bit 40001..40010; E1, E2 (11, 12) 8-bit 40011, 40012; D1..D3 (13..15)
// 32-bit 40101..40103; arguments a1..a7 (16..22), result a9 (24); m1 the
// text argument, m2 the text result.
#include "kernel_fixture.hpp"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "data_moves.hpp"
#include "diag_capture.hpp"
#include "messaging.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/wire.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "saltrune_test/fake_root.hpp"
#include "shell.hpp"

using namespace saltrune::plc;
using saltrune::plc::test::KernelFixture;

namespace {

constexpr char LOG_NAME[] = "plcmoves";
// The argument and result slots of the called programs: arguments fill the analogs from 16 upward,
// and the result is read back from analog 24.
constexpr uint16_t A1 = 16, A9 = 24;
// Block numbers in library_moves.img, handed to blk_seq by call(). They have to match the order of
// the programs in that image.
constexpr uint16_t P_MBWRITE = 1, P_DMOV = 2, P_KALREAD = 3, P_KALWRITE = 4, P_KALMOV = 5, P_TXTWRITL = 6,
                   P_TXTWRITS = 7, P_TXTREADL = 8, P_SENDPOLL = 9;

// Matches a part of a line, so a test can name the stable words of a diagnostic and leave out what
// surrounds them.
bool bHas(const std::vector<std::string>& lines, const std::string& s) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
}

// A private queue; id 0 is no queue id to the name tables.
int iQueue() {
    int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    // Queue 0 still exists at the second msgget, so the kernel cannot hand out the same id again.
    // A failed msgget gives -1, which SetUp catches with its check for an id above 0.
    if (q == 0) q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    return q;
}

// One received message with the byte count msgrcv gave, or -1 when nothing came. w(i) reads the
// i-th 32-bit word of the data, so in a point write w(0) is the RTU, w(1) the address, w(2) the
// count and w(3) the value. The copy through memcpy needs no alignment of abData.
struct Got {
    ModuleMessage m{};
    ssize_t n = -1;
    int32_t w(size_t i) const {
        int32_t v = 0;
        std::memcpy(&v, m.abData + 4 * i, 4);
        return v;
    }
};

// Everything queued on q now.
std::vector<Got> xDrain(int q) {
    std::vector<Got> v;
    for (;;) {
        Got g;
        // Type 0 takes the oldest message whatever its type, so the result keeps the sending order
        // that the address checks rely on. With IPC_NOWAIT an empty queue gives -1, which ends the
        // loop.
        g.n = msgrcv(q, &g.m, MSG_TEXT_MAX, 0, IPC_NOWAIT);
        if (g.n < 0) return v;
        v.push_back(g);
    }
}

// Counts without taking anything off the queue. A queue that cannot be queried counts as 0,
// because ds starts zeroed.
size_t uPending(int q) {
    msqid_ds ds{};
    msgctl(q, IPC_STAT, &ds);
    return ds.msg_qnum;
}

// Runs a library program in the kernel while the test plays the other processes. A move sends its
// read to iDbm1, a peer thread started by vDbm answers to iOwn, and the program's writes pile up
// in iDbm2 or in a task's queue until the test drains them. Channel 1 has a database and RTU 5,
// channel 2 a database and RTU 9; other channels and RTUs are unknown until a test adds them. A
// peer must be started before the call that needs it, and joined before its captured request is
// read.
class Moves : public KernelFixture {
protected:
    static void SetUpTestSuite() { vOpenCapturedDiagAll(LOG_NAME); }
    void SetUp() override {
        KernelFixture::SetUp();
        ASSERT_EQ(uStart("library_moves.img"), 0);
        for (int* q : {&iOwn, &iDbm1, &iDbm2, &iTask5, &iTask9, &iRoot, &iChan, &iTask7}) {
            *q = iQueue();
            ASSERT_GT(*q, 0);
        }
        // The requests carry this id as their reply id, so the peers' answers land in iOwn.
        _iMyMSQID = iOwn;
        _pMsg = MSQID_Get_Buffer();
        // The two name tables are globals of the kernel. Their old pointers are kept so that
        // TearDown can put them back after freeing the test's own tables.
        pOldRtdb = pRtdbQ;
        pOldProt = pProtQ;
        pRtdbQ = MSQID_Table_Init(8);
        pProtQ = MSQID_Table_Init(8);
        // The keys are built from the numbers a program passes: "DBM" with a two-digit channel,
        // "Rtu" with a two-digit channel and a five-digit RTU. Channel 2, RTU 9 therefore looks up
        // DBM02 and Rtu0200009.
        MSQID_Store_Entry(pRtdbQ, "DBM01", iDbm1);
        MSQID_Store_Entry(pRtdbQ, "DBM02", iDbm2);
        MSQID_Store_Entry(pProtQ, "Rtu0100005", iTask5);
        MSQID_Store_Entry(pProtQ, "Rtu0200009", iTask9);
        char tmpl[] = "/tmp/plcmovesXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        sDir = tmpl;
        sOldDir = std::filesystem::current_path();
        std::filesystem::current_path(sDir);  // no CoreMSQID: the channels are not known
        // Keeps the cases short in which an answer or room in a queue never comes.
        xMsgSettings().lWaitMs = 300;
        // A root queue id remembered from an earlier test would let a look-up bypass this test's
        // CoreMSQID file.
        lRootMSQID() = -1;
    }
    void TearDown() override {
        // The peers go first: they still receive on the queues removed below, and destroying a
        // joinable std::thread would end the process.
        for (std::thread& t : peers)
            if (t.joinable()) t.join();
        // The working directory is left before it is deleted, and later tests get back the one
        // they started in.
        std::filesystem::current_path(sOldDir);
        std::filesystem::remove_all(sDir);
        // An id of -1 marks a queue that was not created or that the test has already removed.
        for (int q : {iOwn, iDbm1, iDbm2, iTask5, iTask9, iRoot, iChan, iTask7})
            if (q > 0) msgctl(q, IPC_RMID, nullptr);
        MSQID_Table_Free(pRtdbQ);
        MSQID_Table_Free(pProtQ);
        pRtdbQ = pOldRtdb;
        pProtQ = pOldProt;
        MSQID_Free_Buffer(_pMsg);
        _pMsg = nullptr;
        _iMyMSQID = -1;
        lRootMSQID() = -1;
        xMsgSettings() = MsgSettings{};
        KernelFixture::TearDown();
    }

    // Runs the function's program on a1.. and gives a9.
    int32_t call(uint16_t uProgram, const std::vector<int32_t>& args) {
        // Arguments go to consecutive analogs from a1. A list shorter than the one before leaves
        // the later analogs at their old values, so each call passes as many as its program reads.
        uint16_t n = A1;
        for (int32_t v : args) k->vSetAna(n++, static_cast<uint32_t>(v));
        // A marker that is none of the expected results: a program that never stores a9 fails the
        // comparison instead of passing on the result of the previous call.
        k->vSetAna(A9, 0x5A5A5A5A);
        k->interp.tic_dec(k->blocks.blk_seq(uProgram));
        return k->lAna(A9);
    }

    // A point database on q answering one read: fAnswer fills the reply
    // (from the request of n bytes) and gives its size; none: no answer.
    using Answer = std::function<size_t(ModuleMessage&, size_t)>;
    // The thread serves a single request and ends, so each expected read needs its own vDbm call.
    // pRequest is written from that thread and must outlive it; the test may look at it once vJoin
    // has returned.
    void vDbm(int q, Answer fAnswer, Got* pRequest = nullptr) {
        peers.emplace_back([=] {
            Got g;
            // The bound of 3 s lets the thread end, and vJoin return, even when the program sends
            // no request.
            g.n = saltrune::lMsgRecvWithin(q, &g.m, MSG_TEXT_MAX, 0, 3000);
            // Copied before fAnswer turns the same buffer into the reply.
            if (pRequest) *pRequest = g;
            if (g.n < 0 || !fAnswer) return;
            // Taken out first for the same reason: the answer may replace the reply id in the
            // message, and the reply has to go back to the asker.
            const int32_t iTo = g.m.iReplyId;
            const size_t uLen = fAnswer(g.m, static_cast<size_t>(g.n));
            saltrune::iMsgSend(iTo, &g.m, uLen, false);
        });
    }
    // The shared database answering from q with the points fPoints makes
    // where the read asks.
    static Answer database(int q, std::function<void(saltrune_test::FakeDbmCore&)> fSet,
                           saltrune_test::FakeDbmCore::BeforeRead fPoints) {
        // Everything is captured by value, because the answer runs later on a peer thread when the
        // arguments of database() are gone. Each answer builds a fresh core, so no point survives
        // from one read to the next.
        return [q, fSet, fPoints](ModuleMessage& m, size_t n) {
            saltrune_test::FakeDbmCore db;
            db.vTypedAsDatabase();
            if (fSet) fSet(db);
            db.vBeforeRead(fPoints);
            return db.uAnswer(m, n, q);
        };
    }
    // The database's good answer to a typed read: the request's RTU,
    // address and count, then each point's descriptor (with its quality)
    // and value, SINT32 points from the address asked.
    static Answer values(int q, std::vector<int32_t> v) {
        // The points are made at the address the read asks for, whatever it is: for {11, -22} and
        // a read at 100, point 100 holds 11 and point 101 holds -22.
        return database(q, {}, [v](saltrune_test::FakeDbmCore& d, int32_t a, int32_t) {
            for (size_t i = 0; i < v.size(); ++i) {
                saltrune_test::Bytes b(4);
                std::memcpy(b.data(), &v[i], 4);
                d.vSetPoint(a + static_cast<int32_t>(i), saltrune::dbm::PT_SINT32, b);
            }
        });
    }
    // The descriptor of a good SINT32 point, for the replies that tests put together by hand.
    // Without the quality bit a move would refuse the point and the test would pass for the wrong
    // reason.
    static uint32_t uGood(int32_t lAddress) {
        return saltrune::dbm::PointDescriptor::uMake(saltrune::dbm::PT_SINT32, static_cast<uint32_t>(lAddress),
                                                     saltrune::dbm::DESC_QUALITY);
    }
    // A raw read of a text point of width 32 or 256 at the address asked.
    static Answer text(int q, const std::string& s, size_t uWidth) {
        // Raw reads carry no descriptors; vRawInWidths and the point type set how many bytes the
        // text takes in the reply.
        return database(
            q, [](saltrune_test::FakeDbmCore& d) { d.vRawInWidths(); },
            [s, uWidth](saltrune_test::FakeDbmCore& d, int32_t a, int32_t) {
                d.vSetPoint(a, uWidth == 32 ? saltrune::dbm::PT_STRING32 : saltrune::dbm::PT_STRING256,
                            saltrune_test::Bytes(s.begin(), s.end()));
            });
    }
    // Makes the database answer with the error lCode in place of points, so no point setter is
    // needed.
    static Answer refused(int q, int32_t lCode) {
        return database(q, [lCode](saltrune_test::FakeDbmCore& d) { d.vFailReads(lCode); }, {});
    }
    // Joined threads stay in the vector but are no longer joinable, so a test can start further
    // peers and join again.
    void vJoin() {
        for (std::thread& t : peers)
            if (t.joinable()) t.join();
    }
    // Puts n small messages on q to raise its message count. An ASSERT here returns from this
    // helper, not from the test that called it.
    void vFill(int q, size_t n) {
        ModuleMessage m{};
        m.lType = 1;
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(saltrune::iMsgSend(q, &m, 4, false), 0);
    }
    // Gives the kernel a root to ask: the file holds the queue id in hexadecimal, in the temporary
    // working directory that SetUp entered.
    void vWriteCoreMsqid(int qid) {
        FILE* f = std::fopen(CORE_MSQID_FILE, "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "%x\n", qid);
        std::fclose(f);
    }
    // A name server on q answering one look-up from its names, the shared root.
    void vNames(int q, std::vector<std::pair<std::string, int>> names) {
        // Like vDbm, this serves one request and ends. A second look-up on the same queue gets no
        // answer, which the tests use to show that a found queue is kept.
        peers.emplace_back([=] {
            ModuleMessage m{};
            const ssize_t n = saltrune::lMsgRecvWithin(q, &m, MSG_TEXT_MAX, 0, 3000);
            if (n < 0) return;
            saltrune_test::FakeRoot root;
            for (const auto& [s, id] : names) root.names[s] = id;
            // Read before uAnswer rewrites the message into the reply.
            const int32_t iTo = m.iReplyId;
            const size_t uLen = root.uAnswer(m, static_cast<size_t>(n), q);
            if (uLen) saltrune::iMsgSend(iTo, &m, uLen, false);
        });
    }
    // One point write as the database and the RTU task read it.
    static void vExpectPointWrite(const Got& g, long lType, int32_t lRtu, int32_t lAddress, int32_t lValue) {
        // The whole message is compared: size, type, command, a reply id of -1, and six words.
        // These are RTU, address, a count of 1, the value and two zero words, so for value 7 at
        // RTU 9, address 40 they read 9, 40, 1, 7, 0, 0.
        EXPECT_EQ(g.n, static_cast<ssize_t>(DM_POINT_SEND));
        EXPECT_EQ(g.m.lType, lType);
        EXPECT_EQ(g.m.uCmd, CMD_WRITE_DATA);
        EXPECT_EQ(g.m.iReplyId, -1);
        EXPECT_EQ((std::vector<int32_t>{g.w(0), g.w(1), g.w(2), g.w(3), g.w(4), g.w(5)}),
                  (std::vector<int32_t>{lRtu, lAddress, 1, lValue, 0, 0}));
    }

    int iOwn = -1, iDbm1 = -1, iDbm2 = -1, iTask5 = -1, iTask9 = -1, iRoot = -1, iChan = -1, iTask7 = -1;
    MsqidTable* pOldRtdb = nullptr;
    MsqidTable* pOldProt = nullptr;
    std::string sDir, sOldDir;
    std::vector<std::thread> peers;
};

// ---- the repacking rules ----

TEST(MovesRepacking, BigEndian32SwapsTheBytesOfEachWordPair) {
    // Two full groups and two bytes over. In the first group 56 78 12 34 becomes 78 56 34 12,
    // which a little-endian host reads as 0x12345678. The last two bytes, AA BB, must not reach
    // out, which keeps its zeros there.
    const uint8_t in[10] = {0x56, 0x78, 0x12, 0x34, 0xFF, 0xFE, 0x00, 0x01, 0xAA, 0xBB};
    uint8_t out[10] = {};
    big_endian32(in, out, sizeof in);  // the two bytes past the last group stay
    const uint8_t want[10] = {0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0x01, 0x00, 0, 0};
    EXPECT_EQ(std::memcmp(out, want, sizeof want), 0);
    uint32_t v = 0;
    std::memcpy(&v, out, 4);
    EXPECT_EQ(v, 0x12345678u) << "the Modbus form (low register first) becomes the value";
}

// One range of PLC memory seen from both sides. An empty back means that the values themselves
// convert back to the same bytes; it is filled where the way back drops bits and larger inputs
// must give the same range.
struct RepackCase {
    const char* sWhat;
    uint8_t uWidth;
    std::vector<uint8_t> modbus;  // the PLC range in Modbus form
    std::vector<uint32_t> values;  // one 32-bit value a variable
    std::vector<uint32_t> back;    // values whose repacking gives the same form
};

TEST(MovesRepacking, ModbusFormAndValuesConvertBothWaysByWidth) {
    // The bits of 05 01 are numbered from the lowest bit of the first byte, so bits 0, 2 and 8 are
    // set and the ninth value comes from the second byte. On the way back the narrower widths keep
    // the low bits: 0x1FF goes out as FF, and 0x104D2 as 04 D2, which is 1234.
    const RepackCase cases[] = {
        {"bits lowest first, across a byte", 1, {0x05, 0x01}, {1, 0, 1, 0, 0, 0, 0, 0, 1}, {}},
        {"any non-zero value sets its bit", 1, {0x03}, {1, 1, 0}, {7, 0xFFFFFFFF, 0}},
        {"8-bit: the value's first byte", 8, {0xFF, 0x07}, {0xFF, 7}, {0x1FF, 7}},
        {"16-bit big-endian, zero-extended", 16, {0xFF, 0xFE, 0x04, 0xD2}, {0xFFFE, 1234}, {0xFFFFFFFE, 0x104D2}},
        {"32-bit low register first", 32, {0x56, 0x78, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF},
         {0x12345678, 0xFFFFFFFF}, {}},
    };
    for (const RepackCase& c : cases) {
        const int32_t n = static_cast<int32_t>(c.values.size());
        std::vector<uint8_t> v(4 * c.values.size());
        // The values take four bytes each whatever the width, so nine bits give 36 bytes.
        EXPECT_EQ(uModbusToValues(c.modbus.data(), c.uWidth, n, v.data()), v.size()) << c.sWhat;
        std::vector<uint32_t> got(c.values.size());
        std::memcpy(got.data(), v.data(), v.size());
        EXPECT_EQ(got, c.values) << c.sWhat;
        const std::vector<uint32_t>& src = c.back.empty() ? c.values : c.back;
        // The fill byte appears in none of the expected ranges, so a byte counted in the length
        // but not written shows up in the comparison.
        std::vector<uint8_t> in(4 * src.size()), out(256, 0xEE);
        std::memcpy(in.data(), src.data(), in.size());
        const size_t uLen = uValuesToModbus(in.data(), c.uWidth, n, out.data());
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(uLen)), c.modbus) << c.sWhat;
    }
}

TEST(MovesRepacking, ReadAnswerIsTakenWithinItsLengthAndItsCount) {
    ModuleMessage m{};
    // A read reply starts with three words, RTU, address and count, and the values follow from
    // byte 12.
    const int32_t head[3] = {5, 100, 3};
    std::memcpy(m.abData, head, sizeof head);
    const int32_t vals[3] = {11, -22, 33};
    std::memcpy(m.abData + 12, vals, sizeof vals);
    uint8_t out[64] = {};
    // 24 bytes of data are the 12 of the head and three values of 4, and the result is the number
    // of value bytes copied. The calls below change one condition at a time: 20 bytes hold two
    // values, 8 bytes do not hold the head, and room for 8 cannot take 12.
    EXPECT_EQ(lTakeReadReply(m, uSendLen(24), 3, false, out, sizeof out), 12);
    EXPECT_EQ(std::memcmp(out, vals, 12), 0);
    EXPECT_EQ(lTakeReadReply(m, uSendLen(20), 3, false, out, sizeof out), -1) << "the third value did not arrive";
    EXPECT_EQ(lTakeReadReply(m, uSendLen(24), 4, false, out, sizeof out), -1) << "three answered, four asked";
    EXPECT_EQ(lTakeReadReply(m, uSendLen(24), 3, false, out, 8), -1) << "more than the room";
    EXPECT_EQ(lTakeReadReply(m, uSendLen(8), 1, true, out, sizeof out), -1) << "no head";
    // With the text flag the length comes from what arrived rather than from the count: 16 bytes
    // less the head of 12 leave 4.
    EXPECT_EQ(lTakeReadReply(m, uSendLen(16), 1, true, out, sizeof out), 4) << "a text: what came";
}

// ---- the move paths ----

TEST_F(Moves, DmovWritesOneMessagePerPointInAddressOrder) {
    Got req;
    vDbm(iDbm1, values(iDbm1, {11, -22, 0x12345678}), &req);
    // The arguments are source channel, RTU, address and count, then destination channel, RTU and
    // address. Three points from address 100 therefore arrive at 200, 201 and 202 of RTU 9.
    EXPECT_EQ(call(P_DMOV, {1, 5, 100, 3, 2, 9, 200}), 0);
    vJoin();
    EXPECT_EQ(req.n, static_cast<ssize_t>(DM_READ_SEND));
    EXPECT_EQ(req.m.lType, MT_DM_READ);
    EXPECT_EQ(req.m.uCmd, CMD_READ_TYPED) << "the descriptors come with the values";
    EXPECT_EQ(req.m.iReplyId, iOwn);
    // The request was filled in by the peer thread, so it is read after vJoin.
    EXPECT_EQ((std::vector<int32_t>{req.w(0), req.w(1), req.w(2)}), (std::vector<int32_t>{5, 100, 3}));
    const std::vector<Got> w = xDrain(iDbm2);
    ASSERT_EQ(w.size(), 3u);
    const int32_t want[3] = {11, -22, 0x12345678};
    for (int i = 0; i < 3; ++i) vExpectPointWrite(w[static_cast<size_t>(i)], MT_DM_WRITE_DBM, 9, 200 + i, want[i]);
}

// Channel 2 restarted its modules: the kept database queue is gone. The
// move asks the channel for DBM again, writes into the new database and
// keeps its queue in the table.
TEST_F(Moves, ADestinationDatabaseGoneWithItsChannelIsAskedForAgain) {
    // The table still holds the removed id under DBM02, which is the state after a restart. iDbm2
    // then takes the new queue, so TearDown removes that one.
    msgctl(iDbm2, IPC_RMID, nullptr);
    iDbm2 = iQueue();
    ASSERT_GT(iDbm2, 0);
    vWriteCoreMsqid(iRoot);
    // The look-up takes two steps: the root knows the queue of Channel02, and that queue knows its
    // DBM. Each server answers once, so asking twice for either name would fail.
    vNames(iRoot, {{"Channel02", iChan}});
    vNames(iChan, {{"DBM", iDbm2}});
    vDbm(iDbm1, values(iDbm1, {11, -22, 0x12345678}));
    EXPECT_EQ(call(P_DMOV, {1, 5, 100, 3, 2, 9, 200}), 0);
    vJoin();
    EXPECT_EQ(MSQID_Look_Up(pRtdbQ, "DBM02"), iDbm2);
    EXPECT_EQ(xDrain(iDbm2).size(), 3u);
}

TEST_F(Moves, MbwriteSendsToTheRtuTaskAndDestinationRtuZeroSkipsItsChecks) {
    vDbm(iDbm1, values(iDbm1, {7, 8}));
    EXPECT_EQ(call(P_MBWRITE, {1, 5, 10, 2, 2, 9, 40}), 0);
    vJoin();
    std::vector<Got> w = xDrain(iTask9);
    ASSERT_EQ(w.size(), 2u);
    vExpectPointWrite(w[0], MT_DM_WRITE_RTU, 9, 40, 7);
    vExpectPointWrite(w[1], MT_DM_WRITE_RTU, 9, 41, 8);
    // Node 0 of channel 2's database: no task of RTU 0 is asked for.
    vDbm(iDbm1, values(iDbm1, {3}));
    // There is no Rtu0200000 in the table, yet the move succeeds and its message carries RTU 0.
    EXPECT_EQ(call(P_DMOV, {1, 5, 10, 1, 2, 0, 40}), 0);
    vJoin();
    w = xDrain(iDbm2);
    ASSERT_EQ(w.size(), 1u);
    vExpectPointWrite(w[0], MT_DM_WRITE_DBM, 0, 40, 3);
}

struct ResultCase {
    const char* sWhat;
    uint16_t uProgram;
    std::vector<int32_t> args;
    int32_t lResult;
    const char* sLine;  // a line the call must write, or null
};

TEST_F(Moves, RefusedMovesGiveTheirResultAndSendNothing) {
    // KALREAD takes the source first, then the count and the first PLC reference; KALWRITE and
    // KALMOV take reference and count first. The range 40010 to 40011 crosses from the 16-bit to
    // the 8-bit variables, and four references from 40102 run past 40103. The reference 40001 +
    // 65536 would look like 40001 if it were cut to 16 bits, so it has to be refused before any
    // narrowing.
    const ResultCase cases[] = {
        {"source RTU without a task", P_DMOV, {1, 6, 10, 1, 2, 9, 20}, -1, nullptr},
        {"destination RTU without a task", P_DMOV, {1, 5, 10, 1, 2, 8, 20}, -1, nullptr},
        {"1003 points", P_DMOV, {1, 5, 10, 1003, 2, 9, 20}, -3, "RANGE ERROR: NumAdr=1003"},
        {"a negative count", P_MBWRITE, {1, 5, 10, -5, 2, 9, 20}, -3, "RANGE ERROR: NumAdr=-5"},
        {"a text read into a point", P_DMOV, {1, 5, 10, -3, 2, 9, 20}, -3, "RANGE ERROR: NumAdr=-3"},
        {"KALREAD of no points", P_KALREAD, {1, 5, 10, 0, 40001}, 2, "KALREAD count 0 refused"},
        {"KALWRITE of no points", P_KALWRITE, {40001, 0, 1, 5, 10}, 2, nullptr},
        {"KALMOV of a negative count", P_KALMOV, {40001, -1, 2, 9, 10}, 2, nullptr},
        {"16-bit and 8-bit variables in one range", P_KALWRITE, {40010, 2, 1, 5, 10}, 1, nullptr},
        {"references on no board", P_KALMOV, {40050, 2, 2, 9, 10}, 2, nullptr},
        {"a range past the board's end", P_KALREAD, {1, 5, 10, 4, 40102}, 2, nullptr},
        {"a reference beyond 16 bits", P_KALMOV, {40001 + 65536, 1, 2, 9, 10}, 2, nullptr},
    };
    for (const ResultCase& c : cases) {
        const auto lines = captureDiag(LOG_NAME, [&] { EXPECT_EQ(call(c.uProgram, c.args), c.lResult) << c.sWhat; });
        if (c.sLine) {
            EXPECT_TRUE(bHas(lines, c.sLine)) << c.sWhat;
        }
        // The source database is checked too: these refusals come before the read is sent, not
        // just before the write.
        for (int q : {iDbm1, iDbm2, iTask5, iTask9}) EXPECT_EQ(uPending(q), 0u) << c.sWhat;
    }
    // The database lookup replaces an unknown task's -1 by -2.
    EXPECT_EQ(call(P_DMOV, {3, 6, 10, 1, 2, 9, 20}), -2);
    MSQID_Store_Entry(pProtQ, "Rtu0300005", iTask5);
    EXPECT_EQ(call(P_DMOV, {3, 5, 10, 1, 2, 9, 20}), -2) << "the task is there, the database is not";
}

TEST_F(Moves, ThousandTwoPointsAreAskedAndAFailedReadGivesMinusFour) {
    Got req;
    // The refusing database still records the request, which shows that 1002 points were asked
    // for; 1003 never get that far in the refusal cases above.
    vDbm(iDbm1, refused(iDbm1, 2), &req);
    std::vector<std::string> lines =
        captureDiag(LOG_NAME, [&] { EXPECT_EQ(call(P_DMOV, {1, 5, 10, 1002, 2, 9, 20}), -4); });
    vJoin();
    EXPECT_EQ(req.w(2), 1002) << "1002 points pass the range check";
    EXPECT_TRUE(bHas(lines, "ERROR: 2 from DBM Cmd="));
    EXPECT_TRUE(bHas(lines, "Requested 1002 @ 00010 from Chan01, Rtu005"));
    EXPECT_EQ(uPending(iDbm2), 0u);
    // A database that never answers: the wait ends within its bound.
    vDbm(iDbm1, nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(call(P_DMOV, {1, 5, 10, 1, 2, 9, 20}), -4);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    vJoin();
    // Its late answer does not pass for the next read's.
    ModuleMessage late{};
    late.lType = MT_DM_READ;
    late.uCmd = CMD_READ_TYPED | MSG_REPLY;
    late.iReplyId = iDbm1;
    // The echo fits the next read in full: same database, RTU 5, address 10, count 1, good
    // quality. Nothing in its contents gives it away, so the value tells which answer was used:
    // 999 for the old one, 42 for the new.
    const int32_t lateWords[5] = {5, 10, 1, static_cast<int32_t>(uGood(10)), 999};
    std::memcpy(late.abData, lateWords, sizeof lateWords);
    ASSERT_EQ(saltrune::iMsgSend(iOwn, &late, uSendLen(20), false), 0);
    vDbm(iDbm1, values(iDbm1, {42}));
    EXPECT_EQ(call(P_DMOV, {1, 5, 10, 1, 2, 9, 20}), 0);
    vJoin();
    const std::vector<Got> w = xDrain(iDbm2);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].w(3), 42);
}

// Three strays wait in front of the real answer, each with a value of its own. If one is taken,
// the number written to the destination tells which: 666, 777 or 888 in place of 55.
TEST_F(Moves, AnswersFromOtherQueuesOrForOtherPointsAreDropped) {
    ModuleMessage m{};
    m.lType = MT_DM_READ;
    m.uCmd = CMD_READ_TYPED | MSG_REPLY;
    const int32_t other[5] = {5, 10, 1, static_cast<int32_t>(uGood(10)), 666};
    std::memcpy(m.abData, other, sizeof other);
    m.iReplyId = iDbm2;  // right points, wrong database
    ASSERT_EQ(saltrune::iMsgSend(iOwn, &m, uSendLen(20), false), 0);
    const int32_t stale[5] = {5, 11, 1, static_cast<int32_t>(uGood(11)), 777};
    std::memcpy(m.abData, stale, sizeof stale);
    m.iReplyId = iDbm1;  // right database, other points
    ASSERT_EQ(saltrune::iMsgSend(iOwn, &m, uSendLen(20), false), 0);
    // A cut answer (error 9 where the RTU stood) for other points.
    const int32_t cut[5] = {ERR_TRUNCATED, 12, 1, static_cast<int32_t>(uGood(12)), 888};
    std::memcpy(m.abData, cut, sizeof cut);
    m.uCmd = CMD_READ_TYPED | MSG_REPLY | MSG_ERROR;
    ASSERT_EQ(saltrune::iMsgSend(iOwn, &m, uSendLen(20), false), 0);
    vDbm(iDbm1, values(iDbm1, {55}));
    EXPECT_EQ(call(P_DMOV, {1, 5, 10, 1, 2, 9, 20}), 0);
    vJoin();
    const std::vector<Got> w = xDrain(iDbm2);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].w(3), 55);
}

// RTU 9's answers carry the RTU where a cut answer has its code: a run of
// RTU 9 still tells its answer from a late cut one, and a refusal from an
// answer, as any other RTU's does.
TEST_F(Moves, AnswersToRtuNineAreToldByTheirEchoAsAnyRtus) {
    struct Case {
        const char* sWhat;
        int32_t lRtu;
        std::vector<int32_t> stray;  // queued before the read: its five words, a cut answer when first is 9
        bool bRefuse;                // the database refuses the read (code 2)
        int32_t lResult;
    };
    const int32_t g10 = static_cast<int32_t>(uGood(10)), g11 = static_cast<int32_t>(uGood(11));
    const Case cases[] = {
        {"RTU 5 past a late cut answer", 5, {ERR_TRUNCATED, 11, 1, g11, 888}, false, 0},
        {"RTU 9 past a late cut answer", 9, {ERR_TRUNCATED, 11, 1, g11, 888}, false, 0},
        {"RTU 9 past a late answer of its own", 9, {9, 11, 1, g11, 777}, false, 0},
        {"RTU 9 past another RTU's answer of the point", 9, {5, 10, 1, g10, 666}, false, 0},
        {"RTU 9 refused", 9, {}, true, -4},
    };
    for (const Case& c : cases) {
        // RTU 9 has its task on channel 2, so its reads come from iDbm2 and its moves run the
        // other way, into channel 1.
        const int iSrc = c.lRtu == 9 ? iDbm2 : iDbm1;
        const int iDst = c.lRtu == 9 ? iDbm1 : iDbm2;
        if (!c.stray.empty()) {
            ModuleMessage m{};
            m.lType = MT_DM_READ;
            m.uCmd = CMD_READ_TYPED | MSG_REPLY | (c.stray[0] == ERR_TRUNCATED ? MSG_ERROR : 0);
            m.iReplyId = iSrc;
            std::memcpy(m.abData, c.stray.data(), 4 * c.stray.size());
            ASSERT_EQ(saltrune::iMsgSend(iOwn, &m, uSendLen(20), false), 0) << c.sWhat;
        }
        vDbm(iSrc, c.bRefuse ? refused(iSrc, 2) : values(iSrc, {55}));
        const int32_t lChan = c.lRtu == 9 ? 2 : 1, lDstChan = c.lRtu == 9 ? 1 : 2, lDstRtu = c.lRtu == 9 ? 5 : 9;
        const auto lines = captureDiag(LOG_NAME, [&] {
            EXPECT_EQ(call(P_DMOV, {lChan, c.lRtu, 10, 1, lDstChan, lDstRtu, 20}), c.lResult) << c.sWhat;
        });
        vJoin();
        // A timeout gives -4 as well, so the logged error code is what proves that the refusal
        // itself was recognised.
        if (c.bRefuse) EXPECT_TRUE(bHas(lines, "ERROR: 2 from DBM Cmd=")) << c.sWhat << ": the refusal, not the bound";
        const std::vector<Got> w = xDrain(iDst);
        ASSERT_EQ(w.size(), c.lResult == 0 ? 1u : 0u) << c.sWhat;
        if (!w.empty()) EXPECT_EQ(w[0].w(3), 55) << c.sWhat;
        // The strays have left the queue too, so none of them can meet the next case's read.
        EXPECT_EQ(uPending(iOwn), 0u) << c.sWhat;
    }
}

// Channel 1 restarted: its new database holds points no poll has filled
// yet. A move of a run with one of them moves nothing, in any cycle, and
// says so once; once polled, the run moves.
TEST_F(Moves, ARunWithAPointWithoutQualityMovesNothingUntilItIsPolled) {
    // Unlike vDbm this database goes on answering, which the repeated calls below need. Storing
    // its queue under DBM01 replaces iDbm1 for the rest of the test.
    saltrune_test::FakeDbm db;
    db.vTypedAsDatabase();
    db.vStrictAddresses();
    // Points 10 to 14 hold 110 to 114; point 12 then loses its quality and sits in the middle of
    // the run of five.
    for (int32_t a = 10; a < 15; ++a) {
        db.vSetType(a, saltrune::dbm::PT_SINT32);
        db.vSetValue(a, 100 + a);
    }
    db.vSetQuality(12, false);
    MSQID_Store_Entry(pRtdbQ, "DBM01", db.iQid);
    ASSERT_EQ(MSQID_Look_Up(pRtdbQ, "DBM01"), db.iQid);
    // Known values in R1 to R5, so that a KALREAD which stored some points before giving up would
    // be seen.
    for (uint16_t i = 1; i <= 5; ++i) k->vSetAna(i, 0x1110u + i);
    const ResultCase cases[] = {
        {"DMOV over the point", P_DMOV, {1, 5, 10, 5, 2, 9, 200}, -4, nullptr},
        {"MBWRITE over the point", P_MBWRITE, {1, 5, 10, 5, 2, 9, 200}, -4, nullptr},
        {"KALREAD over the point", P_KALREAD, {1, 5, 10, 5, 40001}, -4, nullptr},
        {"DMOV of the point alone", P_DMOV, {1, 5, 12, 1, 2, 9, 200}, -4, nullptr},
    };
    // The rate limit keeps its state between tests. Cleared, it cannot hold back the one line
    // counted here because of an earlier test.
    saltrune::xDiagEachTable().vClear();
    const auto lines = captureDiag(LOG_NAME, [&] {
        // 20 cycles of four calls make the 80 refusals that may leave one line about point 12.
        for (int iCycle = 0; iCycle < 20; ++iCycle)
            for (const ResultCase& c : cases) EXPECT_EQ(call(c.uProgram, c.args), c.lResult) << c.sWhat;
    });
    const auto n = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Point @ 00012 of Chan01, Rtu005 not good: ") != std::string::npos;
    });
    EXPECT_EQ(n, 1) << "one line for 80 refused moves";
    for (int q : {iDbm2, iTask9}) EXPECT_EQ(uPending(q), 0u) << "nothing written";
    // The variables are 16 bits wide, so their low half is compared.
    for (uint16_t i = 1; i <= 5; ++i) EXPECT_EQ(k->lAna(i) & 0xFFFF, static_cast<int32_t>(0x1110u + i)) << i;
    // A poll filled it.
    db.vSetQuality(12, true);
    EXPECT_EQ(call(P_DMOV, {1, 5, 10, 5, 2, 9, 200}), 0);
    const std::vector<Got> w = xDrain(iDbm2);
    ASSERT_EQ(w.size(), 5u);
    for (int i = 0; i < 5; ++i) vExpectPointWrite(w[static_cast<size_t>(i)], MT_DM_WRITE_DBM, 9, 200 + i, 110 + i);
}

// One reply holds 504 typed scalars: 1002 points take two reads (the first
// cut with error 9), and every value arrives in address order.
TEST_F(Moves, AThousandTwoPointsComeInSeveralReadsAndMoveInOrder) {
    saltrune_test::FakeDbm db;
    db.vTypedAsDatabase();
    db.vStrictAddresses();
    // The multiplication is unsigned, so it wraps without undefined behaviour. The odd factor
    // gives a different value for each index, and two swapped points cannot go unnoticed.
    auto value = [](int32_t i) { return static_cast<int32_t>(0x9E3779B9u * static_cast<uint32_t>(i + 1)); };
    for (int32_t i = 0; i < DM_MAX_POINTS; ++i) {
        // Each third point is declared UINT16 and the others SINT32, so the run mixes descriptors.
        // The values are expected back with all 32 bits in both cases.
        db.vSetType(10 + i, i % 3 ? saltrune::dbm::PT_SINT32 : saltrune::dbm::PT_UINT16);
        db.vSetValue(10 + i, value(i));
    }
    MSQID_Store_Entry(pRtdbQ, "DBM01", db.iQid);
    ASSERT_EQ(MSQID_Look_Up(pRtdbQ, "DBM01"), db.iQid);
    // The destination takes the point messages as they come.
    std::vector<Got> got;
    // More messages come than a queue of the default size is sure to hold, so they must be taken
    // while the move runs; otherwise sends would wait out their bound and be dropped. The thread
    // alone touches got until it is joined.
    std::thread drain([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Two ways out: all points received, or 20 s passed. The short wait of 100 ms below lets
        // the loop look at the clock again, so lost points end in a failed size check and not in a
        // hang.
        while (got.size() < static_cast<size_t>(DM_MAX_POINTS) && std::chrono::steady_clock::now() < until) {
            Got g;
            g.n = saltrune::lMsgRecvWithin(iDbm2, &g.m, MSG_TEXT_MAX, 0, 100);
            if (g.n >= 0) got.push_back(g);
        }
    });
    EXPECT_EQ(call(P_DMOV, {1, 5, 10, DM_MAX_POINTS, 2, 9, 5000}), 0);
    drain.join();
    // 504 points come in the first reply and the remaining 498 in the second.
    EXPECT_EQ(db.iMessages(), 2);
    ASSERT_EQ(got.size(), static_cast<size_t>(DM_MAX_POINTS));
    std::vector<int32_t> addresses, values, want(DM_MAX_POINTS), wantAt(DM_MAX_POINTS);
    for (const Got& g : got) {
        addresses.push_back(g.w(1));
        values.push_back(g.w(3));
    }
    for (int32_t i = 0; i < DM_MAX_POINTS; ++i) {
        want[static_cast<size_t>(i)] = value(i);
        wantAt[static_cast<size_t>(i)] = 5000 + i;
    }
    EXPECT_EQ(addresses, wantAt);
    EXPECT_EQ(values, want);
}

// Each limit is tried from both sides: a database queue takes a move with 5 messages waiting and
// refuses it at 6, a task's queue takes it at 127 and refuses it at 128.
TEST_F(Moves, FullDestinationQueuesGiveMinusSeven) {
    struct Guard {
        int q;
        size_t uWaiting;
        uint16_t uProgram;
        int32_t lResult;
    };
    const Guard cases[] = {
        {iDbm2, 5, P_KALMOV, 0}, {iDbm2, 6, P_KALMOV, -7}, {iTask9, 127, P_KALWRITE, 0}, {iTask9, 128, P_KALWRITE, -7}};
    for (const Guard& c : cases) {
        vFill(c.q, c.uWaiting);
        EXPECT_EQ(call(c.uProgram, {40001, 2, 2, 9, 30}), c.lResult) << c.uWaiting << " waiting";
        // The limit applies to what waits before the move. With 5 waiting, two points go out and
        // leave 7, although 7 is above the limit.
        EXPECT_EQ(uPending(c.q), c.uWaiting + (c.lResult == 0 ? 2 : 0)) << "one message per point, or none";
        xDrain(c.q);
    }
    // A queue that cannot be queried.
    MSQID_Store_Entry(pRtdbQ, "DBM02", iTask7);
    msgctl(iTask7, IPC_RMID, nullptr);
    EXPECT_EQ(call(P_KALMOV, {40001, 1, 2, 9, 30}), -1);
    // TearDown must not remove this id again, since the system could have given it to another
    // queue.
    iTask7 = -1;
}

TEST_F(Moves, SendsThatFindNoRoomAreCountedAndTheMoveStillSucceeds) {
    // Room for one point message only: the others wait out their bound.
    for (int q : {iTask9, iDbm2}) {
        msqid_ds ds{};
        // IPC_SET writes the owner and mode from ds as well as the size, so they are read first
        // and go back unchanged.
        ASSERT_EQ(msgctl(q, IPC_STAT, &ds), 0);
        // The byte limit equals one point message: the first send fits, and the next finds the
        // queue full until something is taken off.
        ds.msg_qbytes = DM_POINT_SEND;
        ASSERT_EQ(msgctl(q, IPC_SET, &ds), 0);
    }
    // Two of three sends wait for this long in each case, so the bound is made small.
    xMsgSettings().lWaitMs = 50;
    struct Case {
        uint16_t uProgram;
        int q;
        const char* sLine;
    };
    // Three points are sent and one fits, so the line counts 2 errors. The call still gives 0:
    // lost sends show in the log and not in the result.
    const Case cases[] = {{P_KALWRITE, iTask9, "2 ERRORs msgsnd(Rtu0200009) to 0x"},
                          {P_KALMOV, iDbm2, "2 ERRORs msgsnd(DBM02) to 0x"}};
    for (const Case& c : cases) {
        const auto lines =
            captureDiag(LOG_NAME, [&] { EXPECT_EQ(call(c.uProgram, {40001, 3, 2, 9, 30}), 0) << c.sLine; });
        EXPECT_TRUE(bHas(lines, c.sLine)) << c.sLine;
        const std::vector<Got> w = xDrain(c.q);
        ASSERT_EQ(w.size(), 1u) << c.sLine;
        EXPECT_EQ(w[0].w(1), 30) << "the first point went";
    }
}

// The two sides treat a count of 0 differently: the read still asks for one point, while the write
// carries a count of 0 and has a size that depends on its destination.
TEST_F(Moves, CountZeroSendsOneEmptyBlock) {
    struct Case {
        uint16_t uProgram;
        int q;
        long lType;
        size_t uSize;
    };
    const Case cases[] = {{P_DMOV, iDbm2, MT_DM_WRITE_DBM, DM_DBM_NONE_SEND},
                          {P_MBWRITE, iTask9, MT_DM_WRITE_RTU, DM_RTU_NONE_SEND}};
    for (const Case& c : cases) {
        Got req;
        vDbm(iDbm1, values(iDbm1, {1}), &req);
        EXPECT_EQ(call(c.uProgram, {1, 5, 10, 0, 2, 9, 30}), 0);
        vJoin();
        EXPECT_EQ(req.w(2), 1) << "a count below 1 reads one point";
        const std::vector<Got> w = xDrain(c.q);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].n, static_cast<ssize_t>(c.uSize));
        EXPECT_EQ(w[0].m.lType, c.lType);
        EXPECT_EQ((std::vector<int32_t>{w[0].w(0), w[0].w(1), w[0].w(2)}), (std::vector<int32_t>{9, 30, 0}));
    }
}

TEST_F(Moves, PlcVariablesGoOutAsValuesByTheirWidth) {
    // Coils 1, 3 and 16 are on and the rest are off, which fixes both boolean cases: four coils
    // from 1 give 1, 0, 1, 0, and two from 15 give 0, 1.
    for (uint16_t i = 1; i <= 16; ++i) k->vSetBoo(i, i == 1 || i == 3 || i == 16);
    k->vSetAna(1, static_cast<uint32_t>(-2));
    k->vSetAna(2, 1234);
    // Wider than the variable's 16 bits: the leading 1 must be lost, so 0x2345 goes out.
    k->vSetAna(3, 0x12345);
    k->vSetAna(13, 0x12345678);
    k->vSetAna(14, static_cast<uint32_t>(-1));
    struct Case {
        const char* sWhat;
        int32_t lFirst, lCount;
        std::vector<int32_t> values;
    };
    // A point message always carries a 32-bit value. A 16-bit variable is widened with zeros, so
    // -2 leaves as 0xFFFE, while the 32-bit -1 stays -1.
    const Case cases[] = {
        {"16-bit values zero-extended", 40001, 3, {0xFFFE, 1234, 0x2345}},
        {"32-bit values whole", 40101, 2, {0x12345678, -1}},
        {"bits as 0 and 1", 1, 4, {1, 0, 1, 0}},
        {"the sixteenth bit", 15, 2, {0, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call(P_KALWRITE, {c.lFirst, c.lCount, 1, 5, 300}), 0) << c.sWhat;
        const std::vector<Got> w = xDrain(iTask5);
        ASSERT_EQ(w.size(), c.values.size()) << c.sWhat;
        for (size_t i = 0; i < w.size(); ++i)
            vExpectPointWrite(w[i], MT_DM_WRITE_RTU, 5, 300 + static_cast<int32_t>(i), c.values[i]);
    }
}

TEST_F(Moves, KalreadRepacksIntoTheVariablesByTheirWidth) {
    k->vSetAna(2, 0xAB0000);  // a 16-bit write keeps the upper bytes
    struct Case {
        const char* sWhat;
        int32_t lFirst;
        std::vector<int32_t> values;
        std::function<void()> check;
    };
    // The same widths in the other direction: 0x12345 is cut to 0x2345, and -1 written to R2
    // changes its low half, turning 0xAB0000 into 0xABFFFF. For the coils 0, 9 and -1 become 0, 1
    // and 1; starting at coil 8 takes the range over a byte boundary.
    const Case cases[] = {
        {"16-bit: the low 16 bits", 40001, {0x12345, -1, 7},
         [&] {
             EXPECT_EQ(k->lAna(1) & 0xFFFF, 0x2345);
             EXPECT_EQ(k->lAna(2), 0xABFFFF);
             EXPECT_EQ(k->lAna(3) & 0xFFFF, 7);
         }},
        {"32-bit whole", 40101, {-5, 0x7FFFFFFF, 0x01020304},
         [&] {
             EXPECT_EQ(k->lAna(13), -5);
             EXPECT_EQ(k->lAna(14), 0x7FFFFFFF);
             EXPECT_EQ(k->lAna(15), 0x01020304);
         }},
        {"bits: any non-zero value sets", 8, {0, 9, -1},
         [&] { EXPECT_EQ((std::vector<int>{k->uBoo(8), k->uBoo(9), k->uBoo(10)}), (std::vector<int>{0, 1, 1})); }},
    };
    for (const Case& c : cases) {
        vDbm(iDbm1, values(iDbm1, c.values));
        // The count follows from the values listed, so the peer supplies exactly the points asked
        // for.
        EXPECT_EQ(call(P_KALREAD, {1, 5, 10, static_cast<int32_t>(c.values.size()), c.lFirst}), 0) << c.sWhat;
        vJoin();
        c.check();
    }
}

TEST_F(Moves, TextsAreWrittenInTheirPointWidth) {
    // 40 characters: longer than the short point of 32, which keeps "0" to "v", and shorter than
    // the long one of 256, which is filled up with zero bytes.
    const std::string s40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    struct Case {
        uint16_t uProgram;
        std::string sText;
        size_t uSize, uWidth;
    };
    const Case cases[] = {{P_TXTWRITS, s40, DM_DBM_SHORT_SEND, 32}, {P_TXTWRITL, s40, DM_DBM_LONG_SEND, 256},
                          {P_TXTWRITS, "", DM_DBM_SHORT_SEND, 32}};
    for (const Case& c : cases) {
        k->messages.msg_write(1, static_cast<uint32_t>(c.sText.size()), c.sText.data());
        // The destination begins at the second argument here: channel 2, RTU 9, address 500.
        EXPECT_EQ(call(c.uProgram, {0, 2, 9, 500}), 0);
        const std::vector<Got> w = xDrain(iDbm2);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].n, static_cast<ssize_t>(c.uSize));
        EXPECT_EQ(w[0].m.lType, MT_DM_WRITE_DBM);
        EXPECT_EQ((std::vector<int32_t>{w[0].w(0), w[0].w(1), w[0].w(2)}), (std::vector<int32_t>{9, 500, 1}));
        // The text starts behind the three head words. The string is built with an explicit
        // length, so zero bytes inside the field are compared and do not end it.
        const std::string sStored(reinterpret_cast<const char*>(w[0].m.abData + 12), c.uWidth);
        EXPECT_EQ(sStored, (c.sText + std::string(c.uWidth, '\0')).substr(0, c.uWidth)) << c.uWidth;
        int32_t end[2] = {1, 1};
        // Two more words follow the full width of the text, at byte 44 for the short form and 268
        // for the long one.
        std::memcpy(end, w[0].m.abData + 12 + c.uWidth, 8);
        EXPECT_EQ(end[0] | end[1], 0) << "the end block";
    }
}

TEST_F(Moves, TxtreadlGivesTheTextOrItsErrorResult) {
    // A text that fills the 256 bytes leaves no room for a terminator, and the result keeps 255
    // characters of it.
    vDbm(iDbm1, text(iDbm1, std::string(256, 'x'), 256));
    call(P_TXTREADL, {1, 5, 70});
    vJoin();
    EXPECT_EQ(std::string(k->messages.sText(2)), std::string(255, 'x'));
    vDbm(iDbm1, text(iDbm1, "short", 32));
    // What call() returns is ignored in this test: the program gives its answer, text or error, in
    // text variable 2.
    call(P_TXTREADL, {1, 5, 70});
    vJoin();
    EXPECT_EQ(std::string(k->messages.sText(2)), "short");
    vDbm(iDbm1, refused(iDbm1, 2));
    call(P_TXTREADL, {1, 5, 70});
    vJoin();
    EXPECT_EQ(std::string(k->messages.sText(2)), "-4 ERROR");
    // No peer is started, because RTU 6 has no task and the read is refused before a request goes
    // out.
    call(P_TXTREADL, {1, 6, 70});
    EXPECT_EQ(std::string(k->messages.sText(2)), "-1 ERROR");
}

TEST_F(Moves, SendpollAsksTheChannelOnceAndKeepsTheTask) {
    EXPECT_EQ(call(P_SENDPOLL, {3, 5, 1}), -3) << "no database on channel 3";
    // There is no CoreMSQID file yet, so the table is the one source. The same RTU is found below
    // once the file and the name servers exist.
    EXPECT_EQ(call(P_SENDPOLL, {1, 7, 1}), -2) << "neither the table nor the channel knows RTU 7";
    vWriteCoreMsqid(iRoot);
    vNames(iRoot, {{"Channel01", iChan}});
    // The channel knows its task without a channel number, as Rtu00007. The kernel's table keeps
    // it with one, as Rtu0100007, since tasks of several channels share that table.
    vNames(iChan, {{"Rtu00007", iTask7}});
    EXPECT_EQ(call(P_SENDPOLL, {1, 7, 3}), 0);
    vJoin();
    EXPECT_EQ(MSQID_Look_Up(pProtQ, "Rtu0100007"), iTask7);
    std::vector<Got> w = xDrain(iTask7);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].n, static_cast<ssize_t>(DM_POLL_SEND));
    EXPECT_EQ(w[0].m.lType, MT_DM_POLL);
    EXPECT_EQ(w[0].m.uCmd, CMD_POLL);
    EXPECT_EQ(w[0].m.iReplyId, -1);
    // RTU 7 with poll index 3 gives 0x00030007.
    EXPECT_EQ(w[0].w(0), 7 | (3 << 16)) << "RTU low, poll index high";
    // The task is also told the queue of its channel's database, which is why a channel without
    // one gives -3 above.
    EXPECT_EQ(w[0].w(1), iDbm1);
    // Kept: the next poll does not ask (no name server answers now).
    EXPECT_EQ(call(P_SENDPOLL, {1, 7, 4}), 0);
    // Both name servers ended after one answer, so this message could be sent only through the
    // queue kept in the table.
    EXPECT_EQ(xDrain(iTask7).size(), 1u);
}

}  // namespace
