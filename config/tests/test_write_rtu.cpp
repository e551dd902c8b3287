// The per-RTU step and the channel writer: Modbus-family files, the Kalvet
// start script, the unknown-protocol file, launch records, the DBM node
// count and both scan-table layouts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "model/model.hpp"
#include "build/passes.hpp"
#include "saltrune/launcher.hpp"
#include "saltrune/files/rtu_circuit.hpp"
#include "saltrune/files/rtu_config.hpp"
#include "saltrune/clients/scan_records.hpp"
#include "saltrune/wire.hpp"
#include "build/write_launch.hpp"
#include "rtu/write_rtu.hpp"
#include "channel/write_scan.hpp"
#include "build/writers.hpp"

namespace fs = std::filesystem;
namespace rc = saltrune::rtucfg;
namespace sc = saltrune::scan;
using namespace uff;

namespace {

using Bytes = std::vector<uint8_t>;
using Rec = std::tuple<int, std::string, std::string, std::string>;

// Little-endian builder of expected bytes.
struct B {
    Bytes v;
    // Returns the builder so that calls can be chained. The low byte goes first, so 0x80000002
    // becomes 02 00 00 80 on a host of any byte order.
    B& u32(uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
        return *this;
    }
    B& u16(uint16_t x) {
        v.push_back(static_cast<uint8_t>(x));
        v.push_back(static_cast<uint8_t>(x >> 8));
        return *this;
    }
    // Copies exactly n bytes with no length in front, so a caller can include a string's
    // terminator by counting it.
    B& raw(const void* p, size_t n) {
        const auto* q = static_cast<const uint8_t*>(p);
        v.insert(v.end(), q, q + n);
        return *this;
    }
    // Names take a fixed 16 bytes padded with zeros; a name of 16 characters or more would fill
    // the field without a terminator.
    B& name(const char* s) {
        char f[16] = {};
        std::strncpy(f, s, sizeof f);
        return raw(f, sizeof f);
    }
};

// Lets the record class serialize itself, so the tests depend on its field order in one place. One
// record is 16 bytes, the poll length expected in the worked channel below.
Bytes vModbusPoll(uint32_t reg, uint8_t fmt, int16_t count, uint32_t db) {
    rc::ModbusPollRecord p;
    p.uRegister = reg, p.bFormat = fmt, p.iCount = count, p.uDbAddress = db;
    Bytes b(rc::ModbusPollRecord::SIZE);
    saltrune::ByteWriter w(b.data(), b.size());
    p.bWrite(w);
    return b;
}

// Gives each test an empty model, cleared options and a directory tree of its own. The tests call
// either write() for a single RTU or vWriteMasters for a whole channel, then read back the files,
// the log and the launch records.
class RtuFx : public ::testing::Test {
protected:
    fs::path root;
    fs::path chan;
    std::FILE* log = nullptr;
    // Shared by all write() calls of a test, so a program's launch record appears at its first RTU
    // and not again.
    std::vector<uint8_t> marks = std::vector<uint8_t>(MASTER_FLAG_SLOTS, 0);
    std::FILE* launch = nullptr;

