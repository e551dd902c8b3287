// RTU files of PodMaster (internal master with pods, null master) and of the
// master programs from outside the system: whole files as hex, flags and
// launch records, one table row per program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "build/write_launch.hpp"
#include "model_fixture.hpp"
#include "rtu/write_rtu.hpp"
#include "saltrune/launcher.hpp"
#include "saltrune/files/rtu_circuit.hpp"
#include "saltrune/files/rtu_config_others.hpp"
#include "saltrune/files/rtu_config_pods.hpp"

namespace fs = std::filesystem;
namespace pc = saltrune::rtucfg::pods;
using namespace uff;
using namespace uff_test;

namespace {

using Rec = std::tuple<int, std::string, std::string, std::string>;

// Both the nodes and the write context default to this channel, and the expected log and console
// texts spell out its number, so a change here also means changing "Master Channel 2" and
// "Channel=2" below.
constexpr int kChannel = 2;
const SerialSettings kPortSettings = xSettings(19200, 8);

// Bytes count up from the seed and wrap at 256, so vSeq(3, 0xFF) gives FF 00 01. Tests give each
// table its own seed, so a table written in the wrong place or order shows up in the comparison.
Bytes vSeq(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
    return b;
}
Bytes vCat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Finds the option by comparing against the text "KEY=1" in the list of available options, then
// sets the flag at the same index. The two arrays therefore have to stay parallel.
void vSetOpt(const char* key) {
    const std::string want = std::string(key) + "=1";
    for (int i = 0; i < NUM_OPTIONS; ++i)
        if (want == _apAvailOpts[i]) {
            S._alCustFlags[i] = 1;
            return;
        }
    // FAIL returns from this helper alone: the test is marked as failed, but the caller runs on
    // without the option.
    FAIL() << "no option " << key;
}

// Drives bWriteRtuFile on nodes appended to the shared model. The launch file and the marks live
// as long as the test, so several writes in one test share them, which is how the tests see that a
// program is recorded once and not once per RTU.
class MasterFilesFx : public TreeFixture {
protected:
    void SetUp() override {
        TreeFixture::SetUp();
        launch_ = std::tmpfile();
        // All marks start at zero, meaning no program has been recorded yet.
        marks_.assign(MASTER_FLAG_SLOTS, 0);
    }
    void TearDown() override {
        std::fclose(launch_);
        TreeFixture::TearDown();
    }

    // Appends a circuit and an RTU that points to it, then returns the RTU node inside the model.
    // Tests can therefore still change it before the write and look at it afterwards. The number
    // values match what xFrame and the circuit sections expect.
    RtuConfigNode& rtu(int address, int protocol, uint32_t kind = saltrune::CIR_KIND_NULL, int channel = kChannel) {
        CircuitNode* cir = M.cir.circuits.append();
        cir->uKind = kind;
        cir->uResourceKey = 5;
        // The circuit borrows the file-level constant, so nothing has to be freed and the pointer
        // stays valid for the whole run.
        cir->pPrimary = &kPortSettings;
        cir->abParams[0] = 2;  // COM2
        RtuConfigNode* r = M.rtu.rtus.append();
        r->lChannel = channel;
        r->lAddress = address;
        std::memcpy(r->acName, "PodRtu", 6);
        r->lProtocol = protocol;
        r->uTries = 3;
        r->uTimeout = 1000;
        r->uInterpoll = 50;
        // An easily spotted value: it is expected in a file just where a program writes the extra
        // word between frame and flags (the bd rows and the Amocam test).
        r->uBroadcast = 77;
        r->uCircuitKind = kind;
        r->pCircuit = cir;
        return *r;
    }
    // The node holds the table and its length separately, and both must agree, because the circuit
    // section announces the length while the bytes follow later.
    static void vPolls(RtuConfigNode& r, const Bytes& b) {
        r.poll = b;
        r.uPollBytes = static_cast<uint32_t>(b.size());
    }
    static void vCmd(RtuConfigNode& r, const Bytes& b) {
        r.cmd = b;
        r.uCmdBytes = static_cast<uint32_t>(b.size());
    }
    // Passes the fixture's log, launch file and marks by pointer, so their contents build up over
    // repeated calls within a test.
    bool bWrite(RtuConfigNode& r, int channel = kChannel) {
        RtuWriteCtx c;
        c.rtu = &r;
        c.dir = R();
        c.channel = channel;
        c.log = log_;
        c.launch = launch_;
        c.marks = marks_.data();
        return bWriteRtuFile(c);
    }
    // Parses a copy of the launch text, so that reading records moves the copy's position and not
    // that of launch_. The loop ends at the first result other than 1, so a malformed record would
    // shorten the list and fail the comparison.
    std::vector<Rec> vLaunch() {
        const std::string text = sReadAll(launch_);
        std::FILE* fp = std::tmpfile();
        std::fwrite(text.data(), 1, text.size(), fp);
        // The write left the position at the end, and C also requires a repositioning call between
        // writing and reading the same stream.
        std::rewind(fp);
        std::vector<Rec> out;
        LaunchRecord lr;
        while (iReadLaunchRecord(fp, &lr) == 1) out.emplace_back(lr.Maxinst, lr.CfgName, lr.Module, lr.LogName);
        std::fclose(fp);
        return out;
    }
    // The number goes into the file next to the byte count, as in the words 31 and 1 for
    // vPodRows() stored under number 1.
    void vPod(int channel, uint32_t number, const Bytes& body) {
        PodNode* p = M.pods.pods.append();
        p->lChannel = channel;
        p->uNumber = number;
        p->body = body;
        p->uBytes = static_cast<uint32_t>(body.size());
    }
    void vSpy(int channel, const Bytes& b) {
        SpyNode* s = M.db.spies.append();
        s->lChannel = channel;
        s->data = b;
    }

