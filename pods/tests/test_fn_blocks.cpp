// The block functions against point databases on private queues: copies
// between two channels' databases and what a busy destination refuses,
// writes to another RTU's task, fills, indirect reads and stores, the
// conversions of AssignVal, bit packing both ways and the pulse coil base.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <vector>

#include "diag_capture.hpp"
#include "fn_blocks.hpp"
#include "pod_model.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune_test/fake_dbm.hpp"

using namespace saltrune::pod;
using namespace saltrune::dbm;
using saltrune_test::Bytes;
using saltrune_test::FakeDbm;

namespace {

// Bytes are in host order, the form a point's value takes in the fake database and in messages, so
// a value put in with this can be read back with lWord.
Bytes bI32(int32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}
// The field is zero-filled to w bytes and longer text is cut, so text of w characters or more has
// no ending NUL.
Bytes bText(const std::string& s, size_t w) {
    Bytes b(w, 0);
    std::memcpy(b.data(), s.data(), std::min(s.size(), w));
    return b;
}
// Reads word k, counted in 32-bit words and not bytes. Data too short for the word gives 0, the
// same as a real zero, so check the size as well wherever a zero is the expected value.
int32_t lWord(const Bytes& b, size_t k) {
    int32_t v = 0;
    if (b.size() >= 4 * (k + 1)) std::memcpy(&v, b.data() + 4 * k, 4);
    return v;
}
// Packs up to four characters into one register value, first character at the lowest address.
// Shorter text leaves zero bytes behind it, so "EF" is followed by two NULs, which the text form
// of BIT_PACK depends on.
int32_t lChars(const char* s) {
    int32_t v = 0;
    std::memcpy(&v, s, std::min<size_t>(4, std::strlen(s)));
    return v;
}

// Each code is both the index into table_ and byte 4 of the row that run builds.
constexpr uint8_t COPY_BLOK = 15, MODBS_WRIT = 24, INDEXD_GET = 36, ASSIGN_VAL = 41, BIT_UNPACK = 53,
                  BIT_PACK = 54, INDEX_SAVE = 91, DNP_COILS = 114, FIL_RGS_VAL = 125;
// First register of the configuration block. vConfig writes the block here and lRun passes this
// address as the operand.
constexpr int32_t CFG = 100;
constexpr int32_t RTU = 4;

// A queue nobody reads: messages put on it stay waiting.
struct IdleQueue {
    // IPC_PRIVATE makes a fresh queue each time. The kernel keeps it after the process ends, hence
    // the removal in the destructor.
    int iQid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ~IdleQueue() { msgctl(iQid, IPC_RMID, nullptr); }
    // Adds n messages to whatever already waits; it does not empty the queue first. The type is 1
    // because System V refuses a message type below 1.
    void vFill(int n) const {
        ModuleMessage m{};
        m.lType = 1;
        for (int k = 0; k < n; ++k) saltrune::iMsgSend(iQid, &m, 16, false);
    }
    // Counts without taking anything off the queue. -1 means the queue could not be asked, for
    // example because it has been removed.
    int iWaiting() const {
        msqid_ds s{};
        return msgctl(iQid, IPC_STAT, &s) == 0 ? static_cast<int>(s.msg_qnum) : -1;
    }
};

// The block functions work on globals: the queue ids, the channel table and the evaluation stack.
// SetUp points these at two fake databases and a private reply queue, run builds one row and calls
// the function through table_, and the tests then look at the stack, the log and the writes the
// fakes kept.
class BlockFunctions : public ::testing::Test {
protected:
    void SetUp() override {
        vOpenCapturedDiagAll("PODTEST");
        iOwn_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(iOwn_, 0);
        // Requests that want an answer carry this queue's id; the fill test checks for it as the
        // reply id.
        _iMyMSQID = iOwn_;
        _iDbmMSQID = own_.iQid;
        vSetPodPort(nullptr);
        // Ids left by an earlier test could name queues that no longer exist, so the whole table
        // is cleared before channels 2 and 3 are entered.
        for (int32_t& q : _alChanDbm) q = -1;
        _alChanDbm[2] = own_.iQid;
        _alChanDbm[3] = other_.iQid;
        own_.vKeepWrites();
        other_.vKeepWrites();
        vAddBlockFunctions(table_);
        rtu_.lAddress = RTU;
        rtu_.wCategory = 16;
        msg_ = new ModuleMessage{};
        // The stack is global, so slot values and types from the test before would otherwise still
        // be there.
        _xStack = PodStack{};
    }
    // Also runs when SetUp stops at its assertion. msg_ is then still null, which delete accepts,
    // and removing queue -1 merely fails.
    void TearDown() override {
        delete msg_;
        msgctl(iOwn_, IPC_RMID, nullptr);
    }