    void SetUp() override {
        // The model and the options are global, so they are reset here and again in TearDown; a
        // test must neither inherit them nor leave them behind.
        vResetModel();
        S._sCustomer.clear();
        std::memset(S._alCustFlags, 0, sizeof S._alCustFlags);
        S._bNoBootLoad = 0;
        S.DosFile = FindRecord{};
        // Process id and test name together keep parallel runs out of each other's directories.
        root = fs::temp_directory_path() / ("uff_rtu_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes what an aborted run with the same process id may have left, since old files
        // could satisfy the checks.
        fs::remove_all(root);
        chan = root / "Channel01";
        fs::create_directories(chan);
        // The start script of protocol 999 goes into this directory beside the channel directory,
        // so it has to exist before the write.
        fs::create_directories(root / "init.vexil");
        log = std::tmpfile();
        launch = std::tmpfile();
    }
    void TearDown() override {
        std::fclose(log);
        std::fclose(launch);
        fs::remove_all(root);
        vResetModel();
        S._sCustomer.clear();
        std::memset(S._alCustFlags, 0, sizeof S._alCustFlags);
    }

    // Kind 4 is the TCP circuit. Its parameters are packed by offset: address bytes at 0, port at
    // 4, ttl at 8. The file has them in another order, with the ttl ahead of address and port, as
    // WorkedChannelModbusTcp spells out.
    CircuitNode* tcpCircuit(int ch, int number, uint32_t key = 2) {
        CircuitNode* c = M.cir.circuits.append();
        c->uChannel = static_cast<uint32_t>(ch), c->uCircuit = static_cast<uint32_t>(number);
        c->uKind = 4;
        c->uResourceKey = key;
        const uint8_t ip[4] = {10, 0, 0, 5};
        const uint32_t port = 502, ttl = 30;
        std::memcpy(c->abParams, ip, 4);
        std::memcpy(c->abParams + 4, &port, 4);
        std::memcpy(c->abParams + 8, &ttl, 4);
        return c;
    }
    // A matched RTU on a TCP circuit of its channel.
    RtuConfigNode* rtu(int addr, int prot, Bytes polls = {}, Bytes cmds = {}, int ch = 1) {
        // Sets the values that matching with a master would otherwise supply, so write() can be
        // called directly without vMatchMastersToRtus.
        RtuConfigNode* r = M.rtu.rtus.append();
        r->lChannel = ch, r->lCircuit = 1, r->lInstance = addr, r->lAddress = addr, r->lProtocol = prot;
        std::snprintf(r->acName, sizeof r->acName, "RTU%d", addr);
        r->uTries = 3, r->uTimeout = 1000, r->uInterpoll = 50, r->uBroadcast = 10;
        // An empty argument leaves table and length untouched, which stands for an RTU without
        // that table.
        if (!polls.empty()) {
            r->uPollBytes = static_cast<uint32_t>(polls.size());
            r->poll = polls;
        }
        if (!cmds.empty()) {
            r->uCmdBytes = static_cast<uint32_t>(cmds.size());
            r->cmd = cmds;
        }
        CircuitNode* c = nullptr;
        // Takes the first circuit numbered 1 on the channel and creates one if there is none, so
        // the RTUs of a channel share a circuit.
        for (CircuitNode& k : M.cir.circuits)
            if (!c && static_cast<int>(k.uChannel) == ch && k.uCircuit == 1) c = &k;
        if (!c) c = tcpCircuit(ch, 1);
        r->pCircuit = c;
        r->uCircuitKind = c->uKind;
        return r;
    }
    // The channel is passed separately from the node's own, so a test on another channel has to
    // give it to both rtu() and write().
    bool write(RtuConfigNode* r, int ch = 1) {
        RtuWriteCtx c;
        c.rtu = r, c.dir = chan.string(), c.channel = ch, c.log = log, c.launch = launch, c.marks = marks.data();
        return bWriteRtuFile(c);
    }
    // Flushes and rewinds before reading from the start, and stops at the end of the file. Later
    // output is therefore appended, and the log can be read between two writes.
    static std::string text(std::FILE* fp) {
        std::string s;
        std::fflush(fp);
        std::rewind(fp);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, n);
        return s;
    }
    static Bytes file(const fs::path& p) {
        std::FILE* fp = std::fopen(p.c_str(), "rb");
        // A missing file looks the same as an empty one here, which is why tests that need the
        // difference call fs::exists.
        if (!fp) return {};
        std::string s = text(fp);
        std::fclose(fp);
        return Bytes(s.begin(), s.end());
    }
    // Goes through a temporary file because the record reader takes a stream; the first result
    // other than 1 ends the list.
    static std::vector<Rec> records(const std::string& t) {
        std::FILE* fp = std::tmpfile();
        std::fwrite(t.data(), 1, t.size(), fp);
        std::rewind(fp);
        std::vector<Rec> out;
        LaunchRecord r;
        while (iReadLaunchRecord(fp, &r) == 1) out.emplace_back(r.Maxinst, r.CfgName, r.Module, r.LogName);
        std::fclose(fp);
        return out;
    }
};

// The file as a Modbus-family master reads it.
struct Parsed {
    rc::RtuFrame frame;
    uint32_t flags = 0;
    rc::CircuitHead head;
    Bytes polls, rest;
    // Stays false on a bad header, a bad circuit section or any read past the end, so tests check
    // it before the other fields.
    bool ok = false;
};
// The file does not say whether its circuit section has a command-table length, so the caller must
// know: true for the SOS files, false for the others parsed here. A wrong choice would shift all
// the fields that follow.
Parsed parse(const Bytes& b, bool withCmdWord) {
    Parsed p;
    saltrune::ByteReader r(b.data(), b.size());
    ModuleConfigHeader h;
    if (!h.bRead(r) || h.uVersion != 1 || h.uRevision != 1) return p;
    p.frame.bRead(r);
    p.flags = r.u32();
    if (!p.head.bRead(r, withCmdWord)) return p;
    // The head gives the size of the circuit's own fields; skipping them leads straight to the
    // polls.
    r.bSkip(p.head.uFieldBytes());
    p.polls.resize(p.head.uPollBytes);
    r.bBytes(p.polls.data(), p.polls.size());
    // Whatever follows the polls is kept unparsed: the command table of an SOS file, the spy block
    // of a spy file, or nothing.
    p.rest.resize(r.uLeft());
    r.bBytes(p.rest.data(), p.rest.size());
    // Checked once at the end, since it also covers the flags and tables read without a check of
    // their own.
    p.ok = r.bOk();
    return p;
}

// Channel 1 "CHAN1", one scan record, a Modbus/TCP RTU 1 with one poll of
// ten holding registers on a TCP circuit: the whole channel, byte for byte.
TEST_F(RtuFx, WorkedChannelModbusTcp) {
    MasterNode* m = M.chan.masters.append();
    m->lChannel = 1;
    std::strcpy(m->acName, "CHAN1");
    m->uAutoStart = 1, m->uTimeout = 1000, m->uInterpoll = 50, m->uBroadcast = 10, m->uScanPeriod = 60;
    m->uNetRecover = 30;
    // One scan record takes 12 bytes in the file, and uScanBytes has to agree with the number of
    // records.
    m->scan.push_back({1, 1, 60, 0xFFFF, SCAN_PERIODIC | SCAN_AUTO_START});
    m->uScanBytes = 12;
    const Bytes poll = vModbusPoll(40001, 0, 10, 1);
    RtuConfigNode* r = M.rtu.rtus.append();
    // Timeout, interpoll and broadcast are left unset on this node, yet the file is expected to
    // hold 1000 and 50, the master's values.
    r->lChannel = 1, r->lCircuit = 1, r->lInstance = 1, r->lAddress = 1, r->lProtocol = 14, r->uTries = 3;
    std::strcpy(r->acName, "PLC1");
    r->uPollBytes = 16;
    r->poll = poll;
    tcpCircuit(1, 1, 2);
    // Must come before the write: it ties the RTU to its circuit, which the next line checks by
    // its kind, 4.
    vMatchMastersToRtus(log);
    ASSERT_EQ(r->uCircuitKind, 4u);
    vWriteMasters(m, chan.string(), log);

    B want;
    want.u16(1).u16(1).u32(1).name("PLC1").u32(3).u32(1000).u32(50).u32(0x80000002u);
    const uint8_t ip[4] = {10, 0, 0, 5};
    // 24 is the size of the six 4-byte fields after the poll length; 16 is that length, a single
    // poll record.
    want.u32(24).u32(16).u32(3).u32(2).u32(30).u32(8).raw(ip, 4).u32(502);
    want.raw(poll.data(), poll.size());
    EXPECT_EQ(file(chan / "ModbusPoller00001.1.cfg"), want.v);

    B scan;
    // 16 bytes of RTU records follow, here one: address 1, the master's net recovery of 30, then
    // zeros because no status register is set.
    scan.u16(1).u16(1).u32(16).u32(1).u16(30).u16(0).u16(0).u16(0).u32(0);
    // 12 bytes of scan records follow. The flag word combines SCAN_PERIODIC, 0x04000000, with
    // SCAN_AUTO_START, 0x00800000.
    scan.u32(12).u16(1).u16(1).u16(60).u16(0xFFFF).u32(0x04800000u);
    EXPECT_EQ(file(chan / "SCAN.1.cfg"), scan.v);

    const Bytes dbm = file(chan / "DBM.1.cfg");
    ASSERT_GE(dbm.size(), 8u);
    EXPECT_EQ(dbm[4], 1);  // one node record follows
    const Bytes lc = file(chan / "Launch.conf");
    // The order matters too: the point database comes first, then the RTU programs, and the scan
    // scheduler last.
    const std::vector<Rec> want_recs{{1, "DBM.1.cfg", "BasicPointDatabase", "CHN01DBM"},
                                     {-999, "ModbusPoller?????.1.cfg", "ModbusPoller", "MBQURY01"},
                                     {1, "SCAN.1.cfg", "ScanScheduler", "CHN01SCN"}};
    EXPECT_EQ(records(std::string(lc.begin(), lc.end())), want_recs);
    // The channel's own record lies beside the channel directory, not in it. The name starts at
    // byte 4, and comparing 6 bytes includes its terminator.
    const Bytes chrec = file(root / "Channel01.1.cfg");
    ASSERT_EQ(chrec.size(), 20u);
    EXPECT_EQ(std::memcmp(chrec.data() + 4, "CHAN1", 6), 0);
}

TEST_F(RtuFx, ModbusFlagsByProtocolAndOptions) {
    struct Case {
        int prot;
        std::vector<int> opts;
        uint32_t flags;
        const char* file;
    };
    // The options are indexes into the flag array. For protocol 14 the four options add 0x3C to
    // its basic 0x80000002. Protocol 15 gets 0x1C from the same four. For protocol 21, option 62
    // adds 0x00800000 to the 0x80000001 that LudsenAndSpyFiles shows without it.
    const Case cases[] = {
        {12, {}, 0x80000000u, "ModbusPoller00001.1.cfg"},
        {13, {}, 0x80000001u, "ModbusPoller00002.1.cfg"},
        {14, {23, 31, 51, 77}, 0x8000003Eu, "ModbusPoller00003.1.cfg"},
        {999, {}, 0x80000000u, "ModbusPoller00004.1.cfg"},
        {15, {23, 31, 51, 77}, 0x8000001Cu, "LudsenPoller00005.1.cfg"},  // no SAVE_CMD2 bit
        {21, {62}, 0x80800001u, "ModbusSpy00006.1.cfg"},
    };
    int addr = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Clears the options of the previous case, whose bits would otherwise stay in the flags.
        std::memset(S._alCustFlags, 0, sizeof S._alCustFlags);
        for (int o : c.opts) S._alCustFlags[o] = 1;
        RtuConfigNode* r = rtu(++addr, c.prot, vModbusPoll(30001, 0x03, 4, 100));
        ASSERT_TRUE(write(r));
        const Parsed p = parse(file(chan / c.file), false);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.flags, c.flags);
        EXPECT_EQ(r->uFlags, c.flags);  // the node keeps it
        EXPECT_EQ(p.frame.iAddress, addr);
        EXPECT_EQ(p.head.uPaths, saltrune::CIR_PATHS_TCP);
        EXPECT_EQ(p.polls, vModbusPoll(30001, 0x03, 4, 100));
        EXPECT_TRUE(p.rest.empty());
    }
}