    std::FILE* launch_ = nullptr;
    std::vector<uint8_t> marks_;
};

// Header, frame and program words of a file.
Le xFrame(int address, uint16_t version = 1, uint16_t revision = 1) {
    Le b;
    // These are 36 bytes: two 16-bit version words, the address, a 16-byte name, then tries 3,
    // timeout 1000 and interpoll 50 as set in rtu().
    b.u16(version).u16(revision).u32(static_cast<uint32_t>(address)).text("PodRtu", 16).u32(3).u32(1000).u32(50);
    return b;
}
// The first word counts the bytes behind the length words. Here that is 4, for the single zero
// word, while the serial circuits below have 48: three words and 36 bytes of port settings. P is
// the length of the poll table.
Bytes vNullCircuit(uint32_t P) { return Le().u32(4).u32(P).u32(0).b; }

Bytes vPodRows() {
    // An 8-byte head followed by one row. The third value, 23, is the size of the rows:
    // 4+1+1+4+4+4+4+1. The whole pod is thus 31 bytes, the length word expected in front of it in
    // the files.
    return Le().u16(10).u16(100).u32(23).u32(40001).u8(3).u8(16).u32(5).u32(0).u32(0).u32(40002).u8(8).b;
}

// ------------------------------------------------------------ internal master

TEST_F(MasterFilesFx, InternalMasterCarriesTheChannelsPodsAndEveryPort) {
    pPort(1, xSettings(9600, 7));
    pPort(3, xSettings(38400, 8));
    const Bytes podA = vPodRows();
    // A pod that is just a head: its row size is 0, so the reader must accept it and return no
    // rows.
    const Bytes podB = Le().u16(0).u16(1).u32(0).b;
    vPod(kChannel, 7, podA);
    vPod(kChannel + 1, 8, vPodRows());  // another channel's pod stays out
    vPod(kChannel, 0x4009, podB);
    RtuConfigNode& r = rtu(11, 991);
    // 16 + 4 = 20 bytes, the poll length given to vNullCircuit below.
    const Bytes polls = vCat({vSeq(16, 1), Le().u32(0xFFFFFFFF).b});
    vPolls(r, polls);
    r.ext = {9, 9, 9};  // never written for the internal master
    vSetOpt("COMPILE_POD");
    vSetOpt("LINUX_3_XX");
    ASSERT_TRUE(bWrite(r));

    Le want = xFrame(11);
    // Protocol 991 alone gives 0x80000003, as the next test shows. The two options set above
    // account for the added 8 and 64.
    want.u32(0x80000000u | 3 | 8 | 64).raw(vNullCircuit(20)).raw(polls);
    // Each pod is preceded by its byte count and its number, and the pods follow in the order they
    // were added.
    want.u32(static_cast<uint32_t>(podA.size())).u32(7).raw(podA);
    want.u32(static_cast<uint32_t>(podB.size())).u32(0x4009).raw(podB);
    // The end word takes the place of a further pod length and closes the list. The number of
    // ports comes next, then each port as number, settings and a zero word, 44 bytes in all.
    want.u32(0x13579246).u32(2);
    want.u32(1).settings(xSettings(9600, 7)).u32(0);
    want.u32(3).settings(xSettings(38400, 8)).u32(0);
    const Bytes got = vFile("IntPoller00011.1.cfg");
    EXPECT_EQ(got, want.b);
    // The model holds three pods, one of them on another channel, and the line expected here says
    // 3 although two pods are in the file.
    EXPECT_NE(sLog().find(" Writing 3 PODs to Master Channel 2\n"), std::string::npos);

    // PodMaster's reader takes the section back.
    saltrune::ByteReader rd(got.data(), got.size());
    // Steps back from the end to the first pod: 8 + 31 + 8 + 8 for the two pods with their leading
    // words, 8 for end word and port count, 88 for two ports of 44 bytes. That makes 151 bytes.
    rd.bSeek(want.b.size() - (8 + podA.size() + 8 + podB.size() + 8 + 88));
    pc::PodSection sec;
    // ASSERT is needed here and at the sizes below, since the later lines index into the vectors.
    ASSERT_TRUE(pc::bReadPodSection(rd, sec));
    ASSERT_EQ(sec.pods.size(), 2u);
    EXPECT_EQ(sec.pods[0].uNumber, 7u);
    EXPECT_EQ(sec.pods[0].head.wLoopLimit, 100);
    ASSERT_EQ(sec.pods[0].rows.size(), 1u);
    EXPECT_EQ(sec.pods[0].rows[0].lResult, 40002);
    EXPECT_TRUE(sec.pods[1].rows.empty());
    ASSERT_EQ(sec.ports.size(), 2u);
    EXPECT_EQ(sec.ports[1].uPort, 3u);
    EXPECT_EQ(sec.ports[1].settings.baud, 38400u);
    // Nothing may be left over, which shows that the reader's idea of the section length equals
    // the writer's.
    EXPECT_EQ(rd.uLeft(), 0u);

    // The record names a pattern, with five question marks where the file name has the five-digit
    // address, so one record covers the program's RTUs.
    EXPECT_EQ(vLaunch(), (std::vector<Rec>{{-999, "IntPoller?????.1.cfg", "PodMaster", "INTQRY02"}}));
}

TEST_F(MasterFilesFx, InternalMasterFlagsAndTheUnitWithoutPods) {
    struct Case {
        int protocol;
        std::vector<const char*> opts;
        uint32_t flags;
    };
    const Case cases[] = {
        {990, {}, 0x80000000u},
        {991, {}, 0x80000003u},
        {992, {"WRITE_WO_TRIGGER", "DEAD_INTERN_MAST", "IM_IGNORE_QUALITY"}, 0x80000036u},
    };
    int address = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        // Starts each case without options; otherwise those of the previous case would add their
        // bits to the flags.
        S = Settings{};
        for (const char* o : c.opts) vSetOpt(o);
        // A new address per case gives each its own file, 00021 to 00023, so no case can pass on
        // the output of an earlier one.
        RtuConfigNode& r = rtu(++address, c.protocol);
        vPolls(r, vSeq(20, 0x30));
        ASSERT_TRUE(bWrite(r));
        char name[32];
        std::snprintf(name, sizeof name, "IntPoller%05d.1.cfg", address);
        // Without any pod the file ends after the poll table.
        EXPECT_EQ(vFile(name), xFrame(address).u32(c.flags).raw(vNullCircuit(20)).raw(vSeq(20, 0x30)).b);
    }
}