    // Writes the words to consecutive registers from CFG on the served channel. Only the first
    // register gets uFirstType, which is how the tests offer a block of the wrong type. Registers
    // from an earlier, longer block stay in place.
    void vConfig(std::vector<int32_t> words, uint32_t uFirstType = PT_SINT32) {
        for (size_t k = 0; k < words.size(); ++k)
            own_.vSetPoint(CFG + int32_t(k), k == 0 ? uFirstType : uint32_t{PT_SINT32}, bI32(words[k]));
    }

    // Runs the function with slots 0 and 41 as load leaves them; the log.
    template <class Load>
    std::vector<std::string> run(uint8_t code, Load load, int32_t lSrc = 0, int32_t lDst = 0,
                                 uint8_t cast = PT_SINT32, uint8_t operType = 16, PodEnd want = PodEnd::Store) {
        // The row is built afresh for each call, because a function may change it: INDEX_SAVE
        // rewrites the result address. It stays in the member row_ so that a test can read it
        // afterwards.
        std::memset(row_, 0, sizeof row_);
        RowView v{row_};
        row_[4] = code;
        row_[5] = operType;
        v.vSetSource(lSrc);
        v.vSetResult(lDst);
        v.vSetCastAs(cast);
        PodRun r;
        r.pRtu = &rtu_;
        r.pMsg = msg_;
        r.row = v;
        // The row number appears in brackets in the log lines the tests look for, as in
        // "POD_BITPACK(7)".
        r.uRow = 7;
        r.bFunctionCode = code;
        load();
        // No test expects EndRun, so a function that never ran fails the comparison below.
        PodEnd end = PodEnd::EndRun;
        auto log = captureDiag("PODTEST", [&] { end = table_[code](r); });
        EXPECT_EQ(end, want);
        return log;
    }
    // For functions that take the address of a configuration block as operand and an enable in
    // slot 0. The result replaces the enable in slot 0, and its type is checked first because
    // alStack holds the answer only for an integer result.
    int32_t lRun(uint8_t code, int32_t lEnable, int32_t lCfg = CFG, std::vector<std::string>* pLog = nullptr) {
        auto log = run(code, [&] {
            vPutInt(SLOT_OPERAND, lCfg);
            vPutInt(0, lEnable);
        });
        if (pLog) *pLog = log;
        EXPECT_EQ(_xStack.fLastType, PT_SINT32);
        return _xStack.alStack[0];
    }
    // Looks for s anywhere within a line, so text before or after it does not matter.
    static bool bLogged(const std::vector<std::string>& log, const std::string& s) {
        for (const auto& l : log)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }

    FakeDbm own_;    // the served RTU's channel, channel 2
    FakeDbm other_;  // channel 3
    // Stays -1 until SetUp makes the queue.
    int iOwn_ = -1;
    PodRtu rtu_;
    // Owned by the fixture: made in SetUp, deleted in TearDown, and lent to each run through
    // PodRun.
    ModuleMessage* msg_ = nullptr;
    uint8_t row_[23] = {};
    PodFunction table_[256] = {};
};

// The block 2, 7, 300, 10, 3, 9, 200 copies registers 300..309 of RTU 7
// in channel 2 to 200..209 of RTU 9 in channel 3, values as they were.
TEST_F(BlockFunctions, CopyBlokCopiesBetweenChannels) {
    vConfig({2, 7, 300, 10, 3, 9, 200, 0});
    // The values run from 960 to 1023 in steps of 7, all different, so a shifted or swapped
    // register would show.
    for (int32_t k = 0; k < 10; ++k) own_.vSetValue(300 + k, 1000 + k * 7 - 40);
    EXPECT_EQ(lRun(COPY_BLOK, 1), 10);
    // The copy asks for no reply (id -1), so the function can return before the fake has taken the
    // message. The test has to wait for it.
    ASSERT_TRUE(other_.bWaitWrites(1));
    const auto w = other_.aWrites();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].iReplyId, -1);
    EXPECT_EQ(w[0].lType, MT_POD_DBM);
    EXPECT_EQ(w[0].lRtu, 9);
    EXPECT_EQ(w[0].lAddress, 200);
    EXPECT_EQ(w[0].lCount, 10);
    // Words 0 and 1 of the block are its address and count, so the values start at word 2.
    for (int32_t k = 0; k < 10; ++k) EXPECT_EQ(lWord(w[0].abBlocks, 2 + k), 1000 + k * 7 - 40) << k;
    // The end block right behind the values.
    ASSERT_EQ(w[0].abBlocks.size(), 8u + 40u + 8u);
    EXPECT_EQ(lWord(Bytes(w[0].abBlocks.end() - 8, w[0].abBlocks.end()), 0), 0);
    EXPECT_EQ(lWord(Bytes(w[0].abBlocks.end() - 8, w[0].abBlocks.end()), 1), 0);
    // The source database is only read; a write there would mean the channels were mixed up.
    EXPECT_TRUE(own_.aWrites().empty());
}

