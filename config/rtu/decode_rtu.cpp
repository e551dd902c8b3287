// The RTU object ("os"): node building, poll-table conversion into the
// masters' record layouts, and the object's report.
#include "rtu/decode_rtu.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "front/console.hpp"
#include "channel/decode_channel.hpp"
#include "front/report.hpp"
#include "rtu/report_polls.hpp"
#include "saltrune/files/rtu_config.hpp"
#include "saltrune/files/rtu_config_families.hpp"
#include "saltrune/wire.hpp"
#include "front/uff_object.hpp"
#include "rtu/rtu_rows.hpp"

namespace uff {

namespace {

// Option keys tested here that the model has no name for.

// Object offsets.
constexpr size_t OFF_NAME = 0;
// vSetupRtu reads these fields one after another without using the offsets, while vBodyRtu reads
// them by offset, so a change of layout has to be made in both places.
constexpr size_t OFF_ADDRESS = 16;
constexpr size_t OFF_PROTOCOL = 18;
constexpr size_t OFF_RETRIES = 20;
constexpr size_t OFF_STATUS = 22;
constexpr size_t OFF_RBE = 24;
constexpr size_t OFF_POLL_LEN = 26;

constexpr size_t DF1_ADDRESS_FIELD = 20;
// Size of the 0xFFFFFFFF mark that vTail puts into the last bytes of an output record.
constexpr size_t FF_TAIL = 4;

// The RTU address that selects the other port name in vAddKalvetPort and has its channel recorded
// separately in vSetupRtu.
constexpr int32_t KALVET_SECOND_LINK = 123;

using Span = std::span<const uint8_t>;

// A reader over the object placed at off (failed when off is past the end).
saltrune::ByteReader rAt(Span object, size_t off) {
    saltrune::ByteReader r(object);
    r.bSeek(off);
    return r;
}

// The next k bytes of the reader as a copy (fewer when the reader ends first).
std::vector<uint8_t> vTake(saltrune::ByteReader& r, size_t k) {
    // Sized to what is left before reading, so the copy has no padding when the reader runs out.
    std::vector<uint8_t> v(std::min(k, r.uLeft()));
    r.bBytes(v.data(), v.size());
    return v;
}

// The protocol word as the RTU keeps it: 130 stands for 129 under the option.
int32_t lObjectProtocol(uint16_t stored) {
    return stored == 130 && S.bOpt(OPT_CAMP_IS_PROT_129) ? 129 : stored;
}

// The poll-table length, limited to the bytes the object holds.
size_t uPollLength(Span object, const char* name, bool report) {
    // The object must be at least RTU_OBJECT_HEADER bytes long, or the unsigned subtraction wraps
    // to a huge size; vSetupRtu checks this before calling. An announced 500 bytes with 180
    // present gives 180.
    const uint32_t announced = rAt(object, OFF_POLL_LEN).u32();
    const size_t present = object.size() - RTU_OBJECT_HEADER;
    if (announced <= present) return announced;
    // The caller passes false when the same object has already been reported, so the message
    // appears once.
    if (report)
        vReportError("\nERROR: %s poll table of %u bytes exceeds the object; %zu bytes kept\n", name, announced,
                     present);
    return present;
}

// One converted table: k whole records of n bytes become records of `out`
// bytes in the node's own table, zero-filled.
class Converter {
public:
    // Bytes that do not fill a whole record are dropped: 50 input bytes at n = 18 and out = 24
    // give 2 records, 14 bytes are left out, and the node's table becomes 48 bytes. The count
    // keeps its low 16 bits, and n must not be 0.
    Converter(RtuConfigNode* node, Span poll, size_t n, size_t out)
        : node_(node), poll_(poll), n_(n), out_(out), k_((poll.size() / n) & 0xFFFF) {
        // The zero fill matters, because the conversions write only some bytes of each output
        // record and rely on the gaps being 0.
        node_->poll.assign(k_ * out_, 0);
        node_->uPollBytes = static_cast<uint32_t>(k_ * out_);
    }
    size_t uCount() const { return k_; }
    // Record i as read and as written, each bounded by its own size.
    saltrune::ByteReader rIn(size_t i) const { return saltrune::ByteReader(poll_.subspan(i * n_, n_)); }
    // The writer points straight into the node's table, so the table must not be resized while one
    // is in use.
    saltrune::ByteWriter wOut(size_t i) { return saltrune::ByteWriter(node_->poll.data() + i * out_, out_); }
    // The record's input bytes at the front of its output record.
    void vCopy(size_t i) { rIn(i).bBytes(node_->poll.data() + i * out_, n_); }
    // The FF tail that ends output record i.
    void vTail(size_t i) {
        // Overwrites the last four bytes of the record, so out has to exceed the copied data by at
        // least that much.
        saltrune::ByteWriter w = wOut(i);
        w.bSeek(out_ - FF_TAIL);
        w.u32(0xFFFFFFFFu);
    }
    // Record copied to the front, FF tail at the end.
    void vCopyTail() {
        for (size_t i = 0; i < k_; ++i) {
            vCopy(i);
            vTail(i);
        }
    }
    // Record copied, 1-based position behind it, FF tail.
    void vCopyIndexTail() {
        // With 18 input bytes and 24 output bytes, bytes 0 to 17 are the copy, 18 and 19 the
        // position, and 20 to 23 the tail. The output size therefore has to be at least n + 6.
        for (size_t i = 0; i < k_; ++i) {
            vCopy(i);
            saltrune::ByteWriter w = wOut(i);
            w.bSeek(n_);
            w.u16(static_cast<uint16_t>(i + 1));
            vTail(i);
        }
    }

private:
    // Neither the node nor the poll bytes are owned; both must outlive the converter.
    RtuConfigNode* node_;
    Span poll_;
    size_t n_, out_, k_;
};

// Words w1..wN of the record placed at the given output offsets, FF tail.
template <size_t N>
void vSpreadWords(Converter& c, const size_t (&at)[N]) {
    // Input words are taken in order and only the output position jumps. With the offsets of
    // protocol 140, the fifth word (input bytes 8 and 9) goes to offset 10, and output bytes 8 and
    // 9 stay zero. N words must fit into the input record.
    for (size_t i = 0; i < c.uCount(); ++i) {
        saltrune::ByteReader in = c.rIn(i);
        saltrune::ByteWriter out = c.wOut(i);
        for (size_t w = 0; w < N; ++w) {
            out.bSeek(at[w]);
            out.u16(in.u16());
        }
        c.vTail(i);
    }
}

// Copies the table first and then scans the input again, since the promotion depends on the word
// at offset 12 of each record. It changes the node's protocol only; the caller chose the
// conversion by its own copy.
void vConvertLegacy(Converter& c, RtuConfigNode* node) {
    c.vCopyIndexTail();
    // The first group with a model number promotes the RTU to its extended protocol, once.
    for (size_t i = 0; i < c.uCount(); ++i) {
        saltrune::ByteReader in = c.rIn(i);
        in.bSeek(12);
        const uint16_t model = in.u16();
        if (model >= 1 && model <= 10) {
            // Protocol 4 becomes 2004. A value already above 2000 is left alone, so the offset is
            // not added twice.
            if (node->lProtocol <= 2000) node->lProtocol += 2000;
            break;
        }
    }
}

// An input record is 2 + 1 + 2 + 2 = 7 bytes: register, format, count and database address.
void vConvertModbus(Converter& c) {
    for (size_t i = 0; i < c.uCount(); ++i) {
        saltrune::ByteReader in = c.rIn(i);
        // Held in 32 bits because the offset can carry it past 65535. With the top format bit set,
        // register 99 becomes 40100; the format byte itself is stored with that bit still in it.
        uint32_t source = in.u16();
        const uint8_t format = in.u8();
        const uint16_t count = in.u16();
        const uint16_t db = in.u16();
        if (format & 0x80) source += 40001;  // holding-register form
        saltrune::rtucfg::ModbusPollRecord rec;
        rec.uRegister = source;
        rec.bFormat = format;
        rec.iCount = static_cast<int16_t>(count);
        rec.uDbAddress = db;
        saltrune::ByteWriter out = c.wOut(i);
        rec.bWrite(out);
    }
}

// Moves the fields across without arithmetic. The reads add up to 1 + 1 + 2 + 2 = 6 bytes, the
// input size vConvertPolls passes for these protocols.
void vConvertDnp(Converter& c) {
    for (size_t i = 0; i < c.uCount(); ++i) {
        saltrune::ByteReader in = c.rIn(i);
        const uint8_t object = in.u8();
        const uint8_t variation = in.u8();
        const int16_t start = in.i16();
        const uint16_t count = in.u16();
        saltrune::rtucfg::dnp::PollRecord rec;
        rec.uGroup = object;
        rec.uVariation = variation;
        rec.iFirst = start;
        rec.wLast = count;
        saltrune::ByteWriter out = c.wOut(i);
        rec.bWrite(out);
    }
}

// The layouts share a 20-byte address and two type bytes, then differ in the number of words: 20 +
// 2 + 4 = 26 bytes for the old table and 20 + 2 + 6 = 28 for the new one. The caller must size the
// converter by the same flag.
void vConvertDf1(Converter& c, bool newTable) {
    const size_t words = newTable ? 3 : 2;
    for (size_t i = 0; i < c.uCount(); ++i) {
        saltrune::ByteReader in = c.rIn(i);
        const std::string_view address = in.sFixed(DF1_ADDRESS_FIELD);
        // One byte longer than the field, so an address that fills all 20 bytes is still
        // terminated for strlen and for the conversion below.
        char text[DF1_ADDRESS_FIELD + 1] = {};
        std::memcpy(text, address.data(), address.size());
        uint8_t plcType = in.u8();
        const uint8_t dataType = in.u8();
        uint8_t tail[6] = {};
        in.bBytes(tail, 2 * words);
        // Binary addressing wanted: the ASCII form becomes the logical one
        // (the field keeps room for its terminator).
        if (plcType == 3 && S.bOpt(OPT_DF1_BIN_POLLS)) {
            plcType = 2;
            vDF1BinFromAscii(text, DF1_ADDRESS_FIELD);
        }
        saltrune::ByteWriter out = c.wOut(i);
        // The words were read as raw bytes first and are decoded here, because their meaning
        // depends on the layout: the new record has separate read and point counts, the old one a
        // single count.
        saltrune::ByteReader counts(tail, 2 * words);
        if (newTable) {
            saltrune::rtucfg::df1::PollRecordNew rec;
            std::memcpy(rec.acAddress, text, std::strlen(text));
            rec.bEncoding = plcType;
            rec.bKind = dataType;
            rec.wReadCount = counts.u16();
            rec.wPointCount = counts.u16();
            rec.uPointAddress = counts.u16();
            rec.bWrite(out);
        } else {
            saltrune::rtucfg::df1::PollRecordOld rec;
            std::memcpy(rec.acAddress, text, std::strlen(text));
            rec.bEncoding = plcType;
            rec.bKind = dataType;
            rec.wCount = counts.u16();
            rec.uPointAddress = counts.u16();
            rec.bWrite(out);
        }
    }
}

// Builds node->poll from the object's poll table by protocol.
void vConvertPolls(RtuConfigNode* node, int32_t protocol, Span object, size_t pollLen) {
    // pollLen must already be limited by uPollLength, since subspan does not check its bounds.
    const Span poll = object.subspan(RTU_OBJECT_HEADER, pollLen);
    // Records keep their size, but an incomplete one at the end is still dropped: with 14-byte
    // records, 30 bytes become 28.
    auto wholeRecords = [&](size_t n) {
        Converter c(node, poll, n, n);
        for (size_t i = 0; i < c.uCount(); ++i) c.vCopy(i);
    };
    // Unlike wholeRecords, this keeps every byte, including any that would not fill a record.
    auto keepAll = [&] {
        saltrune::ByteReader r(poll);
        node->poll = vTake(r, poll.size());
        node->uPollBytes = static_cast<uint32_t>(node->poll.size());
    };

    // Has to stand before the test for an empty table, which would otherwise return without
    // storing the byte.
    if (protocol == 40) {
        // The pass-through keeps a one-byte table even without poll bytes:
        // the byte at the table's place, 0 when the object ends there.
        node->poll.assign(1, rAt(object, RTU_OBJECT_HEADER).u8());
        node->uPollBytes = 1;
        return;
    }
    // Leaves node->poll as it is, so the caller has to clear it beforehand.
    if (pollLen == 0) return;

    // Switches on the protocol passed in, not on node->lProtocol, which vConvertLegacy may raise
    // by 2000.
    switch (protocol) {
    case 1: case 2: case 4: case 6: case 7: {
        Converter c(node, poll, 18, 24);
        vConvertLegacy(c, node);
        break;
    }
    case 12: case 13: case 14: case 15: case 21: case 60: case 999:
    case 180: case 181: case 182: case 183: case 184: case 185: case 186: case 187: {
        Converter c(node, poll, 7, saltrune::rtucfg::ModbusPollRecord::SIZE);
        vConvertModbus(c);
        break;
    }
    // The output is the 18 copied bytes plus the 4-byte tail, 22 in all. The other plain
    // copy-and-tail cases follow the same sum, such as 36 to 40 and 16 to 20; 30 to 36 and 34 to
    // 40 leave two zero bytes before the tail.
    case 18: case 31: case 32: case 33: case 168: case 169: case 1411: {
        Converter c(node, poll, 18, 22);
        c.vCopyTail();
        break;
    }
    // Same sizes as the first group, but without its search for a model number, so the protocol is
    // never promoted here.
    case 34: case 36: {
        Converter c(node, poll, 18, 24);
        c.vCopyIndexTail();
        break;
    }
    case 45: {
        Converter c(node, poll, 36, 40);
        c.vCopyTail();
        break;
    }
    case 61: case 120: case 173: case 174: case 990: case 991: case 992: {
        Converter c(node, poll, 16, 20);
        c.vCopyTail();
        break;
    }
    case 63: case 64: case 66: case 69: {
        // Read once, so that the input size, the output size and the conversion all agree on the
        // layout.
        const bool newTable = S.bOpt(OPT_DF1_NEWPOLLTBL);
        Converter c(node, poll, newTable ? 28 : 26,
                    newTable ? saltrune::rtucfg::df1::PollRecordNew::SIZE : saltrune::rtucfg::df1::PollRecordOld::SIZE);
        vConvertDf1(c, newTable);
        break;
    }
    case 77: {
        Converter c(node, poll, 10, 14);
        c.vCopyTail();
        break;
    }
    case 96: {
        Converter c(node, poll, 18, 24);  // bytes 18-19 stay zero
        c.vCopyTail();
        break;
    }
    case 130: case 131: {
        Converter c(node, poll, 6, saltrune::rtucfg::dnp::PollRecord::SIZE);
        vConvertDnp(c);
        break;
    }
    // The last word ends at byte 23 and the tail starts at 26, so bytes 24 and 25 remain zero
    // along with the gaps in the offset list.
    case 140: case 141: {
        Converter c(node, poll, 18, 30);
        static constexpr size_t at[9] = {0, 2, 4, 6, 10, 14, 18, 20, 22};
        vSpreadWords(c, at);
        break;
    }
    // Ten words, 20 input bytes. The last one ends at byte 25 and the tail starts at 28.
    case 144: case 145: {
        Converter c(node, poll, 20, 32);
        static constexpr size_t at[10] = {0, 2, 4, 6, 8, 12, 16, 20, 22, 24};
        vSpreadWords(c, at);
        break;
    }
    case 150: case 151: {
        Converter c(node, poll, 30, 36);
        c.vCopyTail();
        break;
    }
    case 155: case 156: {
        Converter c(node, poll, 34, 40);
        c.vCopyTail();
        break;
    }
    case 110: wholeRecords(14); break;
    case 240: wholeRecords(78); break;
    case 260: wholeRecords(40); break;
    case 270: wholeRecords(54); break;
    case 280: case 281: case 282: wholeRecords(20); break;
    case 283: wholeRecords(22); break;
    case 310: case 311: wholeRecords(24); break;
    default: keepAll(); break;  // kept as read, the writers decide
    }
}

// The report prints an opening parenthesis before the text and nothing after it, so a closing one
// appears only where the text holds it.
struct Caption {
    int32_t protocol;
    const char* text;
};

// Searched from the top and the first match is returned, so a number should appear once; the order
// is free. Captions that depend on an option or contain a computed number are handled in
// sRtuProtocolCaption instead.
constexpr Caption CAPTIONS[] = {
    {1, "Lorimer A Ack Cmds)"},
    {2, "Lorimer A/Lorimer Mini)"},
    {4, "Lorimer B Series)"},
    {6, "Lorimer C No Data)"},
    {7, "Lorimer D AI)"},
    {10, "Old Modbus 16 bit)"},
    {11, "Old ASCII Modbus 16 bit)"},
    {12, "Modbus 32)"},
    {13, "ASCII Modbus 32)"},
    {14, "Open Modbus-TCP)"},
    {15, "Binary Ludsen Modbus)"},
    {16, "Teledyne Geotech TC-6088)"},
    {18, "eBus Magic)"},
    {21, "SPY Modbus 32)"},
    {31, "Quantum to Modbus"},
    {32, "TCAP to Modbus)"},
    {33, "Spy TCAP to Modbus)"},
    {34, "CA - Spoof Cmds)"},
    {36, "CA - Passthrough Cmds)"},
    {37, "TI - Passthrough Cmds)"},
    {40, "Generic Passthrough)"},
    {44, "Amoco AI-NET)"},
    {45, "Ferranti MK3a)"},
    {60, "MT-700)"},
    {61, "GE CCM2)"},
    {63, "AllenBradley DF1 PLC-5)"},
    {64, "A-B DF1 PLC/5 and PLC/2)"},
    {66, "A-B CSP/PCCC Port 2222)"},
    {67, "SpinWave ASCII"},
    {69, "A-B PLC2 Unolicited Serial)"},
    {77, "NMEA SPY)"},
    {90, "HART Smart Transmitter)"},
    {95, "RDAC Bit Sync)"},
    {96, "Foxboro.Systronics)"},
    {100, "Valmet Series 5 CRC16)"},
    {101, "Valmet Series 5 LRC-8)"},
    {110, "Galveston-Houston Published)"},
    {120, "GE SRTP TCP/IP)"},
    {123, "HW-7024 SPY Mode Optional"},
    {124, "HW-7024"},
    {125, "TRW-2000 SPY Mode Optional"},
    {126, "TRW-2000"},
    {127, "Bristol-Babcock BSAP"},
    {129, "TI CAMP"},
    {131, "DNP-3 TCP/IP"},
    {140, "Conitel 2020)"},
    {141, "Conitel 2020)"},
    {144, "CDC 44-500)"},
    {145, "CDC 44-500)"},
    {150, "SPS L&G)"},
    {151, "SPS L&G)"},
    {155, "8979 L&G)"},
    {156, "8979 L&G)"},
    {163, "Rockwell LOGIX PLCs)"},
    {168, "Square D RNIM)"},
    {169, "Square D Symax)"},
    {173, "Omron C200)"},
    {174, "Omron FINS-UDP)"},
    {180, "L&J Tankway Graycode 1/16s Inches"},
    {181, "L&J Tankway Graycode 1/32s Inches"},
    {182, "L&J Tankway Graycode 1/100s Feet"},
    {183, "L&J Tankway Decimal 1/16s Inches"},
    {184, "L&J Tankway Decimal 1/32s Inches"},
    {185, "L&J Tankway Decimal 1/100s Feet"},
    {205, "BACnet-IP)"},
    {240, "Fisher-ROC)"},
    {250, "Wireless HART)"},
    {260, "S&C MicroAT)"},
    {270, "ABB TotalFlow DB2 Regs for X-Series)"},
    {271, "ABB TotalFlow DB2 Regs for X-Series)"},
    {280, "Tano-5 Kelmor)"},
    {281, "Tano-10 Kelmor)"},
    {282, "Tano-105M Kelmor)"},
    {283, "Wesdac Wendry CA)"},
    {310, "MELSEC UDP/IP"},
    {311, "MELSEC TCP/IP"},
    {990, "Read/Write Internal Master or to DBM if no Poll Record)"},
    {991, "Read/Only Internal Master)"},
    {992, "Read/Write Internal Master only)"},
    {996, "Kalvet Segment RTU)"},
    {997, "Kalvet Virtual RTU)"},
    {998, "System Status/Control)"},
    {999, "Kalvet Interpreter)"},
    {1279, "Cooper 2179)"},
    {1411, "I-Button via DS-1411-009)"},
    {1939, "J1939)"},
};

// The port record an interpreter RTU's PLC link gets: 19200 8N1, 4095-byte
// buffers, no RTS handshake.
void vAddKalvetPort(int32_t address) {
    // Zeroed first, so whatever lies behind the fields written below is passed on as 0.
    uint8_t rec[PORT_RECORD] = {};
    saltrune::ByteWriter w(rec, sizeof rec);
    w.u32(19200);
    w.u16(0);
    w.u16(8);
    w.u16(1);
    w.i16(4095);
    w.i16(4095);
    w.u16(0xFFFF);
    w.u16(0xFFFF);
    char name[16];
    // Address 123 gives "port69", any other address "port067".
    if (address == KALVET_SECOND_LINK)
        std::snprintf(name, sizeof name, "port%02d", 69);
    else
        std::snprintf(name, sizeof name, "port0%02d", 67);
    // Each call appends another serial entry to the model.
    vSetupSerial(name, rec, sizeof rec, M.chan.serials.append());
}

void vReportExtraBytes(const RtuConfigNode* node) {
    cprintf("\n Detected %d Extra Bytes\n\r... ", static_cast<int>(node->ext.size()));
    // At print levels above 14 only the byte count is shown, without the dump.
    if (wPrintLevel <= 14) {
        std::string s;
        s.reserve(3 * node->ext.size());
        // Room for two hex digits, a space and the terminator.
        char b[4];
        for (uint8_t v : node->ext) {
            std::snprintf(b, sizeof b, "%02x ", v);
            s += b;
        }
        cprintf("%s", s.c_str());
    }
    cprintf(" ...\n");
}

// Handed to bHeaderThenBodyFits in vBodyRtu as the refusal message for an object too short for the
// header.
void vRefuseShort(const UffObject& o, size_t need) {
    vReportError("\nERROR: %s has %zu bytes, shorter than the %zu-byte RTU header; not configured\n", o.shown,
                 static_cast<size_t>(o.uSize), need);
}

}  // namespace

// Returns a string by value, because several captions are formatted into the local buffer. The
// switch covers the special cases and the table the fixed texts; a number found in neither gets
// the unknown caption.
std::string sRtuProtocolCaption(int32_t protocol) {
    char buf[64];
    switch (protocol) {
    case 130:
        return S.bOpt(OPT_QH5_DNP_OBJECTS) ? "DNP-3 Serial OLD QH5)" : "DNP-3 Serial";
    case 186:
        std::snprintf(buf, sizeof buf, "L&J Tankway ? %d ", static_cast<int>(protocol));
        return buf;
    case 187:
        std::snprintf(buf, sizeof buf, "L&J Tankway ? %d", static_cast<int>(protocol));
        return buf;
    case 299:
        // Integer division drops the last two digits, so 299 is shown as 200.
        std::snprintf(buf, sizeof buf, "Siemens S7 %d)", static_cast<int>(protocol / 100 * 100));
        return buf;
    case 300:
    case 301:
        std::snprintf(buf, sizeof buf, "Siemens S7 %d)", static_cast<int>(protocol));
        return buf;
    default:
        break;
    }
    for (const Caption& c : CAPTIONS)
        if (c.protocol == protocol) return c.text;
    std::snprintf(buf, sizeof buf, "UNKNOWN PROTOCOL %d)", static_cast<int>(protocol));
    return buf;
}

void vDF1BinFromAscii(char* text, size_t capacity) {
    if (!text || text[0] != '$') return;
    char* sep = std::strchr(text, ':');
    // The colon is tried first; a dot is taken as the separator only when there is no colon.
    if (!sep) sep = std::strchr(text, '.');
    if (!sep) return;

    const size_t sepAt = static_cast<size_t>(sep - text);
    // The file number follows the "$" and the one-letter file type.
    const std::string file = sepAt > 2 ? std::string(text + 2, sepAt - 2) : std::string();
    const char* element = sep + 1;
    size_t elementLen = std::strlen(element);
    // Cuts the element at its first non-digit, so "10/3" gives "10". The terminator counts as a
    // non-digit, which ends the scan of a purely numeric element at its full length.
    for (size_t i = 0; i < 17 && i < elementLen + 1; ++i) {
        if (element[i] < '0' || element[i] > '9') {
            elementLen = i;
            break;
        }
    }
    const std::string result = "0." + file + "." + std::string(element, elementLen) + ".0";
    // The result can be longer than the input, as 6 characters become 8 in "$N7:10". With a
    // capacity of 20 at most 19 characters fit beside the terminator; when they do not, the text
    // is left unchanged.
    if (result.size() + 1 > capacity) {
        vReportError("\nERROR: DF1 address %s would become %s, longer than its field; kept as read\n", text,
                     result.c_str());
        return;
    }
    std::memcpy(text, result.c_str(), result.size() + 1);
}

void vSetupRtu(char* name, const uint8_t* object, size_t objectSize, RtuConfigNode* node) {
    // Copied now because the name is cut in place further down, and the later messages need it
    // whole.
    const std::string fullName = name ? name : "";
    if (!object || objectSize < RTU_OBJECT_HEADER) {
        vReportError("\nERROR: %s has %zu bytes, shorter than the %zu-byte RTU header; not configured\n",
                     fullName.c_str(), objectSize, RTU_OBJECT_HEADER);
        return;
    }
    const Span obj(object, objectSize);

    // Back to front, cutting the name as each field is taken.
    if (name) {
        // Each cut removes digits already taken, so the next number ends where it should. With
        // "os010203" the text from offset 6 is "03", then from offset 4 it is "02", then from
        // offset 2 it is "01"; without the cuts the last one would still read "010203". The
        // caller's buffer is left shortened.
        const size_t len = std::strlen(name);
        node->lInstance = lNameNumber(name, 6);
        if (len > 6) name[6] = '\0';
        node->lCircuit = lNameNumber(name, 4);
        if (len > 4) name[4] = '\0';
        node->lChannel = lNameNumber(name, 2);
    }
    saltrune::ByteReader r(obj);
    r.bBytes(node->acName, sizeof node->acName);
    node->lAddress = r.u16();
    // Kept in a local, since the conversion may change node->lProtocol while the choice of layout
    // must follow the object's own number.
    const int32_t protocol = lObjectProtocol(r.u16());
    node->lProtocol = protocol;
    node->uBroadcast = 10;
    node->uStringBytes = 0;

    if (protocol == 999) {
        // The channel comes from the object's name and indexes a fixed array, so it is checked
        // first. An RTU outside the range is reported but still set up below.
        if (node->lChannel >= 0 && node->lChannel < MAX_CHANNELS) {
            M.rtu.wNumKalvet[node->lChannel] = static_cast<uint16_t>(node->lAddress);
            if (node->lAddress == KALVET_SECOND_LINK) M.rtu.u2ndKalCirChannel = static_cast<uint16_t>(node->lChannel);
        } else {
            vReportError("\nERROR: %s Kalvet RTU %d is on channel %d; channels end at %d, not recorded\n",
                         fullName.c_str(), static_cast<int>(node->lAddress), static_cast<int>(node->lChannel),
                         MAX_CHANNELS - 1);
        }
    }

    // The object counts retries and the node counts attempts, so 3 becomes 4. Widening before the
    // addition lets 65535 become 65536 instead of wrapping to 0.
    node->uTries = static_cast<uint32_t>(r.u16()) + 1;
    node->uStatusReg = r.u16();
    node->uRbeEnable = r.u16();

    const size_t pollLen = uPollLength(obj, fullName.c_str(), true);
    // A first value only: the conversions replace it with the size of the table they build.
    node->uPollBytes = static_cast<uint32_t>(pollLen);
    // vConvertPolls does not touch the table when there are no poll bytes, so old contents would
    // survive without this.
    node->poll.clear();
    vConvertPolls(node, protocol, obj, pollLen);
    if (node->poll.empty()) node->uPollBytes = 0;

    // What follows the poll table goes to some masters' files as it stands.
    saltrune::ByteReader rest = rAt(obj, RTU_OBJECT_HEADER + pollLen);
    node->ext = vTake(rest, rest.uLeft());
}

void vBodyRtu(UffObject& o) {
    if (!bHeaderThenBodyFits(o, RTU_OBJECT_HEADER, vRefuseShort)) return;
    const bool abbr = S.AbbrOut == 1;
    const bool qh5 = S.bOpt(OPT_QH5_DNP_OBJECTS);
    const Span obj = o.bytes();

    // Stays null under the OPT_QH5_DNP_OBJECTS option: the object is then reported without being
    // added to the RTU list, and the code below has to allow for that.
    RtuConfigNode* node = nullptr;
    if (!qh5) {
        node = M.rtu.rtus.append();
        vSetupRtu(o.name, obj.data(), obj.size(), node);  // reports a poll length beyond the object
    }
    // Reports an excessive length only when vSetupRtu did not run, as it has already done so
    // otherwise. o.shown is used because vSetupRtu cuts o.name.
    const size_t pollLen = uPollLength(obj, o.shown, node == nullptr);

    // The protocol as the RTU keeps it (the raw word when no RTU was set up).
    const uint16_t storedProtocol = rAt(obj, OFF_PROTOCOL).u16();
    // Taken from the object again, because node->lProtocol may have been promoted by 2000 and the
    // report and the switch below need the plain number.
    const int32_t protocol = node ? lObjectProtocol(storedProtocol) : storedProtocol;
    const uint16_t address = rAt(obj, OFF_ADDRESS).u16();

    if (!abbr) {
        cprintf("\n  Name        : %s", std::string(rAt(obj, OFF_NAME).sFixed(16)).c_str());
        // For protocols up to 7 the address word is two bytes, group in the low one and terminal
        // in the high one: 0x0201 shows as group 0x01 and terminal 0x02.
        if (protocol > 7) {
            cprintf("\n  RTU Address : %u", static_cast<unsigned>(address));
        } else {
            cprintf("\n  Ntwk Grp Adr: 0x%02X", static_cast<unsigned>(address & 0xFF));
            cprintf("\n  Ntwk Trm Adr: 0x%02X", static_cast<unsigned>(address >> 8));
        }
        cprintf("\n  Protocol    : %d (", static_cast<int>(protocol));
        cprintf("%s", sRtuProtocolCaption(protocol).c_str());
    }

    // Kept outside the report blocks because these change the model and must happen in the
    // abbreviated report too, and also when no node was set up. For 996 the last object's address
    // wins.
    switch (protocol) {
    case 205: ++M.wNumBACnetMasters; break;
    case 998: M.wNumSysControl = 1; break;
    case 996: M.rtu.wSegmentRtuAddr = address; break;
    case 999: vAddKalvetPort(address); break;
    default: break;
    }

    if (!abbr) {
        // Shows the retries as stored, one less than the node's uTries.
        cprintf("\n  Retries     : %d", static_cast<int>(rAt(obj, OFF_RETRIES).u16()));
        cprintf("\n  Stat HoldReg: %u", static_cast<unsigned>(rAt(obj, OFF_STATUS).u16()));
        cprintf("\n  Produce RBE?: %s", rAt(obj, OFF_RBE).u16() ? "Yes" : "No");
    }
    // Runs in the abbreviated report too, which it leaves empty except for
    // the hex dump of an unknown layout.
    uReportPollTable(o, protocol, pollLen);

    // The extra bytes are held by the node, so nothing can be listed when none was set up.
    if (!abbr && node && !node->ext.empty()) vReportExtraBytes(node);
}

}  // namespace uff