// The section behind the poll table depends on whether the model has any pod at all, not on
// whether this channel has one. The single pod belongs to channel 1 and the RTU to channel 2, so
// the end word and the ports are written without a pod.
TEST_F(MasterFilesFx, PodsOfOtherChannelsLeaveTheEndWordAndPorts) {
    pPort(4, kPortSettings);
    vPod(1, 3, vPodRows());
    RtuConfigNode& r = rtu(5, 990);
    ASSERT_TRUE(bWrite(r));
    EXPECT_EQ(vFile("IntPoller00005.1.cfg"),
              xFrame(5).u32(0x80000000u).raw(vNullCircuit(0)).u32(0x13579246).u32(1).u32(4).settings(kPortSettings).u32(0).b);
}

TEST_F(MasterFilesFx, InternalMasterCommandTableOnlyWithItsLength) {
    vPod(kChannel, 1, vPodRows());
    // A null circuit has no command-table word: the table would be read as pods.
    RtuConfigNode& r = rtu(6, 990);
    // The ten bytes are dropped with an error in the log, yet the write still succeeds and the
    // pods follow directly behind the circuit section.
    vCmd(r, vSeq(10, 0x70));
    ASSERT_TRUE(bWrite(r));
    EXPECT_EQ(vFile("IntPoller00006.1.cfg"),
              vCat({xFrame(6).u32(0x80000000u).raw(vNullCircuit(0)).b, Le().u32(31).u32(1).raw(vPodRows()).b,
                    Le().u32(0x13579246).u32(0).b}));
    EXPECT_NE(sLog().find("ERROR: Rtu00006 command table of 10 bytes has no length in its circuit section; left out"),
              std::string::npos);

    // A circuit that carries the length gets the table in front of the pods.
    RtuConfigNode& s = rtu(7, 990, saltrune::CIR_KIND_SERIAL);
    vCmd(s, vSeq(10, 0x70));
    ASSERT_TRUE(bWrite(s));
    // Here the length words are 0 for the polls and 10 for the command table. The 48 does not
    // include them: it covers path count, key, port number and settings.
    const Bytes circuit = Le().u32(48).u32(0).u32(10).u32(1).u32(5).u32(2).settings(kPortSettings).b;
    EXPECT_EQ(vFile("IntPoller00007.1.cfg"),
              vCat({xFrame(7).u32(0x80000000u).raw(circuit).raw(vSeq(10, 0x70)).b,
                    Le().u32(31).u32(1).raw(vPodRows()).u32(0x13579246).u32(0).b}));
}

