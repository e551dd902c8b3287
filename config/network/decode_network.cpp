// The network family's objects: Ethernet interfaces (ISA and PCI), VLANs,
// the second Ethernet settings, proxy-ARP and multi-home aliases, SLIP and
// PPP links with the cellular modem, PPP authentication and secrets, the
// status-LED command table, routes and the 802.11 interface. Every field is
// read through the object's bounds: a short object reads as zeros past its
// end, and tables are cut to what the object holds.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "front/console.hpp"
#include "front/object_fields.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "network/decode_network.hpp"
#include "network/network_rows.hpp"

namespace uff {

namespace {

// A read-only view of record bytes with the object readers' bounds.
UffObject xView(const uint8_t* p, size_t n) {
    UffObject v;
    // The field is not const, so the cast is needed to fill it. Code that gets such a view must
    // only read through it, since the bytes may belong to a caller that passed them as const.
    v.pData = const_cast<uint8_t*>(p);
    v.uSize = static_cast<uint32_t>(n);
    return v;
}

// Bytes past the end of the object read as zero, so an address cut off after two bytes keeps those
// two and ends in 0.0.
Ip4 xIp(const UffObject& o, size_t off) {
    return {u8At(o, off), u8At(o, off + 1), u8At(o, off + 2), u8At(o, off + 3)};
}

// Copies at most cap-1 characters and always closes the text, so cap must be at least 1; with 0
// the subtraction would wrap round to a huge size.
void vText(char* dst, size_t cap, const std::string& s) {
    const size_t n = std::min(s.size(), cap - 1);
    std::memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

// count entries of width bytes from off, cut to the object.
std::vector<AliasEntry> vecAliases(const UffObject& o, size_t off, uint32_t len, size_t width) {
    std::vector<AliasEntry> v;
    // The test comes before the subtraction because both are unsigned and an offset past the end
    // would wrap.
    const size_t have = off < o.uSize ? o.uSize - off : 0;
    // The length is in bytes, and a partial entry at the end is dropped: 20 bytes at width 8 give
    // 2 entries.
    const size_t n = std::min<size_t>(len, have) / width;
    for (size_t i = 0; i < n; ++i) {
        AliasEntry e;
        e.ip = xIp(o, off + i * width);
        e.mask = xIp(o, off + i * width + 4);
        // Entries of 8 bytes hold address and mask; the gateway exists only in the 12-byte form.
        if (width >= 12) e.gw = xIp(o, off + i * width + 8);
        v.push_back(e);
    }
    return v;
}

void vIp(const char* caption, const Ip4& a) { cprintf("\n  %-12s: %d.%d.%d.%d", caption, a[0], a[1], a[2], a[3]); }
void vIp03(const char* caption, const Ip4& a) {
    cprintf("\n  %-12s: %03d.%03d.%03d.%03d", caption, a[0], a[1], a[2], a[3]);
}

const char* sParity(uint32_t p) {
    switch (p) {
        case 0: return "None";
        case 1: return "Odd";
        case 2: return "Even";
        default: return "Unknown";
    }
}

// Reads the 33 bytes that open both the SLIP and the PPP record. The fields are packed without
// gaps, the 9-byte domain at 16 moving the address to the odd offset 25, so they are read by
// offset and not by laying a struct over the bytes.
SerialLink xSerialLink(const UffObject& o) {
    SerialLink l;
    l.uPort = u16At(o, 0);
    l.uBaud = u32At(o, 2);
    l.uParity = u16At(o, 6);
    l.uData = u16At(o, 8);
    l.uStop = u16At(o, 10);
    l.iWarmUp = i16At(o, 12);
    l.iWarmDown = i16At(o, 14);
    vText(l.acDomain, sizeof l.acDomain, sText(o, 16, 9));
    l.ip = xIp(o, 25);
    l.mask = xIp(o, 29);
    return l;
}

void vReportSerialLink(const SerialLink& l) {
    cprintf("\n  %-12s: %d", "Comm Port", l.uPort);
    cprintf("\n  %-12s: %u", "Baud Rate", l.uBaud);
    cprintf("\n  %-12s: %s", "Parity", sParity(l.uParity));
    cprintf("\n  %-12s: %d", "Data Bits", l.uData);
    cprintf("\n  %-12s: %d", "Stop Bits", l.uStop);
    cprintf("\n  %-12s: %d", "Warm Up", l.iWarmUp);
    cprintf("\n  %-12s: %d", "Warm Down", l.iWarmDown);
    cprintf("\n  %-12s: %s", "Domain", l.acDomain);
    vIp("IP Address", l.ip);
    vIp03("SubNetMask", l.mask);
}

void vReportEthernetFields(const char* domain, const Ip4& ip, const Ip4& mask, const Ip4& gw) {
    cprintf("\n  %-12s: %s", "Domain", domain);
    vIp("IP Address", ip);
    vIp03("SubNetMask", mask);
    vIp("Gateway", gw);
}

// Returns null for an unknown type so that the caller can print the number itself.
const char* sCardType(uint32_t t) {
    switch (t) {
        case 0: return "WD8000";
        case 1: return "NE2000";
        case 100: return "Adjustable MTU in Card Addr : MRU in Card IRQ";
        default: return nullptr;
    }
}

// Both the ISA and the PCI body add their interface here, which keeps the count equal to the
// length of the list.
void vAppendEthernet(const char* name, const uint8_t* rec, size_t size) {
    vSetupEthernet(name, rec, size, M.net.ethers.append());
    M.wNumEthers = static_cast<uint16_t>(M.net.ethers.size());
}

// Skips up to 128 NUL bytes from pos.
size_t uSkipNuls(const UffObject& o, size_t pos) {
    // Both limits are needed: k bounds the padding that is skipped, and pos must stay inside the
    // object before the byte is read.
    for (int k = 0; k < 128 && pos < o.uSize && o.pData[pos] == 0; ++k) ++pos;
    return pos;
}

std::string sTextFrom(const UffObject& o, size_t pos) {
    if (pos >= o.uSize) return {};
    const auto* p = reinterpret_cast<const char*>(o.pData + pos);
    // strnlen stops at the first NUL or at the end of the object, so a text without a closing NUL
    // is still taken whole.
    return std::string(p, strnlen(p, o.uSize - pos));
}

}  // namespace

// Reads the decimal number that follows the first len characters of a name: with len 7, ABCDEFG12
// gives 12. A null or shorter name gives 0, and so does one with no digit at that place.
int32_t lNumberAfter(const char* name, size_t len) {
    if (!name || std::strlen(name) < len) return 0;
    vNoteNameField(name, len);
    int32_t n = 0;
    // The limit is tested before the next digit is added, so at most nine significant digits are
    // taken. The largest result is 999999999, which still fits an int32_t.
    for (const char* s = name + len; *s >= '0' && *s <= '9' && n < 100000000; ++s) n = n * 10 + (*s - '0');
    return n;
}

// ------------------------------------------------------- node fillers

void vSetupEthernet(const char* name, const uint8_t* rec, size_t size, EthernetNode* node) {
    const UffObject o = xView(rec, size);
    node->lNumber = lNumberAfter(name, 7);
    // Under this option a number of 4 or more becomes 0, so an object numbered 5 shares number 0
    // with the first interface.
    if (S.bOpt(OPT_ETHER_MAX_OF_3) && node->lNumber >= 4) node->lNumber = 0;
    // The offsets are those of the 31-byte ISA layout; a PCI object has to be rearranged to it
    // before it comes here.
    node->uCardType = u16At(o, 0);
    node->uCardAddr = u16At(o, 2);
    node->uCardIrq = u16At(o, 4);
    node->uCardDma = u32At(o, 6);
    vText(node->acName, sizeof node->acName, sText(o, 10, 9));
    node->ip = xIp(o, 19);
    node->mask = xIp(o, 23);
    node->gw = xIp(o, 27);
}

void vSetupSEthernet(const char* name, const uint8_t* rec, size_t size, SEthernetNode* node) {
    const UffObject o = xView(rec, size);
    node->lNumber = lNumberAfter(name, 7);
    node->uCardAddr = u16At(o, 0);
    node->uPort = u16At(o, 2);
    node->uBaud = u32At(o, 4);
    node->uParity = u16At(o, 8);
    node->uBits = u16At(o, 10);
    node->uStop = u16At(o, 12);
    node->lWarmUp = i16At(o, 14);
    node->lWarmDown = i16At(o, 16);
    vText(node->acName, sizeof node->acName, sText(o, 18, 9));
    node->lMulticast = i16At(o, 27);
    // This is the length of the multi-home table in bytes, not its number of entries; it also
    // tells where the proxy table starts.
    node->uMHomeLen = u32At(o, 29);
    node->mhome = vecAliases(o, 33, node->uMHomeLen, 8);
    // The proxy table follows the multi-home table; a length past the
    // object leaves both cut to what is there.
    const uint64_t at = 33ull + node->uMHomeLen;
    // With 16 bytes of multi-home entries, the proxy length stands at 33+16=49 and its entries
    // start at 53. The sum is kept in 64 bits so that a huge length cannot wrap and pass the test;
    // it then fails and the proxy length is 0.
    node->uProxyLen = at + 4 <= size ? u32At(o, static_cast<size_t>(at)) : 0;
    if (at + 4 <= size) node->proxy = vecAliases(o, static_cast<size_t>(at) + 4, node->uProxyLen, 8);
}

void vSetupPPP(const char* name, const uint8_t* rec, size_t size, PppNode* node) {
    const UffObject o = xView(rec, size);
    const SerialLink l = xSerialLink(o);
    node->lNumber = lNumberAfter(name, 6);
    node->uPort = l.uPort;
    // With the USB modem option, port 2 is stored as 0. What later reads the node, such as
    // vSetupCellModem, sees the changed port.
    if (S.bOpt(OPT_USB_MODEM) && node->uPort == 2) node->uPort = 0;
    node->uBaud = l.uBaud;
    node->uParity = l.uParity;
    node->uData = l.uData;
    node->uStop = l.uStop;
    node->lWarmUp = l.iWarmUp;
    node->lWarmDown = l.iWarmDown;
    // The time follows directly after the 33 bytes of the serial part.
    node->uTimeToDie = u32At(o, 33);
    // Copies as many bytes as the node's field holds, so the field in SerialLink must not be made
    // the smaller of the two.
    std::memcpy(node->acDomain, l.acDomain, sizeof node->acDomain);
    node->ip = l.ip;
    node->mask = l.mask;
}

namespace {

// Reads a record with two text fields of equal width between the protocol and two closing numbers.
// Its size is 2+2*width+4 bytes, so width 9 gives 24 and width 13 gives 32, the two sizes
// vBodyAthPpp tests for.
void vFixedAuth(const char* name, const uint8_t* rec, size_t size, AuthNode* node, size_t width) {
    const UffObject o = xView(rec, size);
    node->lNumber = lNumberAfter(name, 6);
    node->uProtocol = u16At(o, 0);
    node->sUser = sText(o, 2, width);
    node->sPassword = sText(o, 2 + width, width);
    node->uAttempts = u16At(o, 2 + 2 * width);
    node->uTimeout = u16At(o, 4 + 2 * width);
}

}  // namespace

void vSetupAuth(const char* name, const uint8_t* rec, size_t size, AuthNode* node) {
    vFixedAuth(name, rec, size, node, 9);
}

void vSetupBigAuth(const char* name, const uint8_t* rec, size_t size, AuthNode* node) {
    vFixedAuth(name, rec, size, node, 13);
}

// Here the texts have no fixed width: each runs to its NUL, and the next field starts at the first
// byte after it that is not NUL. That is why the positions are worked out step by step and the
// order of the reads matters.
void vSetupVaryAuth(const char* name, const uint8_t* rec, size_t size, AuthNode* node) {
    const UffObject o = xView(rec, size);
    node->lNumber = lNumberAfter(name, 6);
    node->uProtocol = u16At(o, 0);
    size_t pos = 2;
    node->sUser = sTextFrom(o, pos);
    pos = uSkipNuls(o, pos + node->sUser.size());
    node->sPassword = sTextFrom(o, pos);
    pos = uSkipNuls(o, pos + node->sPassword.size());
    node->uAttempts = u16At(o, pos);
    node->uTimeout = u16At(o, pos + 2);
}

void vSetupRoutes(const char* name, const uint8_t* rec, RouteNode* node, size_t size) {
    (void)name;
    const UffObject o = xView(rec, size);
    // Only whole records are read; bytes left over at the end are ignored. The entries are added
    // to those already in the node.
    const size_t n = size / ROUTE_RECORD;
    for (size_t i = 0; i < n; ++i) {
        const size_t at = i * ROUTE_RECORD;
        RouteEntry e;
        e.dest = xIp(o, at);
        e.mask = xIp(o, at + 4);
        e.gw = xIp(o, at + 8);
        vText(e.acDomain, sizeof e.acDomain, sText(o, at + 12, 9));
        e.uMetric = u16At(o, at + 21);
        node->entries.push_back(e);
    }
    // The length is worked out from the entries read, with ROUTE_ENTRY_BYTES for each, and not
    // taken from the size passed in.
    node->uLength = static_cast<uint32_t>(n * ROUTE_ENTRY_BYTES);
}

void vSetupCellModem(const PppNode& ppp, const uint8_t* obj, size_t size) {
    const UffObject o = xView(obj, size);
    CellModem& c = M.net.cell;
    // There is one modem in the model. Clearing it first keeps the strings of an earlier PPP
    // object, above all its AT commands, from mixing with this one.
    c = CellModem{};
    // The serial values come from the node and not from the object bytes, so vSetupPPP must have
    // run first and its change of the port carries over.
    c.lInstance = ppp.lNumber;
    c.lPort = static_cast<int32_t>(ppp.uPort);
    c.lBaud = static_cast<int32_t>(ppp.uBaud);
    c.lParity = static_cast<int32_t>(ppp.uParity);
    c.lData = static_cast<int32_t>(ppp.uData);
    c.lStop = static_cast<int32_t>(ppp.uStop);
    c.lWarmUp = ppp.lWarmUp;
    c.lWarmDown = ppp.lWarmDown;
    c.lConnTtd = static_cast<int32_t>(ppp.uTimeToDie);
    c.sDomain = ppp.acDomain;
    c.ip = ppp.ip;
    c.mask = ppp.mask;

    // The modem part starts right after the PPP record. Each read below is followed by the same
    // step in pos, so a changed width must be changed in both places or the later fields move.
    size_t pos = PPP_RECORD;
    c.sType = sText(o, pos, 25);
    pos += 25;
    uint32_t a = u32At(o, pos);
    pos += 4;
    // A count past the object reads no more than the object holds.
    a = static_cast<uint32_t>(std::min<size_t>(a, pos < size ? size - pos : 0));
    // The count is in bytes, taken in strings of 81. A rest shorter than 81 still counts as one
    // string: 100 gives two, and pos moves on by 162. The comparison before the subtraction keeps
    // the unsigned value from wrapping.
    for (uint32_t left = a; left > 0; left = left > 81 ? left - 81 : 0) {
        c.atInit.push_back(sText(o, pos, 81));
        pos += 81;
    }
    c.sConnect = sText(o, pos, 51);
    pos += 51;
    c.sUseMux = sText(o, pos, 4);
    pos += 4;
    c.sDefaultGw = sText(o, pos, 4);
    pos += 4;
    c.lWatchdog = i32At(o, pos);
    pos += 4;
    c.sApn = sText(o, pos, 63);
    pos += 63;
    c.sPeerDns = sText(o, pos, 4);
    pos += 4;
    c.sAuth = sText(o, pos, 9);
    pos += 9;
    c.sUser = sText(o, pos, 33);
    pos += 33;
    // The password is the last field and has no fixed width; it runs to its NUL or to the end of
    // the object.
    c.sPassword = sTextFrom(o, pos);

    // The fixed record: nine int32 values, the domain (20 bytes), address,
    // mask and the count of AT initialisation strings.
    std::vector<uint8_t>& r = M.net.cellRecord;
    // The size is 9*4 for the numbers, 20 for the domain, 4 each for address and mask, and 4 for
    // the count: 36+20+4+4+4=68. A field added below needs more room here.
    r.assign(68, 0);
    saltrune::ByteWriter w(r.data(), r.size());
    // The order in this list is the order in the record, so it must not be rearranged.
    for (int32_t v : {c.lInstance, c.lPort, c.lBaud, c.lParity, c.lData, c.lStop, c.lWarmUp, c.lWarmDown, c.lConnTtd})
        w.u32(static_cast<uint32_t>(v));
    uint8_t dom[20] = {};
    // At most 19 characters are copied into the zeroed 20 bytes, so the domain always ends in a
    // NUL.
    std::memcpy(dom, c.sDomain.data(), std::min<size_t>(c.sDomain.size(), 19));
    w.bBytes(dom, sizeof dom);
    w.bBytes(c.ip.data(), 4);
    w.bBytes(c.mask.data(), 4);
    w.u32(static_cast<uint32_t>(c.atInit.size()));
}

// ------------------------------------------------------------- bodies

void vBodyNetEthr(UffObject& o) {
    vReportHeader(o);
    vAppendEthernet(o.name, o.pData, o.uSize);
    // The values are reported from the node just added, so the number and fields shown are the
    // stored ones.
    const EthernetNode& n = *M.net.ethers.last();
    if (const char* t = sCardType(n.uCardType))
        cprintf("\n  Card Type   : %s", t);
    else
        cprintf("\n  Card Type   : Unknown Type? %d ?", n.uCardType);
    cprintf("\n  %-12s: 0x%x (%d)", "Card Addr", n.uCardAddr, n.uCardAddr);
    cprintf("\n  %-12s: %d", "Card IRQ", n.uCardIrq);
    cprintf("\n  %-12s: 0x%lx", "Card DMA", static_cast<unsigned long>(n.uCardDma));
    vReportEthernetFields(n.acName, n.ip, n.mask, n.gw);
}

void vBodyPciEthr(UffObject& o) {
    vReportHeader(o);
    // The PCI object has no card address, IRQ or DMA. The record starts as zeros, so those fields
    // read as 0 in vSetupEthernet.
    uint8_t rec[ETHER_RECORD] = {};
    // type, then zero address, IRQ and DMA, then domain, address, mask, gateway
    for (size_t i = 0; i < 2 && i < o.uSize; ++i) rec[i] = o.pData[i];
    // The shift by 8 makes room for the missing 2+2+4 bytes: the domain moves from 2 to 10 and the
    // address from 11 to 19. The second bound lets a short object leave the rest at zero.
    for (size_t i = 2; i < PCIETHER_RECORD && i < o.uSize; ++i) rec[i + 8] = o.pData[i];
    // The record keeps the object's number.
    vAppendEthernet(o.name, rec, sizeof rec);
    // These offsets are those of the object itself, 8 less than in the rearranged record.
    const std::string dom = sText(o, 2, 9);
    cprintf("\n  Card Type   : %d  [%s]", u16At(o, 0), "PCI Ethernet");
    vReportEthernetFields(dom.c_str(), xIp(o, 11), xIp(o, 15), xIp(o, 19));
}

void vBodyVlanTable(UffObject& o) {
    vReportHeader(o);
    const uint32_t size = u32At(o, 0);
    // Despite its name this keeps the table length in bytes, as the object states it. It may
    // promise more than the object holds, so vVlanEntries divides it by 18 and also limits it to
    // the size of the list.
    M.lNumVlans = size;
    const size_t have = o.uSize > 4 ? o.uSize - 4 : 0;
    const size_t n = std::min<size_t>(size, have) / VLAN_RECORD;
    std::vector<VlanRecord>& v = M.net.vlans;
    // A later VLAN object replaces the table of an earlier one.
    v.clear();
    for (size_t i = 0; i < n; ++i) {
        VlanRecord r;
        const size_t at = 4 + i * VLAN_RECORD;
        // An entry is two names of 8 bytes and then the ID at 16. vText adds the closing NUL that
        // a name filling all 8 bytes does not have.
        vText(r.acPhys, sizeof r.acPhys, sText(o, at, 8));
        vText(r.acNew, sizeof r.acNew, sText(o, at + 8, 8));
        r.uId = u16At(o, at + 16);
        v.push_back(r);
    }
    // Neighbour exchanges: equal devices keep their stored order.
    for (bool swapped = true; swapped;) {
        // The passes repeat until one makes no exchange. The test must stay a strict greater-than:
        // exchanging equal names as well would never come to an end.
        swapped = false;
        for (size_t i = 1; i < v.size(); ++i) {
            if (std::strcmp(v[i - 1].acPhys, v[i].acPhys) > 0) {
                std::swap(v[i - 1], v[i]);
                swapped = true;
            }
        }
    }
    // The table is printed after sorting, so the report shows the order that the S09vlan writer
    // walks.
    cprintf("\n\n PhysDev  NewDevice Vlan-ID\n\r -------  ---------  ------\n");
    for (const VlanRecord& r : v) {
        cprintf(" %8s %8s %8d ", r.acPhys, r.acNew, r.uId);
        if (r.uId == 0) cprintf("Untagged/Normal-Packets");
        cprintf("\n");
    }
    cprintf("======================\n");
}

void vBodyNetSeth(UffObject& o) {
    vReportHeader(o);
    SEthernetNode* n = M.net.sethers.append();
    // The node is already in the list when it is filled, so n must point at the stored entry and
    // not at a copy.
    vSetupSEthernet(o.name, o.pData, o.uSize, n);
    cprintf("\n   Instance    = %d", n->lNumber);
    cprintf("\n   Card Address= %x", n->uCardAddr);
    cprintf("\n   Serial Port = COM%d", n->uPort);
    cprintf("\n   Baud Rate   = %d", n->uBaud);
    cprintf("\n   Parity      = %d", n->uParity);
    cprintf("\n   Numb StopBit= %d", n->uStop);
    cprintf("\n   Bits / Char = %d", n->uBits);
    cprintf("\n   Warm Up     = %d msec", n->lWarmUp);
    cprintf("\n   Warm Down   = %d msec", n->lWarmDown);
    cprintf("\n   Device Name = %s", n->acName);
    cprintf("\n   MultiCast?  = %s", n->lMulticast ? "yes" : "no");
    // The figure is the stated length in bytes; the number of lines below can be smaller when the
    // object is cut short.
    cprintf("\n   MHome Length= %d", n->uMHomeLen);
    for (size_t i = 0; i < n->mhome.size(); ++i) {
        const AliasEntry& e = n->mhome[i];
        cprintf("\n     (%d) MHome IP=%03d.%03d.%03d.%03d ", static_cast<int>(i), e.ip[0], e.ip[1], e.ip[2], e.ip[3]);
        cprintf("     SubNet=%03d.%03d.%03d.%03d ", e.mask[0], e.mask[1], e.mask[2], e.mask[3]);
    }
    cprintf("\n   ProxyARP Len= %d", n->uProxyLen);
    for (size_t i = 0; i < n->proxy.size(); ++i) {
        const AliasEntry& e = n->proxy[i];
        cprintf("\n     (%d) Proxy IP=%03d.%03d.%03d.%03d ", static_cast<int>(i), e.ip[0], e.ip[1], e.ip[2], e.ip[3]);
    }
}

namespace {

// Shared by the proxy-ARP and multi-home tables, which differ in the entry width: 8 bytes without
// a gateway, 12 with one. The count passed in is set to the length of the list, not added to.
void vAliasBody(UffObject& o, NodeList<AliasNode>& list, uint16_t& count, size_t width) {
    vReportHeader(o);
    AliasNode* n = list.append();
    count = static_cast<uint16_t>(list.size());
    n->lIface = lNumberAfter(o.name, 6);
    n->uLength = u32At(o, 0);
    n->entries = vecAliases(o, 4, n->uLength, width);
    // The alias numbers run down while the entries run forward: three entries on interface 0 print
    // as eth0:3, eth0:2 and eth0:1.
    int alias = static_cast<int>(n->entries.size());
    for (const AliasEntry& e : n->entries) {
        cprintf("\n  Name        : eth%d:%d", n->lIface, alias--);
        cprintf("\n  IP Address  : %d.%d.%d.%d", e.ip[0], e.ip[1], e.ip[2], e.ip[3]);
        cprintf("\n  SubNet Mask : %d.%d.%d.%d", e.mask[0], e.mask[1], e.mask[2], e.mask[3]);
        if (width == 12) cprintf("\n  GatewayAdr  : %d.%d.%d.%d", e.gw[0], e.gw[1], e.gw[2], e.gw[3]);
    }
}

// Receives the count that vAliasBody sets for the proxy tables; the multi-home body passes
// M.wNumMHomes in its place.
uint16_t g_uProxyCount = 0;

}  // namespace

void vBodyProxyA(UffObject& o) { vAliasBody(o, M.net.proxies, g_uProxyCount, 8); }
void vBodyMHomes(UffObject& o) { vAliasBody(o, M.net.mhomes, M.wNumMHomes, 12); }

void vBodyNetSlip(UffObject& o) {
    vReportHeader(o);
    SlipNode* n = M.net.slips.append();
    M.wNumSLIPs = static_cast<uint16_t>(M.net.slips.size());
    n->lNumber = lNumberAfter(o.name, 7);
    n->link = xSerialLink(o);
    // An object that ends with the serial part has no time of its own and gets the largest int32_t
    // value. Reading past the end would give 0, a very different time.
    n->lTimeToTie = o.uSize > SERIAL_LINK ? i32At(o, SERIAL_LINK) : 0x7FFFFFFF;
    vReportSerialLink(n->link);
    cprintf("\n  TimeToTie   : %d sec", n->lTimeToTie);
}

void vBodyNetPpp(UffObject& o) {
    vReportHeader(o);
    PppNode* n = M.net.ppps.append();
    M.wNumPPPs = static_cast<uint16_t>(M.net.ppps.size());
    vSetupPPP(o.name, o.pData, o.uSize, n);
    // The link is read from the object again for the report, and its port is then replaced by the
    // stored one, so the report shows the port after the USB modem change.
    SerialLink l = xSerialLink(o);
    l.uPort = static_cast<uint16_t>(n->uPort);
    vReportSerialLink(l);
    cprintf("\n  Time To Die : %ld seconds", static_cast<long>(n->uTimeToDie));
    // An object of this size or less has no modem part; the modem in the model is then left as it
    // was.
    if (o.uSize <= PPP_NO_MODEM) return;
    // This keeps the size of the object and not a number of modems. It is held at 0xFFFF because
    // the cast alone would turn 65536 into 0, which reads as no modem.
    M.wNumCellModem = static_cast<uint16_t>(std::min<uint32_t>(o.uSize, 0xFFFF));
    vSetupCellModem(*n, o.pData, o.uSize);
    const CellModem& c = M.net.cell;
    cprintf("\n   CELL MODEM Parameters\n");
    cprintf("CM_Type %s\n", c.sType.c_str());
    for (const std::string& s : c.atInit) cprintf("CM_AT_Init %s\n", s.c_str());
    cprintf("CM_AT_Connect %s\n", c.sConnect.c_str());
    cprintf("CM_UseMUX %s\n", c.sUseMux.c_str());
    cprintf("CM_Default_GW %s\n", c.sDefaultGw.c_str());
    cprintf("CM_Watchdog %d\n", c.lWatchdog);
    cprintf("CM_APN %s\n", c.sApn.c_str());
    cprintf("CM_PeerDNS %s\n", c.sPeerDns.c_str());
    cprintf("CM_Authenticate %s\n", c.sAuth.c_str());
    cprintf("CM_UserName %s\n", c.sUser.c_str());
    cprintf("CM_Password %s\n", sMask(c.sPassword));
}

void vBodyAthPpp(UffObject& o) {
    vReportHeader(o);
    AuthNode* n = M.net.auths.append();
    // The size alone tells the layout: 24 bytes have texts of 9, 32 bytes have texts of 13, and
    // anything else is read as texts of varying length.
    if (o.uSize == 24)
        vSetupAuth(o.name, o.pData, o.uSize, n);
    else if (o.uSize == 32)
        vSetupBigAuth(o.name, o.pData, o.uSize, n);
    else
        vSetupVaryAuth(o.name, o.pData, o.uSize, n);
    // Anything that is not PAP_PROTOCOL is reported as CHAP, an unknown number included.
    cprintf("\n  Authenticatn: %s", n->uProtocol == PAP_PROTOCOL ? "PAP Code" : "CHAP Code");
    cprintf("\n  User Name   : %s", n->sUser.c_str());
    cprintf("\n  Password    : %s", sMask(n->sPassword));
    cprintf("\n  Attempts    : %d", n->uAttempts);
    cprintf("\n  Timeout     : %d seconds", n->uTimeout);
}

void vBodyCellMntr(UffObject& o) {
    ++M.wNumCellMonitor;
    cprintf("\n\n@@%s@@ %7ld bytes @ %ld / %d /%p/%p", o.shown, static_cast<long>(o.uSize),
            static_cast<long>(o.uOffset), static_cast<int>(o.uOffset), static_cast<void*>(o.pData),
            static_cast<void*>(o.pData));
    // The timeout takes 2 bytes and the table size 4, so 6 bytes or fewer leave no room for a row.
    // The test also comes before the first three bytes are printed straight from the object.
    if (o.uSize <= 6) {
        cprintf("\n  ERROR: CellMonitor Config not large enough %d\n", static_cast<int>(o.uSize));
        M.wNumCellMonitor = 0;  // nothing to write from
        return;
    }
    CellMonitor& c = M.net.cellMonitor;
    c = CellMonitor{};
    c.iTimeout = i16At(o, 0);
    c.uTableSize = u32At(o, 2);
    cprintf("\n\n %d %d %d", o.pData[0], o.pData[1], o.pData[2]);
    cprintf("\n  MSec Timeout: %d / %d", c.iTimeout, c.iTimeout);
    // This number comes from the stated table size and can be larger than the number of rows read
    // below.
    const int rows = static_cast<int>(c.uTableSize / CELLMNTR_ROW);
    cprintf("\n  Table Size=%d /%d\n", rows, rows);
    cprintf("\n Command       Convert  Chan   RTU  RtdbAdr  Count\n");
    // The loop ends at the stated size or at the last row that lies wholly inside the object,
    // whichever comes first.
    for (size_t at = 0; at < c.uTableSize && 6 + at + CELLMNTR_ROW <= o.uSize; at += CELLMNTR_ROW) {
        const size_t r = 6 + at;
        CellMonitorRow row;
        // Blanks are dropped and letters raised, so "read di" is stored as "READDI". The cast to
        // unsigned char is needed because toupper is undefined for negative values other than EOF.
        for (char ch : sText(o, r, 49))
            if (ch != ' ') row.sCommand += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        row.sConversion = sText(o, r + 49, 8);
        row.iChannel = i16At(o, r + 57);
        row.iRtu = i16At(o, r + 59);
        row.lAddress = i32At(o, r + 61);
        row.iCount = i16At(o, r + 65);
        cprintf(" %-13s %-8s %4d ", row.sCommand.c_str(), row.sConversion.c_str(), row.iChannel);
        cprintf("%5d %7d   %3d\n", row.iRtu, row.lAddress, row.iCount);
        c.rows.push_back(row);
    }
}

void vBodySecrets(UffObject& o) {
    vReportHeader(o);
    const size_t n = o.uSize / SECRET_LINE;
    // Cleared before the size is tested, so an object without one whole line leaves the list empty
    // and not with older secrets.
    M.net.secrets.clear();
    if (n == 0) return;
    cprintf("\n  There are %d Lines of Secrets\n", static_cast<int>(n));
    for (size_t i = 0; i < n; ++i) {
        // Writes into the object's own bytes: the last byte of the line is replaced by a NUL so
        // the text ends inside its line. Only whole lines are counted in n, so the index stays
        // within the object.
        o.pData[i * SECRET_LINE + SECRET_LINE - 1] = 0;
        M.net.secrets.push_back(sText(o, i * SECRET_LINE, SECRET_LINE));
        cprintf("\n   Secret[%d]  : %s", static_cast<int>(i), sMask(M.net.secrets.back()));
    }
    cprintf("\n");
}

// Reports the fields and stores nothing in the model; the routing table itself is read by
// vBodyRoutes.
void vBodyNetRout(UffObject& o) {
    vReportHeader(o);
    cprintf("\n  %-12s: %s", "Domain", sText(o, 0, 9).c_str());
    vIp("IP Address", xIp(o, 9));
    vIp03("SubNetMask", xIp(o, 13));
}

void vBodyRoutes(UffObject& o) {
    vReportHeader(o);
    // The model keeps a single route table, so the earlier one is dropped and the count is set to
    // 1, not raised.
    M.net.routes.forget();
    RouteNode* n = M.net.routes.append();
    M.wNumRoutes = 1;
    const uint32_t size = u32At(o, 0);
    const size_t have = o.uSize > 4 ? o.uSize - 4 : 0;
    // The table length is limited to what follows the 4 bytes of the size field. With 4 bytes or
    // fewer that limit is 0, so the pointer passed in the second case is not read.
    vSetupRoutes(o.name, o.uSize > 4 ? o.pData + 4 : o.pData, n, std::min<size_t>(size, have));
    cprintf("\n\n     Dest.IP.Addr     Subnet Mask        Gateway Addr   Domain    Metric");
    cprintf("\n   --------------   ---------------   ---------------   --------  ------");
    for (const RouteEntry& e : n->entries) {
        cprintf("\n  %3d.%3d.%3d.%3d", e.dest[0], e.dest[1], e.dest[2], e.dest[3]);
        cprintf("   %03d.%03d.%03d.%03d", e.mask[0], e.mask[1], e.mask[2], e.mask[3]);
        cprintf("   %3d.%3d.%3d.%3d", e.gw[0], e.gw[1], e.gw[2], e.gw[3]);
        cprintf("   %-8s", e.acDomain);
        cprintf("   %u", e.uMetric);
    }
}

void vBody80211(UffObject& o) {
    vReportHeader(o);
    M.wNum80211 = 1;
    std::vector<uint8_t>& w = M.net.w80211;
    // The record always has its full size, padded with zeros or cut. The direct reads of w below
    // rely on this, as they have no bounds check of their own.
    w.assign(W80211_SIZE, 0);
    std::memcpy(w.data(), o.pData, std::min<size_t>(o.uSize, W80211_SIZE));
    // Every text ends inside its field.
    const UffObject v = xView(w.data(), w.size());
    auto txt = [&](const char* caption, size_t off, size_t width) {
        cprintf("\n  %-28s: %s", caption, sText(v, off, width).c_str());
    };
    auto ip = [&](const char* caption, size_t off) {
        cprintf("\n  %-28s: %d.%d.%d.%d", caption, w[off], w[off + 1], w[off + 2], w[off + 3]);
    };
    // A zero byte is printed as a blank, because %c would put a NUL into the report.
    cprintf("\n  %-28s: %c", "Use DHCP Service?", w[0] ? w[0] : ' ');
    txt("Only use this Server", 2, 64);
    ip("Static IP Address", 66);
    ip("Static Net Mask", 70);
    ip("Static Network Address", 74);
    ip("Static Broadcast Addr", 78);
    ip("Static Gateway Address", 82);
    txt("Static Domain Name", 86, 64);
    txt("Static DNS Server 1", 150, 64);
    txt("Static DNS Server 2", 214, 64);
    txt("Static DNS Server 3", 278, 64);
    txt("Static MTU Size", 342, 6);
    txt("Wireless Card Address", 348, 64);
    txt("Wireless Information", 412, 64);
    txt("ESSID", 476, 64);
    txt("NWID", 540, 64);
    // The four keys take 64 bytes each from 604: 604, 668, 732 and 796. The last ends at 860,
    // where the primary key follows. They are reported through sMask, unlike the other texts.
    for (int k = 0; k < 4; ++k) {
        char cap[32];
        std::snprintf(cap, sizeof cap, "%s Encryption Key", k == 0 ? "1st" : k == 1 ? "2nd" : k == 2 ? "3rd" : "4th");
        cprintf("\n  %-28s: %s", cap, sMask(sText(v, 604 + 64 * static_cast<size_t>(k), 64)));
    }
    cprintf("\n  %-28s: %c", "Primary Key", w[860] ? w[860] : ' ');
    txt("Wireless Mode", 862, 64);
    txt("Wireless Rate", 926, 64);
    txt("Wireless Channel", 990, 64);
    txt("Wireless Frequency", 1054, 64);
    txt("Wireless Sensitivity", 1118, 64);
    // The script commands stand 128 bytes apart from 1182, but only the first 114 bytes of each
    // are read. The fifteenth starts at 1182+14*128=2974 and its text ends by 3088.
    for (int k = 0; k < 15; ++k) {
        char cap[32];
        std::snprintf(cap, sizeof cap, "Script Command %d", k + 1);
        txt(cap, 1182 + 128 * static_cast<size_t>(k), 114);
    }
}

}  // namespace uff
