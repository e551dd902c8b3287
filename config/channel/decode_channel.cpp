// Channel master, serial port and dial-up modem objects: decoders and bodies.
#include "channel/decode_channel.hpp"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "front/console.hpp"
#include "front/report.hpp"
#include "saltrune/wire.hpp"
#include "front/uff_object.hpp"
#include "channel/channel_rows.hpp"

namespace uff {

namespace {

// Object offsets.
constexpr size_t MAST_TABLE_COUNT = 31;
// The fixed fields take 16+2+1+2+2+2+4+2 = 31 bytes and the u32 byte count follows them, so the
// entries begin at 35.
constexpr size_t MAST_TABLE = 35;
// Four u16 lane values sit at 31 to 38 here, which moves the byte count to 39 and the rows to 43.
constexpr size_t MAST_IL_COUNT = 39;  // interleaved layout
constexpr size_t MAST_IL_TABLE = 43;
// A plain entry is RTU and poll, two u16; a delay entry adds an i16 delay, and an interleaved row
// holds four RTU/poll pairs.
constexpr size_t MAST_ENTRY = 4;
constexpr size_t MAST_DELAY_ENTRY = 6;
constexpr size_t MAST_IL_ENTRY = 16;

// Marks "never": vSetupMaster stores it for a negative delay, and vRemoveDuplicates does not count
// it as a real interval.
constexpr uint16_t NO_INTERVAL = 65535;

// A reader over the object placed at off (failed when off is past the end).
saltrune::ByteReader rAt(std::span<const uint8_t> object, size_t off) {
    saltrune::ByteReader r(object);
    r.bSeek(off);
    return r;
}

// One error line to the screen and the debug log.
void vError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void vError(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // Report lines begin with their newline instead of ending with it, so the screen copy needs
    // one in front to leave the current line.
    cprintf("\n%s", buf);
    vDbg("%s", buf);
}

void vShortRecord(const char* name, size_t size, size_t need) {
    vError("ERROR: %s has %zu bytes, its record needs %zu; not configured\n", name, size, need);
}

// Gives vShortRecord the signature that the bodies hand to bBodyFits as its refusal callback.
void vRefuseShort(const UffObject& o, size_t need) { vShortRecord(o.name, o.uSize, need); }

// Copies a fixed text field so that the copy is always terminated.
template <size_t N>
void vCopyText(char (&dst)[N], saltrune::ByteReader& r, size_t width) {
    std::string_view v = r.sFixed(width);
    // One byte is held back for the terminator, so a 16-byte field with no NUL keeps its first 15
    // characters in a 16-byte array.
    const size_t k = std::min(v.size(), N - 1);
    std::memset(dst, 0, N);
    std::memcpy(dst, v.data(), k);
}

// Channel number, name and timings; false (and reported) when the object is short.
bool bFillMaster(const char* name, const uint8_t* object, size_t objectSize, MasterNode* node) {
    if (objectSize < MASTCHAN_FIXED) {
        vShortRecord(name, objectSize, MASTCHAN_FIXED);
        return false;
    }
    saltrune::ByteReader r(object, objectSize);
    // Skips the eight letters of the keyword: "mastchan12" is channel 12.
    node->lChannel = lNameNumber(name, 8);
    vCopyText(node->acName, r, 16);
    node->lType = r.i16();
    node->uAutoStart = r.u8();
    node->uTimeout = r.u16();
    node->uBroadcast = r.u16();
    node->uInterpoll = r.u16();
    node->uScanPeriod = r.u32();
    node->uNetRecover = r.u16();
    return r.bOk();
}

// Entries the announced byte count gives, capped to those inside the object.
size_t uScanEntries(const MasterNode* node, std::span<const uint8_t> object, size_t entry) {
    const uint32_t bytes = rAt(object, MAST_TABLE_COUNT).u32();
    const size_t n = bytes / entry;
    // The subtraction is unsigned, so the object must reach at least MAST_TABLE here. Example: 100
    // announced bytes of 4-byte entries ask for 25, but a 95-byte object holds (95 - 35) / 4 = 15,
    // and 15 are kept.
    const size_t fit = (object.size() - MAST_TABLE) / entry;
    if (n <= fit) return n;
    vError("ERROR: Mast[%d] Scan table of %u bytes exceeds the object; %zu entries kept\n",
           static_cast<int>(node->lChannel), bytes, fit);
    return fit;
}

// Drops every later repeat of an RTU/poll pair whose first kept record has a
// real interval. Reports come per keeping record, then in table order.
void vRemoveDuplicates(int32_t channel, std::vector<MasterScanRecord>& v) {
    // A record without a real interval never becomes an owner and is not dropped for lack of one.
    // For one pair with intervals 65535, 10, 20, the first stays, the second becomes owner and the
    // third is dropped.
    std::unordered_map<uint32_t, size_t> owner;  // pair -> first record that removes repeats
    std::vector<std::pair<size_t, size_t>> dropped;  // (owner, index)
    for (size_t j = 0; j < v.size(); ++j) {
        // RTU in the high half and poll in the low half make the key unique for each pair.
        const uint32_t key = (static_cast<uint32_t>(v[j].wRtu) << 16) | v[j].wPoll;
        auto it = owner.find(key);
        if (it != owner.end()) {
            dropped.emplace_back(it->second, j);
        } else if (v[j].wInterval < NO_INTERVAL) {
            owner.emplace(key, j);
        }
    }
    if (dropped.empty()) return;
    // Indices were collected in table order, so a stable sort by owner groups the reports per
    // owner and keeps that order inside each group.
    std::stable_sort(dropped.begin(), dropped.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<bool> gone(v.size(), false);
    for (const auto& [o, j] : dropped) {
        (void)o;
        // Records are only marked here; moving them now would make later indices, and the RTU and
        // poll being reported, point at the wrong records.
        gone[j] = true;
#define DUPLICATE_SCAN "ERROR: Mast[%d] Duplicate Scan-> Rtu:%d Poll:%d\n"
        vDbg(DUPLICATE_SCAN, static_cast<int>(channel), v[j].wRtu, v[j].wPoll);
        cprintf(DUPLICATE_SCAN, static_cast<int>(channel), v[j].wRtu, v[j].wPoll);
#undef DUPLICATE_SCAN
    }
    // Compacts in place: k never runs ahead of j, so no record is overwritten before it has been
    // copied.
    size_t k = 0;
    for (size_t j = 0; j < v.size(); ++j)
        if (!gone[j]) v[k++] = v[j];
    v.resize(k);
}

// Report count of a poll table: low 16 bits signed, per entry, never past the object.
size_t uReportEntries(uint32_t bytes, size_t entry, size_t fit) {
    // The report can list fewer entries than the node holds, since uScanEntries uses all 32 bits.
    // 65540 (0x10004) counts as 4 bytes here, and 32768 turns negative and gives no entries.
    const int16_t b = static_cast<int16_t>(bytes & 0xFFFF);
    if (b <= 0) return 0;
    return std::min(static_cast<size_t>(b) / entry, fit);
}

// The interleaved layout's size test (also chooses the long closing line).
bool bInterleavedSize(std::span<const uint8_t> p) {
    const size_t size = p.size();
    if (size < MAST_IL_TABLE) return false;
    // Held in 64 bits so that adding the table offset to a large stored count cannot wrap and
    // match the size by accident.
    const uint64_t il = rAt(p, MAST_IL_COUNT).u32();
    const uint64_t plain = rAt(p, MAST_TABLE_COUNT).u32();
    // One interleaved row gives 16 + 43 = 59 bytes. When the count at 31 explains the size as
    // well, the plain layout wins.
    return size == il + MAST_IL_TABLE && size != plain + MAST_TABLE;
}

// neverAsMinusOne: the delay table as the master setup kept it, a negative
// delay ("never") shown as -1.
void vReportMaster(const UffObject& o, bool neverAsMinusOne) {
    // Reads the object again instead of the node, so the table is shown as stored, including
    // duplicates that vRemoveDuplicates took out of the node.
    const std::span<const uint8_t> p = o.bytes();
    const size_t size = p.size();
    saltrune::ByteReader r(p);
    const std::string name(r.sFixed(16));
    const int type = r.i16();
    const unsigned autoStart = r.u8();
    const unsigned timeout = r.u16();
    const unsigned broadcast = r.u16();
    const unsigned interpoll = r.u16();
    const unsigned period = r.u32();
    const unsigned recover = r.u16();

    cprintf("\n  %-12s: %s", "Name", name.c_str());
    cprintf("\n  %-12s: %d", "Type", type);
    cprintf("\n  %-12s: %s", "Auto Start", autoStart ? "Yes" : "No");
    cprintf("\n  %-12s: %u msec", "Timeout", timeout);
    cprintf("\n  %-12s: %u msec delay", "Broadcast", broadcast);
    cprintf("\n  %-12s: %u msec delay", "Interpoll", interpoll);
    cprintf("\n  %-12s: %u sec", "Scan Period", period);
    cprintf("\n  %-12s: %u sec", "Net Recover", recover);

    const bool ilSize = bInterleavedSize(p);
    // The delay type is tested before the layout, so such a channel prints its delay table even
    // when the size also fits the interleaved form; only the closing line still follows ilSize.
    if (type == DELAY_CHANNEL) {
        const size_t n = uReportEntries(rAt(p, MAST_TABLE_COUNT).u32(), MAST_DELAY_ENTRY,
                                        (size - MAST_TABLE) / MAST_DELAY_ENTRY);
        cprintf("\n\n      RTU    Poll  Delay(sec)");
        cprintf("\n    =====  ======  ==========");
        saltrune::ByteReader e = rAt(p, MAST_TABLE);
        for (size_t i = 0; i < n; ++i) {
            const unsigned rtu = e.u16();
            const unsigned poll = e.u16();
            int delay = e.i16();
            if (neverAsMinusOne && delay < 0) delay = -1;
            cprintf("\n    %5d  %6d  %6d", rtu, poll, delay);
        }
    } else if (ilSize) {
        // One reader walks the four lane values and ends at offset 39, where the byte count is
        // read next; the order of these reads matters.
        saltrune::ByteReader h = rAt(p, MAST_TABLE_COUNT);
        cprintf("\n  %-12s: %u", "InterleavA", static_cast<unsigned>(h.u16()));
        cprintf("\n  %-12s: %u", "InterleavB", static_cast<unsigned>(h.u16()));
        cprintf("\n  %-12s: %u", "InterleavC", static_cast<unsigned>(h.u16()));
        cprintf("\n  %-12s: %u", "InterleavD", static_cast<unsigned>(h.u16()));
        const size_t n = uReportEntries(h.u32(), MAST_IL_ENTRY, (size - MAST_IL_TABLE) / MAST_IL_ENTRY);
        cprintf("\n\n    RTU-A  Poll-A  RTU-B  Poll-B  RTU-C  Poll-C  RTU-D  Poll-D");
        cprintf("\n\n    =====  ======  =====  ======  =====  ======  =====  ======");
        saltrune::ByteReader e = rAt(p, MAST_IL_TABLE);
        for (size_t i = 0; i < n; ++i) {
            const unsigned rtu = e.u16();
            const unsigned poll = e.u16();
            cprintf("\n    %5d  %6d", rtu, poll);
            for (size_t lane = 1; lane < 4; ++lane) {
                const unsigned laneRtu = e.u16();
                const unsigned lanePoll = e.u16();
                cprintf("  %5d  %6d", laneRtu, lanePoll);
            }
        }
    } else {
        const size_t n = uReportEntries(rAt(p, MAST_TABLE_COUNT).u32(), MAST_ENTRY,
                                        (size - MAST_TABLE) / MAST_ENTRY);
        cprintf("\n\n      RTU    Poll");
        cprintf("\n\n    =====  ======");
        saltrune::ByteReader e = rAt(p, MAST_TABLE);
        for (size_t i = 0; i < n; ++i) {
            const unsigned rtu = e.u16();
            const unsigned poll = e.u16();
            cprintf("\n    %5d  %6d", rtu, poll);
        }
    }
    if (ilSize)
        cprintf("\n    ----------------------------------------------------------\n");
    else
        cprintf("\n    -------------\n");
}

const char* sParity(unsigned p) {
    static const char* const names[] = {"None", "Odd", "Even"};
    // Values past the table read as "Even", in line with vSetupSerial, which cuts a larger parity
    // to 2.
    return p < 3 ? names[p] : "Even";
}

}  // namespace

int32_t lNameNumber(const char* name, size_t skip, size_t width) {
    if (!name || std::strlen(name) <= skip) return 0;
    vNoteNameField(name, skip, width);
    // Saturated well below the top so that the port renumbering cannot overflow.
    constexpr int64_t LIMIT = 0x7FFF0000;
    int64_t v = 0;
    // A null end means the width covers the rest of the name; the loop then stops at the
    // terminator, which is not a digit. "port12" with skip 4 gives 12, and with width 1 gives 1.
    const char* end = width < std::strlen(name + skip) ? name + skip + width : nullptr;
    for (const char* c = name + skip; c != end && *c >= '0' && *c <= '9'; ++c) {
        v = v * 10 + (*c - '0');
        // Capping after every digit keeps the next multiplication by ten far inside 64 bits,
        // however long the digit run is. A name with no digit at this place gives 0.
        if (v > LIMIT) v = LIMIT;
    }
    return static_cast<int32_t>(v);
}

int32_t lCutNumber(char* name, size_t at) {
    if (strnlen(name, 12) <= at) return 0;
    // The number has to be read before the cut, which removes its digits: "port12" cut at 4
    // returns 12 and leaves "port". A name that ends at or before the cut returns 0 unchanged.
    const int32_t v = lNameNumber(name, at);
    name[at] = '\0';
    return v;
}

uint16_t wRemapField16(const char* name, uint16_t raw, bool bSigned) {
    // The sign choice decides what 0xFFFF means: as a signed field it is -1 and returns unchanged
    // below, as an unsigned one it is port 65535 and goes on to renumbering.
    const int32_t v = bSigned ? static_cast<int16_t>(raw) : raw;
    if (v <= 3) return raw;
    const int32_t r = lRemapPort(v);
    // The limit follows the field's sign, 32767 or 65535; a result above it keeps the old number
    // rather than storing a truncated one.
    if (r > (bSigned ? INT16_MAX : UINT16_MAX)) {
        vReportError("ERROR: %s port %d renumbers to %d, beyond the record's field; kept as %d\n", name,
                     static_cast<int>(v), static_cast<int>(r), static_cast<int>(v));
        return raw;
    }
    return static_cast<uint16_t>(r);
}

void vRemapField16(const char* name, uint8_t* p, bool bSigned) {
    const uint16_t raw = saltrune::ByteReader(p, 2).u16();
    // Rewrites the two bytes in place, so p must point at two writable bytes of the record.
    saltrune::ByteWriter(std::span<uint8_t>(p, 2)).u16(wRemapField16(name, raw, bSigned));
}

void vSetupMaster(char* name, const uint8_t* object, size_t objectSize, MasterNode* node) {
    // On a short object the node stays in the list with no scan records.
    if (!bFillMaster(name, object, objectSize, node)) return;
    const std::span<const uint8_t> bytes(object, objectSize);
    const bool delay = node->lType == DELAY_CHANNEL;
    const size_t esz = delay ? MAST_DELAY_ENTRY : MAST_ENTRY;
    const size_t n = uScanEntries(node, bytes, esz);

    std::vector<MasterScanRecord> v;
    v.reserve(n);
    saltrune::ByteReader e = rAt(bytes, MAST_TABLE);
    for (size_t i = 0; i < n; ++i) {
        MasterScanRecord rec;
        rec.wRtu = e.u16();
        rec.wPoll = e.u16();
        rec.wSpare = 0xFFFF;
        uint16_t decide;
        if (!delay) {
            // The interval field has 16 bits, so a scan period of 70000 is stored as 70000 - 65536
            // = 4464.
            rec.wInterval = static_cast<uint16_t>(node->uScanPeriod & 0xFFFF);
            rec.uControl = SCAN_PERIODIC;
            // Plain entries have no delay, so the poll number decides: poll 65535 switches auto
            // start off for that entry.
            decide = rec.wPoll;
        } else {
            // A negative delay means "never".
            const int16_t raw = e.i16();
            const uint16_t d = raw < 0 ? NO_INTERVAL : static_cast<uint16_t>(raw);
            rec.wInterval = d;
            // With a scan period of 60, a delay of 30 is periodic and a delay of 90 is not; a
            // period of 0 makes every delay periodic.
            rec.uControl = (d <= node->uScanPeriod || node->uScanPeriod == 0) ? SCAN_PERIODIC : 0;
            decide = d;
        }
        rec.uControl |= (node->uAutoStart == 0 || decide == NO_INTERVAL) ? SCAN_NO_AUTO_START : SCAN_AUTO_START;
        v.push_back(rec);
    }
    vRemoveDuplicates(node->lChannel, v);
    node->scan = std::move(v);
    // Counted after the duplicates are gone, at 12 bytes a record: four 16-bit fields and one
    // 32-bit word.
    node->uScanBytes = static_cast<uint32_t>(12 * node->scan.size());
}

void vSetupSequence(char* name, const uint8_t* object, size_t objectSize, MasterNode* node) {
    if (!bFillMaster(name, object, objectSize, node)) return;
    // Entries are taken as 4 bytes whatever the channel type. Repeats are kept and stay in table
    // order, unlike in vSetupMaster, and the result goes to seq, leaving scan empty.
    const size_t n = uScanEntries(node, {object, objectSize}, MAST_ENTRY);
    std::vector<MasterScanRecord> v;
    v.reserve(n);
    saltrune::ByteReader e = rAt({object, objectSize}, MAST_TABLE);
    for (size_t i = 0; i < n; ++i) {
        MasterScanRecord rec;
        rec.wRtu = e.u16();
        rec.wPoll = e.u16();
        rec.wInterval = 0;
        rec.wSpare = 0xFFFF;
        rec.uControl = SCAN_PERIODIC | (node->uAutoStart ? SCAN_AUTO_START : SCAN_NO_AUTO_START);
        v.push_back(rec);
    }
    node->seq = std::move(v);
    node->uSeqBytes = static_cast<uint32_t>(12 * node->seq.size());
}

void vSetupSerial(char* name, const uint8_t* object, size_t objectSize, SerialPortNode* node) {
    if (objectSize < PORT_RECORD) {
        vShortRecord(name, objectSize, PORT_RECORD);
        return;
    }
    saltrune::ByteReader r(object, objectSize);
    const uint32_t baud = r.u32();
    uint16_t parity = r.u16();
    uint16_t data = r.u16();
    uint16_t stop = r.u16();
    node->iRxBuffer = r.i16();
    node->iTxBuffer = r.i16();
    int16_t up = r.i16();
    int16_t down = r.i16();
    if (!r.bOk()) return;

    // The name carries the original port number; the node and the buffer tables are both keyed by
    // the renumbered one.
    const int32_t port = lRemapPort(lNameNumber(name, 4));
    node->port = static_cast<uint32_t>(port);
    node->rawWord = baud;
    if (port >= 0 && port < PORT_TABLE_SIZE) {
        M._alRxBuffSize[port] = node->iRxBuffer;
        M._alTxBuffSize[port] = node->iTxBuffer;
    } else {
        vError("ERROR: %s is port %d, outside the buffer tables (0..%d)\n", name, static_cast<int>(port),
               PORT_TABLE_SIZE - 1);
    }
    node->resourceKey = static_cast<uint32_t>(lGetResourceKey());

    SerialSettings& s = node->settings;
    s.baud = baud;

    // The node keeps the repaired values; the report shows them.
    if (stop > 2) stop = 1;
    if (data > 8) data = 8;
    if (parity > 2) parity = 2;
    // Either value below -1 resets the pair, and this runs before the upper limit: -5 with 3000
    // becomes -1/-1, not 2000/50.
    if (up < -1 || down < -1) up = down = -1;
    // One value over the limit replaces both: 3000/10 and 10/2500 each become 2000/50.
    if (up > 2000 || down > 2000) {
        up = 2000;
        down = 50;
    }
    node->uParity = parity;
    node->uDataBits = data;
    node->uStopBits = stop;
    node->iWarmUp = up;
    node->iWarmDown = down;

    s.stop = stop;
    s.word = data;
    // Odd (1) sets parenb alone, Even (2) sets parenb and pareven, None (0) sets neither.
    s.parenb = parity != 0;
    s.pareven = parity == 2;
    s.parstick = 0;
    // The mode comes from the repaired pair: -1/-1 gives 0, 0/0 gives 1, and other pairs give 2
    // with their times kept, so 20/10 is mode 2.
    if (up == -1 && down == -1) {
        s.mode = 0;
        s.w_up = s.w_down = 0;
    } else if (up == 0 && down == 0) {
        s.mode = 1;
        s.w_up = s.w_down = 0;
    } else {
        s.mode = 2;
        s.w_up = up;
        s.w_down = down;
    }
}

void vSetupPstn(char* name, const uint8_t* object, size_t objectSize, PstnNode* node) {
    if (objectSize < PSTN_RECORD) {
        vShortRecord(name, objectSize, PSTN_RECORD);
        return;
    }
    saltrune::ByteReader r(object, objectSize);
    node->lNumber = lNameNumber(name, 4);
    // The reads follow the record's layout and must keep this order and these widths; the texts
    // take 200 bytes, with the TTL and the retry count behind them.
    vCopyText(node->acInit, r, 32);
    vCopyText(node->acDial, r, 32);
    vCopyText(node->acReserved, r, 16);
    vCopyText(node->acPrompt1, r, 16);
    vCopyText(node->acResp1, r, 24);
    vCopyText(node->acPrompt2, r, 16);
    vCopyText(node->acResp2, r, 24);
    vCopyText(node->acPrompt3, r, 16);
    vCopyText(node->acResp3, r, 24);
    node->uTtl = r.u32();
    node->uRetries = r.u16();
}

// ------------------------------------------------------------------ bodies

void vBodyMastChan(UffObject& o) {
    // Tested before the append, so a refused object leaves no empty master for vStepChannels to
    // make a directory for.
    if (!bBodyFits(o, MASTCHAN_FIXED, vRefuseShort)) return;
    MasterNode* node = M.chan.masters.append();
    // The customer name, compared without regard to case, decides whether the table lands in seq
    // or in scan.
    if (strcasecmp(S._sCustomer.c_str(), "Drummel") == 0)
        vSetupSequence(o.name, o.pData, o.uSize, node);
    else
        vSetupMaster(o.name, o.pData, o.uSize, node);
    // Abbreviated output skips the report only; the node is already filled.
    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    vReportMaster(o, strcasecmp(S._sCustomer.c_str(), "Drummel") != 0);
}

void vBodyPort(UffObject& o) {
    if (!bBodyFits(o, PORT_RECORD, vRefuseShort)) return;
    SerialPortNode* node = M.chan.serials.append();
    // Has to run before the report, which prints the repaired values: 9 stored data bits show as
    // 8.
    vSetupSerial(o.name, o.pData, o.uSize, node);
    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    cprintf("\n  %-12s: %u", "BaudRate", node->rawWord);
    cprintf("\n  %-12s: %s", "Parity", sParity(node->uParity));
    cprintf("\n  %-12s: %u", "Stop Bits", node->uStopBits);
    cprintf("\n  %-12s: %u", "Data Bits", node->uDataBits);
    cprintf("\n  %-12s: %d bytes", "RX Buffer", node->iRxBuffer);
    cprintf("\n  %-12s: %d bytes", "TX Buffer", node->iTxBuffer);
    cprintf("\n  %-12s: %d", "Warm Up", node->iWarmUp);
    cprintf("\n  %-12s: %d", "Warm Down", node->iWarmDown);
}

void vBodyPstn(UffObject& o) {
    // No abbreviated form: the report follows the print level alone.
    vReportHeader(o);
    if (o.uSize < PSTN_RECORD) {
        vShortRecord(o.name, o.uSize, PSTN_RECORD);
        return;
    }
    // Only a six-character name, the keyword and two more such as "pstn01", gets a node; a record
    // under another name is still reported.
    if (std::strlen(o.name) == 6) {
        vSetupPstn(o.name, o.pData, o.uSize, M.chan.pstns.append());
    }
    // The record's texts as stored, not as the node cut them.
    saltrune::ByteReader r(o.bytes());
    // Every call moves the shared reader on, so the texts must be read one after another in record
    // order, not as arguments of a single call.
    auto text = [&r](size_t width) { return std::string(r.sFixed(width)); };
    const std::string init = text(32), dial = text(32), reserved = text(16);
    const std::string prompt1 = text(16), resp1 = text(24), prompt2 = text(16), resp2 = text(24);
    const std::string prompt3 = text(16), resp3 = text(24);
    // Read signed here but unsigned in vSetupPstn: a stored 0xFFFFFFFF is reported as -1 while the
    // node holds 4294967295.
    const int32_t ttl = r.i32();
    const unsigned retries = r.u16();
    cprintf("\n  %-12s: %s", "Modem Init", init.c_str());
    cprintf("\n  %-12s: %s", "Dial String", dial.c_str());
    cprintf("\n  %-12s: %s", "Reserved", reserved.c_str());
    cprintf("\n  %-12s: %s", "1st Prompt", prompt1.c_str());
    cprintf("\n  %-12s: %s", "1st Response", resp1.c_str());
    cprintf("\n  %-12s: %s", "2nd Prompt", prompt2.c_str());
    cprintf("\n  %-12s: %s", "2nd Response", resp2.c_str());
    cprintf("\n  %-12s: %s", "3rd Prompt", prompt3.c_str());
    cprintf("\n  %-12s: %s", "3rd Response", resp3.c_str());
    // Printed as a long on a 32-bit target.
    cprintf("\n  %-12s: %ld seconds", "Network TTL", static_cast<long>(ttl));
    cprintf("\n  %-12s: %u", "Retry Limit", retries);
}

}  // namespace uff