// A command table switches an RTU to the SOS program, even for pass-through protocol 40: RTU 8 has
// one and gets a SosPoller file instead of a PasThru file.
TEST_F(RtuFx, SosAndPassThroughFilesAndTheirLaunchRecords) {
    const Bytes sos(18, 0x11);
    RtuConfigNode* plain = rtu(1, 12, vModbusPoll(40001, 0, 2, 1));
    RtuConfigNode* withSos = rtu(2, 12, vModbusPoll(40001, 0, 2, 5), sos);
    RtuConfigNode* again = rtu(3, 13, vModbusPoll(40001, 0, 2, 9));
    RtuConfigNode* pass = rtu(7, 40, Bytes{0x42});
    RtuConfigNode* passSos = rtu(8, 40, Bytes{0x43}, sos);
    for (RtuConfigNode* r : {plain, withSos, again, pass, passSos}) ASSERT_TRUE(write(r));

    // SOS file: the command-table word, then the table after the polls.
    Parsed p = parse(file(chan / "SosPoller00002.1.cfg"), true);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.head.uCmdBytes, 18u);
    EXPECT_EQ(p.rest, sos);
    // Pass-through: protocol 12 from now on, one poll byte.
    EXPECT_EQ(pass->lProtocol, 12);
    // The node is changed by the write, so after it the flag, and no longer the protocol number,
    // tells a pass-through RTU apart.
    EXPECT_TRUE(pass->bPassThru);
    p = parse(file(chan / "PasThru00007.1.cfg"), false);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.polls, Bytes{0x42});
    EXPECT_EQ(p.flags, 0x80000000u);
    EXPECT_TRUE(fs::exists(chan / "SosPoller00008.1.cfg"));
    EXPECT_FALSE(fs::exists(chan / "PasThru00008.1.cfg"));

    // Five RTUs give three records, since 1 and 3 share one, as do 2 and 8. Pass-through runs the
    // ModbusPoller module too, but has its own file pattern and log name and therefore its own
    // record.
    const std::vector<Rec> want{{-999, "ModbusPoller?????.1.cfg", "ModbusPoller", "MBQURY01"},
                                {-999, "SosPoller?????.1.cfg", "SosPoller", "SOSQRY01"},
                                {-999, "PasThru?????.1.cfg", "ModbusPoller", "P-THRU01"}};
    EXPECT_EQ(records(text(launch)), want);
}