// Both protocols of the null master share one file name and one launch record. The pod and the
// command table given to the first RTU must leave no trace in its file.
TEST_F(MasterFilesFx, NullMasterFiles) {
    RtuConfigNode& a = rtu(30, 997);
    vPolls(a, vSeq(40, 1));
    vCmd(a, vSeq(6, 9));
    vPod(kChannel, 1, vPodRows());  // never in a null-master file
    ASSERT_TRUE(bWrite(a));
    EXPECT_EQ(vFile("PodMaster00030.1.cfg"), xFrame(30).u32(0).raw(vNullCircuit(40)).raw(vSeq(40, 1)).b);

    vSetOpt("RTU_FORCE_SCANUPD");
    RtuConfigNode& b = rtu(31, 998);
    // This case differs from the first in protocol, option and size. Its expected file announces
    // 4096 poll bytes in the circuit section but ends right after that section.
    vPolls(b, Bytes(4096, 0xAB));
    ASSERT_TRUE(bWrite(b));
    EXPECT_EQ(vFile("PodMaster00031.1.cfg"), xFrame(31).u32(0x80000000u).raw(vNullCircuit(4096)).b);
    // Two files were written, but the second write finds the program already marked and adds no
    // record.
    EXPECT_EQ(vLaunch(), (std::vector<Rec>{{-999, "PodMaster?????.1.cfg", "PodMaster", "PODMTR02"}}));
}

// ------------------------------------------------------- outside masters

enum class Tail { Cmd, None, Spy, CmdSpy, CmdHart, OwnCmd };

// One expectation for EveryOutsideProgramRow: protocol, options and tables go in, and file name,
// flags, trailing tables and launch record must come out.
struct Row {
    int protocol;
    std::vector<const char*> opts;
    bool spy;
    bool cmd;
    const char* file;
    uint32_t flags;
    // Says what follows the polls. Cmd is the bare table, with its length in the circuit section.
    // OwnCmd puts a length word directly before the table. Spy is a length word and the spy bytes,
    // CmdSpy is both, and CmdHart is the table followed by HART definitions.
    Tail tail;
    Rec launch;
    // True where the broadcast value 77 stands between the frame and the flags.
    bool bd = false;
    // Version 1 files carry revision 1, version 2 files revision 0; see how the test builds the
    // frame.
    uint16_t version = 1;
};

Rec xRec(const char* cfg, const char* module, const char* log) { return {-999, cfg, module, log}; }

