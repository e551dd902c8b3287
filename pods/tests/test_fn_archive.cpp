// The archive functions against a point database on a private queue and a
// scratch SALTRUNE_ROOT: the file bytes a run of registers becomes, the
// registers an archive restores, the checksum and zeroing of byte ranges,
// and every refusal with what it leaves untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <vector>

#include "diag_capture.hpp"
#include "fn_archive.hpp"
#include "pod_model.hpp"
#include "saltrune_test/fake_dbm.hpp"

using namespace saltrune::pod;
using namespace saltrune::dbm;
using saltrune_test::Bytes;
using saltrune_test::FakeDbm;
using saltrune_test::hex;
using saltrune_test::spacedHex;

namespace {

// Runs the archive functions end to end: registers come from a fake point database on its own
// message queue, files live under a temporary root. A test sets the register run and the
// configuration block with vRegisters and vConfig, then calls lRun, which goes through the
// function table as a pod row would. Slot 0 carries the enable in and the result out, and slot 41
// the block's address. Results are checked in the file's bytes, the database's points and
// messages, and the log.
Bytes bI32(int32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}
Bytes bF32(float v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}
Bytes bF64(double v) {
    Bytes b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
}
Bytes bI64(int64_t v) {
    Bytes b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
}
// Zero-padded to the store width w, or cut to it.
Bytes bText(const std::string& s, size_t w) {
    Bytes b(w, 0);
    std::memcpy(b.data(), s.data(), std::min(s.size(), w));
    return b;
}

constexpr int32_t CFG = 100;   // the configuration block
constexpr int32_t NAME = 200;  // the path register
constexpr int32_t RUN = 300;   // the registers moved
// The served RTU, and also the third configuration word when registers are read or written.
constexpr int32_t RTU = 4;

// One register of a run: its point type and its value in the database's store width, which for
// scalars is 4 bytes even when the type is narrower.
struct Reg {
    uint32_t type;
    Bytes value;
};

class ArchiveFunctions : public ::testing::Test {
protected:
    // Two queues are needed: answers come back on the own queue, requests go to the fake
    // database's. The function table is filled here, so tests call by function code.
    void SetUp() override {
        vOpenCapturedDiagAll("PODTEST");
        iOwn_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(iOwn_, 0);
        _iMyMSQID = iOwn_;
        _iDbmMSQID = dbm_.iQid;
        dbm_.vStrictAddresses();
        dbm_.vKeepWrites();
        char tmpl[] = "/tmp/podarcXXXXXX";
        // mkdtemp writes the final name into tmpl, so it has to be a writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/tmp/saltrune");
        setenv("SALTRUNE_ROOT", root_.c_str(), 1);
        // The file mode test expects 0644, which a stricter inherited umask would spoil.
        umask(022);
        vAddArchiveFunctions(table_);
        rtu_.lAddress = RTU;
        rtu_.wCategory = 16;
        msg_ = new ModuleMessage{};
    }
    void TearDown() override {
        delete msg_;
        msgctl(iOwn_, IPC_RMID, nullptr);
        unsetenv("SALTRUNE_ROOT");
        std::filesystem::remove_all(root_);
    }