TEST_F(RtuFx, LudsenAndSpyFiles) {
    // The object of channel 2 comes first on purpose: a lookup that took the first spy object
    // instead of the channel's own would write these two bytes.
    SpyNode* other = M.db.spies.append();
    other->lChannel = 2;
    other->data = Bytes{9, 9};
    const Bytes spyData{1, 0, 2, 0, 3, 0, 4, 0, 0, 0};
    SpyNode* spy = M.db.spies.append();
    spy->lChannel = 1;
    spy->data = spyData;

    ASSERT_TRUE(write(rtu(1, 15, vModbusPoll(1, 0, 8, 1))));
    ASSERT_TRUE(write(rtu(2, 15, vModbusPoll(1, 0, 8, 9), Bytes(18, 1))));
    ASSERT_TRUE(write(rtu(3, 21, vModbusPoll(1, 0, 8, 20))));
    Parsed p = parse(file(chan / "ModbusSpy00003.1.cfg"), false);
    ASSERT_TRUE(p.ok);
    B tail;
    // The spy block is its length as a word, then the bytes unchanged: 10 and the ten bytes of
    // spyData.
    tail.u32(10).raw(spyData.data(), spyData.size());
    EXPECT_EQ(p.rest, tail.v);
    EXPECT_TRUE(fs::exists(chan / "LudsenPoller00001.1.cfg"));
    EXPECT_TRUE(fs::exists(chan / "SosLudsenPoller00002.1.cfg"));

    // Without a spy object of its channel the file ends after the tables.
    ASSERT_TRUE(write(rtu(4, 21, vModbusPoll(1, 0, 8, 30), {}, 3), 3));
    p = parse(file(chan / "ModbusSpy00004.1.cfg"), false);
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.rest.empty());
    EXPECT_EQ(p.flags, 0x80000001u);

    // Each program's record once, at its first RTU.
    const std::vector<Rec> want{{-999, "LudsenPoller?????.1.cfg", "LudsenPoller", "LUDQRY01"},
                                {-999, "SosLudsenPoller?????.1.cfg", "SosLudsenPoller", "SLDQRY01"},
                                {-999, "ModbusSpy?????.1.cfg", "ModbusSpy", "MBSSPY01"}};
    EXPECT_EQ(records(text(launch)), want);
}

