// The circuit section of an RTU file: extension block, frame and the record
// of the RTU's circuit kind.
#include "circuit/write_circuit.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "front/console.hpp"
#include "circuit/decode_circuit.hpp"
#include "front/report.hpp"
#include "saltrune/files/rtu_circuit.hpp"
#include "saltrune/files/rtu_config_families.hpp"
#include "saltrune/wire.hpp"

namespace uff {

namespace {

using namespace saltrune;
namespace rc = saltrune::rtucfg;

// An error line to the report stream and the console.
bool bInternalMaster(int32_t p) { return p >= 990 && p <= 992; }
// The DF1-family readers have no slot for an extension block.
bool bDf1Master(int32_t p) { return p == 63 || p == 64 || p == 66 || p == 69; }

// The extension block as its master reads it: CipPoller takes exactly 16
// bytes, TotalflowPoller 19 (270) or 32 (271: the 19, the slot number and a
// name of at most 10 characters with its NUL). Other masters get the object's
// bytes as they are. The UFF's Totalflow block ends in a name of any length,
// what follows its NUL is the tool's; a shorter name is padded, which loses
// nothing. Reported is only what the master would miss: fields the UFF
// lacks, a name cut, or a 270 RTU's slot number or name left out.
std::vector<uint8_t> xFittedExtension(const RtuConfigNode& r, std::FILE* log) {
    const int32_t P = r.lProtocol;
    size_t uWant = 0;
    if (P == 163) uWant = rc::cip::Extension::SIZE;
    else if (P == 270) uWant = rc::totalflow::Station::SIZE;
    else if (P == 271) uWant = rc::totalflow::ExtendedStation::SIZE;
    if (!uWant) return r.ext;

    constexpr size_t HEAD = rc::totalflow::Station::SIZE + 2;  // the 19 and the slot number
    const size_t uHave = r.ext.size();
    size_t uName = 0;  // the comms name's characters, up to its NUL or the block's end
    while (HEAD + uName < uHave && r.ext[HEAD + uName] != 0) ++uName;
    bool bMisfit = uHave != uWant;
    std::vector<uint8_t> out(uWant, 0);
    if (P == 271) {
        std::copy_n(r.ext.begin(), std::min(uHave, HEAD), out.begin());
        std::copy_n(r.ext.begin() + std::min(uHave, HEAD), std::min(uName, rc::totalflow::COMMS_NAME_SIZE - 1),
                    out.begin() + HEAD);
        bMisfit = uHave < HEAD || uName >= rc::totalflow::COMMS_NAME_SIZE;
    } else {
        std::copy_n(r.ext.begin(), std::min(uHave, uWant), out.begin());
        if (P == 270 && uHave > uWant) {
            const bool bSlot = std::any_of(r.ext.begin() + uWant, r.ext.begin() + std::min(uHave, HEAD),
                                           [](uint8_t b) { return b != 0; });
            bMisfit = bSlot || uName > 0;
        }
    }
    if (bMisfit)
        vLogPlain(log, "ERROR: Rtu%05d block of %u bytes after its poll table written as the %u bytes its master reads\n",
                  static_cast<int>(r.lAddress), static_cast<unsigned>(uHave), static_cast<unsigned>(uWant));
    return out;
}

SerialSettings xZeroSettings() {
    SerialSettings s;
    s.baud = 0;
    s.stop = s.word = 0;
    return s;
}

// The first address of the node's TCP parameters, port forced or not.
CirTcpAddress xTcpAddress(const CircuitNode& c, uint32_t port) {
    CirTcpAddress a;
    std::memcpy(a.ip, c.abParams + CIR_P_TCP_IP, 4);
    a.port = port;
    return a;
}

// The EtherNet/IP slot of a one-server circuit. The first such RTU takes it
// from the configured port word and forces that word to 44818; the slot is
// kept in the node so that further RTUs on the circuit get the same one.
uint8_t uEipSlot(CircuitNode& c) {
    if (!c.abParams[CIR_P_TCP_FORCED]) {
        c.abParams[CIR_P_TCP_SLOT] = c.abParams[CIR_P_TCP_PORT];
        c.abParams[CIR_P_TCP_FORCED] = 1;
        vCirSetParam32(c, CIR_P_TCP_PORT, CIR_EIP_PORT);
    }
    return c.abParams[CIR_P_TCP_SLOT];
}

// The type fields of one record; false when the kind writes none.
bool bFields(RtuConfigNode& r, CircuitNode* c, ByteWriter& w, std::FILE* log) {
    const int32_t P = r.lProtocol;
    switch (r.uCircuitKind) {
    case CIR_KIND_SERIAL: {
        CirSerial s;
        s.key = c->uResourceKey;
        s.port = lCirParam32(*c, CIR_P_PRIMARY);
        s.settings = *c->pPrimary;
        return s.bWrite(w);
    }
    case CIR_KIND_REDUNDANT: {
        CirRedundant s;
        s.keyA = c->uResourceKey;
        s.keyB = c->uSecondaryKey;
        s.redundancy = c->lRedundancy;
        s.portA = lCirParam32(*c, CIR_P_PRIMARY);
        s.settingsA = *c->pPrimary;
        s.portB = lCirParam32(*c, CIR_P_SECONDARY);
        if (c->pSecondary) {
            s.settingsB = *c->pSecondary;
        } else {
            s.settingsB = xZeroSettings();
            vLogPlain(log, "ERROR: Rtu%05d Circuit%02d%02d has no secondary port; its settings are written as zeros\n",
                   static_cast<int>(r.lAddress), static_cast<int>(c->uChannel), static_cast<int>(c->uCircuit));
        }
        return s.bWrite(w);
    }
    case CIR_KIND_TCP: {
        CirTcp t;
        t.key = c->uResourceKey;
        t.idle = uCirParam32(*c, CIR_P_TCP_TTL);
        if (bCirEipProtocol(P)) {
            t.bEip = true;
            t.slot = uEipSlot(*c);
            t.addresses.push_back(xTcpAddress(*c, CIR_EIP_PORT));
            vAppendPortC(CIR_EIP_PORT);
        } else {
            const uint32_t port = uCirParam32(*c, CIR_P_TCP_PORT) & 0xFFFFu;
            if (bCirCspProtocol(P)) vLogTo(log, "\n\rNot forcing CSP Port to 2222 @Line 5976\n\r");
            t.addresses.push_back(xTcpAddress(*c, port));
            vAppendPortC(port);
        }
        return t.bWrite(w);
    }
    case CIR_KIND_VIRTUAL: {
        CirVirtual v;
        v.word = r.uTries;
        std::snprintf(v.name, sizeof v.name, "Kalvet%02d", static_cast<int>(r.lChannel & 0xFF));
        return v.bWrite(w);
    }
    case CIR_KIND_BELL202: {
        CirBell202 b;
        b.key = c->uResourceKey;
        std::memcpy(b.modem, c->abParams, CIR_BELL202_MODEM);
        b.settings = *c->pPrimary;
        return b.bWrite(w);
    }
    case CIR_KIND_NULL:
        return true;
    case CIR_KIND_MBPLUS: {
        CirMbPlus m;
        m.key = c->uResourceKey;
        std::memcpy(m.path, c->abParams, CIR_MBPLUS_PATH);
        m.card = lCirParam32(*c, CIR_P_MBP_CHANNEL);
        return m.bWrite(w);
    }
    case CIR_KIND_TCP_LIST: {
        CirTcp t;
        t.key = c->uResourceKey;
        t.idle = uCirParam32(*c, CIR_P_TCP_TTL);  // the connect delay
        const uint32_t portWord = uCirParam32(*c, CIR_P_TCP_PORT);
        const bool eip = bCirEipProtocol(P);
        for (const CircuitServer& v : c->servers) {
            CirTcpAddress a;
            std::memcpy(a.ip, v.abIp, 4);
            a.port = eip ? CIR_EIP_PORT : portWord;
            t.addresses.push_back(a);
        }
        if (eip) {
            t.bEip = true;
            t.slot = static_cast<uint16_t>(portWord & 0xFFFFu);
        }
        vAppendPortC(eip ? CIR_EIP_PORT : bCirCspProtocol(P) ? CIR_CSP_PORT : portWord);
        return t.bWrite(w);
    }
    case CIR_KIND_DHPLUS: {
        const uint8_t* q = c->abParams;
        CirDhPlus d;
        d.key = c->uResourceKey;
        d.txReady = uCirParam16(*c, 2);
        d.rxAvail = uCirParam16(*c, 4);
        d.reset = uCirParam16(*c, 6);
        if (q[8] <= 2) d.options |= 1u << q[8];
        for (unsigned i = 0; i < 8; ++i)
            if (q[9 + i]) d.options |= 1u << (3 + i);
        return d.bWrite(w);
    }
    case CIR_KIND_DH232: {
        CirDh232 d;
        d.key = c->uResourceKey;
        d.port = uCirParam16(*c, CIR_P_DH232_PORT);
        d.settings = *c->pPrimary;
        d.rxTimeout = uCirParam16(*c, CIR_P_DH232_PORT + 2);
        d.msgTimeouts = uCirParam16(*c, CIR_P_DH232_PORT + 4);
        d.pollTimeout = uCirParam16(*c, CIR_P_DH232_PORT + 6);
        d.pollTimeouts = uCirParam16(*c, CIR_P_DH232_PORT + 8);
        d.checksum = c->abParams[CIR_P_DH232_PORT + 12];
        return d.bWrite(w);
    }
    default:
        return false;
    }
}

}  // namespace

void vWriteRtuCircuit(RtuConfigNode* rtu, std::FILE* fp, std::FILE* log) {
    if (!rtu || !fp) return;
    const int32_t P = rtu->lProtocol;
    if (!rtu->ext.empty() && bDf1Master(P)) {
        vLogTo(log, "RTU %d: %u bytes after its poll table left out (the DF1 masters read no extension block)\n",
               static_cast<int>(rtu->lAddress), static_cast<unsigned>(rtu->ext.size()));
    } else if (!bInternalMaster(P)) {
        const std::vector<uint8_t> ext = xFittedExtension(*rtu, log);
        if (!ext.empty()) std::fwrite(ext.data(), 1, ext.size(), fp);
    }

    const uint32_t kind = rtu->uCircuitKind;
    if (!bCirHasRecord(kind)) {
        if (S.DbgFlg) vLogTo(log, "UNKNOWN Circuit Type %d Bytes\n", static_cast<int>(kind));
        return;
    }
    CircuitNode* c = rtu->pCircuit;
    if (!c && kind != CIR_KIND_VIRTUAL) {
        vLogPlain(log, "ERROR: Rtu%05d has circuit kind %u but no circuit; no circuit record written\n",
               static_cast<int>(rtu->lAddress), kind);
        return;
    }
    if (c && bCircuitUnbound(*c)) {
        // A record without a port would point the master at a line that was never configured.
        vLogPlain(log, "ERROR: Rtu%05d Circuit%02d%02d has no port; no circuit record written\n",
               static_cast<int>(rtu->lAddress), static_cast<int>(c->uChannel), static_cast<int>(c->uCircuit));
        return;
    }

    const size_t servers = c ? c->servers.size() : 0;
    std::vector<uint8_t> fields(256 + servers * CIR_TCP_ADDRESS);
    ByteWriter w(fields.data(), fields.size());
    if (!bFields(*rtu, c, w, log) || !w.bOk()) {
        vLogPlain(log, "ERROR: Rtu%05d circuit record of kind %u could not be built\n", static_cast<int>(rtu->lAddress),
               kind);
        return;
    }
    // L counts the path-count word and every field byte that follows it.
    const uint32_t L = static_cast<uint32_t>(4 + w.uPos());

    std::vector<uint8_t> out(16 + w.uPos());
    ByteWriter f(out.data(), out.size());
    f.u32(L);
    f.u32(rtu->uPollBytes);
    if (bCirCmdWord(kind, P, rtu->uCmdBytes)) f.u32(rtu->uCmdBytes);
    f.u32(uCirPathCount(kind));
    f.bBytes(fields.data(), w.uPos());
    std::fwrite(out.data(), 1, f.uPos(), fp);

    if (S.DbgFlg) {
        if (kind == CIR_KIND_SERIAL || kind == CIR_KIND_BELL202)
            vLogTo(log, "Single Circuit of %d Bytes Wl=%d\n", static_cast<int>(L), static_cast<int>(c->pPrimary->word));
        else if (kind == CIR_KIND_REDUNDANT)
            vLogTo(log, "Redundant Circuits of %d Bytes\n", static_cast<int>(L));
    }
}

}  // namespace uff
