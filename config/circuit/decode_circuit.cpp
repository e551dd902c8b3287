// Circuit objects: the body (port renumbering, report, 386-104 folding), the
// decoder into a CircuitNode and the pass that binds circuits to their ports.
#include "circuit/decode_circuit.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "front/console.hpp"
#include "channel/decode_channel.hpp"
#include "build/passes.hpp"
#include "front/report.hpp"
#include "front/uff_object.hpp"
#include "circuit/circuit_rows.hpp"
#include "saltrune/wire.hpp"

namespace uff {

namespace {

using namespace saltrune;

// A circuit record's fields by offset, each read through a reader bounded by
// the object (a field past its end reads as zero).
struct Record {
    // A view, not a copy: the object's bytes must outlive the Record.
    std::span<const uint8_t> b;
    // Each call starts a new reader, so field reads share no position and may come in any order.
    ByteReader at(size_t off) const {
        ByteReader r(b);
        r.bSeek(off);
        return r;
    }
    uint8_t u8(size_t off) const { return at(off).u8(); }
    uint16_t u16(size_t off) const { return at(off).u16(); }
    int16_t i16(size_t off) const { return at(off).i16(); }
    uint32_t u32(size_t off) const { return at(off).u32(); }
};

// The same for a bare span. The decoder calls bBytes on the returned reader to copy a run of bytes
// straight into the parameters.
ByteReader rAt(std::span<const uint8_t> b, size_t off) {
    ByteReader r(b);
    r.bSeek(off);
    return r;
}

// Bytes a record of the given type needs, for the report (as the object
// arrives) and for the decoder (386-104 form already folded).
size_t uReportNeed(uint16_t type, size_t size) {
    // The size matters only for the Data Highway RS-232 type: exactly CIR_DH232_RECORD bytes is
    // the standard form, and any other size is taken as the 386-104 form and must reach that
    // form's length. For the two server-list types only the fixed part is asked for, since the
    // list itself is cut to the object later. The default of 2 is the type word alone.
    switch (type) {
    case CIR_TYPE_DIRECT: return 8;
    case CIR_TYPE_BITSYNC: return 26;
    case CIR_TYPE_MASTER_NET:
    case CIR_TYPE_DF1_TCP: return 12;
    case CIR_TYPE_MBPLUS: return 7;
    case CIR_TYPE_DHPLUS: return 19;
    case CIR_TYPE_DH232: return size == CIR_DH232_RECORD ? CIR_DH232_RECORD : CIR_DH232_104_RECORD;
    case CIR_TYPE_BELL202: return 26;
    case CIR_TYPE_MASTER_NETS:
    case CIR_TYPE_DF1_TCP_NETS: return CIR_SERVER_LIST;
    default: return 2;
    }
}
size_t uSetupNeed(uint16_t type) {
    // Size 0 is harmless here, because the one type whose need depends on the size has just been
    // handled.
    return type == CIR_TYPE_DH232 ? CIR_DH232_RECORD : uReportNeed(type, 0);
}

// ------------------------------------------------------------------ report

const char* sYesNo(unsigned v) { return v ? "Yes" : "No"; }
const char* sLeftRight(unsigned v) { return v ? "Left" : "Right"; }
const char* sLsbMsb(unsigned v) { return v ? "LSB to MSB" : "MSB to LSB"; }

// The mode codes have gaps; a code without a name prints as an empty field rather than as a
// number.
const char* sUartMode(int v) {
    switch (v) {
    case 0: return "Async None,7,1";
    case 1: return "Async Even,7,1";
    case 2: return "Async Odd,7,1";
    case 3: return "Async None,8,1";
    case 4: return "Async Even,8,1";
    case 5: return "Async Odd,8,1";
    case 15: return "RAW 8 Bit Sync";
    case 16: return "CDC 44/500 Sync";
    case 32: return "Conitel 20/20 Sync";
    default: return "";
    }
}

const char* sCarrierDelay(int v) {
    static const char* const names[] = {"None",     "10 msec",  "20 msec",  "40 msec",
                                        "80 msec",  "160 msec", "320 msec", "Constant Carrier"};
    // The bounds test covers negative values too, as the field is a signed 16-bit number used as
    // an index.
    return v >= 0 && v < 8 ? names[v] : "";
}

// Needs only the type word, so an object too short for its fields still gets its caption. The size
// serves only to tell the two RS-232 forms apart.
void vCaption(uint16_t type, size_t size) {
    switch (type) {
    case CIR_TYPE_DIRECT: cprintf("\n  Circuit Type: DIRECT"); break;
    case CIR_TYPE_BITSYNC: cprintf("\n  Circuit Type: BIT Synchronous"); break;
    case CIR_TYPE_MASTER_NET: cprintf("\n  Circuit Type: MASTER NETWORK"); break;
    case CIR_TYPE_MBPLUS: cprintf("\n  Circuit Type: MODBUS PLUS NETWORK"); break;
    case CIR_TYPE_DHPLUS: cprintf("\n  Circuit Type: DATA HIGHWAY PLUS NETWORK"); break;
    case CIR_TYPE_DH232:
        if (size == CIR_DH232_RECORD)
            cprintf("\n  Circuit Type: DATA HIGHWAY RS-232 NETWORK");
        else
            cprintf("\n  Circuit Type: DATA HIGHWAY RS-232 NETWORK for 386-104");
        break;
    case CIR_TYPE_DF1_TCP: cprintf("\n  Circuit Type: DF1 TCP MASTER NETWORK"); break;
    case CIR_TYPE_VIRTUAL: cprintf("\n  Circuit Type: VIRTUAL (Kalvet Interpreter)"); break;
    case CIR_TYPE_NULL: cprintf("\n  Circuit Type: NULL (Kalvet Support)"); break;
    case CIR_TYPE_BELL202: cprintf("\n  Circuit Type: Kestrow Bell 202T Modem"); break;
    case CIR_TYPE_MASTER_NETS: cprintf("\n  Circuit Type: MASTER NETWORK(s)"); break;
    case CIR_TYPE_DF1_TCP_NETS: cprintf("\n  Circuit Type: DF1 TCP Redundant MASTER NETWORK(s)"); break;
    default: cprintf("\n  Circuit Type: UNKNOWN(%d)", type); break;
    }
}

// Reads the four address bytes at the reader's place.
void vServerIp(ByteReader& r) {
    uint8_t ip[4] = {};
    r.bBytes(ip, 4);
    cprintf("\n  %-12s: %03d.%03d.%03d.%03d", "Server IP", ip[0], ip[1], ip[2], ip[3]);
}
// Lets a temporary reader, such as the one from p.at(2), be passed. The list loop uses the other
// overload with a named reader, which must move on from entry to entry.
void vServerIp(ByteReader&& r) { vServerIp(r); }
void vFixedPort() { cprintf("\n  Server Port : Fixed at 0xAF12 or 44818 or 2222"); }
// Printed as a long on a 32-bit target.
long lAsLong(uint32_t v) { return static_cast<long>(static_cast<int32_t>(v)); }

// Field lines of a record at least uReportNeed() long.
void vReportFields(uint16_t type, std::span<const uint8_t> bytes) {
    const Record p{bytes};
    const size_t size = bytes.size();
    switch (type) {
    case CIR_TYPE_DIRECT:
        cprintf("\n  %-12s: %d", "Primary Port", p.i16(2));
        cprintf("\n  %-12s: %d", "Secondary", p.i16(4));
        cprintf("\n  %-12s: %s", "Redundancy", p.u16(6) ? "Alternating" : "Dedicated");
        break;
    case CIR_TYPE_BITSYNC:
        cprintf("\n  %-12s: %u", "Baud Rate", p.u16(2));
        cprintf("\n  %-12s: %d msec", "Warm Up", p.i16(4));
        cprintf("\n  %-12s: %d msec", "Warm Down", p.i16(6));
        cprintf("\n  %-12s: %d msec", "Turn Around", p.i16(8));
        cprintf("\n  %-12s: %s", "Shift Bit In", sLeftRight(p.u16(10)));
        cprintf("\n  %-12s: %s", "Invert Input", sYesNo(p.u16(12)));
        cprintf("\n  %-12s: %d bits", "Preamble", p.i16(14));
        cprintf("\n  %-12s: %d bytes", "Frame Size", p.i16(16));
        cprintf("\n  %-12s: %d count", "Inactive Bit", p.i16(18));
        cprintf("\n  %-12s: %s", "Shift BitOut", sLeftRight(p.u16(20)));
        cprintf("\n  %-12s: %s", "InvertOutput", sYesNo(p.u16(22)));
        cprintf("\n  %-12s: %s", "Carrier", p.u16(24) ? "Constant" : "Switched");
        break;
    case CIR_TYPE_MASTER_NET:
        vServerIp(p.at(2));
        cprintf("\n  %-12s: %u", "Server Port", p.u16(6));
        cprintf("\n  %-12s: %ld seconds", "Time To Live", lAsLong(p.u32(8)));
        break;
    case CIR_TYPE_DF1_TCP:
        vServerIp(p.at(2));
        vFixedPort();
        cprintf("\n  %-12s: %u", "Slot Number", p.u16(6) & 0xFFu);
        cprintf("\n  %-12s: %ld seconds", "Time To Live", lAsLong(p.u32(8)));
        break;
    case CIR_TYPE_MASTER_NETS:
    case CIR_TYPE_DF1_TCP_NETS: {
        if (type == CIR_TYPE_MASTER_NETS) {
            cprintf("\n  %-12s: %u", "Server Port", p.u16(6));
        } else {
            vFixedPort();
            cprintf("\n  %-12s: %u", "Slot Number", p.u16(6) & 0xFFu);
        }
        cprintf("\n  %-12s: %ld seconds", "ConnectDelay", lAsLong(p.u32(2)));
        // The subtraction cannot wrap, because the caller has checked that the record reaches
        // CIR_SERVER_LIST. A list size larger than the object is cut to the bytes present, and the
        // division in the loop leaves out a part entry at the end.
        const size_t listBytes = std::min<size_t>(p.u32(8), size - CIR_SERVER_LIST);
        ByteReader e = p.at(CIR_SERVER_LIST);
        for (size_t i = 0; i < listBytes / CIR_SERVER_ENTRY; ++i) {
            vServerIp(e);
            // Takes the 9 name bytes after the 4 address bytes, which leaves the reader at the
            // next 13-byte entry. Both reads are needed in this order to keep the loop in step.
            const std::string_view name = e.sFixed(9);
            cprintf("\n  %-12s: %s", "Interface",
                    sField(reinterpret_cast<const uint8_t*>(name.data()), name.size()).c_str());
        }
        break;
    }
    case CIR_TYPE_MBPLUS:
        cprintf("\n  Server Addrs: %d.%d.%d.%d.%d", p.u8(2), p.u8(3), p.u8(4), p.u8(5), p.u8(6));
        break;
    case CIR_TYPE_DHPLUS:
        cprintf("\n  %-12s: %s", "Driver Type", p.u8(2) ? "DH+" : "DH");
        cprintf("\n  %-12s: %u", "Station Adr", p.u8(3));
        cprintf("\n  %-12s: %u msec Timeout", "TX Bfr Rdy", p.u16(4));
        cprintf("\n  %-12s: %u msec Timeout", "Rx Msg Avail", p.u16(6));
        cprintf("\n  %-12s: %u msec Timeout", "CircuitReset", p.u16(8));
        // Code 0 is 57.6 and code 2 is 230.4; every other code, not just 1, shows as 115.2.
        cprintf("\n  %-12s: %s", "BaudRate", p.u8(10) == 0 ? "57.6" : p.u8(10) == 2 ? "230.4" : "115.2");
        cprintf("\n  %-12s: %s", "DuplicateMsg", p.u8(11) ? "Checking" : "Ignoring");
        cprintf("\n  %-12s: %s", "DiagnostMsgs", p.u8(12) ? "Enabled" : "Disabled");
        cprintf("\n  %-12s: %s", "Offline Rtus", p.u8(13) ? "Return Messages" : "Ignore");
        cprintf("\n  %-12s: %s", "Force 32kMap", p.u8(14) ? "Enabled" : "Diable");
        cprintf("\n  %-12s: %s", "Remote Addrs", p.u8(15) ? "Enabled" : "Disable");
        cprintf("\n  On Token    : Send %s", p.u8(16) ? "Multiple" : "Single");
        cprintf("\n  %-12s: %s", "Globald Data", p.u8(17) ? "Enable" : "Disable");
        cprintf("\n  %-12s: %s", "512 ByteBfrs", p.u8(18) ? "Use DH+ Only" : "No");
        break;
    case CIR_TYPE_DH232: {
        // The 386-104 form has its link byte at 4 and every later field one on.
        const bool b104 = size != CIR_DH232_RECORD;
        // Added to each offset from the serial port onwards: the port is read at 4 in the standard
        // form and at 5 in the 386-104 form, the checksum byte at 16 or 17. Type and station, at 2
        // and 3, are the same in both.
        const size_t q = b104 ? 1 : 0;
        cprintf("\n  %-12s: %s", "Driver Type", p.u8(2) ? "DH+" : "DH");
        cprintf("\n  %-12s: %u", "Station Adr", p.u8(3));
        if (b104) cprintf("\n  LinkProtocol: %s DUPLEX", p.u8(4) ? "HALF" : "FULL");
        cprintf("\n  %-12s: %u", "Serial Port", p.u16(q + 4));
        cprintf("\n  %-12s: %u msec Timeout", "RX Message", p.u16(q + 6));
        cprintf("\n  %-12s: %u Timeouts", "Max Message", p.u16(q + 8));
        cprintf("\n  %-12s: %u msec", "Poll Timeout", p.u16(q + 10));
        cprintf("\n  %-12s: %d Timeouts", "Max # Poll", p.u16(q + 12));
        cprintf("\n  %-12s: %d msec", "Demark Timer", p.u16(q + 14));
        cprintf("\n  %-12s: %s", "Msg Checksum", p.u8(q + 16) ? "CRC" : "LRC");
        break;
    }
    case CIR_TYPE_VIRTUAL:
        cprintf("\n  Virtual Pair: /dev/obncomm78/79 (forced)");
        break;
    case CIR_TYPE_BELL202:
        cprintf("\n  %-12s: %d", "Comm Port", p.i16(2));
        cprintf("\n  UART Mode   : %s", sUartMode(p.i16(4)));
        cprintf("\n  %-12s: %d", "Baud Rate", p.i16(6));
        cprintf("\n  CarrierDelay: %s", sCarrierDelay(p.i16(8)));
        // The stored count is shown times 7, so 3 prints as 21. The node keeps the count itself.
        cprintf("\n  %-12s: %d", "Soft Dekey", p.i16(10) * 7);
        cprintf("\n  %-12s: %s", "RX Shifting", sLsbMsb(p.u16(12)));
        cprintf("\n  %-12s: %s", "Invert Recv", sYesNo(p.u16(14)));
        cprintf("\n  %-12s: %d msec", "CarrierLock", p.i16(16) * 7);
        cprintf("\n  %-12s: %d bits", "Frame Size", p.i16(18));
        cprintf("\n  %-12s: %d same bits", "Inactivity", p.i16(20));
        cprintf("\n  %-12s: %s", "TX Shifting", sLsbMsb(p.u16(22)));
        cprintf("\n  %-12s: %s", "Invert TX", sYesNo(p.u16(24)));
        break;
    default:  // type 21 and unknown types have no fields
        break;
    }
}

// ------------------------------------------------------- the working copy

// Moves the 386-104 fields down into the standard positions.
void vFold386(uint8_t* p) {
    // Saved first, because the move below overwrites this byte with the low byte of the port
    // number.
    const uint8_t link = p[4];
    // Source and destination overlap by all but one byte, hence memmove. The caller must have
    // checked the 386-104 length, as the source runs one byte past the standard record. The copy
    // keeps its old size, which the decoder accepts because it asks only for a minimum.
    std::memmove(p + 4, p + 5, CIR_DH232_RECORD - 4);
    // After the move, byte 16 is the checksum byte. With the option set, a link byte of 0 (full
    // duplex in the report) is carried on as bit 0x02 of it; otherwise the link byte is lost here.
    if (S.bOpt(OPT_DF1_DUPLEX_CTRL) && link == 0) p[16] |= 0x02;
}

// Server-list bytes that lie inside the object.
uint32_t uServerBytes(std::span<const uint8_t> b) {
    // The object must hold at least CIR_SERVER_LIST bytes, or this would wrap to a huge number.
    // Both callers check the record length first.
    const uint64_t avail = b.size() - CIR_SERVER_LIST;
    const uint32_t bytes = Record{b}.u32(8);
    return bytes > avail ? static_cast<uint32_t>(avail) : bytes;
}

// ------------------------------------------------------------------- pass

// Shared by the Data Highway RS-232 and Bell 202 checks.
#define INVALID_PORT "ERROR: Circuit%02d%02d has Invalid Port = %u\n"

// The first port with that number; logs the ports passed over when asked.
SerialPortNode* pFindLogged(int32_t wanted, bool logSkips, int32_t shown, std::FILE* log) {
    // Without logging the plain search is enough. The number shown in the log is passed separately
    // because it may differ from the one searched for: the secondary search shows the primary's
    // number.
    if (!logSkips) return pFindPort(wanted);
    return pFindPort(wanted, [log, shown](int i, const SerialPortNode& s) {
        vLogTo(log, "[%d] Skipping ttyS%d/%d\n", i, static_cast<int>(s.port), static_cast<int>(shown));
    });
}

void vBindPrimary(CircuitNode* c, SerialPortNode* s, std::FILE* log) {
    // The circuit points at the settings inside the port node instead of copying them, so the port
    // nodes must stay in place for as long as circuits are used. The key is copied, and both come
    // from the same port.
    c->pPrimary = &s->settings;
    c->uResourceKey = s->resourceKey;
    vLogTo(log, "Found Primary COM%d for Circuit%02d%02d\n", static_cast<int>(s->port), static_cast<int>(c->uChannel),
         static_cast<int>(c->uCircuit));
}

void vMatchDh232(CircuitNode* c, std::FILE* log) {
    const int ch = static_cast<int>(c->uChannel), cir = static_cast<int>(c->uCircuit);
    // The port is unsigned here, so a port of -1 in the object arrives as 65535 and is reported as
    // invalid by the test below.
    const uint16_t port = uCirParam16(*c, CIR_P_DH232_PORT);
    if (port > 127) {
        vLogTo(log, INVALID_PORT, ch, cir, port);
        cprintf(INVALID_PORT, ch, cir, port);
        return;
    }
    // Bound to the first port with the number; on failure the pointer and the key keep their
    // initial null and 0.
    if (SerialPortNode* s = pFindPort(port)) {
        vBindPrimary(c, s, log);
        return;
    }
    // Another port's settings would drive the wrong line: the circuit stays unbound.
#define DH_NO_PORT "ERROR: DH Circuit%02d%02d found no matching Port COM%u. Left unbound\n"
    vLogTo(log, DH_NO_PORT, ch, cir, port);
    cprintf(DH_NO_PORT, ch, cir, port);
#undef DH_NO_PORT
}

void vMatchBell202(CircuitNode* c, std::FILE* log) {
    const int ch = static_cast<int>(c->uChannel), cir = static_cast<int>(c->uCircuit);
    // Read as signed, unlike the Data Highway port: a negative number is not caught by the upper
    // limit and goes on to the port search.
    const int16_t port = static_cast<int16_t>(uCirParam16(*c, CIR_P_BELL_PORT));
    if (port >= 25) {
        vLogTo(log, INVALID_PORT, ch, cir, static_cast<unsigned>(port));
        cprintf(INVALID_PORT, ch, cir, static_cast<unsigned>(port));
        return;
    }
    if (SerialPortNode* s = pFindPort(port)) {
        vBindPrimary(c, s, log);
        return;
    }
#define BELL_NO_PORT "ERROR: Bell 202 Circuit%02d%02d found no matching Port\n"
    vLogTo(log, BELL_NO_PORT, ch, cir);
    cprintf(BELL_NO_PORT, ch, cir);
#undef BELL_NO_PORT
}

// Handles direct and virtual circuits, whose ports are stored as 32-bit values. The primary is
// bound first, and every failure before that leaves the circuit without settings or key.
void vMatchSerial(CircuitNode* c, std::FILE* log) {
    const int ch = static_cast<int>(c->uChannel), cir = static_cast<int>(c->uCircuit);
    const int32_t primary = lCirParam32(*c, CIR_P_PRIMARY);
    // -1 is a stored 16-bit 0xFFFF that the decoder sign-extended.
    if (primary == -1) {
#define NO_PRIMARY "ERROR: Circuit%02d%02d has Primary Port = NONE\n"
        vLogTo(log, NO_PRIMARY, ch, cir);
        cprintf(NO_PRIMARY, ch, cir);
#undef NO_PRIMARY
        vLogTo(log, "Setting it to COM1...\n");
        cprintf("Setting it to COM1...");
        // Only the parameter changes; the return comes before the port search, so no port is bound
        // in this pass.
        vCirSetParam32(*c, CIR_P_PRIMARY, 1);
        return;
    }
    // Bit 0x80 names an on-board line by its ttyS number.
    const bool onboard = (primary & 0x80) != 0;
    // The on-board numbers skip four after 7: 130 gives 2, while 137 gives 9 and then 13. A number
    // without bit 0x80 is searched for as it stands.
    int32_t wanted = primary & 0xFFFF;
    if (onboard) {
        wanted -= 128;
        if (wanted > 7) wanted += 4;
    }
    // Passed-over ports are logged only for an on-board line.
    SerialPortNode* s = pFindLogged(wanted, onboard, wanted, log);
    if (!s) {
        vLogTo(log, "ERROR: Circuit%02d%02d found no matching Primary-%d\n", ch, cir, static_cast<int>(primary));
        cprintf("ERROR: Circuit%02d%02d found no matching Primary\n", ch, cir);
        // Borrowing another port would put this circuit's traffic on a line
        // the configuration never gave it.
        vLogTo(log, "   Left unbound: its RTUs get no circuit record\n");
        return;
    }
    vBindPrimary(c, s, log);
    // A plain serial circuit has no use for its secondary, so it ends here whatever that parameter
    // holds. This covers virtual circuits as well, whose secondary is set to -1.
    if (c->uKind == CIR_KIND_SERIAL) return;

    const int32_t secondary = lCirParam32(*c, CIR_P_SECONDARY);
    if (secondary == -1) {
#define NO_SECONDARY "ERROR: Circuit%02d%02d has Secondary Port = NONE\n"
        vLogTo(log, NO_SECONDARY, ch, cir);
        cprintf(NO_SECONDARY, ch, cir);
#undef NO_SECONDARY
        return;
    }
    SerialPortNode* s2 = pFindLogged(secondary, onboard, primary, log);
    if (!s2) {
        vLogTo(log, "ERROR: Circuit%02d%02d found no matching Secondary-%d\n", ch, cir, static_cast<int>(secondary));
        cprintf("ERROR: Circuit%02d%02d found no matching Secondary\n", ch, cir);
        // The primary binding made above stays, so the circuit keeps working settings for one port
        // and a null secondary pointer.
        return;
    }
    c->pSecondary = &s2->settings;
    c->uSecondaryKey = s2->resourceKey;
    vLogTo(log, "Found Secondary COM%d for Circuit%02d%02d\n", static_cast<int>(s2->port), ch, cir);
}

}  // namespace

// ----------------------------------------------------------------- decoder

void vSetupCircuit(char* name, const uint8_t* object, size_t objectSize, CircuitNode* node) {
    // The name is read from the back. For "cir0203" the digits at 5 give circuit 3, the cut leaves
    // "cir02", and the digits at 3 give channel 2. Without the cut the second read would run on
    // and give 203. The caller's name buffer stays shortened, so any use of the full name must
    // come before this call.
    node->uCircuit = static_cast<uint32_t>(lNameNumber(name, 5));
    if (std::strlen(name) > 5) name[5] = '\0';
    node->uChannel = static_cast<uint32_t>(lNameNumber(name, 3));
    const int ch = static_cast<int>(node->uChannel), cir = static_cast<int>(node->uCircuit);

    if (!object || objectSize < 2) {
        vReportError("ERROR: Circuit%02d%02d has %zu bytes and no circuit type; not configured\n", ch, cir,
                     objectSize);
        // The node is already in the list and stays there. Kind 0 has neither of the bits the port
        // pass tests, so the circuit is not sent to a serial port search.
        node->uKind = 0;
        return;
    }
    const std::span<const uint8_t> bytes(object, objectSize);
    const Record rec{bytes};
    const uint16_t type = rec.u16(0);
    // The need is that of the standard form, so a 386-104 record must have been folded before it
    // gets here. Once this check has passed, the fixed offsets read below lie inside the object.
    const size_t need = uSetupNeed(type);
    if (objectSize < need) {
        vReportError("ERROR: Circuit%02d%02d of type %u has %zu bytes, its record needs %zu; not configured\n", ch,
                     cir, type, objectSize, need);
        node->uKind = 0;
        return;
    }
    // The type is the provisional kind; the cases below replace it for the types they know.
    node->uKind = type;
    if (type > CIR_TYPE_DF1_TCP_NETS) return;

    uint8_t* prm = node->abParams;
    switch (type) {
    case CIR_TYPE_DIRECT: {
        const int16_t redundancy = rec.i16(6);
        // The redundancy word also picks the kind: zero gives a serial circuit, for which the port
        // pass binds only the primary, and nonzero a redundant one, for which it goes on to the
        // secondary.
        node->uKind = redundancy ? CIR_KIND_REDUNDANT : CIR_KIND_SERIAL;
        node->lRedundancy = redundancy;
        // Widened through int32_t so that the sign survives: 0xFFFF becomes -1, the value
        // vMatchSerial tests for. Widened as unsigned it would become 65535 and pass as a port
        // number.
        vCirSetParam32(*node, CIR_P_PRIMARY, static_cast<uint32_t>(static_cast<int32_t>(rec.i16(2))));
        vCirSetParam32(*node, CIR_P_SECONDARY, static_cast<uint32_t>(static_cast<int32_t>(rec.i16(4))));
        break;
    }
    case CIR_TYPE_BITSYNC:
        node->uKind = CIR_KIND_BITSYNC;
        // The 24 bytes from offset 2 end at the 26 that uReportNeed asks for, and fit the node's
        // 30 parameter bytes.
        rAt(bytes, 2).bBytes(prm, 24);
        break;
    case CIR_TYPE_MASTER_NET:
    case CIR_TYPE_DF1_TCP:
        node->uKind = CIR_KIND_TCP;
        rAt(bytes, 2).bBytes(prm + CIR_P_TCP_IP, 4);
        // The 16-bit port is stored as a 32-bit parameter without sign, so ports above 32767 stay
        // positive. For the DF1 type this same field is the one reported as the slot number.
        vCirSetParam32(*node, CIR_P_TCP_PORT, rec.u16(6));
        vCirSetParam32(*node, CIR_P_TCP_TTL, rec.u32(8));
        // Circuits that use no serial port draw a key of their own here; the port-based kinds
        // leave it 0 until vBindPrimary copies the port's key.
        node->uResourceKey = static_cast<uint32_t>(lGetResourceKey());
        break;
    case CIR_TYPE_MBPLUS:
        node->uKind = CIR_KIND_MBPLUS;
        rAt(bytes, 2).bBytes(prm, CIR_MBPLUS_PATH);
        // The channel is not in the object's record; it comes from the name, which is why the name
        // is read before the parameters are filled.
        vCirSetParam32(*node, CIR_P_MBP_CHANNEL, node->uChannel);
        node->uResourceKey = static_cast<uint32_t>(lGetResourceKey());
        break;
    case CIR_TYPE_DHPLUS:
        node->uKind = CIR_KIND_DHPLUS;
        // Bytes 2 to 18, everything after the type word in the 19-byte record.
        rAt(bytes, 2).bBytes(prm, 17);
        break;
    case CIR_TYPE_DH232:
        node->uKind = CIR_KIND_DH232;
        // Driver type and station go to the front of the parameters, and the 13 bytes from the
        // port to the checksum byte go to CIR_P_DH232_PORT, where vMatchDh232 looks for the port.
        rAt(bytes, 2).bBytes(prm, 2);
        rAt(bytes, 4).bBytes(prm + CIR_P_DH232_PORT, 13);
        break;
    case CIR_TYPE_VIRTUAL:
        // Treated as a serial circuit with a fixed primary port, so the port pass binds it through
        // the same search. Nothing beyond the type word is read from the object.
        node->uKind = CIR_KIND_SERIAL;
        node->lRedundancy = 0;
        vCirSetParam32(*node, CIR_P_PRIMARY, static_cast<uint32_t>(CIR_VIRTUAL_PORT));
        vCirSetParam32(*node, CIR_P_SECONDARY, 0xFFFFFFFFu);
        break;
    case CIR_TYPE_NULL:
        node->uKind = CIR_KIND_NULL;
        node->uResourceKey = static_cast<uint32_t>(lGetResourceKey());
        break;
    case CIR_TYPE_BELL202:
        node->uKind = CIR_KIND_BELL202;
        rAt(bytes, 2).bBytes(prm, 24);
        break;
    case CIR_TYPE_MASTER_NETS:
    case CIR_TYPE_DF1_TCP_NETS: {
        node->uKind = CIR_KIND_TCP_LIST;
        vCirSetParam32(*node, CIR_P_TCP_PORT, rec.u16(6));
        // In the list records offset 2 holds the connect delay and offset 8 the list size, whereas
        // the single-server records have the address at 2 and the time to live at 8. The delay
        // therefore goes into the parameter that holds the time to live there.
        vCirSetParam32(*node, CIR_P_TCP_TTL, rec.u32(2));
        const uint32_t announced = rec.u32(8);
        // The announced size is not relied on: if it runs past the object, the rest of the object
        // counts instead and the difference is reported.
        const uint32_t kept = uServerBytes(bytes);
        if (kept != announced)
            vReportError("ERROR: Circuit%02d%02d server list of %u bytes exceeds the object; %u bytes kept\n", ch,
                         cir, announced, kept);
        node->uServerListSize = kept;
        ByteReader e = rAt(bytes, CIR_SERVER_LIST);
        // Only whole entries become servers, while uServerListSize keeps the full byte count: 30
        // bytes give 2 servers, with 4 bytes left over.
        node->servers.resize(kept / CircuitServer::SIZE);
        // One reader runs through the whole list, each bRead taking 13 bytes and ending the
        // interface name with a zero.
        for (CircuitServer& v : node->servers) v.bRead(e);
        node->uResourceKey = static_cast<uint32_t>(lGetResourceKey());
        break;
    }
    default:  // other types up to 114 keep their type as kind, without parameters
        break;
    }
}

// -------------------------------------------------------------------- body

void vBodyCircuit(UffObject& o) {
    // The short output drops the report and its pause only; renumbering, decoding and error lines
    // are the same in both modes.
    const bool abbr = S.AbbrOut == 1;
    o.bSkipPause = abbr;
    // The object stays as loaded: renumbering, name cuts and the 386-104
    // fold work on a copy, which the report and the decoder read.
    std::vector<uint8_t> work;
    // A null object leaves the copy empty; its size is then 0, no field is touched, and the
    // decoder is given a null pointer and reports the circuit as not configured.
    if (o.pData) work.assign(o.pData, o.pData + o.uSize);
    uint8_t* p = work.data();
    const size_t size = work.size();
    const bool typed = size >= 2;
    const uint16_t type = typed ? Record{work}.u16(0) : 0;
    // The writes through p below depend on this flag: an object shorter than its record is neither
    // renumbered nor folded, and only its caption is reported.
    const bool whole = typed && size >= uReportNeed(type, size);

    // Renumbering first, so the report shows the board's device numbers.
    if (whole && type == CIR_TYPE_DIRECT) {
        // Signed, so that -1 for no port passes unchanged and is still recognised by the port
        // pass.
        vRemapField16(o.name, p + 2, true);
        vRemapField16(o.name, p + 4, true);
    } else if (whole && type == CIR_TYPE_DH232) {
        // The copy is not folded yet, so the port is still one byte further on in the 386-104
        // form.
        vRemapField16(o.name, p + (size == CIR_DH232_RECORD ? 4 : 5), true);
    }
    // Interface names hold at most 8 characters.
    if (whole && (type == CIR_TYPE_MASTER_NETS || type == CIR_TYPE_DF1_TCP_NETS)) {
        const uint32_t bytes = uServerBytes(work);
        // Byte 12 of an entry is the last of its 9 name bytes (4 address bytes, then 8
        // characters). Clearing it before the report makes the printed name end where the node's
        // copy ends.
        for (size_t i = 0; i < bytes / CIR_SERVER_ENTRY; ++i) p[CIR_SERVER_LIST + i * CIR_SERVER_ENTRY + 12] = 0;
    }

    if (!abbr) {
        vReportHeader(o);
        if (typed) vCaption(type, size);
        if (whole) vReportFields(type, work);
    }

    // Must come after the report, which uses the size to expect the unfolded offsets and prints
    // the link byte that the fold removes, and before the decoder, which knows only the standard
    // positions.
    if (whole && type == CIR_TYPE_DH232 && size != CIR_DH232_RECORD) vFold386(p);

    // Appended whatever the object holds, so a circuit that cannot be decoded still has a node,
    // with kind 0.
    CircuitNode* node = M.cir.circuits.append();
    vSetupCircuit(o.name, size ? p : nullptr, size, node);
}

// -------------------------------------------------------------------- pass

void vMatchCiruitsToPorts(std::FILE* log) {
    // Needs the serial ports decoded and renumbered beforehand, as the circuits already carry
    // renumbered port numbers. Circuits without a serial port pass through unchanged.
    for (CircuitNode& node : M.cir.circuits) {
        CircuitNode* c = &node;
        const int ch = static_cast<int>(c->uChannel), cir = static_cast<int>(c->uCircuit);
        // This check and the next only log that no such card is configured; the circuit keeps its
        // kind and parameters.
        if (c->uKind == CIR_KIND_MBPLUS && M.wNumModPlus == 0)
            vLogTo(log, "Modbus+ Chan[%d] Cir[%d] without Modbus+ Card\n", ch, cir);
        if (c->uKind == CIR_KIND_DHPLUS && M.wNumDHPlus == 0)
            vLogTo(log, "DH+ Chan[%d] Cir[%d] without SD5136+ Card\n", ch, cir);

        // The order counts, because the first and last tests look at a single bit and the middle
        // one at the whole kind. A kind with the Data Highway RS-232 bit goes there first, and the
        // remaining odd kinds reach the serial match.
        if (c->uKind & CIR_KIND_DH232)
            vMatchDh232(c, log);
        else if (c->uKind == CIR_KIND_BELL202)
            vMatchBell202(c, log);
        else if (c->uKind & 1u)
            vMatchSerial(c, log);
    }
}

}  // namespace uff