TEST_F(RtuFx, UnknownProtocolFile) {
    struct Case {
        int prot;
        Bytes polls;
        const char* line;
    };
    const Case cases[] = {
        {37, {}, "ERROR: Unknown RTU Protocol 37\n"},
        {2048, {}, "ERROR: Unknown RTU Protocol 2048\n"},
        {-5, {1, 2, 3}, "ERROR: Unknown RTU Protocol -5\n"},
        {10, {}, "ERROR: Unknown RTU Protocol 10\n"},
        {995, {}, "ERROR: Unknown RTU Protocol 995\n"},
    };
    int addr = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prot);
        RtuConfigNode* r = rtu(++addr, c.prot, c.polls);
        // The write reports failure although it leaves a file behind; the caller learns from the
        // result that no usable program exists for this RTU.
        EXPECT_FALSE(write(r));
        B want;
        // This head has no address word and puts the protocol after the name: 4 + 16 + 4 × 4 = 36
        // bytes. A negative protocol is stored in two's complement, so -5 becomes 0xFFFFFFFB.
        want.u16(1).u16(1).name(r->acName).u32(static_cast<uint32_t>(c.prot)).u32(3).u32(1000).u32(50);
        // The marker has 11 characters, and the count of 12 includes its terminator. Marker and
        // length appear just when there are polls.
        if (!c.polls.empty()) want.raw("POLLTABLE->", 12).u32(3).raw(c.polls.data(), c.polls.size());
        char name[32];
        std::snprintf(name, sizeof name, "Unknown%05d.1.cfg", addr);
        const Bytes got = file(chan / name);
        EXPECT_EQ(got, want.v);
        if (c.polls.empty()) {
            EXPECT_EQ(got.size(), 36u);
        }
        EXPECT_NE(text(log).find(c.line), std::string::npos);
    }
    // No program exists to be started, so none of these protocols may leave a launch record.
    EXPECT_TRUE(text(launch).empty());
}