    // The configuration block: path register, offset, the third and the
    // fourth and fifth words; then the path itself.
    void vConfig(int32_t offset, int32_t w2, int32_t first, int32_t count, const std::string& path,
                 uint32_t uPathType = PT_STRING256) {
        // The third word depends on the function: the RTU for read and write, the byte count for
        // zero and checksum. The last two of those take no register run, so their tests pass 0 for
        // first and count.
        const int32_t words[8] = {NAME, offset, w2, first, count, 0, 0, 0};
        for (int k = 0; k < 8; ++k) dbm_.vSetPoint(CFG + k, PT_SINT32, bI32(words[k]));
        if (uPathType == PT_SINT32)
            dbm_.vSetPoint(NAME, PT_SINT32, bI32(1));
        else
            dbm_.vSetPoint(NAME, uPathType, bText(path, uValueWidth(uPathType)));
    }
    void vRegisters(const std::vector<Reg>& regs) {
        // Each register takes one address whatever its width: a 32-byte text at 306 is followed by
        // the next register at 307.
        for (size_t k = 0; k < regs.size(); ++k) dbm_.vSetPoint(RUN + int32_t(k), regs[k].type, regs[k].value);
    }
    std::string sFile(const std::string& name) const { return root_ + "/tmp/saltrune/" + name; }
    Bytes abFile(const std::string& name) const {
        // A missing file gives no bytes, just as an empty one does.
        std::ifstream in(sFile(name), std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    void vPutFile(const std::string& name, const std::string& bytes) const {
        std::ofstream(sFile(name), std::ios::binary) << bytes;
    }

    // Runs function code with slot 0 set by load (the enable) and slot 41
    // the configuration address; the log lines.
    template <class Load>
    std::vector<std::string> run(uint8_t code, Load load, uint8_t operType = 16) {
        // Only the function code and the operand type are set, at bytes 4 and 5 of the 23-byte
        // row; the source and operand are put on the stack directly instead of being fetched.
        uint8_t row[23] = {};
        row[4] = code;
        row[5] = operType;
        PodRun r;
        r.pRtu = &rtu_;
        r.pMsg = msg_;
        r.row.p = row;
        // The row number the log lines print, as in "POD_PODWRITE(7)".
        r.uRow = 7;
        load();
        _xStack.alStack[SLOT_OPERAND] = CFG;
        // Starts as the other outcome, so the check for Store proves that the function returned
        // it.
        PodEnd end = PodEnd::EndRun;
        auto log = captureDiag("PODTEST", [&] { end = table_[code](r); });
        EXPECT_EQ(end, PodEnd::Store);
        return log;
    }
    // The usual call: enable 1 in slot 0, the result taken from the same slot. It also checks that
    // the result's type is SINT32, so it does not suit calls with the enable off, which may keep
    // another type.
    int32_t lRun(uint8_t code, std::vector<std::string>* pLog = nullptr) {
        auto log = run(code, [] { vPutInt(0, 1); });
        if (pLog) *pLog = log;
        EXPECT_EQ(_xStack.fLastType, PT_SINT32);
        return _xStack.alStack[0];
    }
    static bool bLogged(const std::vector<std::string>& log, const std::string& s) {
        for (const auto& l : log)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }

    FakeDbm dbm_;
    int iOwn_ = -1;
    std::string root_;
    PodRtu rtu_;
    ModuleMessage* msg_ = nullptr;
    PodFunction table_[256] = {};
};

constexpr uint8_t ARCHV_READ = 37, ARCHV_WRIT = 38, ARCHV_ZERO = 39, ARCV_CKSUM = 40;

// A run of every archivable width: the file holds each in its width, the
// BOOLEANs packed into one byte, and reading it back restores the
// registers (narrow values zero-extended, a set bit as 1).
TEST_F(ArchiveFunctions, WriteThenReadRestoresEveryType) {
    const std::vector<Reg> regs = {
        {PT_BOOLEAN, bI32(1)},          {PT_BOOLEAN, bI32(0)},        {PT_BOOLEAN, bI32(1)},
        {PT_SINT16, bI32(-5)},          {PT_UINT32, bI32(int32_t(0xDEADBEEF))},
        {PT_REAL32, bF32(1.5f)},        {PT_STRING32, bText("archive", 32)},
        {PT_REAL64, bF64(2.25)},        {PT_SINT8, bI32(-2)},         {PT_UINT24, bI32(0x123456)},
        {PT_LONG64, bI64(-(int64_t(1) << 40))},
    };
    vRegisters(regs);
    // Four bytes ahead of the archive's offset 4: they must survive, so a write may not truncate
    // the file.
    vPutFile("run.bin", "HEAD");
    vConfig(4, RTU, RUN, int32_t(regs.size()), "/tmp/saltrune/run.bin");

    EXPECT_EQ(lRun(ARCHV_WRIT), 0);
    // Bits 1, 0, 1 pack to 05; -5 in 16 bits is FFFB, stored low byte first as FB FF; the text
    // fills its 32 bytes with 25 zeros; the UINT24 takes three bytes.
    const Bytes want = hex("48454144 | 05 | FBFF | EFBEADDE | 0000C03F | 61726368697665" + std::string(50, '0') +
                           "| 0000000000000240 | FE | 563412 | 0000000000FFFFFF");
    EXPECT_EQ(spacedHex(abFile("run.bin")), spacedHex(want));

    // The values are wiped and the types kept, so what is found afterwards can only have come from
    // the file.
    for (size_t k = 0; k < regs.size(); ++k)
        dbm_.vSetPoint(RUN + int32_t(k), regs[k].type, Bytes(regs[k].value.size(), 0));
    EXPECT_EQ(lRun(ARCHV_READ), 0);
    const auto writes = dbm_.aWrites();
    // The whole run goes back in a single message, although it mixes store widths.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].lType, MT_ARCHIVE_PUT);
    EXPECT_EQ(writes[0].lRtu, RTU);
    EXPECT_EQ(writes[0].lAddress, RUN);
    // Registers 300 to 305 are the six scalars before the STRING-32 at 306, which ends the first
    // block.
    EXPECT_EQ(writes[0].lCount, 6);  // the scalars' block; each store width has a block of its own
    // The two negative narrow values come back different: -5 as 0xFFFB and -2 as 0xFE, because the
    // file holds no sign beyond their width.
    const std::vector<Bytes> back = {bI32(1),    bI32(0),  bI32(1),        bI32(0xFFFB), bI32(int32_t(0xDEADBEEF)),
                                     bF32(1.5f), bText("archive", 32), bF64(2.25), bI32(0xFE), bI32(0x123456),
                                     bI64(-(int64_t(1) << 40))};
    for (size_t k = 0; k < regs.size(); ++k)
        EXPECT_EQ(spacedHex(dbm_.abPoint(RUN + int32_t(k))), spacedHex(back[k])) << "register " << RUN + k;
}

// Eight BOOLEANs to a byte, first in bit 0; a run of them closes its byte
// where it ends, and the reader starts the next run on a new byte too.
TEST_F(ArchiveFunctions, BooleansPackEightToAByte) {
    // Bits 0, 3, 4, 5 and 7 are set: 1 + 8 + 16 + 32 + 128 = 185, or 0xB9. The last two, 0 and 1,
    // give 0x02.
    const int bits[] = {1, 0, 0, 1, 1, 1, 0, 1, 0, 1};  // 0xB9, then 0x02
    std::vector<Reg> regs;
    for (int b : bits) regs.push_back({PT_BOOLEAN, bI32(b)});
    regs.push_back({PT_UINT8, bI32(0x7A)});
    // Two more BOOLEANs after the UINT8: they must not fill up the six bits left free in the
    // second byte, but make a byte 03 of their own.
    regs.push_back({PT_BOOLEAN, bI32(1)});
    regs.push_back({PT_BOOLEAN, bI32(1)});
    vRegisters(regs);
    vConfig(0, RTU, RUN, int32_t(regs.size()), "/tmp/saltrune/bits.bin");

    EXPECT_EQ(lRun(ARCHV_WRIT), 0);
    EXPECT_EQ(spacedHex(abFile("bits.bin")), "B9 02 7A 03");

    for (size_t k = 0; k < regs.size(); ++k) dbm_.vSetPoint(RUN + int32_t(k), regs[k].type, bI32(0));
    EXPECT_EQ(lRun(ARCHV_READ), 0);
    // Here the values come back exactly as set, since none of them is negative.
    for (size_t k = 0; k < regs.size(); ++k)
        EXPECT_EQ(spacedHex(dbm_.abPoint(RUN + int32_t(k))), spacedHex(regs[k].value)) << "register " << RUN + k;
}

TEST_F(ArchiveFunctions, ChecksumAndZeroOfByteRanges) {
    struct Case {
        const char* name;
        int32_t offset, bytes;
        int32_t crc;
    } cases[] = {
        {"all nine", 0, 9, 0x4B37},
        {"from offset 2", 2, 3, 0x0000},  // filled in below
        {"no bytes", 0, 0, 0xFFFF},
        {"negative count", 0, -5, 0xFFFF},
        {"past the end stops", 7, 10, 0x0000},
    };
    // The expected values for parts of the file are computed with the same seed over the bytes the
    // range should cover: offset 2 and 3 bytes is "345", offset 7 runs into the end after "89".
    // The indexes follow the order of the rows above.
    cases[1].crc = uVxCrc16(nullptr, "345", 3, 0xFFFF);
    cases[4].crc = uVxCrc16(nullptr, "89", 2, 0xFFFF);
    for (const Case& c : cases) {
        vPutFile("ck.bin", "123456789");
        // The byte count goes in the third word. Where it is 0 or negative nothing is summed and
        // the seed 0xFFFF is the result.
        vConfig(c.offset, c.bytes, 0, 0, "/tmp/saltrune/ck.bin");
        EXPECT_EQ(lRun(ARCV_CKSUM), c.crc) << c.name;
    }

    vPutFile("z.bin", "ABCDEFGH");
    // Offset 2 and count 4 clear bytes 2 to 5, C to F, and leave both sides alone.
    vConfig(2, 4, 0, 0, "/tmp/saltrune/z.bin");
    EXPECT_EQ(lRun(ARCHV_ZERO), 0);
    EXPECT_EQ(spacedHex(abFile("z.bin")), "41 42 00 00 00 00 47 48");
    // A count of 0 succeeds and changes nothing.
    vConfig(2, 0, 0, 0, "/tmp/saltrune/z.bin");
    vPutFile("z.bin", "ABCDEFGH");
    EXPECT_EQ(lRun(ARCHV_ZERO), 0);
    EXPECT_EQ(spacedHex(abFile("z.bin")), "41 42 43 44 45 46 47 48");
    // Zeroing past the end extends the file.
    vConfig(6, 4, 0, 0, "/tmp/saltrune/z.bin");
    // The file has 8 bytes: 6 and 7 are overwritten, 8 and 9 added, which makes 10.
    EXPECT_EQ(lRun(ARCHV_ZERO), 0);
    EXPECT_EQ(spacedHex(abFile("z.bin")), "41 42 43 44 45 46 00 00 00 00");
}

// A file that will not open: zero gives -1, the checksum 0xFFFF; a
// missing file is created 0644.
TEST_F(ArchiveFunctions, OpenFailuresAndNewFiles) {
    vConfig(0, 4, 0, 0, "/tmp/saltrune/no/such/dir/f.bin");
    EXPECT_EQ(lRun(ARCHV_ZERO), -1);
    // The same value as a checksum over no bytes, so the result alone does not tell the two apart.
    EXPECT_EQ(lRun(ARCV_CKSUM), 0xFFFF);
    std::vector<std::string> log;
    // The write reports an open failure as -2, where zero gives -1.
    EXPECT_EQ(lRun(ARCHV_WRIT, &log), -2);
    EXPECT_TRUE(bLogged(log, "Cant open Archive device")) << "no open failure logged";

    vConfig(0, 3, 0, 0, "/tmp/saltrune/new.bin");
    // Zeroing creates the file and fills it from nothing to three bytes.
    EXPECT_EQ(lRun(ARCHV_ZERO), 0);
    struct stat st {};
    ASSERT_EQ(stat(sFile("new.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(spacedHex(abFile("new.bin")), "00 00 00");

    // A negative offset cannot be positioned: the set-up's -2.
    vConfig(-1, RTU, RUN, 1, "/tmp/saltrune/new.bin");
    vRegisters({{PT_SINT32, bI32(5)}});
    EXPECT_EQ(lRun(ARCHV_WRIT, &log), -2);
    EXPECT_TRUE(bLogged(log, "Cant seek on Archive device"));
}

// Refusals before any file or run is touched: each row's result, the
// requests the database saw, and no file made.
TEST_F(ArchiveFunctions, RefusalsTouchNothing) {
    struct Case {
        const char* name;
        uint8_t code;
        int32_t count;
        uint32_t pathType;
        bool bConfig;
        int32_t result;
        int messages;  // requests the database took
        const char* log;
    } cases[] = {
        {"count 1003", ARCHV_READ, 1003, PT_STRING256, true, -3, 2, "VAZ function read Request too long"},
        {"count 1003 write", ARCHV_WRIT, 1003, PT_STRING256, true, -3, 2, "VAZ function read Request too long"},
        {"path a STRING-32", ARCHV_WRIT, 1, PT_STRING32, true, -3, 2, "POD_ARCSETUP: Name not LONG_STR 11"},
        {"path an integer", ARCHV_READ, 1, PT_SINT32, true, -4, 2, "POD_ARCsetup: CfgRg[0] not STRING 8"},
        {"path an integer zero", ARCHV_ZERO, 1, PT_SINT32, true, -4, 2, "not STRING"},
        {"no configuration", ARCV_CKSUM, 1, PT_STRING256, false, -2, 1, "POD_ARCSETUP: Err in msgrcv(4)"},
        {"UTF-STRING in the run", ARCHV_WRIT, 2, PT_STRING256, true, -4, 3, "not supported"},
    };
    for (const Case& c : cases) {
        // A new database for each row, so the message count starts at 0 and no point of an earlier
        // row is left.
        FakeDbm fresh;
        _iDbmMSQID = fresh.iQid;
        fresh.vStrictAddresses();
        if (c.bConfig) {
            const int32_t words[8] = {NAME, 0, RTU, RUN, c.count, 0, 0, 0};
            for (int k = 0; k < 8; ++k) fresh.vSetPoint(CFG + k, PT_SINT32, bI32(words[k]));
            fresh.vSetPoint(NAME, c.pathType,
                            c.pathType == PT_SINT32 ? bI32(1) : bText("/tmp/saltrune/r.bin", uValueWidth(c.pathType)));
        }
        fresh.vSetPoint(RUN, PT_SINT32, bI32(1));
        // Held in each row, but only the row with a count of 2 reaches it.
        fresh.vSetPoint(RUN + 1, PT_UTF_STRING, bI32(0));
        std::vector<std::string> log;
        EXPECT_EQ(lRun(c.code, &log), c.result) << c.name;
        EXPECT_TRUE(fresh.bSynced());
        EXPECT_EQ(fresh.iMessages(), c.messages) << c.name;
        EXPECT_TRUE(fresh.aWrites().empty()) << c.name;
        EXPECT_TRUE(bLogged(log, c.log)) << c.name << ": no line \"" << c.log << "\"";
        const Bytes file = abFile("r.bin");
        EXPECT_TRUE(file.empty()) << c.name << ": the file holds " << spacedHex(file);
    }
    // The last fresh database is gone by now, so requests must go to the fixture's again.
    _iDbmMSQID = dbm_.iQid;
}

// A file shorter than the run: -2 and no write to the database.
TEST_F(ArchiveFunctions, ShortFileLeavesRegisters) {
    vRegisters({{PT_SINT32, bI32(11)}, {PT_SINT32, bI32(22)}});
    // Five bytes for a run that needs eight: the first register could be filled, the second could
    // not.
    vPutFile("short.bin", "\x01\x02\x03\x04\x05");
    vConfig(0, RTU, RUN, 2, "/tmp/saltrune/short.bin");
    std::vector<std::string> log;
    EXPECT_EQ(lRun(ARCHV_READ, &log), -2);
    EXPECT_TRUE(bLogged(log, " Archive device error Offset 1"));
    EXPECT_TRUE(dbm_.aWrites().empty());
    // The first register keeps 11 although its four bytes were in the file: the run is restored
    // whole or not at all.
    EXPECT_EQ(spacedHex(dbm_.abPoint(RUN)), spacedHex(bI32(11)));
}

// Without a non-zero SINT32 enable nothing is asked or opened: slot 0's
// SINT32 value becomes -99, its type stays.
TEST_F(ArchiveFunctions, EnableOffStoresMinus99) {
    vConfig(0, RTU, RUN, 1, "/tmp/saltrune/off.bin");
    struct Case {
        const char* name;
        uint8_t code;
        uint8_t operType;
        bool bReal;
        uint8_t type;
        const char* log;
    } cases[] = {
        {"read, enable 0", ARCHV_READ, 16, false, PT_SINT32, "No PodRead 16 0 8"},
        {"write, operand a register", ARCHV_WRIT, 1, false, PT_SINT32, "POD_PODWRITE(7) Operand a RtdbAddr 1"},
        {"zero, REAL enable", ARCHV_ZERO, 16, true, PT_REAL32, "POD_PODZERO(7) Enable not an Integer 10"},
        {"checksum, enable 0", ARCV_CKSUM, 16, false, PT_SINT32, "No PodChkSum 16 0 8"},
    };
    for (const Case& c : cases) {
        const int before = dbm_.iMessages();
        // The enable is 0 in the write row too, yet the line expected there is about the operand
        // type.
        auto log = run(c.code, [&] { c.bReal ? vPutReal(0, 1.0f) : vPutInt(0, 0); }, c.operType);
        // Also holds for the REAL enable: -99 goes to the slot's integer value and the type
        // remains REAL32.
        EXPECT_EQ(_xStack.alStack[0], -99) << c.name;
        EXPECT_EQ(_xStack.fLastType, c.type) << c.name;
        EXPECT_TRUE(bLogged(log, c.log)) << c.name << ": no line \"" << c.log << "\"";
        EXPECT_TRUE(dbm_.bSynced());
        EXPECT_EQ(dbm_.iMessages(), before) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(sFile("off.bin")));
}

// The set-up's other two forms, as the register-block, publish and logger
// functions use them.
TEST_F(ArchiveFunctions, SetupIntegerAndTopicForms) {
    // UINT16 points this time: the integer form takes configuration words that are not SINT32.
    for (int k = 0; k < 8; ++k) dbm_.vSetPoint(CFG + k, PT_UINT16, bI32(10 + k));
    // The first element tells wVazSetup which form is wanted; on return the configuration values
    // have replaced it.
    int32_t v[VAZ_WORDS] = {VAZ_INTEGER_FORM};
    char path[256] = "untouched";
    int32_t cfg = CFG;
    EXPECT_EQ(wVazSetup(&rtu_, msg_, &cfg, path, v), 0);
    // Words 0 to 6 of the block, the first included, as this form has no path register; path is
    // left as it was.
    EXPECT_EQ(std::vector<int32_t>(v, v + 7), (std::vector<int32_t>{10, 11, 12, 13, 14, 15, 16}));
    EXPECT_STREQ(path, "untouched");

    // In the topic form the first word is the address of a text register, so the values start one
    // word later, with 11 instead of 10.
    dbm_.vSetPoint(CFG, PT_SINT32, bI32(NAME));
    dbm_.vSetPoint(NAME, PT_STRING256, bText("plant/line1", 256));
    int32_t t[VAZ_WORDS] = {VAZ_TOPIC_FORM};
    EXPECT_EQ(wVazSetup(&rtu_, msg_, &cfg, path, t), 0);
    EXPECT_EQ(std::vector<int32_t>(t, t + 7), (std::vector<int32_t>{11, 12, 13, 14, 15, 16, 17}));
    EXPECT_STREQ(path, "plant/line1");
    // Passed by pointer, but the block's address must come back unchanged.
    EXPECT_EQ(cfg, CFG);

    // A REAL in the block is refused, even where its value is a whole number.
    dbm_.vSetPoint(CFG, PT_REAL32, bF32(1.0f));
    int32_t r[VAZ_WORDS] = {VAZ_INTEGER_FORM};
    EXPECT_EQ(wVazSetup(&rtu_, msg_, &cfg, path, r), -4);
}

TEST_F(ArchiveFunctions, TypedReadOfARun) {
    vRegisters({{PT_SINT32, bI32(7)}, {PT_REAL32, bF32(2.0f)}});
    // Both refusals happen before anything is sent, as the message count of 0 confirms: no queue
    // gives -9, too long a run -3.
    EXPECT_EQ(wReadPodRtdb(-1, RTU, RUN, 2, msg_), -9);
    EXPECT_EQ(wReadPodRtdb(dbm_.iQid, RTU, RUN, 1003, msg_), -3);
    EXPECT_TRUE(dbm_.bSynced());
    EXPECT_EQ(dbm_.iMessages(), 0);
    EXPECT_EQ(wReadPodRtdb(dbm_.iQid, RTU, RUN, 2, msg_), 0);
    EXPECT_EQ(msg_->lType, MT_POD_DBM);
    EXPECT_EQ(msg_->uCmd, CMD_READ_TYPED | MSG_REPLY);
    // RTU, address, count, then the two items.
    EXPECT_EQ(spacedHex(msg_->abData, 28), "04 00 00 00 2C 01 00 00 02 00 00 00 08 C0 12 00 07 00 00 00 0A D0 12 00 "
                                          "00 00 00 40");
    // No point is held at address 305, so the database's refusal comes back as -4.
    EXPECT_EQ(wReadPodRtdb(dbm_.iQid, RTU, RUN + 5, 1, msg_), -4);
}

}  // namespace