// One row per program (both protocols of a pair where they differ), with
// and without its options, a channel spy object and a command table.
const std::vector<Row>& vRows() {
    // Some rows come in pairs to isolate one effect. Protocol 96 has flags 0xC0000000 with a
    // command table and 0x40000000 without, under the same option. Protocol 60 changes its program
    // from Mt700Poller to SosMt700Poller when there is a command table.
    static const std::vector<Row> rows = {
        {1, {}, false, false, "AmocamPoller", 0x4, Tail::OwnCmd, xRec("AmocamPoller?????.1.cfg", "AmocamPoller", "AMOCAM02"), true},
        {6, {"RTU_FORCE_SCANUPD"}, false, true, "AmocamPoller", 0xC0000008, Tail::OwnCmd,
         xRec("AmocamPoller?????.1.cfg", "AmocamPoller", "AMOCAM02"), true},
        {7, {}, false, false, "AmocamPoller", 0x10, Tail::OwnCmd, xRec("AmocamPoller?????.1.cfg", "AmocamPoller", "AMOCAM02"), true},
        {2002, {}, false, false, "AmocamPoller", 0x6, Tail::OwnCmd, xRec("AmocamPoller?????.1.cfg", "AmocamPoller", "AMOCAM02"), true},
        {16, {"RTU_FORCE_SCANUPD"}, false, true, "Tc6088Poller", 0x80000000, Tail::Cmd,
         xRec("Tc6088Poller?????.1.cfg", "Tc6088Poller", "TELDYN02")},
        {18, {}, true, true, "EbusPoller", 0x1, Tail::Spy, xRec("EbusPoller?????.1.cfg", "EbusPoller", "MAGIC_02")},
        {31, {"RTU_FORCE_SCANUPD"}, true, true, "QuantumPoller", 0x80000000, Tail::None,
         xRec("QuantumPoller?????.1.cfg", "QuantumPoller", "QNTQRY02")},
        {32, {}, true, false, "TcapPoller", 0x0, Tail::None, xRec("TcapPoller?????.1.cfg", "TcapPoller", "TCAQRY02")},
        {33, {}, true, true, "TcapPoller", 0x1, Tail::Spy, xRec("TcapPoller?????.1.cfg", "TcapPoller", "TCAQRY02")},
        {34, {}, false, true, "CaPoller", 0x0, Tail::None, xRec("CaPoller?????.1.cfg", "CaPoller", "CA_QRY02"), true, 2},
        {36, {"RTU_FORCE_SCANUPD"}, false, false, "CaPoller", 0x80000001, Tail::None,
         xRec("CaPoller?????.1.cfg", "CaPoller", "CA_QRY02"), true, 2},
        {39, {}, false, false, "CaPoller", 0x2, Tail::None, xRec("CaPoller?????.1.cfg", "CaPoller", "CA_QRY02"), true, 2},
        {45, {}, false, true, "Mk3aPoller", 0x0, Tail::Cmd, xRec("Mk3aPoller?????.1.cfg", "Mk3aPoller", "Mk3aQR02")},
        {60, {"HCP_32BIT_AWARE", "SOS_EXACT_LENGTH", "SAVE_CMD2_RTDB"}, false, false, "Mt700Poller", 0x80000034,
         Tail::Cmd, xRec("Mt700Poller?????.1.cfg", "Mt700Poller", "MT700_02")},
        {60, {}, false, true, "SosMt700Poller", 0x80000000, Tail::Cmd,
         xRec("SosMt700Poller?????.1.cfg", "SosMt700Poller", "SOSMT702")},
        {61, {"SRTP_NOT_ENRON_MAP", "RTU_FORCE_SCANUPD"}, false, true, "Ccm2Poller", 0x80000002, Tail::Cmd,
         xRec("Ccm2Poller?????.1.cfg", "Ccm2Poller", "GECCM202")},
        {67, {"RTU_FORCE_SCANUPD"}, false, true, "SpinwavePoller", 0x80000000, Tail::Cmd,
         xRec("SpinwavePoller?????.1.cfg", "SpinwavePoller", "SPINWAV2")},
        {77, {}, true, true, "NmeaPoller", 0x1, Tail::CmdSpy, xRec("NmeaPoller?????.1.cfg", "NmeaPoller", "NMEA__02")},
        {90, {"LINUX_3_XX", "RTU_FORCE_SCANUPD"}, false, true, "HartPoller", 0x80800000, Tail::CmdHart,
         xRec("HartPoller?????.1.cfg", "HartPoller", "HARTxm02")},
        {96, {"RTU_FORCE_SCANUPD"}, false, true, "SystronicsPoller", 0xC0000000, Tail::OwnCmd,
         xRec("SystronicsPoller?????.1.cfg", "SystronicsPoller", "SYSTRN02"), true},
        {96, {"RTU_FORCE_SCANUPD"}, false, false, "SystronicsPoller", 0x40000000, Tail::OwnCmd,
         xRec("SystronicsPoller?????.1.cfg", "SystronicsPoller", "SYSTRN02"), true},
        {110, {"HCP_32BIT_AWARE"}, false, true, "GhFlowPoller", 0x80000004, Tail::Cmd,
         xRec("GhFlowPoller?????.1.cfg", "GhFlowPoller", "GH-FLO02")},
        {123, {}, true, true, "Hw7024Poller", 0x80000001, Tail::CmdSpy,
         xRec("Hw7024Poller?????.1.cfg", "Hw7024Poller", "HW702402")},
        {124, {}, false, true, "Hw7024Poller", 0x80000000, Tail::Cmd,
         xRec("Hw7024Poller?????.1.cfg", "Hw7024Poller", "HW702402")},
        {126, {}, true, false, "Trw2000Poller", 0x80000001, Tail::CmdSpy,
         xRec("Trw2000Poller?????.1.cfg", "Trw2000Poller", "TRW20002")},
        {127, {}, false, true, "BsapPoller", 0x80000000, Tail::Cmd, xRec("BsapPoller?????.1.cfg", "BsapPoller", "BSAP__02")},
        {129, {"HCP_32BIT_AWARE"}, false, true, "CampPoller", 0x80000004, Tail::Cmd,
         xRec("CampPoller?????.1.cfg", "CampPoller", "CAMP__02")},
        {140, {}, false, true, "ConitelPoller", 0x0, Tail::Cmd, xRec("ConitelPoller?????.1.cfg", "ConitelPoller", "CONITL02")},
        {141, {"RTU_FORCE_SCANUPD"}, false, true, "ConitelPoller", 0x80000001, Tail::Cmd,
         xRec("ConitelPoller?????.1.cfg", "ConitelPoller", "CONITL02")},
        {145, {}, false, true, "Cdc44500Poller", 0x1, Tail::Cmd,
         xRec("Cdc44500Poller?????.1.cfg", "Cdc44500Poller", "CDC44502")},
        {151, {}, false, true, "SpsPoller", 0x1, Tail::Cmd, xRec("SpsPoller?????.1.cfg", "SpsPoller", "SPSQRY02")},
        {156, {}, false, true, "TelegyrPoller", 0x1, Tail::Cmd, xRec("TelegyrPoller?????.1.cfg", "TelegyrPoller", "TELGYR02")},
        {168, {"LINUX_3_XX"}, false, true, "SquareDPoller", 0x800001, Tail::Cmd,
         xRec("SquareDPoller?????.1.cfg", "SquareDPoller", "SQUARE02")},
        {169, {}, false, true, "SquareDPoller", 0x0, Tail::Cmd, xRec("SquareDPoller?????.1.cfg", "SquareDPoller", "SQUARE02")},
        {173, {"RTU_FORCE_SCANUPD"}, false, true, "OmronPoller", 0x80000000, Tail::Cmd,
         xRec("OmronPoller?????.1.cfg", "OmronPoller", "OMRON_02")},
        {183, {"HCP_32BIT_AWARE"}, false, true, "TankwaySosPoller", 0xE0000008, Tail::Cmd,
         xRec("TankwaySosPoller?????.1.cfg", "TankwaySosPoller", "SOSTNK02")},
        {187, {}, false, false, "TankwayPoller", 0x80000080, Tail::Cmd,
         xRec("TankwayPoller?????.1.cfg", "TankwayPoller", "TANKWY02")},
        {250, {"HCP_32BIT_AWARE", "LINUX_3_XX"}, true, true, "WirelessHartPoller", 0x80800005, Tail::CmdHart,
         xRec("WirelessHartPoller?????.1.cfg", "WirelessHartPoller", "WLHART02")},
        {260, {"HCP_32BIT_AWARE"}, false, true, "SncPoller", 0x80000004, Tail::Cmd, xRec("SncPoller?????.1.cfg", "SncPoller", "SnCQRY02")},
        {283, {}, false, true, "WesdacPoller", 0x80000000, Tail::Cmd, xRec("WesdacPoller?????.1.cfg", "WesdacPoller", "WESQRY02")},
        {1279, {}, false, true, "CooperPoller", 0x0, Tail::Cmd, xRec("CooperPoller?????.1.cfg", "CooperPoller", "COOPER02")},
        {1411, {"RTU_FORCE_SCANUPD"}, false, true, "TouchMemoryReader", 0x80000000, Tail::Cmd,
         xRec("TouchMemoryReader?????.1.cfg", "TouchMemoryReader", "IBUTTN02")},
        {1939, {"HCP_32BIT_AWARE"}, false, true, "J1939Poller", 0x80000004, Tail::Cmd,
         xRec("J1939Poller?????.1.cfg", "J1939Poller", "J1939_02")},
    };
    return rows;
}