TEST_F(RtuFx, KalvetScript) {
    RtuConfigNode* a = rtu(5, 999, vModbusPoll(40001, 0, 1, 1));
    // Set after rtu() has already attached circuit 1, so it changes the number seen in the script
    // but not the circuit section.
    a->lCircuit = 2;
    RtuConfigNode* b = rtu(6, 999, vModbusPoll(40001, 0, 1, 1));
    b->lCircuit = 3;
    ASSERT_TRUE(write(a));
    ASSERT_TRUE(write(b));
    const Bytes s = file(root / "init.vexil" / "KalPlc01.sh");
    // The numbers 6, 1 and 3 match the second RTU's address, channel and circuit. The script is
    // replaced as a whole by each such RTU, so nothing of the first one remains.
    const std::string want =
        "#!/bin/sh\nexport LD_LIBRARY_PATH=/home/saltrune/src/\n./RuvirAri -dOFF -b19200 -s/dev/ttyS3 -nKal.dbg -R6 "
        "-C1 -c3\n";
    EXPECT_EQ(std::string(s.begin(), s.end()), want);  // the later RTU's
    EXPECT_EQ(a->lProtocol, 999);
    EXPECT_TRUE(fs::exists(chan / "ModbusPoller00005.1.cfg"));

    // Without this removal the last check would find the script of the earlier writes.
    fs::remove(root / "init.vexil" / "KalPlc01.sh");
    // Suppresses just the script; the RTU file is still written and the call succeeds.
    S._bNoBootLoad = 1;
    ASSERT_TRUE(write(rtu(7, 999)));
    EXPECT_FALSE(fs::exists(root / "init.vexil" / "KalPlc01.sh"));
}

TEST_F(RtuFx, FileThatCannotBeCreatedSkipsTheRtu) {
    RtuConfigNode* r = rtu(1, 12, vModbusPoll(40001, 0, 1, 1));
    RtuWriteCtx c;
    c.rtu = r, c.dir = (root / "missing").string(), c.channel = 1, c.log = log, c.launch = launch,
    c.marks = marks.data();
    // The failure counter is global and may already have a value, so the test compares the
    // difference.
    const int before = g_iWriteFailures;
    EXPECT_FALSE(bWriteRtuFile(c));
    EXPECT_EQ(g_iWriteFailures, before + 1);
    // The launch record depends on the file: a program must not be started for an RTU whose file
    // does not exist.
    EXPECT_TRUE(text(launch).empty());
}

