// Pod objects ("pod", "vnpod") and spy objects ("spy"): their nodes and
// reports. Both are recorded and reported whatever the abbreviated report
// says. The nodes keep copies of the objects; a table whose length runs
// past its object is cut, in the copy, to the rows the object holds.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "channel/decode_channel.hpp"
#include "front/console.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "pods/pods_rows.hpp"
#include "saltrune/files/rtu_config_pods.hpp"
#include "saltrune/wire.hpp"

namespace uff {

namespace pc = saltrune::rtucfg::pods;

namespace {

using saltrune::ByteReader;

// Report text of a field from the file: what a terminal would act on is blotted out.
std::string sShown(const uint8_t* p, size_t width) {
    std::string s = sField(p, width);
    // Replacing one character by one keeps the length, so the report columns still line up.
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    return s;
}
char cShown(uint8_t c) { return (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?'; }

// Stores the low byte first, so 512 becomes the bytes 0 and 2. The caller must make sure that at +
// 1 lies inside the vector.
void vPutU16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void vPutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    saltrune::ByteWriter w(b.data() + at, 4);
    w.u32(v);
}

// Reads an operand that already holds a binary value; four bytes must be readable at p.
float fAt(const uint8_t* p) {
    ByteReader r(p, 4);
    return r.f32();
}
int32_t lAt(const uint8_t* p) {
    ByteReader r(p, 4);
    return r.i32();
}

// --------------------------------------------------------------- pods

const char* sAddrCast(uint8_t c, char* buf, size_t n) {
    switch (c) {
        case 1: return "Boolean";
        case 2: return "SINT8";
        case 4: return "SINT16";
        case 8: return "SINT32";
        case 10: return "REAL32";
        case 11: return "STRING-32";
        case 12: return "STRING-256";
        case 15: return "REAL64";
        case 16:
        case 17: return "SINT-64";
        default: std::snprintf(buf, n, "?? %d ??", c); return buf;
    }
}

// Takes the same codes as sAddrCast but prints other words for them, and also knows code 0.
const char* sNameCast(uint8_t c, char* buf, size_t n) {
    switch (c) {
        case 0: return "NULL0";
        case 1: return "BOOLN";
        case 2: return "INT8";
        case 4: return "INT16";
        case 8: return "INT32";
        case 10: return "REAL32";
        case 11: return "TXT32";
        case 12: return "TXT256";
        case 15: return "REAL64";
        case 16:
        case 17: return "SINT64";
        default: std::snprintf(buf, n, "??%d??", c); return buf;
    }
}

// The bound check protects the name table, because the function code comes straight from the
// object. An unknown code is printed as its number, without the lead text.
void vFunction(uint8_t f, const char* lead) {
    if (f < POD_FUNCTION_NAMES)
        cprintf("%s%-9s ", lead, PodFunctionNames[f]);
    else
        cprintf("?? %3d ??", f);
}

void vAddrRow(const uint8_t* p) {
    pc::PodRow row;
    ByteReader r(p, pc::PodRow::SIZE);
    row.bRead(r);
    cprintf("\n   %-7d", static_cast<int>(row.lSource));
    vFunction(row.bFunction, " ");
    const uint8_t t = row.bOperType;
    switch (t) {
        case 0: case 8: case 16: cprintf(" Const   "); break;
        case 1: case 17: cprintf(" RtdbAdr "); break;
        case 2: cprintf(" String  "); break;
        default: cprintf("??%d??", t); break;
    }
    // Types 0 to 2 hold the operand as text. Type 8 holds a float and types with bit 0x10 an
    // integer, both binary in the first four bytes, so printing them as text would give garbage.
    // Unknown types are shown as text.
    if (t <= 2)
        cprintf("  %-12s ", sShown(row.abOperand, pc::OPERAND_SIZE).c_str());
    else if (t == 8)
        cprintf("  %-12g ", static_cast<double>(fAt(row.abOperand)));
    else if (t & 0x10)
        cprintf("  %-12d ", static_cast<int>(lAt(row.abOperand)));
    else
        cprintf(" %-12s ", sShown(row.abOperand, pc::OPERAND_SIZE).c_str());
    char buf[16];
    cprintf(" %7d  %s", static_cast<int>(row.lResult), sAddrCast(row.bResultType, buf, sizeof buf));
}

// Picks the row apart by fixed offsets: source name at 0, function at 20, operand type at 21,
// operand at 22, result name at 42 and cast at 62. The caller must supply at least 63 bytes.
void vNameRow(const uint8_t* p) {
    cprintf("\n%-15s:", sShown(p, 20).c_str());
    vFunction(p[20], "");
    const uint8_t t = p[21];
    switch (t) {
        case 0: case 8: case 16: cprintf("Const  "); break;
        case 1: case 17: cprintf("RtdbAdr"); break;
        case 2: cprintf("String "); break;
        default: cprintf("??%d?? ", t); break;
    }
    const uint8_t* op = p + 22;
    if (t <= 2)
        cprintf(":%-15s:", sShown(op, 20).c_str());
    else if (t == 8)
        cprintf(":%-15g:", static_cast<double>(fAt(op)));
    else if (t & 0x10)
        cprintf(":%-15d:", static_cast<int>(lAt(op)));
    else
        cprintf(":%-15s:", sShown(op, 20).c_str());
    char buf[16];
    cprintf("%-14s:%s", sShown(p + 42, 20).c_str(), sNameCast(p[62], buf, sizeof buf));
}

// The row bytes of a pod copy, cut to the rows its object holds; the cut
// is written into the copy so that the pod compiler and PodMaster see it.
uint32_t uRowBytes(const UffObject& o, std::vector<uint8_t>& copy, size_t row) {
    ByteReader r(copy.data(), copy.size());
    // The row byte count follows the two 16-bit words, delay and steps, that vPodHead reads.
    r.bSeek(4);
    const uint32_t R = r.u32();
    // Relies on bPodFits having passed: with a copy shorter than the head this unsigned
    // subtraction would wrap to a huge room.
    const size_t room = copy.size() - POD_HEAD_SIZE;
    // A count that fits is returned as it stands, even when it is no multiple of the row size; the
    // callers deal with the remainder.
    if (R <= room) return R;
    // Rounds down to whole rows: if a row had 32 bytes and the room were 100, 96 bytes would be
    // kept.
    const uint32_t kept = static_cast<uint32_t>(room / row * row);
    vReportError("\nERROR: @@%s@@ rows of %u bytes run past the object of %u bytes; %u bytes kept\n", o.shown, R,
                 o.uSize, kept);
    vPutU32(copy, 4, kept);
    return kept;
}

// The header is reported before the size test, so a refused object still shows up in the report.
// Callers test before appending, so it leaves no node behind.
bool bPodFits(UffObject& o) {
    vReportHeader(o);
    if (o.uSize >= POD_HEAD_SIZE) return true;
    vReportError("\nERROR: @@%s@@ has %u bytes, a pod needs %zu; not configured\n", o.shown, o.uSize, POD_HEAD_SIZE);
    return false;
}

// Takes the byte count from the caller, who has already had it checked against the object by
// uRowBytes.
void vPodHead(const std::vector<uint8_t>& b, uint32_t R) {
    ByteReader r(b.data(), b.size());
    const int delay = r.i16();
    const int steps = r.i16();
    cprintf("\nStep Delay : %d msec", delay);
    cprintf("\nMax Steps  : %d", steps);
    cprintf("\nByte Count : %d", static_cast<int>(R));
}

// --------------------------------------------------------------- spies

constexpr size_t SPY_REPLY_HEAD = 10;
constexpr size_t SPY_NMEA_HEAD = 8;
// Made up of 4 marker bytes, 2 for the inactivity time, 32 for the key and seven 16-bit words: 4 +
// 2 + 32 + 14 = 52.
constexpr size_t SPY_HART_SIZE = 52;
constexpr size_t SPY_ROW = 4;
constexpr uint16_t NMEA_MAX_BYTES = 512;

// Reads one 16-bit word at a byte offset. Callers check the vector's size first.
uint16_t wAt(const std::vector<uint8_t>& b, size_t at) {
    ByteReader r(b.data(), b.size());
    r.bSeek(at);
    return r.u16();
}

// Rows of a spy table of length bytes from offset at, cut to the object.
size_t uSpyRows(const UffObject& o, std::vector<uint8_t>& b, size_t lengthAt, size_t at) {
    // The table starts at offset at, which must not lie beyond the end of b, or the subtraction
    // below wraps. A length of 10 bytes counts as two rows, the odd bytes being ignored.
    const uint16_t length = wAt(b, lengthAt);
    const size_t fit = (b.size() - at) / SPY_ROW;
    if (length / SPY_ROW <= fit) return length / SPY_ROW;
    vReportError("\nERROR: @@%s@@ spy table of %u bytes runs past the object of %u bytes; %zu rows kept\n", o.shown,
                 length, o.uSize, fit);
    // The shortened length goes back into the copy, so whoever reads the node later finds a table
    // that fits. It still fits 16 bits, being smaller than the length it replaces.
    vPutU16(b, lengthAt, static_cast<uint16_t>(fit * SPY_ROW));
    return fit;
}

void vHartSpy(const std::vector<uint8_t>& b) {
    ByteReader r(b.data(), b.size());
    r.bSeek(4);
    cprintf("\n  Max Inactivity   : %d minutes", r.u16());
    // The key is taken from the vector directly, which leaves the reader standing at offset 6; the
    // seek to 38 carries it past the 32 key bytes.
    const std::string key = sField(b.data() + 6, 32);
    r.bSeek(38);
    cprintf("\n  Global Join Key  : %s", sMask(key));
    cprintf("\n  Gateway RTU Addr : %d", r.u16());
    cprintf("\n  Notification Port: %d", r.u16());
    cprintf("\n  Command Register : %u", r.u16());
    cprintf("\n  Response Register: %u", r.u16());
    cprintf("\n  #Timeouts to ID  : %d", r.u16());
    cprintf("\n  Spare 1          : %d", r.u16());
    cprintf("\n  Spare 2          : %d\n", r.u16());
}

}  // namespace

// Checks the size, appends a node with its own copy of the object, cuts the row count in that copy
// and reports from the copy. vCompilePods later works on the same body. Note that uBytes keeps the
// object's full size, even after a cut.
void vBodyPod(UffObject& o) {
    if (!bPodFits(o)) return;
    PodNode* node = M.pods.pods.append();
    node->uBytes = o.uSize;
    node->body.assign(o.pData, o.pData + o.uSize);
    node->uNumber = static_cast<uint32_t>(lCutNumber(o.name, 5));
    node->lChannel = lCutNumber(o.name, 3);
    const uint32_t R = uRowBytes(o, node->body, POD_ROW_SIZE);
    cprintf("\n\n  POD(%d) Instance %d", static_cast<int>(node->lChannel), static_cast<int>(node->uNumber));
    vPodHead(node->body, R);
    cprintf("\n   SrcAddr Function   Oper-Type Operand     ResultAdr  Cast-as\n");
    // Rounds up, so a byte count ending inside a row still shows that row, provided the object
    // holds all of it; the minimum with fit below guards the read.
    const size_t rows = (R + POD_ROW_SIZE - 1) / POD_ROW_SIZE;
    const size_t fit = (node->body.size() - POD_HEAD_SIZE) / POD_ROW_SIZE;
    for (size_t i = 0; i < std::min(rows, fit); ++i) vAddrRow(node->body.data() + POD_HEAD_SIZE + i * POD_ROW_SIZE);
    cprintf("\n================================\n");
}

// Follows the same steps as vBodyPod with the name-based row layout. The nodes go to a list of
// their own, which vCompilePods does not walk, so that pass leaves their operands as they are.
void vBodyVnPod(UffObject& o) {
    if (!bPodFits(o)) return;
    VnPodNode* node = M.pods.vnPods.append();
    node->uBytes = o.uSize;
    node->text.assign(o.pData, o.pData + o.uSize);
    // The flag bit is stored as part of the number; the report prints the number both without and
    // with it.
    node->uNumber = static_cast<uint32_t>(lCutNumber(o.name, 7)) | VNPOD_FLAG;
    node->lChannel = lCutNumber(o.name, 5);
    const uint32_t R = uRowBytes(o, node->text, VNPOD_ROW_SIZE);
    cprintf("\n\n  VarName POD(%d) Instance %d (%d)", static_cast<int>(node->lChannel),
            static_cast<int>(node->uNumber & ~VNPOD_FLAG), static_cast<int>(node->uNumber));
    vPodHead(node->text, R);
    cprintf("\n SrcName        Function Oper-Type Operand        ResultNam      Cast-as\n");
    const size_t rows = (R + VNPOD_ROW_SIZE - 1) / VNPOD_ROW_SIZE;
    const size_t fit = (node->text.size() - POD_HEAD_SIZE) / VNPOD_ROW_SIZE;
    for (size_t i = 0; i < std::min(rows, fit); ++i) vNameRow(node->text.data() + POD_HEAD_SIZE + i * VNPOD_ROW_SIZE);
    cprintf("\n================================\n");
}

// Tells three record forms apart by content, checks the size each needs, reports it and stores the
// copy. Any cut to a table length is made in the copy before it is stored.
void vBodySpy(UffObject& o) {
    vReportHeader(o);
    std::vector<uint8_t> b(o.pData, o.pData + o.uSize);
    // Two leading words of 0xFFFF mark the HART form. The size tests stand before the reads so
    // that a short object is not read past its end.
    const bool hart = b.size() >= 4 && wAt(b, 0) == 0xFFFF && wAt(b, 2) == 0xFFFF;
    const bool nmea = !hart && b.size() >= SPY_NMEA_HEAD && wAt(b, 6) == 0;
    // An object too short to be recognised falls through to the reply form and is refused there,
    // since it has fewer than 10 bytes.
    const size_t need = hart ? SPY_HART_SIZE : nmea ? SPY_NMEA_HEAD : SPY_REPLY_HEAD;
    if (b.size() < need) {
        vReportError("\nERROR: @@%s@@ has %u bytes, its spy record needs %zu; not configured\n", o.shown, o.uSize,
                     need);
        return;
    }
    const int instance = lNameNumber(o.name, 3);
    cprintf("\n  Spy Instance        : %d, %d bytes", instance, static_cast<int>(o.uSize));
    if (hart) {
        vHartSpy(b);
    } else {
        cprintf("\n  RTU Inactivity Limit: %d secs", wAt(b, 0));
        cprintf("\n  Receive Buffer TTL  : %d secs", wAt(b, 2));
        cprintf("\n  Demarcation Time    : %d msec", wAt(b, 4));
        if (nmea) {
            // A table above the limit counts as none, also for the RTU files.
            if (wAt(b, 4) > NMEA_MAX_BYTES) vPutU16(b, 4, 0);
            // In this form the word at offset 6 is zero and the word at 4 gives the table length.
            const size_t rows = uSpyRows(o, b, 4, SPY_NMEA_HEAD);
            // The length is read again after uSpyRows, which may have shortened it: 40 bytes
            // announced with room for 20 are reported as 5 rows.
            cprintf("\n  Table Entry Count   : %d rows\n", static_cast<int>(wAt(b, 4) / SPY_ROW));
            for (size_t i = 0; i < rows; ++i) {
                const uint8_t* p = b.data() + SPY_NMEA_HEAD + i * SPY_ROW;
                // The two letters are stored in reverse order, hence p[1] before p[0].
                cprintf("     $GP?%c%c", cShown(p[1]), cShown(p[0]));
                cprintf(" Uniq=%-1d  Match=%c\n", p[2], cShown(p[3]));
            }
        } else if (wAt(b, 6) > 3) {
            // Here the length stands at offset 6 and the rows start at 10. Lengths of 3 or less
            // hold no whole row and print no table.
            const size_t rows = uSpyRows(o, b, 6, SPY_REPLY_HEAD);
            cprintf("\n  Table Entry Count   : %d rows\n", static_cast<int>(wAt(b, 6) / SPY_ROW));
            for (size_t i = 0; i < rows; ++i) {
                ByteReader r(b.data() + SPY_REPLY_HEAD + i * SPY_ROW, SPY_ROW);
                // Both bytes are read into variables first because C++ does not fix the order in
                // which call arguments are evaluated, and the reader must advance in field order.
                const int rtu = r.u8();
                const int func = r.u8();
                cprintf("     RTU=%-3d  Func=%-3d  Min-Length=%d\n", rtu, func, r.u16());
            }
        }
    }
    // Reached after the size check, so a refused spy adds no node. The number from the object's
    // name serves as the channel, and b is moved from here and must not be used afterwards.
    SpyNode* node = M.db.spies.append();
    node->lChannel = instance;
    node->data = std::move(b);
}

}  // namespace uff