TEST_F(MasterFilesFx, EveryOutsideProgramRow) {
    // The three seeds give ranges that do not overlap, 40 to 57, C0 to C9 and 10 to 1D in hex, so
    // a mismatch tells which table went astray.
    const Bytes polls = vSeq(24, 0x40);
    const Bytes cmd = vSeq(10, 0xC0);
    const Bytes spy = vSeq(14, 0x10);
    int address = 100;
    for (const Row& row : vRows()) {
        SCOPED_TRACE(std::to_string(row.protocol) + " " + row.file);
        S = Settings{};
        for (const char* o : row.opts) vSetOpt(o);
        // A spy object left from an earlier row would add a table to rows that expect none.
        M.db.spies.forget();
        if (row.spy) vSpy(kChannel, spy);
        // With the marks kept, a second row of the same program would get no launch record.
        // Clearing them and opening a new launch file lets each row expect exactly its own.
        marks_.assign(MASTER_FLAG_SLOTS, 0);
        std::fclose(launch_);
        launch_ = std::tmpfile();

        RtuConfigNode& r = rtu(++address, row.protocol, saltrune::CIR_KIND_SERIAL);
        vPolls(r, polls);
        if (row.cmd) vCmd(r, cmd);
        // Has to exist before the write, because the text printed during the write is compared
        // below.
        Capture out;
        ASSERT_TRUE(bWrite(r));
        const std::string shown = out.sText();

        // What the file's command table holds, and what its circuit section announces.
        const bool wireless = row.protocol == 250 && row.spy;
        const Bytes table = wireless ? spy : row.cmd ? cmd : Bytes{};
        const bool inFile = row.tail == Tail::Cmd || row.tail == Tail::CmdSpy || row.tail == Tail::CmdHart;
        // The length announced in the circuit section is 0 for programs that write no table, or
        // that write it with their own length word, even if the node has one.
        const uint32_t S_ = inFile ? static_cast<uint32_t>(table.size()) : 0;
        Le want = xFrame(address, row.version, 0);
        if (row.version == 1) want = xFrame(address);
        if (row.bd) want.u32(77);
        want.u32(row.flags).u32(48).u32(static_cast<uint32_t>(polls.size()));
        // Whether the length word exists at all depends on circuit kind, protocol and length, so
        // the test asks the same shared function. It passes the node's protocol as it stands after
        // the write.
        if (saltrune::bCirCmdWord(saltrune::CIR_KIND_SERIAL, r.lProtocol, S_)) want.u32(S_);
        want.u32(1).u32(5).u32(2).settings(kPortSettings).raw(polls);
        if (inFile) want.raw(table);
        // For example, the ten command bytes appear as the word 10 followed by C0 to C9, while the
        // circuit section announces none.
        if (row.tail == Tail::OwnCmd && row.cmd) want.u32(static_cast<uint32_t>(cmd.size())).raw(cmd);
        if ((row.tail == Tail::Spy || row.tail == Tail::CmdSpy) && row.spy && !wireless)
            want.u32(static_cast<uint32_t>(spy.size())).raw(spy);
        char name[64];
        std::snprintf(name, sizeof name, "%s%05d.1.cfg", row.file, address);
        Bytes got = vFile(name);
        // The HART command definitions follow; their own writer's tests check them.
        if (row.tail == Tail::CmdHart && got.size() > want.b.size()) got.resize(want.b.size());
        EXPECT_EQ(got, want.b);
        EXPECT_EQ(vLaunch(), std::vector<Rec>{row.launch});
        if (row.spy && (row.protocol == 123 || row.protocol == 126)) {
            // These two programs print the line without a newline, the wireless one below with it,
            // so the exact texts differ.
            EXPECT_EQ(shown, " Found SPY for Channel=2");
        }
        if (wireless) {
            EXPECT_EQ(shown, " Found SPY for Channel=2\n");
            EXPECT_EQ(r.cmd, spy);  // the node keeps the spy bytes as its table
        }
        if (row.tail == Tail::OwnCmd) {
            // The table went out under its own length word, and the node's length is zero
            // afterwards, so code that runs after the write sees no command table.
            EXPECT_EQ(r.uCmdBytes, 0u);
        }
    }
}