// The channel writer: node count = node records, every RTU in the scan table.
TEST_F(RtuFx, ChannelCountsEqualTheRecordsWritten) {
    MasterNode* m = M.chan.masters.append();
    m->lChannel = 1;
    m->scan = {{1, 1, 60, 0xFFFF, SCAN_PERIODIC}, {3, 1, 60, 0xFFFF, SCAN_PERIODIC}};
    m->uScanBytes = 24;
    rtu(1, 12, vModbusPoll(40001, 0, 1, 1));
    rtu(2, 37);  // unknown: file, no node
    rtu(3, 40, Bytes{1});
    rtu(9, 12, {}, {}, 2);  // other channel
    vWriteMasters(m, chan.string(), log);
    const Bytes dbm = file(chan / "DBM.1.cfg");
    ASSERT_GE(dbm.size(), 8u);
    // RTUs 1 and 3 are counted. RTU 2 has an unknown protocol and RTU 9 is on another channel, so
    // neither gets a node record.
    EXPECT_EQ(dbm[4], 2);
    const Bytes scan = file(chan / "SCAN.1.cfg");
    // Version words 4, length word 4, three RTU records of 16, length word 4 and two scan records
    // of 12 make 84 bytes.
    ASSERT_EQ(scan.size(), 4u + 4 + 3 * 16 + 4 + 2 * 12);
    EXPECT_EQ(scan[4], 48);
    EXPECT_EQ(scan[8 + 16], 2);  // the unknown RTU is listed too
    EXPECT_EQ(scan[8 + 48], 24);
    EXPECT_TRUE(fs::exists(chan / "Unknown00002.1.cfg"));
    EXPECT_FALSE(fs::exists(chan / "ModbusPoller00009.1.cfg"));
}

TEST_F(RtuFx, ScanRtuFlagsAndStatusWords) {
    MasterNode node;
    node.lChannel = 1;
    RtuConfigNode r;
    r.lChannel = 1, r.lAddress = 4, r.lProtocol = 12;
    struct FlagCase {
        const char* customer;
        int32_t type;
        int prot;
        bool badPollKills;
        uint16_t want;
    };
    // Protocol 997 gives 8 with or without a customer name. Type 993 gives 0 without a name and 6
    // with an ordinary one, and the bad-poll option takes 4 away from that 6, leaving 2.
    for (const FlagCase& c : {FlagCase{"", 993, 12, false, 0}, FlagCase{"", 12, 997, false, 8},
                              FlagCase{"gArVoCk", 993, 12, false, 3}, FlagCase{"Acme", 993, 12, false, 6},
                              FlagCase{"Acme", 993, 12, true, 2}, FlagCase{"Acme", 0, 997, false, 8},
                              FlagCase{"Acme", 0, 12, false, 0}}) {
        SCOPED_TRACE(std::string(c.customer) + "/" + std::to_string(c.prot));
        S._sCustomer = c.customer;
        S._alCustFlags[OPT_BAD_POLL_KILLS_RTU] = c.badPollKills;
        node.lType = c.type;
        r.lProtocol = c.prot;
        EXPECT_EQ(wScanRtuFlags(node, r), c.want);
    }

    // The system RTU is given numbers unlike the node's own 1 and 4, so the result shows which of
    // the two was chosen.
    M.rtu.uSystemChan = 7, M.rtu.uSystemRtu = 99;
    struct StatusCase {
        uint32_t reg;
        uint16_t sysCtl;
        int stats;
        uint16_t chan, rtu;
        uint32_t word;
    };
    // A usable register is combined with 0x81F00000, and the two statistics options add
    // 0x06000000. Register 40001 with a system control goes to 7 and 99. Register 30000 without
    // one yields word 0 and an error in the log, and register 0 yields word 0 as well.
    for (const StatusCase& c :
         {StatusCase{40000, 0, 0, 1, 4, 40000u | 0x81F00000u}, StatusCase{30001, 0, 3, 1, 4, 30001u | 0x87F00000u},
          StatusCase{40001, 1, 0, 7, 99, 40001u | 0x81F00000u}, StatusCase{30000, 0, 0, 7, 99, 0},
          StatusCase{0, 0, 3, 7, 99, 0}}) {
        SCOPED_TRACE(c.reg);
        M.wNumSysControl = c.sysCtl;
        // The two low bits of stats switch the two statistics options separately, so 3 means both.
        S._alCustFlags[0] = c.stats & 1;
        S._alCustFlags[1] = (c.stats >> 1) & 1;
        r.uStatusReg = c.reg;
        const ScanStatus st = xScanStatus(r, 1, true, log);
        EXPECT_EQ(st.wChannel, c.chan);
        EXPECT_EQ(st.wRtu, c.rtu);
        EXPECT_EQ(st.uWord, c.word);
    }
    EXPECT_NE(text(log).find("ERROR: Channel-1 Rtu-4 CommHoldReg=30000 w/o Sys/Control RTU\n\r"), std::string::npos);
    // The sequence layout takes no statistics options.
    r.uStatusReg = 30001;
    // Both statistics options are still on from the last case. The ordinary layout would give
    // 0x87F00000 here, so the smaller value shows that they are ignored.
    EXPECT_EQ(xScanStatus(r, 1, false, log).uWord, 30001u | 0x81F00000u);
}

