// Bodies of the terminal, UDP, multiplexer and dial-backup objects: the
// model steps (at every print level) and the object reports.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "build/writers.hpp"
#include "channel/decode_channel.hpp"
#include "front/console.hpp"
#include "front/report.hpp"
#include "hostlinks/decode_hostlinks.hpp"
#include "hostlinks/hostlinks_rows.hpp"
#include "model/model.hpp"
#include "saltrune/wire.hpp"

namespace uff {

namespace {

using saltrune::ByteReader;

const char* sYesNo(unsigned v) { return v ? "Yes" : "No"; }

// A one-byte COM number renumbered in the object, as the reports show it.
uint8_t bRemapByte(uint8_t& b) {
    // The new number goes back into the object's byte, so a second call on the same byte would
    // pass an already renumbered port to lRemapPort. The port-table decoders renumber from the
    // object's bytes themselves and therefore have to run before a report that calls this.
    b = static_cast<uint8_t>(lRemapPort(b));
    return b;
}

// The port list of a terminal-server or UDP port table; a terminal server's
// Linux devices can be multiplexer channels (bit 6).
void vReportPortBytes(const UffObject& o, size_t fixed, int32_t count, bool bMuxChannels) {
    cprintf("\n\n    Port#");
    cprintf("\n    =====");
    // Only the low 16 bits of the count matter here, read as a signed number, and zero or less
    // lists nothing. The rest is cut to the bytes behind the fixed part: a count of 5 in a 13-byte
    // object with a fixed part of 10 lists three ports.
    const auto n16 = static_cast<int16_t>(count);
    const size_t fit = o.uSize > fixed ? o.uSize - fixed : 0;
    const size_t n = n16 > 0 ? std::min<size_t>(static_cast<size_t>(n16), fit) : 0;
    for (size_t k = 0; k < n; ++k) {
        uint8_t& b = o.pData[fixed + k];
        // Bit 7 marks a Linux device, whose byte stays as it is in the object; only plain COM
        // bytes are renumbered. In a terminal server's table 0xC1 prints ttyMUX1 and 0x81 prints
        // ttyS1. A UDP table keeps bit 6 as part of the number, so 0xC1 prints ttyS65 there.
        if (b & 0x80) {
            if (bMuxChannels && (b & 0x40))
                cprintf("\n  ttyMUX%d", b & 0x3F);
            else
                cprintf("\n  ttyS%d", b & (bMuxChannels ? 0x3F : 0x7F));
        } else {
            cprintf("\n    %5d", bRemapByte(b));
        }
    }
    cprintf("\n    -----\n");
}

void vReportTsModem(const TtyModem& m) {
    cprintf("\n      Kestrow PIC Bell 202T Modem\n");
    // The block's words were read as unsigned 16-bit values, and the detour through int16_t brings
    // their sign back, so 0xFFFF prints as -1. Word 3 skips this because it is shown as a hex
    // pattern.
    const auto v = [&](size_t i) { return static_cast<int>(static_cast<int16_t>(m[i])); };
    cprintf("\n  %-13s: %d", "Comm Port", v(0));
    cprintf("\n  %-13s: %d", "Uart Mode", v(1));
    cprintf("\n  %-13s: %d baud", "Modem Speed", v(2));
    cprintf("\n  %-13s: 0x%04x", "Carrier Mode", m[3]);
    cprintf("\n  %-13s: %d", "Soft Dekey", v(4));
    cprintf("\n  %-13s: %d", "Rx LSB to MSB", v(5));
    cprintf("\n  %-13s: %d", "Invert RX", v(6));
    cprintf("\n  %-13s: %d", "Demod Lock", v(7));
    cprintf("\n  %-13s: %d", "Frame Size", v(8));
    cprintf("\n  %-13s: %d", "Rx Idle Count", v(9));
    cprintf("\n  %-13s: %d", "Tx LSB to MSB", v(10));
    cprintf("\n  %-13s: %d", "Invert TX", v(11));
    cprintf("\n\n  ============\n");
}

// The names are padded to ten characters to keep the device table's columns aligned. An unlisted
// protocol gives a null pointer, which the caller has to test before printing; it then prints the
// number in a field of the same width.
const char* sMuxProtocol(unsigned p) {
    switch (p) {
        case 1: return "Vsat SNET ";
        case 2: return "RtuModbus ";
        case 3: return "GHFlow93  ";
        case 4: return "FloAuto07 ";
        case 5: return "Generic   ";
        case 6: return "AsciiMdbs ";
        case 7: return "TokenSNET ";
        case 8: return "DNP-3     ";
        case 11: return "GluttonIn ";
        case 12: return "SPYin/out ";
        default: return nullptr;
    }
}

// Takes the mode byte as it stands in the object, not the node's uMode, which also carries the
// 0x80 and 0x200 bits and would match none of these cases. An unlisted mode prints as empty text.
const char* sTtyClientMode(unsigned m) {
    switch (m) {
        case 0: return "Always Connected";
        case 1: return "Any Data";
        case 2: return "AT DT [match]";
        case 4: return "Monitor DCD pin";
        case 6: return "AT DT [match] and/or Monitor DCD";
        default: return "";
    }
}

// The listed paths are the same four that vSetupUdpGateway accepts. For another value the node
// falls back to mode 0, while the report still shows the object's own word as unknown.
const char* sUdpPath(unsigned p) {
    switch (p) {
        case 0: return "Async to UDP IP port";
        case 1: return "UDP IP to Async port";
        case 2: return "UDP Master Mode port pair";
        case 4: return "UDP Slave Mode port pair";
        default: return "Unknown UDP Mode????";
    }
}

template <size_t N>
void vCopyText(char (&dst)[N], std::string_view s) {
    // Clearing the whole array first leaves a NUL behind the text in every case, since at most N -
    // 1 characters are copied. The empty case is skipped because an empty view may hold a null
    // pointer, which memcpy must not be given.
    std::memset(dst, 0, N);
    if (!s.empty()) std::memcpy(dst, s.data(), std::min(s.size(), N - 1));
}

}  // namespace

// ------------------------------------------------------------ terminal server

void vBodyTtyServer(UffObject& o) {
    // An object that fails this check leaves no node behind, as the append comes after it. The
    // model step then runs at every print level, and the AbbrOut test cuts off nothing but the
    // report.
    if (!bBodyFits(o, TTYSERVER_RECORD)) return;
    vSetupTtyServer(o.name, o.pData, o.uSize, M.slv.ttyServers.append());
    if (S.AbbrOut == 1) return;
    ByteReader r(o.pData, o.uSize);
    const int service = r.i16();
    const int port = r.i16();
    const unsigned ttl = r.u16();
    // Services 7, 8 and 9 have names of their own; any other number is shown as a plain terminal
    // server, without an error.
    const char* kind = service == 7   ? "Printer Server"
                       : service == 8 ? "DF1 Half-Duplex Aware"
                       : service == 9 ? "DF1 Full-Duplex Aware"
                                      : "Terminal Server";
    vReportHeader(o);
    cprintf("\n  %-12s: %d (%s)", "Service", service, kind);
    cprintf("\n  %-12s: %d", "IP Port", port);
    cprintf("\n  %-12s: %u secs", "Time To Live", ttl);
}

void vBodyTsPort(UffObject& o) {
    if (!bBodyFits(o, TSPORT_FIXED)) return;
    // The node pointer is kept because the report has to ask it whether the setup call found a
    // modem block.
    TtyServerPortNode* node = M.slv.ttyServerPorts.append();
    vSetupTtyServerPort(o.name, o.pData, o.uSize, node);
    if (S.AbbrOut == 1) return;
    ByteReader r(o.pData, o.uSize);
    const int buf = r.i16();
    const int demark = r.i16();
    const int resp = r.i16();
    const int32_t count = r.i32();
    vReportHeader(o);
    cprintf("\n  %-12s: %d bytes", "Buffer Size", buf);
    cprintf("\n  %-12s: %d msec", "Demark Timer", demark);
    // The note goes with even timers up to 199: 20 gets it, 21 and 200 do not. Odd values are the
    // ones for which the decoder sets TSP_FLAG_DEMARK.
    if (demark % 2 == 0 && demark <= 199) cprintf(" (usleep(1000*Demrk) before SendtoComX)");
    cprintf("\n  %-12s: %d msec", "Resp Timeout", resp);
    if (resp & 1) cprintf(" If VirtCom...usleep(1000*Timout), no Flush TX Buffer)");
    // The setup call has already renumbered the modem's port and copied the block, so the node's
    // copy is printed. A count of -1 without a modem means the block was too short, and then
    // neither a block nor a port list appears. The list comes last because it renumbers the
    // object's bytes, which the setup call reads.
    if (node->modem)
        vReportTsModem(*node->modem);
    else if (count != -1)
        vReportPortBytes(o, TSPORT_FIXED, count, true);
}

void vBodyTsModbus(UffObject& o) {
    if (!bBodyFits(o, TSMODBUS_RECORD)) return;
    ByteReader r(o.pData, o.uSize);
    TtyServerProtNode* node = M.slv.ttyServerProts.append();
    node->lInstance = lNameNumber(o.name, 8);
    node->lProtocol = r.u16();
    // Bit 7 of the protocol word says that a timer word follows, and the low seven bits choose the
    // conversion. 0x82 is therefore RTU Modbus with a defragmentation timer, 0x02 the same without
    // one. The node keeps the word with bit 7 still in it.
    const bool defrag = (node->lProtocol & 0x80) != 0;
    if (defrag) {
        // A two-byte object passes the entry check although its protocol word promises a timer, so
        // the longer size is tested separately here. The object is not rejected for it; the node
        // stays in the model.
        if (o.uSize < TSMODBUS_DEFRAG)
            vReportError("ERROR: @@%s@@ has no defragmentation timer; 0 used\n", o.shown);
        node->lDefrag = r.u16();
    }
    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    cprintf("\n\n  Terminal Server OPEN TCP-Modbus Translator\n");
    const int conv = node->lProtocol & 0x7F;
    cprintf("\n  Protocol Conversion : %s", conv == 1 ? "ASCII Modbus" : conv == 2 ? "RTU Modbus" : "UNKNOWN Protocol");
    if (defrag) cprintf("\n  %-16s: %d msec", "Defrag.Timer", static_cast<int>(node->lDefrag));
    cprintf("\n");
}

// ------------------------------------------------------------ terminal client

void vBodyRevTnet(UffObject& o) {
    if (!bBodyFits(o, REVTNET_RECORD)) return;
    TtyClientNode* node = M.slv.ttyClients.append();
    vSetupTtyClient(o.name, o.pData, o.uSize, node);
    ByteReader r(o.pData, o.uSize);
    // Only an object of exactly 13 bytes has the time-to-live word, at offset 11 behind the basic
    // record. Any other accepted length is treated as having none.
    const bool ttl = o.uSize == REVTNET_TTL_RECORD;
    uint16_t ttlSeconds = 0;
    if (ttl) {
        r.bSeek(11);
        ttlSeconds = r.u16();
        // One 32-bit field carries both times: the reconnect delay in the low half, the time to
        // live in the high half. A delay of 30 and a time to live of 600 give 0x0258001E. Bit
        // 0x200 of the mode tells that the high half is in use. This has to follow
        // vSetupTtyClient, which assigns both fields afresh.
        node->uReconnect = (node->uReconnect & 0xFFFF) | (static_cast<uint32_t>(ttlSeconds) << 16);
        node->uMode |= 0x200;
    }
    if (S.AbbrOut == 1) return;
    // The reader may stand behind the time-to-live word, so it goes back to the start before the
    // basic fields are read for the report.
    r.bSeek(0);
    const int port = r.i16();
    const unsigned buf = r.u16(), demark = r.u16(), delay = r.u16();
    const unsigned at = r.u8(), dtr = r.u8(), mode = r.u8();
    vReportHeader(o);
    cprintf("\n    Instance=%u", node->uNumber);
    if (port & 0x80)
        cprintf("\n  %-18s: /dev/ttyS%d", "Comm Port", port & 0x7F);
    else
        cprintf("\n  %-18s: COM%d", "Comm Port", port);
    cprintf("\n  %-18s: %u bytes", "BuffSize", buf);
    cprintf("\n  %-18s: %u msec", "Demarcation", demark);
    cprintf("\n  %-18s: %u secs", "Reconn Delay", delay);
    // Any nonzero byte counts as Yes, and bit 1 adds the line feed: 1 prints Yes, 2 and 3 print
    // Yes with LineFeed.
    cprintf("\n  %-18s: %s%s", "OK to All AT Cmds", sYesNo(at), (at & 2) ? " with LineFeed" : "");
    cprintf("\n  %-18s: %s", "DTR Follow IP Lind", sYesNo(dtr));
    cprintf("\n  Operating Mode    : %s", sTtyClientMode(mode));
    if (ttl) cprintf("\n  NEW!! TimeToLive  : %d seconds", ttlSeconds);
}

namespace {

// One template serves both node types, which share the field names used here; the flag selects
// nothing but the heading.
template <class Node>
void vReportDorvaxe(const UffObject& o, const Node& n, bool aes) {
    vReportHeader(o);
    cprintf(aes ? "\n\n  AES Dorvaxe Authentication for Terminal Client %u\n"
                : "\n\n  Dorvaxe Authentication for Terminal Client %u\n",
            n.uClient);
    // The decoders copy key and unit as raw bytes, and text that fills its array has no NUL at the
    // end. strnlen stops at the array's size in that case. The key is printed through sMask, the
    // unit identifier in full.
    std::string key(n.acKey, strnlen(n.acKey, sizeof n.acKey));
    std::string unit(n.acUnit, strnlen(n.acUnit, sizeof n.acUnit));
    cprintf("\n  %-20s: %u", "Authentication Type", n.uType);
    cprintf("\n  %-20s: %u", "Authentication Tries", n.uTries);
    cprintf("\n  %-20s: %u secs", "Authen. Timeout", n.uTimeout);
    cprintf("\n  %-20s: %s", "Master Key", sMask(key));
    cprintf("\n  %-20s: %s", "Unit Identifier", unit.c_str());
    cprintf("\n");
}

}  // namespace

void vBodyAesDrvx(UffObject& o) {
    if (!bBodyFits(o, AESDRVX_RECORD)) return;
    // This object counts in both totals, since wNumDorvaxe covers the two kinds of record together
    // and wNumDorvaxeAES the AES ones among them.
    ++M.hl.wNumDorvaxe;
    ++M.hl.wNumDorvaxeAES;
    AesDorvaxeNode* node = M.slv.aesDorvaxes.append();
    vSetupAesDorvaxe(o.name, o.pData, o.uSize, node);
    if (S.AbbrOut != 1) vReportDorvaxe(o, *node, true);
}

void vBodyAthDrvx(UffObject& o) {
    if (!bBodyFits(o, ATHDRVX_RECORD)) return;
    ++M.hl.wNumDorvaxe;
    DorvaxeNode* node = M.slv.dorvaxes.append();
    vSetupDorvaxe(o.name, o.pData, o.uSize, node);
    // This record can name a scheme other than the plain one, and then it counts as AES as well.
    // The type is known only once the setup call has filled the node, so the second counter has to
    // wait for it.
    if (node->uType != DORVAXE_PLAIN_SCHEME) ++M.hl.wNumDorvaxeAES;
    if (S.AbbrOut != 1) vReportDorvaxe(o, *node, false);
}

// ------------------------------------------------------------ UDP router, gateway, ports

void vBodyUdpRout(UffObject& o) {
    if (!bBodyFits(o, UDPROUT_FIXED)) return;
    ++M.wNumUdp;
    UdpRouterNode* node = M.hl.udpRouters.append();
    // The scan reads at most two digits, and the instance stays 0 when the name has none behind
    // the keyword.
    int instance = 0;
    vNoteNameField(o.name, 7, 2);
    std::sscanf(o.name, "udprout%02d", &instance);
    node->lInstance = instance;

    ByteReader r(o.pData, o.uSize);
    vCopyText(node->acIface, r.sFixed(15));
    uint8_t ip[4];
    r.bBytes(ip, 4);
    vCopyText(node->acAddress, sDotted(ip));
    node->lPort = r.u16();
    const uint16_t flags = r.u16();
    node->lForwardBack = flags & 0xFF;
    const uint32_t table = r.u32();
    // Bit 8 of the flag word says that each output record ends in a 32-byte description, which
    // makes it 58 bytes long instead of 26. The count follows from that size: a table of 116 bytes
    // holds two described outputs. A remainder shorter than a record is dropped by the division.
    const bool desc = (flags & 0x100) != 0;
    const size_t rec = desc ? UDPROUT_OUTPUT_DESC : UDPROUT_OUTPUT;
    uint32_t count = table / rec;
    // The subtraction is unsigned and would wrap for an object shorter than its fixed part, which
    // is why the size check on entry has to come first.
    const size_t fit = (o.uSize - UDPROUT_FIXED) / rec;
    if (count > fit) {
        vReportError("ERROR: UdpRouter%02d announces %u outputs, the object holds %zu\n", instance, count, fit);
        count = static_cast<uint32_t>(fit);
    }
    // The second cut protects the node's fixed array. It works on the count already cut to the
    // object, so a table that is too long on both scores reports two errors.
    if (count > UDPROUT_OUTPUTS) {
        vReportError("ERROR: UdpRouter%02d lists %u outputs, %zu kept\n", instance, count, UDPROUT_OUTPUTS);
        count = static_cast<uint32_t>(UDPROUT_OUTPUTS);
    }
    // With descriptions the table is packed to 26-byte records in the object,
    // as the writers of the other forms see it; the report still shows them.
    std::vector<std::string> descriptions;
    // The loop takes every field, descriptions included, out of the object before the packing
    // below overwrites them.
    for (uint32_t k = 0; k < count; ++k) {
        ByteReader e(o.pData + UDPROUT_FIXED + k * rec, rec);
        UdpRouterOutput& out = node->outputs[k];
        vCopyText(out.acIface, e.sFixed(15));
        e.bBytes(ip, 4);
        vCopyText(out.acAddress, sDotted(ip));
        out.lPort = e.u16();
        out.lTtl = e.u16();
        out.lFilter = e.u8();
        out.lMaskSize = e.u16();
        if (desc) descriptions.emplace_back(e.sFixed(32));
    }
    node->lOutputCount = static_cast<int32_t>(count);
    if (desc) {
        // The size word at offset 23 is rewritten to match the packed table: three described
        // outputs go from 174 to 78 bytes. The object's own length stays the same, so this word
        // tells where the table ends.
        saltrune::ByteWriter lw(o.pData + 23, 4);
        lw.u32(count * static_cast<uint32_t>(UDPROUT_OUTPUT));
        // Record 0 is already in place. Going upwards is needed because a record's new place can
        // cover the old place of an earlier one: record 2 lands on table bytes 52 to 77, where
        // record 1 stood from byte 58 on, and that one has moved by then.
        for (uint32_t k = 1; k < count; ++k)
            std::memmove(o.pData + UDPROUT_FIXED + k * UDPROUT_OUTPUT, o.pData + UDPROUT_FIXED + k * rec, UDPROUT_OUTPUT);
    }
    // Offset 22 is the high byte of the flag word and holds the description bit. Clearing it makes
    // the object agree with the 26-byte records it now contains.
    o.pData[22] = 0;  // the flag word keeps its low byte

    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    cprintf("\n  Instance=%d", instance);
    cprintf("\n  %-16s: %s", "Interface Name", node->acIface);
    cprintf("\n  %-16s: %s", "IP Address", node->acAddress);
    cprintf("\n  %-16s: %d", "Serve UDP Port", static_cast<int>(node->lPort));
    cprintf("\n  %-16s: %s", "Forwarding Back?", sYesNo(static_cast<unsigned>(node->lForwardBack)));
    // The size is read from the object again, so a table with descriptions shows its packed size
    // here.
    ByteReader lr(o.pData + 23, 4);
    cprintf("\n    Table size=%u bytes", lr.u32());
    for (uint32_t k = 0; k < count; ++k) {
        const UdpRouterOutput& out = node->outputs[k];
        cprintf("\n    %-20s: %s", "Dest Interface Name", out.acIface);
        cprintf("\n    %-20s: %s", "Dest IP Address", out.acAddress);
        cprintf("\n    %-20s: %d", "Dest Port", static_cast<int>(out.lPort));
        cprintf("\n    %-20s: %d hops", "Multicast TTL", static_cast<int>(out.lTtl));
        cprintf("\n    %-20s: [%d]", "Packet Filter Mode", static_cast<int>(out.lFilter));
        cprintf("\n    %-20s: %d bytes", "Mask Packet size", static_cast<int>(out.lMaskSize));
        // The descriptions vector is filled only when the flag bit was set, so the same condition
        // has to guard the index.
        if (desc) cprintf("\n   General Description  : %s", descriptions[k].c_str());
    }
}

void vBodyUdpGtwy(UffObject& o) {
    if (!bBodyFits(o, UDPGTWY_RECORD)) return;
    UdpGatewayNode* node = M.slv.udpGateways.append();
    vSetupUdpGateway(o.name, o.pData, o.uSize, node);
    if (S.AbbrOut == 1) return;
    ByteReader r(o.pData, o.uSize);
    const unsigned service = r.u16();
    const unsigned path = r.u16();
    uint8_t ip[4];
    r.bBytes(ip, 4);
    const unsigned port = r.u16();
    const std::string domain(r.sFixed(65));
    // The fields are read in the object's order, which holds because separate declarators are
    // initialised from left to right. As arguments of one call the reads could happen in any
    // order.
    const unsigned text = r.u8(), crlf = r.u8(), count = r.u16(), crc = r.u16();
    const unsigned spare1 = r.u8(), spare2 = r.u8(), source = r.u16();
    vReportHeader(o);
    cprintf("\n  %-12s: %u (UDP Server/Client %u)", "Service", service, node->uNumber);
    cprintf("\n  Packet Path : %s", sUdpPath(path));
    cprintf("\n  %-12s: %03d.%03d.%03d.%03d", "UDP IP Addr", ip[0], ip[1], ip[2], ip[3]);
    cprintf("\n  %-12s: %u", "IP Port", port);
    if (domain.empty())
        cprintf("\n  %-12s: (no header, no DOMAIN in particular, any route)", "IP Domain");
    else
        cprintf("\n  %-12s: %s", "IP Domain", domain.c_str());
    cprintf("\n  %-12s: %s", "Add TextHdr?", sYesNo(text));
    cprintf("\n  %-12s: %s", "Add CR/LF?", crlf ? "Appended to Header" : "No");
    cprintf("\n  %-12s: %s", "Byte Count", count ? "Packet Size Indicated" : "No Size bytes");
    cprintf("\n  %-12s: %s", "Append CRC16", crc ? "Packet Validated" : "No");
    cprintf("\n  %-12s: 0x%x", "Spare 1", spare1);
    cprintf("\n  %-12s: 0x%x", "Spare 2", spare2);
    cprintf("\n  %-12s: %u", "SourcePort#", source);
}

void vBodyMcPort(UffObject& o) {
    if (!bBodyFits(o, MCPORT_FIXED)) return;
    vSetupUdpPort(o.name, o.pData, o.uSize, M.slv.udpPorts.append());
    if (S.AbbrOut == 1) return;
    ByteReader r(o.pData, o.uSize);
    const int buf = r.i16(), demark = r.i16(), mask = r.i16();
    const int32_t count = r.i32();
    vReportHeader(o);
    cprintf("\n  %-12s: %d bytes", "Buffer Size", buf);
    cprintf("\n  %-12s: %d msec", "Demark Timer", demark);
    cprintf("\n  %-12s: %d bytes", "Maskout Size", mask);
    // This comes after the setup call because the listing writes renumbered ports back into the
    // object. The last argument is false since a UDP table has no multiplexer channels.
    vReportPortBytes(o, MCPORT_FIXED, count, false);
}

// ------------------------------------------------------------ multiplexer, dial backup

void vBodyMuxMangr(UffObject& o) {
    if (!bBodyFits(o, MUX_FIXED)) return;
    vSetupMux(o.name, o.pData, o.uSize, M.slv.muxes.append());
    if (S.AbbrOut == 1) return;
    ByteReader r(o.pData, o.uSize);
    const int service = r.i16();
    const unsigned port = r.u16();
    const int buf = r.i16(), demark = r.i16(), tx = r.i16();
    const uint32_t table = r.u32();
    vReportHeader(o);
    cprintf("\n  %-12s: %d", "Service", service);
    cprintf("\n  %-12s: %u", "Comm Port", port & 0x7F);
    cprintf("\n  %-12s: %d bytes", "Buffer Size", buf);
    cprintf("\n  %-12s: %d msec", "Demarcation", demark);
    cprintf("\n  %-12s: %d msec", "TX Delay", tx);
    cprintf("\n\n    Serial Protocol  Positn/Min/Max Keys  BuffLn Comment");
    cprintf("\n    ====== ========  ====== ====== ====== ======");
    const auto n16 = static_cast<int16_t>(table & 0xFFFF);
    const size_t fit = (o.uSize - MUX_FIXED) / MUX_DEVICE;
    // The table word counts bytes, so 152 gives two devices. The listing follows the object and
    // does not apply the node's MUX_MAX_HOSTS limit, so hosts left out of the model can still
    // appear in it.
    const size_t n = n16 > 0 ? std::min<size_t>(static_cast<size_t>(n16) / MUX_DEVICE, fit) : 0;
    for (size_t k = 0; k < n; ++k) {
        uint8_t* d = o.pData + MUX_FIXED + k * MUX_DEVICE;
        ByteReader e(d, MUX_DEVICE);
        // The port is taken and renumbered directly in the object, and the reader then steps over
        // that byte to stay aligned with the fields behind it. The fields use 74 of the 76 bytes;
        // the next device is found by the fixed stride, not by where the reader stops.
        const unsigned com = bRemapByte(d[0]);
        e.u8();
        const unsigned proto = e.u8(), pos = e.u8(), min = e.u8(), max = e.u8(), len = e.u16();
        const std::string comment(e.sFixed(67));
        cprintf("\n  Comm%02u  ", com);
        if (const char* p = sMuxProtocol(proto))
            cprintf("%s", p);
        else
            cprintf("? %5u ? ", proto);
        cprintf(" %6u %6u %6u %6u %s", pos, min, max, len, comment.c_str());
    }
    cprintf("\n    -----------------\n");
}

void vBodyDialFallbk(UffObject& o) {
    if (!bBodyFits(o, DIALFB_FIXED)) return;
    DialFallbackRecord& d = M.slv.xDialFallback;
    // There is a single dial-backup record, so the count is set and not incremented. A further
    // object of this kind replaces the values of the one before.
    M.slv.wNumDialBkup = 1;
    // The port at offset 2 is renumbered in the object before the reader gets there, so the model
    // and the report both take the new number.
    vRemapField16(o.name, o.pData + 2, true);
    ByteReader r(o.pData, o.uSize);
    const int service = r.i16();
    const int port = r.i16();
    const unsigned maxMsg = r.u16(), minMsg = r.u16(), demark = r.u16();
    const int end1 = r.i16(), end2 = r.i16();
    const uint32_t table = r.u32();
    d = DialFallbackRecord{};
    d.lPort = port;
    d.lMaxMsg = static_cast<int32_t>(maxMsg);
    d.lMinMsg = static_cast<int32_t>(minMsg);
    d.lDemark = static_cast<int32_t>(demark);
    d.lEnd1 = end1;
    d.lEnd2 = end2;
    d.lRouted = 0;
    d.lRoutePort = -1;
    d.lChanCount = 0;

    // The table word counts bytes, four for each channel: a channel number and an enable word. A
    // size of 12 means three channels.
    const auto n16 = static_cast<int16_t>(table / 4);
    const size_t fit = (o.uSize - DIALFB_FIXED) / 4;
    size_t n = n16 > 0 ? static_cast<size_t>(n16) : 0;
    if (n > fit) {
        vReportError("ERROR: DialFallback announces %zu channels, the object holds %zu\n", n, fit);
        n = fit;
    }
    size_t dropped = 0;
    for (size_t k = 0; k < n; ++k) {
        ByteReader e(o.pData + DIALFB_FIXED + 4 * k, 4);
        const uint16_t chan = e.u16();
        // Disabled channels are skipped in the model, though the report lists them. The limit
        // therefore applies to enabled channels alone, and the surplus is counted to give one
        // error line in place of one for each channel.
        if (!e.u16()) continue;
        if (d.lChanCount < static_cast<int32_t>(DIALBKUP_CHANNELS))
            d.alChannels[d.lChanCount++] = chan;
        else
            ++dropped;
    }
    if (dropped)
        vReportError("ERROR: DialFallback enables %zu channels more than the %zu it takes; left out\n", dropped,
                     DIALBKUP_CHANNELS);

    const size_t routeAt = DIALFB_FIXED + static_cast<size_t>(table);
    // The optional block starts right behind the table and is accepted from six bytes on: with a
    // table of 8 bytes it starts at 26, and the object needs at least 32. That covers the port
    // word renumbered below. Testing the table size alone first keeps an oversized value from
    // wrapping the sum where size_t has 32 bits.
    const bool routed = table <= o.uSize && o.uSize > static_cast<size_t>(table) + 23;
    if (routed) {
        if (o.uSize < routeAt + DIALFB_ROUTE)
            vReportError("ERROR: DialFallback routed-port block cut short (%zu of %zu bytes); the rest read as 0\n",
                         o.uSize - routeAt, DIALFB_ROUTE);
        // As with the main port, the renumbering in the object comes before the read, so
        // lRoutePort gets the new number. Without this block lRouted stays 0 and lRoutePort -1.
        vRemapField16(o.name, o.pData + routeAt, true);
        ByteReader b(o.pData + routeAt, o.uSize - routeAt);
        d.lRouted = 1;
        d.lRoutePort = b.i16();
        vCopyText(d.acHeader, b.sFixed(65));
        d.uRouteKey = 0;
        d.lCrLf = b.u16();
        d.lSize = b.u16();
        d.lCrc = b.u16();
        d.lSpare = b.u16();
    }

    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    cprintf("\n  %-12s: %d", "Service", service);
    cprintf("\n  %-12s: %d", "Comm Port", port);
    cprintf("\n  %-12s: %u bytes", "Max Message", maxMsg);
    cprintf("\n  %-12s: %u bytes", "Min Message", minMsg);
    cprintf("\n  %-12s: %u msec", "Demarcation", demark);
    cprintf("\n  %-12s: %d (-1 == none)", "Byte1 Demarc", end1);
    cprintf("\n  %-12s: %d (-1 == none)", "Byte2 Demarc", end2);
    cprintf("\n\n    Chan#  Enable?");
    cprintf("\n    =====  =======");
    for (size_t k = 0; k < n; ++k) {
        ByteReader e(o.pData + DIALFB_FIXED + 4 * k, 4);
        // The channel is read in a statement of its own because the order in which call arguments
        // are evaluated is not fixed, and the two reads must not change places.
        const unsigned chan = e.u16();
        cprintf("\n    %5u  %6s", chan, sYesNo(e.u16()));
    }
    if (routed) {
        cprintf("\n\n   DialFallback w/ Special Route Async Port\n");
        cprintf("\n    Routed Port : %d", static_cast<int>(d.lRoutePort));
        cprintf("\n    Text Header : %s", d.acHeader);
        cprintf("\n    CF/LF Bytes : %s", d.lCrLf ? "Yes, two bytes follow Text Header" : "None");
        cprintf("\n    Packet Size : %s", d.lSize ? "Size of Packet prepended to Packet" : "No Indication");
        cprintf("\n    CRC16 Word  : %s", d.lCrc ? "CRC16 calculated for Packet" : "Not added");
        cprintf("\n    Spare Param : %d", static_cast<int>(d.lSpare));
    }
    cprintf("\n    -----------------\n");
}

}  // namespace uff