// Shows how a poll record's block number becomes a database address: the writer looks up the
// database record at that position and adds the offset.
TEST_F(MasterFilesFx, AmocamBlockAddressesFromTheDatabaseRecords) {
    RtdbFieldRecord recs[5];
    for (int i = 0; i < 5; ++i) {
        // Positions count from 1, so position 3 has address 300.
        recs[i].uPosition = static_cast<uint32_t>(i + 1);
        recs[i].uAddress = static_cast<uint32_t>(100 * (i + 1));
    }
    // Builds a 24-byte record with offset, block and index between filler bytes. The filler must
    // come out unchanged; two records make up the 48 bytes announced below.
    auto rec = [](uint16_t offset, uint16_t block, uint16_t index) {
        return Le().raw(vSeq(8, 1)).u16(offset).u16(block).raw(vSeq(6, 0x20)).u16(index).u32(0xFFFFFFFF).b;
    };
    RtuConfigNode& r = rtu(40, 2004, saltrune::CIR_KIND_NULL);
    // The node merely points to this local array, which therefore has to outlive the write.
    r.pRecords = recs;
    r.wRecordCount = 5;
    vPolls(r, vCat({rec(7, 3, 1), rec(8, 9, 2)}));
    ASSERT_TRUE(bWrite(r));
    // The first record has block 3 and offset 7, so its index becomes 300 + 7 = 307. Block 9 lies
    // beyond the five records, so the second one keeps its index 2.
    EXPECT_EQ(vFile("AmocamPoller00040.1.cfg"),
              vCat({xFrame(40).u32(77).u32(0xA).raw(vNullCircuit(48)).b, rec(7, 3, 307), rec(8, 9, 2)}));
}

}  // namespace

