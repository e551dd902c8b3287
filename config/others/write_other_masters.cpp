// RTU files of the master programs from outside the system. One row per
// program: its protocols, file names, flags bits and what follows its poll
// table; AmocamPoller, SystronicsPoller and CaPoller add their broadcast
// delay word, and the first two carry their command table after the polls.
#include "others/write_other_masters.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "build/write_launch.hpp"
#include "servers/servers_writers.hpp"
#include "circuit/write_circuit.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "saltrune/files/rtu_config_others.hpp"
#include "saltrune/wire.hpp"

namespace uff {

namespace {

namespace rc = saltrune::rtucfg;
namespace ot = saltrune::rtucfg::other;

constexpr uint32_t BIT31 = rc::RTUF_COPY_SCAN;
constexpr char HART_DIR[] = "/tmp/";

// What follows the poll table.
enum class Tail {
    Cmd,          // the command table
    None,         // nothing: the program reads no command table
    Spy,          // the spy section, no command table
    SpyIfBit0,    // the spy section when flags bit 0 is set, no command table
    CmdSpy,       // the command table, then the spy section
    CmdSpyIfBit0, // the command table, then the spy section when flags bit 0 is set
    CmdHart,      // the command table, then the HART command definitions
    OwnCmd,       // u32 S and the command table, the circuit section without S
};

enum class Special { None, Amocam, Systronics, Ca, Mt700, Ccm2, Tankway, WirelessHart };

struct Row {
    int lo, hi;
    const char* program;
    const char* sosProgram;  // the file name with a command table, or null
    uint32_t fixed;          // bits always set
    bool bScanOpt;           // RTU_FORCE_SCANUPD sets bit 31
    uint32_t hcBit;          // HCP_32BIT_AWARE
    uint32_t l3Bit;          // LINUX_3_XX
    int variant;             // this protocol sets bit 0 (0: none)
    bool bSpyBit0;           // a channel spy object sets bit 0 (printed)
    Tail tail;
    int launch;
    bool bLaunchFirst;       // the launch record is printed before the file
    Special special;
};

constexpr Row kRows[] = {
    {1, 2, ot::amocam::PROGRAM, nullptr, 0, false, 0, 0, 0, false, Tail::OwnCmd, 1, false, Special::Amocam},
    {4, 4, ot::amocam::PROGRAM, nullptr, 0, false, 0, 0, 0, false, Tail::OwnCmd, 1, false, Special::Amocam},
    {6, 7, ot::amocam::PROGRAM, nullptr, 0, false, 0, 0, 0, false, Tail::OwnCmd, 1, false, Special::Amocam},
    {2001, 2002, ot::amocam::PROGRAM, nullptr, 0, false, 0, 0, 0, false, Tail::OwnCmd, 1, false, Special::Amocam},
    {2004, 2004, ot::amocam::PROGRAM, nullptr, 0, false, 0, 0, 0, false, Tail::OwnCmd, 1, false, Special::Amocam},
    {2006, 2007, ot::amocam::PROGRAM, nullptr, 0, false, 0, 0, 0, false, Tail::OwnCmd, 1, false, Special::Amocam},
    {16, 16, "Tc6088Poller", nullptr, 0, true, 0, 0, 0, false, Tail::Cmd, 16, false, Special::None},
    {18, 18, "EbusPoller", nullptr, ot::FLAG_LISTEN_ONLY, true, 0, 0, 0, false, Tail::Spy, 18, false, Special::None},
    {31, 31, "QuantumPoller", nullptr, 0, true, 0, 0, 0, false, Tail::None, 31, false, Special::None},
    {32, 33, "TcapPoller", nullptr, 0, true, 0, 0, 33, false, Tail::SpyIfBit0, 32, false, Special::None},
    {34, 34, ot::ca::PROGRAM, nullptr, 0, true, 0, 0, 0, false, Tail::None, 34, false, Special::Ca},
    {36, 36, ot::ca::PROGRAM, nullptr, 0, true, 0, 0, 0, false, Tail::None, 34, false, Special::Ca},
    {39, 39, ot::ca::PROGRAM, nullptr, 0, true, 0, 0, 0, false, Tail::None, 34, false, Special::Ca},
    {45, 45, "Mk3aPoller", nullptr, 0, true, 0, 0, 0, false, Tail::Cmd, 45, false, Special::None},
    {60, 60, "Mt700Poller", "SosMt700Poller", BIT31, false, ot::FLAG_32BIT_AWARE, 0, 0, false, Tail::Cmd, 60, false,
     Special::Mt700},
    {61, 61, "Ccm2Poller", nullptr, 0, true, 0, 0, 0, false, Tail::Cmd, 61, false, Special::Ccm2},
    {67, 67, "SpinwavePoller", nullptr, BIT31, false, 0, 0, 0, false, Tail::Cmd, 67, false, Special::None},
    {77, 77, "NmeaPoller", nullptr, ot::FLAG_LISTEN_ONLY, true, 0, 0, 0, false, Tail::CmdSpy, 77, false, Special::None},
    {90, 90, "HartPoller", nullptr, 0, true, 0, ot::FLAG_LINUX_3XX, 0, false, Tail::CmdHart, 90, false, Special::None},
    {96, 96, ot::amocam::PROGRAM_SYSTRONICS, nullptr, 0, false, 0, 0, 0, false, Tail::OwnCmd, 96, false,
     Special::Systronics},
    {110, 110, "GhFlowPoller", nullptr, BIT31, false, ot::FLAG_32BIT_AWARE, 0, 0, false, Tail::Cmd, 110, false,
     Special::None},
    {123, 124, "Hw7024Poller", nullptr, BIT31, false, 0, 0, 0, true, Tail::CmdSpyIfBit0, 124, false, Special::None},
    {125, 126, "Trw2000Poller", nullptr, BIT31, false, 0, 0, 0, true, Tail::CmdSpyIfBit0, 126, false, Special::None},
    {127, 127, "BsapPoller", nullptr, BIT31, false, 0, 0, 0, false, Tail::Cmd, 127, false, Special::None},
    {129, 129, "CampPoller", nullptr, BIT31, false, ot::FLAG_32BIT_AWARE, 0, 0, false, Tail::Cmd, 129, true,
     Special::None},
    {140, 141, "ConitelPoller", nullptr, 0, true, 0, 0, 141, false, Tail::Cmd, 140, false, Special::None},
    {144, 145, "Cdc44500Poller", nullptr, 0, true, 0, 0, 145, false, Tail::Cmd, 144, false, Special::None},
    {150, 151, "SpsPoller", nullptr, 0, true, 0, 0, 151, false, Tail::Cmd, 150, false, Special::None},
    {155, 156, "TelegyrPoller", nullptr, 0, true, 0, 0, 156, false, Tail::Cmd, 155, false, Special::None},
    {168, 169, "SquareDPoller", nullptr, 0, true, 0, ot::FLAG_LINUX_3XX, 168, false, Tail::Cmd, 169, false,
     Special::None},
    {173, 173, "OmronPoller", nullptr, 0, true, 0, 0, 0, false, Tail::Cmd, 173, false, Special::None},
    {180, 187, "TankwayPoller", "TankwaySosPoller", BIT31, false, ot::tankway::FLAG_32BIT_AWARE, 0, 0, false,
     Tail::Cmd, 180, false, Special::Tankway},
    {250, 250, "WirelessHartPoller", nullptr, BIT31, false, ot::FLAG_32BIT_AWARE, ot::FLAG_LINUX_3XX, 0, false,
     Tail::CmdHart, 250, false, Special::WirelessHart},
    {260, 260, "SncPoller", nullptr, BIT31, false, ot::FLAG_32BIT_AWARE, 0, 0, false, Tail::Cmd, 260, false,
     Special::None},
    {283, 283, "WesdacPoller", nullptr, BIT31, false, ot::FLAG_32BIT_AWARE, 0, 0, false, Tail::Cmd, 283, false,
     Special::None},
    {1279, 1279, "CooperPoller", nullptr, 0, true, 0, 0, 0, false, Tail::Cmd, 1279, false, Special::None},
    {1411, 1411, "TouchMemoryReader", nullptr, 0, true, 0, 0, 0, false, Tail::Cmd, 1411, false, Special::None},
    {1939, 1939, "J1939Poller", nullptr, BIT31, false, ot::FLAG_32BIT_AWARE, 0, 0, false, Tail::Cmd, 1939, true,
     Special::None},
};

const Row* pFindRow(int32_t protocol) {
    for (const Row& r : kRows)
        if (protocol >= r.lo && protocol <= r.hi) return &r;
    return nullptr;
}

uint32_t uOpt(int opt, uint32_t bit) { return S.bOpt(opt) ? bit : 0; }

bool bBlockRange(int32_t p) { return p > 2000; }

uint32_t uAmocamModel(int32_t p) {
    switch (p % 2000) {
        case 1: case 2: return ot::amocam::FLAG_MODEL_12;
        case 4: case 6: return ot::amocam::FLAG_MODEL_46;
        case 7: return ot::amocam::FLAG_MODEL_7;
        default: return 0;
    }
}

// 2000 range: each record's address is its offset plus the start of the
// database field record it names; a record naming none keeps its poll index.
void vCompleteBlockAddresses(RtuConfigNode& r) {
    const size_t n = std::min<size_t>(r.uPollBytes, r.poll.size()) / ot::amocam::PollRecord::SIZE;
    for (size_t i = 0; i < n; ++i) {
        uint8_t* p = r.poll.data() + i * ot::amocam::PollRecord::SIZE;
        ot::amocam::PollRecord rec;
        saltrune::ByteReader rd(p, ot::amocam::PollRecord::SIZE);
        rec.bRead(rd);
        for (uint16_t k = 0; r.pRecords && k < r.wRecordCount; ++k) {
            if (r.pRecords[k].uPosition != rec.wBlock) continue;
            rec.wAddress = static_cast<uint16_t>(rec.wOffset + r.pRecords[k].uAddress);
            break;
        }
        saltrune::ByteWriter w(p, ot::amocam::PollRecord::SIZE);
        rec.bWrite(w);
    }
}

uint32_t uFlags(const Row& row, RtuConfigNode& r, bool spy) {
    const int32_t p = r.lProtocol;
    uint32_t f = row.fixed;
    if (row.bScanOpt) f |= uOpt(OPT_RTU_FORCE_SCANUPD, BIT31);
    if (row.hcBit) f |= uOpt(OPT_HCP_32BIT_AWARE, row.hcBit);
    if (row.l3Bit) f |= uOpt(OPT_LINUX_3_XX, row.l3Bit);
    if (row.variant && p == row.variant) f |= ot::FLAG_VARIANT;
    if ((row.bSpyBit0 || row.special == Special::WirelessHart) && spy) f |= ot::FLAG_LISTEN_ONLY;
    switch (row.special) {
        case Special::Amocam:
            if (bBlockRange(p)) f |= ot::amocam::FLAG_BLOCK_ADDRESSING;
            f |= uAmocamModel(p);
            [[fallthrough]];
        case Special::Systronics:
            if (r.uCmdBytes) f |= ot::amocam::FLAG_CMD_TABLE;
            f |= uOpt(OPT_RTU_FORCE_SCANUPD, ot::amocam::FLAG_SCAN_UPDATE);
            break;
        case Special::Ca: f |= p == 36 ? ot::ca::KIND_PASS_THROUGH : p == 39 ? ot::ca::KIND_39 : ot::ca::KIND_SPOOF; break;
        case Special::Mt700:
            f |= uOpt(OPT_SOS_EXACT_LENGTH, ot::mt700::FLAG_EXACT_LENGTH);
            f |= uOpt(OPT_SAVE_CMD2_RTDB, ot::mt700::FLAG_SAVE_CMD2);
            break;
        case Special::Ccm2: f |= uOpt(OPT_SRTP_NOT_ENRON_MAP, ot::ccm2::FLAG_NOT_ENRON_MAP); break;
        case Special::Tankway:
            f |= ot::tankway::uEncodingBit(p);
            if (r.uCmdBytes) f |= ot::tankway::FLAG_CMD_TABLE;
            break;
        default: break;
    }
    return f;
}

bool bHasCmd(Tail t) { return t == Tail::Cmd || t == Tail::CmdSpy || t == Tail::CmdSpyIfBit0 || t == Tail::CmdHart; }

void vWriteFile(RtuWriteCtx& c, const Row& row) {
    RtuConfigNode& r = *c.rtu;
    const SpyNode* spy = pChannelSpy(c.channel);
    if (spy && row.bSpyBit0) std::printf(" Found SPY for Channel=%d", c.channel);
    if (spy && row.special == Special::WirelessHart) {
        std::printf(" Found SPY for Channel=%d\n\r", c.channel);
        // The spy bytes stand in the command table's place, for the later steps too.
        r.uCmdBytes = static_cast<uint32_t>(spy->data.size());
        r.cmd = spy->data;
    }
    std::fflush(stdout);
    if (row.bLaunchFirst) vWriteMasterLaunchRecord(c.launch, c.marks, row.launch, 0, c.channel, r.lProtocol);

    const bool bSos = row.sosProgram && r.uCmdBytes;
    const uint32_t f = uFlags(row, r, spy != nullptr);
    r.uFlags = f;
    // These two carry their table after the polls: the node keeps no length
    // for the circuit section.
    std::vector<uint8_t> ownCmd;
    if (row.tail == Tail::OwnCmd && r.uCmdBytes) {
        ownCmd.assign(r.cmd.begin(), r.cmd.begin() + std::min<size_t>(r.uCmdBytes, r.cmd.size()));
        r.uCmdBytes = 0;
    }
    if (row.special == Special::Amocam && bBlockRange(r.lProtocol)) vCompleteBlockAddresses(r);

    const bool ca = row.special == Special::Ca;
    std::FILE* fp = pOpenRtuFile(c, bSos ? row.sosProgram : row.program, ca ? ot::ca::VERSION : uint16_t{1},
                                 ca ? ot::ca::REVISION : uint16_t{1});
    if (fp) {
        const uint32_t bd = r.uBroadcast;
        const bool words = row.special == Special::Amocam || row.special == Special::Systronics || ca;
        vWriteRtuFrame(fp, r, words ? &bd : nullptr, words ? 1 : 0);
        if (bHasCmd(row.tail) || row.tail == Tail::OwnCmd) {
            vWriteRtuTables(fp, c, true);
        } else {
            // No table follows, so the circuit section announces none.
            const uint32_t uCmd = r.uCmdBytes;
            r.uCmdBytes = 0;
            vWriteRtuTables(fp, c, false);
            r.uCmdBytes = uCmd;
        }
        if (!ownCmd.empty()) {
            vWriteU32(fp, static_cast<uint32_t>(ownCmd.size()));
            std::fwrite(ownCmd.data(), 1, ownCmd.size(), fp);
        }
        const bool bit0 = (f & ot::FLAG_LISTEN_ONLY) != 0;
        if (row.tail == Tail::Spy || row.tail == Tail::CmdSpy ||
            ((row.tail == Tail::SpyIfBit0 || row.tail == Tail::CmdSpyIfBit0) && bit0))
            vWriteSpySection(fp, c);
        if (row.tail == Tail::CmdHart) vWriteHartCmds(fp, HART_DIR, c.log);
        std::fclose(fp);
    }
    if (!row.bLaunchFirst)
        vWriteMasterLaunchRecord(c.launch, c.marks, row.launch, row.sosProgram ? (bSos ? 1 : 0) : 0, c.channel,
                                 r.lProtocol);
}

}  // namespace

bool bWriteOtherMasterRtu(RtuWriteCtx& c) {
    if (!c.rtu) return false;
    const Row* row = pFindRow(c.rtu->lProtocol);
    if (!row) return false;
    vWriteFile(c, *row);
    return true;
}

}  // namespace uff