// The customer name selects this layout. The head has net recovery and scan period as full words,
// the RTU records shrink to 12 bytes, and the records come from seq instead of scan.
TEST_F(RtuFx, SequenceLayoutForDrummel) {
    S._sCustomer = "drummel";
    MasterNode node;
    node.lChannel = 1, node.uNetRecover = 45, node.uScanPeriod = 600;
    node.seq = {{5, 1, 0, 0xFFFF, SCAN_PERIODIC | SCAN_AUTO_START}, {6, 2, 0, 0xFFFF, SCAN_PERIODIC | SCAN_AUTO_START}};
    node.uSeqBytes = 24;
    node.scan = {{5, 1, 60, 0xFFFF, SCAN_PERIODIC}};  // not written in this layout
    node.uScanBytes = 12;
    RtuConfigNode a, b;
    a.lChannel = 1, a.lAddress = 5, a.uStatusReg = 30010;
    b.lChannel = 1, b.lAddress = 6;
    S._alCustFlags[0] = 1;  // no effect on this layout
    B want;
    want.u16(1).u16(1).u32(45).u32(600).u32(24);
    // Address 5, then the status word's channel and RTU, then the register 30010 with its flags.
    // The second RTU has no status register, so its record holds zeros after the address.
    want.u32(5).u16(1).u16(5).u32(30010u | 0x81F00000u);
    want.u32(6).u16(0).u16(0).u32(0);
    want.u32(24).u16(5).u16(1).u16(0).u16(0xFFFF).u32(0x04800000u).u16(6).u16(2).u16(0).u16(0xFFFF).u32(0x04800000u);
    EXPECT_EQ(vScanTableBytes(node, {&a, &b}, log), want.v);
    // The bytes are checked first in memory and then in the file, so a failure tells whether
    // building or writing went wrong.
    ASSERT_TRUE(bWriteScanTable(node, {&a, &b}, chan.string(), log));
    EXPECT_EQ(file(chan / "SCAN.1.cfg"), want.v);
}

TEST_F(RtuFx, OrdinaryLayoutWritesOnlyTheRecordsItCounts) {
    MasterNode node;
    node.lChannel = 1;
    node.scan = {{5, 1, 60, 0xFFFF, SCAN_PERIODIC}, {5, 2, 60, 0xFFFF, SCAN_PERIODIC}};
    // The list holds 24 bytes of records but the count says 12, so one record is written and the
    // length word says 12 as well. The table never announces more than follows.
    node.uScanBytes = 12;  // disagrees: the smaller wins
    RtuConfigNode a;
    // The field in the file is 16 bits wide, so 0x80000020 is written as 0x20.
    a.lChannel = 1, a.lAddress = 5, a.uNetRecover = 0x80000020u;  // only the low half is written
    const Bytes got = vScanTableBytes(node, {&a}, log);
    B want;
    want.u16(1).u16(1).u32(16).u32(5).u16(0x20).u16(0).u16(0).u16(0).u32(0);
    want.u32(12).u16(5).u16(1).u16(60).u16(0xFFFF).u32(0x04000000u);
    EXPECT_EQ(got, want.v);
    // No scan records: the count word is 0 and nothing follows.
    node.scan.clear();
    node.uScanBytes = 0;
    // 28 bytes: version words, RTU length, one RTU record of 16 and the zero scan length. That
    // last word must be there even without records, so a reader finds the end of the table.
    EXPECT_EQ(vScanTableBytes(node, {&a}, log).size(), 4u + 4 + 16 + 4);
}

}  // namespace