namespace {

// PodMaster's reader of the pod section refuses what a file cut short or
// forged would hand it.
TEST(PodSectionReader, RefusesShortAndOverlongSections) {
    const Bytes pod = vPodRows();  // B = 31, one row
    struct Case {
        const char* what;
        Bytes in;
        bool ok;
        size_t pods, ports;
    };
    // The refused inputs each break one length. A pod claims 64 bytes where 39 are left; another
    // has 4 bytes but needs an 8-byte head; a third has 8 bytes in all but claims 23 bytes of
    // rows; and two ports are announced where one follows.
    const Case cases[] = {
        {"end word only", Le().u32(0x13579246).u32(0).b, true, 0, 0},
        {"one pod, one port", Le().u32(31).u32(4).raw(pod).u32(0x13579246).u32(1).u32(2).settings(kPortSettings).u32(0).b,
         true, 1, 1},
        {"no end word", Le().u32(31).u32(4).raw(pod).b, false, 0, 0},
        {"pod past the file", Le().u32(64).u32(4).raw(pod).u32(0x13579246).u32(0).b, false, 0, 0},
        {"pod shorter than its head", Le().u32(4).u32(4).u32(0).u32(0x13579246).u32(0).b, false, 0, 0},
        {"rows past the pod", Le().u32(8).u32(4).u16(0).u16(0).u32(23).u32(0x13579246).u32(0).b, false, 0, 0},
        {"ports past the file", Le().u32(0x13579246).u32(2).u32(2).settings(kPortSettings).u32(0).b, false, 0, 0},
        {"empty", {}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        saltrune::ByteReader r(c.in.data(), c.in.size());
        pc::PodSection s;
        EXPECT_EQ(pc::bReadPodSection(r, s), c.ok);
        // After a refusal the test makes no demand on what the section holds, so the counts in
        // those rows are not used.
        if (!c.ok) continue;
        EXPECT_EQ(s.pods.size(), c.pods);
        EXPECT_EQ(s.ports.size(), c.ports);
    }
}

}  // namespace
