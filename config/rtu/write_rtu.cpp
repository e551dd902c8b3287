// The per-RTU step of a channel: the protocol selects the master program,
// whose branch writes the RTU's configuration file and, the first time the
// channel needs that program, its launch record. This file holds the
// dispatch, the frame helpers every RTU file shares, the Modbus family and the file
// of an RTU whose protocol has no program.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "front/console.hpp"
#include "saltrune/files/rtu_config.hpp"
#include "saltrune/wire.hpp"
#include "circuit/write_circuit.hpp"
#include "build/write_launch.hpp"
#include "rtu/write_rtu.hpp"
#include "build/writers.hpp"
#include "front/report.hpp"
#include "others/write_other_masters.hpp"
#include "pods/write_intmaster.hpp"

namespace uff {

namespace rc = saltrune::rtucfg;

namespace {

// Option keys the Modbus family copies into its flags word.

constexpr int32_t PROT_MODBUS_RTU = 12;
constexpr int32_t PROT_MODBUS_ASCII = 13;
constexpr int32_t PROT_MODBUS_TCP = 14;
constexpr int32_t PROT_PASS_THRU = 40;
constexpr int32_t PROT_KALVET = 999;
constexpr int32_t PROT_NONE = 2047;  // out-of-range numbers select no program

// Launch-record slots and bits (the channel's launch marks).
constexpr int SLOT_MODBUS = 12;
constexpr int BIT_MODBUS = 0, BIT_SOS = 1, BIT_PASS_THRU = 2;
constexpr int SLOT_LUDSEN = 15;
constexpr int SLOT_SPY = 21;

constexpr char POLL_TABLE_MARK[] = "POLLTABLE->";  // written with its NUL: 12 bytes

enum class Branch {
    Modbus,   // 12, 13, 14, 40, 999
    Ludsen,   // 15
    Spy,      // 21
    Family,   // the DF1, Prot, Totalflow, MELSEC, Valmet, BACnet, DNP3 and S7 masters
    Pods,     // PodMaster: the internal master with its pods, the null master
    Other,    // the master programs from outside the system
};

struct Program {
    int lo, hi;
    const char* name;  // the program's file-name word
    Branch branch;
};

// Protocol number -> master program. Numbers outside every range have no program.
constexpr Program kDispatch[] = {
    {1, 2, "AmocamPoller", Branch::Other},
    {4, 4, "AmocamPoller", Branch::Other},
    {6, 7, "AmocamPoller", Branch::Other},
    {2001, 2002, "AmocamPoller", Branch::Other},
    {2004, 2004, "AmocamPoller", Branch::Other},
    {2006, 2007, "AmocamPoller", Branch::Other},
    {12, 14, "ModbusPoller", Branch::Modbus},
    {15, 15, "LudsenPoller", Branch::Ludsen},
    {16, 16, "Tc6088Poller", Branch::Other},
    {18, 18, "EbusPoller", Branch::Other},
    {21, 21, "ModbusSpy", Branch::Spy},
    {31, 31, "QuantumPoller", Branch::Other},
    {32, 33, "TcapPoller", Branch::Other},
    {34, 34, "CaPoller", Branch::Other},
    {36, 36, "CaPoller", Branch::Other},
    {39, 39, "CaPoller", Branch::Other},
    {40, 40, "PasThru", Branch::Modbus},
    {45, 45, "Mk3aPoller", Branch::Other},
    {60, 60, "Mt700Poller", Branch::Other},
    {61, 61, "Ccm2Poller", Branch::Other},
    {63, 64, "Df1Poller", Branch::Family},
    {66, 66, "CspPoller", Branch::Family},
    {67, 67, "SpinwavePoller", Branch::Other},
    {69, 69, "Plc2Poller", Branch::Family},
    {77, 77, "NmeaPoller", Branch::Other},
    {90, 90, "HartPoller", Branch::Other},
    {96, 96, "SystronicsPoller", Branch::Other},
    {100, 101, "ValmetPoller", Branch::Family},
    {110, 110, "GhFlowPoller", Branch::Other},
    {120, 120, "SrtpPoller", Branch::Family},
    {123, 124, "Hw7024Poller", Branch::Other},
    {125, 126, "Trw2000Poller", Branch::Other},
    {127, 127, "BsapPoller", Branch::Other},
    {129, 129, "CampPoller", Branch::Other},
    {130, 131, "DnpPoller", Branch::Family},
    {140, 141, "ConitelPoller", Branch::Other},
    {144, 145, "Cdc44500Poller", Branch::Other},
    {150, 151, "SpsPoller", Branch::Other},
    {155, 156, "TelegyrPoller", Branch::Other},
    {163, 163, "CipPoller", Branch::Family},
    {168, 169, "SquareDPoller", Branch::Other},
    {173, 173, "OmronPoller", Branch::Other},
    {174, 174, "FinsPoller", Branch::Family},
    {180, 187, "TankwayPoller", Branch::Other},
    {205, 205, "BacnetPoller", Branch::Family},
    {240, 240, "RocPoller", Branch::Family},
    {250, 250, "WirelessHartPoller", Branch::Other},
    {260, 260, "SncPoller", Branch::Other},
    {270, 271, "TotalflowPoller", Branch::Family},
    {280, 282, "TanoPoller", Branch::Family},
    {283, 283, "WesdacPoller", Branch::Other},
    {299, 301, "S7Poller", Branch::Family},
    {310, 311, "MelsecPoller", Branch::Family},
    {990, 992, "IntPoller", Branch::Pods},
    {996, 998, "PodMaster", Branch::Pods},
    {999, 999, "ModbusPoller", Branch::Modbus},
    {1279, 1279, "CooperPoller", Branch::Other},
    {1411, 1411, "TouchMemoryReader", Branch::Other},
    {1939, 1939, "J1939Poller", Branch::Other},
};

const Program* pFindProgram(int32_t protocol) {
    if (protocol < 0 || protocol > PROT_NONE) protocol = PROT_NONE;
    for (const Program& p : kDispatch)
        if (protocol >= p.lo && protocol <= p.hi) return &p;
    return nullptr;
}

// A report line to the report stream and the console.
std::string sParentDir(const std::string& dir) {
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    const size_t slash = d.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return d.substr(0, slash);
}

void vWriteBytes(std::FILE* fp, const uint8_t* p, size_t n) {
    if (fp && p && n) std::fwrite(p, 1, n, fp);
}

// The bytes of a table the file gets: its length, never more than the copy holds.
uint32_t uKept(uint32_t uBytes, const std::vector<uint8_t>& table) {
    return static_cast<uint32_t>(std::min<size_t>(uBytes, table.size()));
}

// Unknown%05d.1.cfg: header, the RTU's name, protocol and timings, then the
// raw poll bytes behind a marker. No launch record, no database node.
void vWriteUnknownFile(const RtuWriteCtx& c) {
    const RtuConfigNode& r = *c.rtu;
    char path[512];
    std::snprintf(path, sizeof path, rc::RTU_FILE_FORMAT, c.dir.c_str(), "Unknown", static_cast<int>(r.lAddress));
    std::FILE* fp = pOpenOut(path, "w+b");
    if (!fp) return;
    vWriteVersionInfo(fp, rc::RTU_FILE_VERSION, rc::RTU_FILE_REVISION);
    uint8_t b[32 + sizeof POLL_TABLE_MARK + 4];
    saltrune::ByteWriter w(b, sizeof b);
    w.bBytes(r.acName, sizeof r.acName);
    w.i32(r.lProtocol);
    w.u32(r.uTries);
    w.u32(r.uTimeout);
    w.u32(r.uInterpoll);
    const uint32_t P = uKept(r.uPollBytes, r.poll);
    if (P) {
        w.bBytes(POLL_TABLE_MARK, sizeof POLL_TABLE_MARK);
        w.u32(P);
    }
    std::fwrite(b, 1, w.uPos(), fp);
    vWriteBytes(fp, r.poll.data(), P);
    std::fclose(fp);
}

void vUnknownProtocol(const RtuWriteCtx& c) {
    vLogPlain(c.log, "ERROR: Unknown RTU Protocol %d\n", static_cast<int>(c.rtu->lProtocol));
    vWriteUnknownFile(c);
}

// KalPlcNN.sh under R/init.vexil: starts the PLC interpreter for the RTU.
// A second Kalvet RTU on the channel replaces it.
void vWriteKalvetScript(const RtuWriteCtx& c) {
    if (S._bNoBootLoad) return;
    const RtuConfigNode& r = *c.rtu;
    char path[512];
    std::snprintf(path, sizeof path, "%s/init.vexil/KalPlc%02d.sh", sParentDir(c.dir).c_str(), c.channel);
    std::FILE* fp = pOpenOut(path, "w");
    if (!fp) return;
    std::fprintf(fp,
                 "#!/bin/sh\nexport LD_LIBRARY_PATH=/home/saltrune/src/\n./RuvirAri -dOFF -b19200 -s/dev/ttyS3 "
                 "-nKal.dbg -R%d -C%d -c%d\n",
                 static_cast<int>(r.lAddress), c.channel, static_cast<int>(r.lCircuit));
    std::fclose(fp);
}

uint32_t uModbusOptionBits(bool bSaveCmd2) {
    uint32_t f = 0;
    if (S.bOpt(OPT_HCP_32BIT_AWARE)) f |= rc::RTUF_PAIR_OFFSET;
    if (S.bOpt(OPT_OMNI_COUNT1_STRING)) f |= rc::RTUF_MULTI_COIL;
    if (S.bOpt(OPT_SOS_EXACT_LENGTH)) f |= rc::RTUF_EXACT_LENGTH;
    if (bSaveCmd2 && S.bOpt(OPT_SAVE_CMD2_RTDB)) f |= rc::RTUF_SAVE_CMD2;
    return f;
}

// ModbusPoller, SosPoller and the pass-through file (12, 13, 14, 40, 999).
bool bWriteModbus(RtuWriteCtx& c) {
    RtuConfigNode& r = *c.rtu;
    if (r.lProtocol == PROT_KALVET) vWriteKalvetScript(c);
    if (r.lProtocol == PROT_PASS_THRU) {
        // From here on a protocol-12 RTU for every later step.
        r.lProtocol = PROT_MODBUS_RTU;
        r.bPassThru = true;
    }
    const bool bSos = r.uCmdBytes != 0;
    const char* program = bSos ? "SosPoller" : r.bPassThru ? "PasThru" : "ModbusPoller";
    std::FILE* fp = pOpenRtuFile(c, program);
    if (!fp) return false;
    vWriteRtuFrame(fp, r);
    uint32_t f = rc::RTUF_COPY_SCAN | uModbusOptionBits(true);
    if (r.lProtocol == PROT_MODBUS_ASCII) f |= rc::RTUF_ASCII;
    if (r.lProtocol == PROT_MODBUS_TCP) f |= rc::RTUF_MBAP;
    r.uFlags = f;
    vWriteRtuTables(fp, c, true);
    std::fclose(fp);

    // A pass-through RTU with a command table runs under the SOS master's
    // file name but brings no record of its own.
    if (!r.bPassThru)
        vWriteMasterLaunchRecord(c.launch, c.marks, SLOT_MODBUS, bSos ? BIT_SOS : BIT_MODBUS, c.channel, r.lProtocol);
    else if (!bSos)
        vWriteMasterLaunchRecord(c.launch, c.marks, SLOT_MODBUS, BIT_PASS_THRU, c.channel, r.lProtocol);
    return true;
}

// LudsenPoller / SosLudsenPoller (15).
bool bWriteLudsen(RtuWriteCtx& c) {
    RtuConfigNode& r = *c.rtu;
    const bool bSos = r.uCmdBytes != 0;
    std::FILE* fp = pOpenRtuFile(c, bSos ? "SosLudsenPoller" : "LudsenPoller");
    if (!fp) return false;
    vWriteRtuFrame(fp, r);
    r.uFlags = rc::RTUF_COPY_SCAN | uModbusOptionBits(false);
    vWriteRtuTables(fp, c, true);
    std::fclose(fp);
    vWriteMasterLaunchRecord(c.launch, c.marks, SLOT_LUDSEN, bSos ? 1 : 0, c.channel, r.lProtocol);
    return true;
}

// ModbusSpy (21): listen-only, with the channel's spy section.
bool bWriteSpy(RtuWriteCtx& c) {
    RtuConfigNode& r = *c.rtu;
    std::FILE* fp = pOpenRtuFile(c, "ModbusSpy");
    if (!fp) return false;
    vWriteRtuFrame(fp, r);
    uint32_t f = rc::RTUF_LISTEN_ONLY | rc::RTUF_COPY_SCAN;
    if (S.bOpt(OPT_LINUX_3_XX)) f |= rc::RTUF_LINUX_3_XX;
    r.uFlags = f;
    vWriteRtuTables(fp, c, true);
    vWriteSpySection(fp, c);
    std::fclose(fp);
    vWriteMasterLaunchRecord(c.launch, c.marks, SLOT_SPY, 0, c.channel, r.lProtocol);
    return true;
}

}  // namespace

void vWriteU32(std::FILE* fp, uint32_t v) {
    if (!fp) return;
    uint8_t b[4];
    saltrune::ByteWriter w(b, sizeof b);
    w.u32(v);
    std::fwrite(b, 1, sizeof b, fp);
}

std::FILE* pOpenRtuFile(const RtuWriteCtx& c, const char* program, uint16_t version, uint16_t revision,
                        bool bSecret) {
    if (!c.rtu || !program) return nullptr;
    char path[512];
    std::snprintf(path, sizeof path, rc::RTU_FILE_FORMAT, c.dir.c_str(), program, static_cast<int>(c.rtu->lAddress));
    std::FILE* fp = bSecret ? pOpenSecret(path, "wb") : pOpenOut(path, "w+b");
    if (!fp) return nullptr;
    vWriteVersionInfo(fp, version, revision);
    return fp;
}

void vWriteRtuFrame(std::FILE* fp, const RtuConfigNode& r, const uint32_t* words, size_t k) {
    if (!fp) return;
    rc::RtuFrame fr;
    fr.iAddress = r.lAddress;
    static_assert(sizeof fr.acName == sizeof r.acName);
    std::memcpy(fr.acName, r.acName, sizeof fr.acName);
    fr.uTries = r.uTries;
    fr.uTimeout = r.uTimeout;
    fr.uInterpoll = r.uInterpoll;
    uint8_t b[rc::RtuFrame::SIZE];
    saltrune::ByteWriter w(b, sizeof b);
    fr.bWrite(w);
    std::fwrite(b, 1, w.uPos(), fp);
    for (size_t i = 0; words && i < k; ++i) vWriteU32(fp, words[i]);
}

void vWriteRtuTables(std::FILE* fp, RtuWriteCtx& c, bool withCmdTable) {
    if (!fp || !c.rtu) return;
    RtuConfigNode& r = *c.rtu;
    vWriteU32(fp, r.uFlags);
    vWriteRtuCircuit(&r, fp, c.log);
    vWriteBytes(fp, r.poll.data(), uKept(r.uPollBytes, r.poll));
    if (withCmdTable) vWriteBytes(fp, r.cmd.data(), uKept(r.uCmdBytes, r.cmd));
}

const SpyNode* pChannelSpy(int channel) {
    for (const SpyNode& s : M.db.spies)
        if (s.lChannel == channel) return &s;
    return nullptr;
}

void vWriteSpySection(std::FILE* fp, const RtuWriteCtx& c) {
    if (!fp) return;
    if (const SpyNode* s = pChannelSpy(c.channel)) {
        vWriteU32(fp, static_cast<uint32_t>(s->data.size()));
        vWriteBytes(fp, s->data.data(), s->data.size());
    }
}

bool bWriteRtuFile(RtuWriteCtx& c) {
    if (!c.rtu) return false;
    const Program* p = pFindProgram(c.rtu->lProtocol);
    if (!p) {
        vUnknownProtocol(c);
        return false;
    }
    switch (p->branch) {
        case Branch::Modbus: return bWriteModbus(c);
        case Branch::Ludsen: return bWriteLudsen(c);
        case Branch::Spy: return bWriteSpy(c);
        case Branch::Family:
            if (bWriteFamilyRtu(c)) return true;
            vUnknownProtocol(c);
            return false;
        case Branch::Pods:
            if (bWritePodMasterRtu(c)) return true;
            vUnknownProtocol(c);
            return false;
        case Branch::Other:
            if (bWriteOtherMasterRtu(c)) return true;
            vUnknownProtocol(c);
            return false;
    }
    return false;
}

}  // namespace uff