// What refuses a copy, and what each refusal left unsent.
TEST_F(BlockFunctions, CopyBlokRefusals) {
    // A null sLog means that no log line is checked for that case. -99 stands for not enabled and
    // -97 for a channel without a database, whichever side it is on.
    struct Case {
        const char* name;
        std::vector<int32_t> cfg;
        int32_t lEnable;
        int32_t lWant;
        const char* sLog;
    } cases[] = {
        {"not enabled", {2, 7, 100, 2, 3, 9, 200}, 0, -99, nullptr},
        {"source channel 32", {32, 7, 100, 2, 3, 9, 200}, 1, -97, "Could not Find Src Chan 32"},
        {"negative source channel", {-1, 7, 100, 2, 3, 9, 200}, 1, -97, "Could not Find Src Chan -1"},
        {"destination channel 40", {2, 7, 100, 2, 40, 9, 200}, 1, -97, "Could not Find Dst Chan 40"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vConfig(c.cfg);
        std::vector<std::string> log;
        EXPECT_EQ(lRun(COPY_BLOK, c.lEnable, CFG, &log), c.lWant);
        if (c.sLog) {
            EXPECT_TRUE(bLogged(log, c.sLog));
        }
        // An empty list of writes proves nothing while a message may still be on its way, so the
        // sync comes before both checks for absence.
        EXPECT_TRUE(other_.bSynced());
        EXPECT_TRUE(other_.aWrites().empty());
        EXPECT_EQ(other_.iMessages(), 0);
    }
    // Configuration registers of a text type are not a block.
    vConfig({2, 7, 100, 2, 3, 9, 200}, PT_STRING32);
    EXPECT_EQ(lRun(COPY_BLOK, 1), -4);
    // A LONG-64 enable counts by its low 32 bits: 2^32 is 0.
    vConfig({2, 7, 100, 2, 3, 9, 200});
    // Calls run directly because lRun can only load 32-bit integers. The result must still come
    // back as SINT32.
    run(COPY_BLOK, [] {
        vPutLong(SLOT_OPERAND, CFG);
        vPutLong(0, int64_t{1} << 32);
    });
    EXPECT_EQ(_xStack.fLastType, PT_SINT32);
    EXPECT_EQ(_xStack.alStack[0], -99);
}

// A destination with more than four messages waiting gets nothing more;
// with four it gets the copy as the fifth.
TEST_F(BlockFunctions, CopyBlokLeavesABusyDatabase) {
    IdleQueue busy;
    ASSERT_GE(busy.iQid, 0);
    // Puts the unread queue in as channel 5's database, so the number of waiting messages is
    // entirely under the test's control.
    _alChanDbm[5] = busy.iQid;
    own_.vSetValue(300, 11);
    own_.vSetValue(301, 22);
    vConfig({2, 7, 300, 2, 5, 9, 200});

    // Five is the first count that is refused. The queue must still hold five afterwards, which
    // shows that nothing was added.
    busy.vFill(5);
    std::vector<std::string> log;
    EXPECT_EQ(lRun(COPY_BLOK, 1, CFG, &log), -91);
    EXPECT_TRUE(bLogged(log, "DBM-5 has 5 Msg Pending"));
    EXPECT_EQ(busy.iWaiting(), 5);

    ModuleMessage m{};
    // Empties the queue before it is filled again, since vFill only adds.
    for (int k = 0; k < 5; ++k) saltrune::lMsgRecv(busy.iQid, &m, MSG_TEXT_MAX, 0, true);
    busy.vFill(4);
    EXPECT_EQ(lRun(COPY_BLOK, 1), 2);
    ASSERT_EQ(busy.iWaiting(), 5);
    // Messages come off oldest first, so the four fillers go before the copy can be examined.
    for (int k = 0; k < 4; ++k) saltrune::lMsgRecv(busy.iQid, &m, MSG_TEXT_MAX, 0, true);
    const ssize_t n = saltrune::lMsgRecv(busy.iQid, &m, MSG_TEXT_MAX, 0, true);
    EXPECT_EQ(m.lType, MT_POD_DBM);
    EXPECT_EQ(m.uCmd, CMD_WRITE_DATA);
    EXPECT_EQ(m.iReplyId, -1);
    const Bytes p(m.abData, m.abData + ModuleMessage::uSent(static_cast<size_t>(n)));
    // Seven 32-bit words: RTU 9, address 200, count 2, the values 11 and 22, then the end block of
    // two zeros.
    EXPECT_EQ(p, (Bytes{9, 0, 0, 0, 200, 0, 0, 0, 2, 0, 0, 0, 11, 0, 0, 0, 22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // A destination whose queue is gone cannot be counted.
    msgctl(busy.iQid, IPC_RMID, nullptr);
    // A failed count has its own code, -92, distinct from -91 for a queue that is too full.
    EXPECT_EQ(lRun(COPY_BLOK, 1), -92);
}

// Channels outside 0..31 have no database; a queue id 0 once found is
// kept, never looked up again.
TEST_F(BlockFunctions, ChannelDatabases) {
    for (int32_t ch : {32, -1, 1000, INT32_MIN}) EXPECT_EQ(iChannelDbm(ch), -1) << ch;
    // System V can hand out 0 as a queue id, so 0 must count as found. The empty mark in this
    // table is -1.
    _alChanDbm[6] = 0;
    _alChanDbm[7] = 1;
    EXPECT_EQ(iChannelDbm(6), 0);
    EXPECT_EQ(iChannelDbm(7), 1);
    EXPECT_EQ(iChannelDbm(3), other_.iQid);
}

// The raw read's end: the sender's count of the payload, at least four
// bytes a register, never past what arrived.
TEST(BlockReply, RawReplyEnd) {
    // The payload has a 12-byte head (RTU 1, address 100, count 3), so three registers need an end
    // of at least 12 + 3 * 4 = 24. A length of 8 + 24 is four short of the uSendLen form and would
    // count as 20, which is raised to 24. A length of 8 + 16 brought only 16 bytes, and the end
    // stops there.
    ModuleMessage m{};
    saltrune::ByteWriter w(m.abData, 12);
    w.i32(1);
    w.i32(100);
    w.i32(3);
    struct Case {
        size_t uLen;
        size_t uWant;
    } cases[] = {
        {uSendLen(12 + 12), 24},  // as the point database counts it
        {8 + 12 + 12, 24},        // four bytes short of that form
        {uSendLen(12 + 40), 52},  // wider values
        {8 + 16, 16},             // fewer than it counts: what arrived
        {4, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(uRawReplyEnd(m, c.uLen), c.uWant) << c.uLen;
}

// A write through another RTU's task runs only on a non-zero SINT32.
TEST_F(BlockFunctions, ModbsWritRefusals) {
    // The enable is 1.0, not zero, but a REAL32, so it is refused with -1. An integer 0 gives 0
    // instead, and neither case may send any message at all.
    run(MODBS_WRIT, [] {
        vPutReal(SLOT_OPERAND, CFG);
        vPutReal(0, 1.0f);
    });
    EXPECT_EQ(_xStack.fLastType, PT_SINT32);
    EXPECT_EQ(_xStack.alStack[0], -1);
    EXPECT_EQ(lRun(MODBS_WRIT, 0), 0);
    EXPECT_TRUE(own_.bSynced());
    EXPECT_EQ(own_.iMessages(), 0);
}

// The size of n is the number of parts and its sign their order. With an 8-bit cast and up to four
// parts the value is cut into bytes, highest first for positive n: 0x1234 gives 0x12, 0x34.
// Otherwise it is cut into bits, lowest first for positive n: 6 is binary 110 and gives 0, 1, 1.
// Negative n reverses either order. Five parts of 0x1234 are bits even with an 8-bit cast: 0, 0,
// 1, 0, 1.
TEST_F(BlockFunctions, BitUnPackWrites) {
    struct Case {
        int32_t v, n;
        uint8_t cast;
        std::vector<int32_t> want;
    } cases[] = {
        {0x1234, 2, PT_UINT8, {0x12, 0x34}},
        {0x1234, -2, PT_UINT8, {0x34, 0x12}},
        {0x12345678, 4, PT_SINT8, {0x12, 0x34, 0x56, 0x78}},
        {6, 3, PT_SINT16, {0, 1, 1}},
        {6, -3, PT_SINT16, {1, 1, 0}},
        {0x1234, 5, PT_UINT8, {0, 0, 1, 0, 1}},  // more than four bytes: bits
        {-1, 16, PT_SINT32, std::vector<int32_t>(16, 1)},
    };
    // The fake's list of writes grows over the whole test, so each case waits for one more and
    // looks at the last.
    size_t uWrites = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        SCOPED_TRACE(c.n);
        // On success the function has written the registers itself and ends with NextRow, not
        // Store.
        run(BIT_UNPACK, [&] {
            vPutInt(SLOT_OPERAND, c.n);
            vPutInt(0, c.v);
        }, 0, 300, c.cast, 16, PodEnd::NextRow);
        ASSERT_TRUE(own_.bWaitWrites(++uWrites));
        const auto w = own_.aWrites().back();
        EXPECT_EQ(w.lRtu, RTU);
        EXPECT_EQ(w.lAddress, 300);
        EXPECT_EQ(w.iReplyId, -1);
        ASSERT_EQ(w.lCount, static_cast<int32_t>(c.want.size()));
        for (size_t k = 0; k < c.want.size(); ++k) EXPECT_EQ(lWord(w.abBlocks, 2 + k), c.want[k]) << k;
    }
    // No register to write: nothing sent, next row.
    run(BIT_UNPACK, [] {
        vPutInt(SLOT_OPERAND, 2);
        vPutInt(0, 3);
    }, 0, -4, PT_UINT8, 16, PodEnd::NextRow);
    // Refusals store their code.
    auto log = run(BIT_UNPACK, [] {
        vPutInt(SLOT_OPERAND, 17);
        vPutInt(0, 3);
    }, 0, 300);
    EXPECT_EQ(_xStack.alStack[0], -4);
    EXPECT_TRUE(bLogged(log, "POD_BITUNPAK(7) Bad BitCount 17"));
    run(BIT_UNPACK, [] {
        vPutInt(SLOT_OPERAND, 2);
        vPutReal(0, 3.0f);
    }, 0, 300);
    EXPECT_EQ(_xStack.fLastType, PT_SINT32);
    EXPECT_EQ(_xStack.alStack[0], -1);
    EXPECT_TRUE(own_.bSynced());
    // Covers the slot destination and both refusals together: none of them added a write.
    EXPECT_EQ(own_.aWrites().size(), uWrites);
}

// The reverse of unpacking. For positive n the first register is bit 0, so 1, 0, 1 gives 1 + 4 =
// 5. For negative n it is bit 15 and the rest go downwards, giving 0xA000, which as a signed
// 16-bit value is -24576. Sixteen ones are 0xFFFF, hence -1. The 7 sets only its own bit 1 and
// gives 2, without spilling into its neighbours.
TEST_F(BlockFunctions, BitPackGathers) {
    struct Case {
        std::vector<int32_t> values;
        int32_t n;
        int32_t want;
    } cases[] = {
        {{1, 0, 1}, 3, 5},
        {{1, 0, 1}, -3, -24576},
        {std::vector<int32_t>(16, 1), 16, -1},
        {{0, 7, 0, 0}, 4, 2},
        {{}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        for (size_t k = 0; k < c.values.size(); ++k) own_.vSetValue(500 + int32_t(k), c.values[k]);
        run(BIT_PACK, [&] {
            vPutInt(SLOT_OPERAND, c.n);
            vPutInt(0, 0);
        }, 500, 0, PT_SINT32);
        EXPECT_EQ(_xStack.fLastType, PT_SINT32);
        EXPECT_EQ(_xStack.alStack[0], c.want);
    }
    // Text: four characters a register, ending before a register that
    // starts with NUL; the first address from a stack slot.
    own_.vSetValue(600, lChars("ABCD"));
    own_.vSetValue(601, lChars("EF"));
    own_.vSetValue(602, 0);
    own_.vSetValue(603, lChars("GH"));
    // A source of -5 means slot 5, whose content is the first register's address. The slot's type
    // is set too, since the slot is filled here by hand and not through a vPut call.
    _xStack.alStack[5] = 600;
    _xStack.abLastType[5] = PT_SINT32;
    run(BIT_PACK, [] {
        vPutInt(SLOT_OPERAND, 4);
        vPutInt(0, 0);
    }, -5, 0, PT_STRING256);
    EXPECT_EQ(_xStack.fLastType, PT_STRING256);
    EXPECT_STREQ(_xStack.aSStack[0], "ABCDEF");
    auto log = run(BIT_PACK, [] {
        vPutInt(SLOT_OPERAND, -17);
        vPutInt(0, 0);
    }, 500);
    EXPECT_EQ(_xStack.alStack[0], -4);
    EXPECT_TRUE(bLogged(log, "POD_BITPACK(7) Bad BitCount -17"));
}

// AssignVal converts the operand, in its own type, to CastAs.
TEST_F(BlockFunctions, AssignValConverts) {
    // Names the stack array and the type in which the result is expected. Same means the function
    // left slot 0 as it was.
    enum Want { I, R, T, D, L, Same };
    // Text operands use text, the others num. Numbers lose their fraction towards zero: 2.5 gives
    // 2 and -3.75 gives -3. Text is read as far as it makes a number, so "12x" gives 12, but a
    // UINT8 takes the first character's code, 65 for 'A'. The LONG-64 4294967298 is 2^32 + 2, and
    // its low bits give 2. Both 64-bit integer casts come back typed as LONG-64.
    struct Case {
        const char* name;
        uint8_t from;
        const char* text;
        double num;
        uint8_t cast;
        Want want;
        double wantNum;
        const char* wantText;
    } cases[] = {
        {"hex text to UINT16", PT_STRING256, "x1F", 0, PT_UINT16, I, 31, nullptr},
        {"text to UINT8 is its first byte", PT_STRING256, "A7", 0, PT_UINT8, I, 65, nullptr},
        {"text to BOOLEAN", PT_STRING256, "12x", 0, PT_BOOLEAN, I, 12, nullptr},
        {"text to REAL32", PT_STRING256, "2.25", 0, PT_REAL32, R, 2.25, nullptr},
        {"text to LONG-64", PT_STRING256, "-7", 0, PT_LONG64, L, -7, nullptr},
        {"real to SINT32", PT_REAL32, nullptr, 2.5, PT_SINT32, I, 2, nullptr},
        {"real to STRING-32", PT_REAL32, nullptr, 2.5, PT_STRING32, T, 0, "2.5"},
        {"real to LONG-64", PT_REAL32, nullptr, -3.75, PT_LONG64, L, -3, nullptr},
        {"int to REAL-64", PT_SINT32, nullptr, -9, PT_REAL64, D, -9, nullptr},
        {"int to ULONG-64", PT_SINT32, nullptr, -9, PT_ULONG64, L, -9, nullptr},
        {"int to text", PT_SINT32, nullptr, 42, PT_STRING256, T, 0, "42"},
        {"double to text", PT_REAL64, nullptr, 0.5, PT_STRING256, T, 0, "0.5"},
        {"long to SINT16", PT_LONG64, nullptr, 4294967298.0, PT_SINT16, I, 2, nullptr},
        {"long to text", PT_LONG64, nullptr, -12345678901.0, PT_STRING32, T, 0, "-12345678901"},
        {"int to SINT24", PT_SINT32, nullptr, 5, 6, Same, 0, nullptr},
        {"double to UTF", PT_REAL64, nullptr, 5, 13, Same, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = run(ASSIGN_VAL, [&] {
            // A known value in slot 0 shows whether the function wrote a result there; the
            // unsupported casts must leave the 77.
            vPutInt(0, 77);
            switch (c.from) {
            case PT_STRING256: vPutText(SLOT_OPERAND, c.text); break;
            case PT_REAL32: vPutReal(SLOT_OPERAND, static_cast<float>(c.num)); break;
            case PT_REAL64: vPutDouble(SLOT_OPERAND, c.num); break;
            case PT_LONG64: vPutLong(SLOT_OPERAND, static_cast<int64_t>(c.num)); break;
            default: vPutInt(SLOT_OPERAND, static_cast<int32_t>(c.num)); break;
            }
            // Set after the slots are loaded, so that the operand's type is the last one noted
            // whatever the loading left there.
            _xStack.fLastType = c.from;
        }, 0, -3, c.cast);
        switch (c.want) {
        case I:
            EXPECT_EQ(_xStack.fLastType, PT_SINT32);
            EXPECT_EQ(_xStack.alStack[0], static_cast<int32_t>(c.wantNum));
            break;
        case R:
            EXPECT_EQ(_xStack.fLastType, PT_REAL32);
            EXPECT_FLOAT_EQ(_xStack.afStack[0], static_cast<float>(c.wantNum));
            break;
        case D:
            EXPECT_EQ(_xStack.fLastType, PT_REAL64);
            EXPECT_DOUBLE_EQ(_xStack.aFStack[0], c.wantNum);
            break;
        case L:
            EXPECT_EQ(_xStack.fLastType, PT_LONG64);
            EXPECT_EQ(_xStack.aLStack[0], static_cast<int64_t>(c.wantNum));
            break;
        case T:
            EXPECT_EQ(_xStack.fLastType, PT_STRING256);
            EXPECT_STREQ(_xStack.aSStack[0], c.wantText);
            break;
        case Same:
            EXPECT_EQ(_xStack.alStack[0], 77);
            // Both unsupported casts leave the slot alone, but only the integer operand logs the
            // type; for the double the line must be absent.
            EXPECT_EQ(bLogged(log, "POD_ASSIGN(7) dstType="), c.from == PT_SINT32);
            break;
        }
    }
    // A text bound for a register goes as it is.
    run(ASSIGN_VAL, [] {
        // The same text and cast gave 31 in the first case, where the result was a slot. Here the
        // result is register 40001, and the text must stay "x1F".
        vPutText(SLOT_OPERAND, "x1F");
        _xStack.fLastType = PT_STRING256;
    }, 0, 40001, PT_UINT16);
    EXPECT_EQ(_xStack.fLastType, PT_STRING256);
    EXPECT_STREQ(_xStack.aSStack[0], "x1F");
}

// Slot 0 holds the address on entry and the value read on return. If the read fails or the type is
// not supported, the address stays there, so only the log tells it from a real value.
TEST_F(BlockFunctions, IndexdGetReadsTheRegisterNamed) {
    // The same bits under two types: SINT16 extends the sign and gives -2, UINT16 gives 65534.
    own_.vSetPoint(40010, PT_SINT16, bI32(0xFFFE));
    own_.vSetPoint(40011, PT_UINT16, bI32(0xFFFE));
    own_.vSetPoint(40012, PT_STRING32, bText("thirty-two", 32));
    own_.vSetPoint(40013, PT_REAL32, [] {
        Bytes b(4);
        float f = 1.25f;
        std::memcpy(b.data(), &f, 4);
        return b;
    }());
    own_.vSetPoint(40014, PT_SINT24, bI32(9));
    own_.vStrictAddresses();
    // The address may come in any of these types: a real loses its fraction (40010.7 reads 40010),
    // text is read as a number, and a LONG-64 counts by its low 32 bits.
    run(INDEXD_GET, [] { vPutReal(0, 40010.7f); });
    EXPECT_EQ(_xStack.fLastType, PT_SINT32);
    EXPECT_EQ(_xStack.alStack[0], -2);
    run(INDEXD_GET, [] { vPutText(0, "40011"); });
    EXPECT_EQ(_xStack.alStack[0], 0xFFFE);
    run(INDEXD_GET, [] { vPutLong(0, (int64_t{1} << 32) + 40012); });
    EXPECT_EQ(_xStack.fLastType, PT_STRING256);
    EXPECT_STREQ(_xStack.aSStack[0], "thirty-two");
    run(INDEXD_GET, [] { vPutInt(0, 40013); });
    EXPECT_EQ(_xStack.fLastType, PT_REAL32);
    EXPECT_FLOAT_EQ(_xStack.afStack[0], 1.25f);
    auto log = run(INDEXD_GET, [] { vPutInt(0, 40014); });
    EXPECT_EQ(_xStack.fLastType, PT_SINT32);
    EXPECT_EQ(_xStack.alStack[0], 40014);
    EXPECT_TRUE(bLogged(log, "POD_NDX_REG(7) Unsupported type 6"));
    log = run(INDEXD_GET, [] { vPutInt(0, 9999); });
    EXPECT_EQ(_xStack.alStack[0], 9999);
    EXPECT_TRUE(bLogged(log, "POD_NDX_REG(7) Could not Read from 9999"));
}

TEST_F(BlockFunctions, IndexSaveAndDnpCoils) {
    // The operand becomes the row's result address, cut towards zero from -3.9 to -3 in place of
    // 40001. The value in slot 0 is left alone for the store that follows.
    run(INDEX_SAVE, [] {
        vPutReal(SLOT_OPERAND, -3.9f);
        vPutInt(0, 5);
    }, 0, 40001);
    EXPECT_EQ(RowView{row_}.lResult(), -3);
    EXPECT_EQ(_xStack.alStack[0], 5);

    // This global is not reset by SetUp, so the test clears it before use and again at the end.
    _lRtdbPulseAddr = -1;
    auto first = run(DNP_COILS, [] {
        vPutInt(SLOT_OPERAND, 40001);
        vPutInt(0, 1);
    });
    // The same base a second time changes nothing and must not be logged again.
    auto second = run(DNP_COILS, [] {
        vPutInt(SLOT_OPERAND, 40001);
        vPutInt(0, 1);
    });
    EXPECT_EQ(_lRtdbPulseAddr, 40001);
    EXPECT_EQ(_xStack.alStack[0], 40001);
    EXPECT_TRUE(bLogged(first, "Setting PULSE_CMDS at RTDB=40001"));
    EXPECT_FALSE(bLogged(second, "Setting PULSE_CMDS"));
    // An enable of type text is refused with -1, and the offered base 7 must not replace 40001.
    run(DNP_COILS, [] {
        vPutInt(SLOT_OPERAND, 7);
        vPutText(0, "1");
    });
    EXPECT_EQ(_xStack.alStack[0], -1);
    EXPECT_EQ(_lRtdbPulseAddr, 40001);
    _lRtdbPulseAddr = -1;
}

// Fills: capped to one message by the value's width, the value from a
// stack slot or a register; a configuration of the wrong type writes
// nothing.
TEST_F(BlockFunctions, FilRgsValFills) {
    // The block is RTU, first address, source and count, and a negative source names a stack slot.
    // In these cases the count is capped at 4000 bytes of values: 1000 of width 4, 500 of width 8,
    // 125 of width 32, and 15 of width 256, since 16 would need 4096.
    own_.vSetPoint(700, PT_STRING256, bText("long text", 256));
    own_.vSetPoint(701, PT_SINT32, bI32(-8));
    struct Case {
        const char* name;
        int32_t lSource;
        int32_t lCount;
        int32_t lWantCount;
        size_t uWidth;
    } cases[] = {
        {"SINT32 register", 701, 5000, 1000, 4},
        {"STRING-256 register", 700, 5000, 15, 256},
        {"REAL-64 slot", -2, 600, 500, 8},
        {"short text slot", -3, 200, 125, 32},
        {"three from a slot", -2, 3, 3, 8},
    };
    _xStack.aFStack[2] = 0.5;
    _xStack.abLastType[2] = PT_REAL64;
    std::strcpy(_xStack.aSStack[3], "abc");
    _xStack.abLastType[3] = PT_STRING256;
    size_t uWrites = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vConfig({9, 800, c.lSource, c.lCount}, PT_UINT32);
        // 0 is returned both for a fill that was done and for a block of the wrong type below, so
        // the number of writes has to be checked as well.
        EXPECT_EQ(lRun(FIL_RGS_VAL, 1), 0);
        const auto w = own_.aWrites();
        ASSERT_EQ(w.size(), ++uWrites);
        // Unlike the copy, a fill carries the pod's own queue for the reply. It waits for the
        // answer, so the write is already in the list and no waiting is needed here.
        EXPECT_EQ(w.back().iReplyId, iOwn_);
        EXPECT_EQ(w.back().lRtu, 9);
        EXPECT_EQ(w.back().lAddress, 800);
        EXPECT_EQ(w.back().lCount, c.lWantCount);
        // The values, then the end block.
        EXPECT_EQ(ModuleMessage::uSent(8 + w.back().abRaw.size()), 12 + c.uWidth * static_cast<size_t>(c.lWantCount) + 8);
    }
    // Entry 1 is the STRING-256 case. The 12 bytes skipped are RTU, address and count, and the
    // zero fill behind the text ends the string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(own_.aWrites()[1].abRaw.data() + 12)), "long text");
    std::vector<std::string> log;
    vConfig({9, 800, 701, 3}, PT_SINT16);
    EXPECT_EQ(lRun(FIL_RGS_VAL, 1, CFG, &log), 0);
    EXPECT_TRUE(bLogged(log, "ERROR(7) Bad DTYPE(4) for FORCE REGs to VALUE CFGs"));
    // From here on an address without a point cannot be read, so source 9999 fails with -5 before
    // any write is sent.
    own_.vStrictAddresses();
    vConfig({9, 800, 9999, 3}, PT_UINT32);
    EXPECT_EQ(lRun(FIL_RGS_VAL, 1), -5);
    EXPECT_EQ(own_.aWrites().size(), uWrites);
    // A refusal is the database's code.
    own_.vRefuseWrites();
    vConfig({9, 800, 701, 3}, PT_UINT32);
    EXPECT_EQ(lRun(FIL_RGS_VAL, 1), 2);
}

}  // namespace
