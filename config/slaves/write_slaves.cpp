// Configuration files of the slave-side servers. The Modbus files are laid
// out by the records the slaves themselves read.
#include "slaves/write_slaves.hpp"

#include <cstdio>
#include <vector>

#include "front/console.hpp"
#include "circuit/io_ports.hpp"
#include "front/report.hpp"
#include "saltrune/files/dnp_outstation_config.hpp"
#include "saltrune/files/slave_config.hpp"
#include "saltrune/files/slave_tcp_config.hpp"
#include "saltrune/wire.hpp"
#include "build/writers.hpp"

namespace uff {

namespace {

using saltrune::ByteReader;
using saltrune::ByteWriter;


// An RTU of the model with that channel (low byte of its channel word) and address.
bool bRtuExists(uint32_t channel, uint32_t rtu) {
    bool found = false;
    M.rtu.rtus.walk([&](const RtuConfigNode& r) {
        // The whole list is walked even after a hit. Only the model side is masked, so lChannel
        // 0x0103 matches channel 3, while a channel argument above 0xFF matches no RTU.
        found = found || ((static_cast<uint32_t>(r.lChannel) & 0xFF) == channel && static_cast<uint32_t>(r.lAddress) == rtu);
    });
    return found;
}

// Takes the RTU before the channel, the reverse of bRtuExists. It shares its signature with
// vNetRtuMissing so that vModbusAttaches can be handed either one.
void vRtuMissing(std::FILE* log, uint32_t rtu, uint32_t channel) {
    vLogBoth(log, "ERROR: RTU(%u) on Chan(%u) not found\n", rtu, channel);
}

// The network slave names the RTU count and lists the RTUs there are.
void vNetRtuMissing(std::FILE* log, uint32_t rtu, uint32_t channel) {
    vLogTo(log, "ERROR: NetSlave RTU(%u) on Chan(%u) not found in %u\n", rtu, channel, static_cast<unsigned>(M.rtu.rtus.size()));
    cprintf("ERROR: RTU(%u) on Chan(%u) not found\n", rtu, channel);
    M.rtu.rtus.walk([log](const RtuConfigNode& r) {
        // The full channel word is printed, including the upper bits that bRtuExists masks off.
        vLogTo(log, "Chan/Rtu=0x%x/%d\n", static_cast<unsigned>(r.lChannel), static_cast<int>(r.lAddress));
    });
}

// The attachments of one Modbus slave, in list order; every one is written
// even when its RTU is missing. More than the slave takes are left out.
std::vector<SlaveAttachRecord> vModbusAttaches(uint32_t slave, size_t max, const char* who, std::FILE* log,
                                               void (*missing)(std::FILE*, uint32_t, uint32_t)) {
    std::vector<SlaveAttachRecord> out;
    size_t dropped = 0;
    M.slv.slaveAttaches.walk([&](const SlaveAttachNode& a) {
        if (a.uSlave != slave) return;
        // This check runs only with DbgFlg set and comes before the limit test, so an attachment
        // that is about to be left out is still reported when its RTU is missing.
        if (S.DbgFlg && !bRtuExists(a.xAttach.wChannel, a.xAttach.wRtu)) missing(log, a.xAttach.wRtu, a.xAttach.wChannel);
        if (out.size() < max)
            out.push_back(a.xAttach);
        else
            ++dropped;
    });
    // One line gives the total left out: with a max of 8 and 10 matching attachments, the first 8
    // are kept and dropped is 2.
    if (dropped)
        vLogBoth(log, "ERROR: %s%02u has %zu attachments more than the %zu it takes; left out\n", who, slave, dropped,
                 max);
    return out;
}

}  // namespace

void vWriteComSlave(ComSlaveNode* n, const std::string& R, std::FILE* log) {
    if (!n) return;
    vLogTo(log, "\nModbusComSlavePort(%u)=%d\n", n->uNumber, static_cast<int>(n->lPort));
    // The option bits are ORed into the node itself, so they stay in the model. This has to come
    // before the flags are copied into cfg.
    if (S.bOpt(OPT_SLAVE_CHK_RTUSTAT)) n->uFlags |= 0x08;
    if (S.bOpt(OPT_STRICT_DBM_SLAVE)) n->uFlags |= 0x20;

    ModbusSlaveConfig cfg;
    cfg.uComPort = static_cast<uint32_t>(n->lPort);
    cfg.settings = n->settings;
    cfg.uFlags = n->uFlags;
    cfg.atts = vModbusAttaches(n->uNumber, ModbusSlaveConfig::MAX_ATTACH, "ComSlave", log, vRtuMissing);

    // The size is asked for once the attachments are in cfg, so that the buffer fits the finished
    // record. If bWrite then fails, no file is written.
    std::vector<uint8_t> bytes(cfg.uSize());
    ByteWriter w(bytes.data(), bytes.size());
    if (!cfg.bWrite(w)) return;
    char name[32];
    std::snprintf(name, sizeof name, "ModbusSlave%02u.1.cfg", n->uNumber);
    bWriteBinaryFile(R + "/" + name, bytes);
}

void vWriteNetSlave(NetSlaveNode* n, const std::string& R, std::FILE* log) {
    if (!n) return;
    vLogTo(log, "\nModbusNetSlavePort(%u)=%u\n", n->uNumber, n->uIpPort);
    if (S.bOpt(OPT_SLAVE_CHK_RTUSTAT)) n->uFlags |= 0x08;
    if (S.bOpt(OPT_STRICT_DBM_SLAVE)) n->uFlags |= 0x20;
    // This bit is set for the network slave only; the serial slave shares just the two above.
    if (S.bOpt(OPT_SLAVE_NO_REPLY)) n->uFlags |= 0x40;

    saltrune::ModbusTcpSlaveConfig cfg;
    cfg.uPort = n->uIpPort;
    cfg.uIdleSeconds = n->uTtl;
    cfg.uFlags = n->uFlags;
    for (const auto& a :
         vModbusAttaches(n->uNumber, saltrune::ModbusTcpSlaveConfig::ATTACH_MAX, "NetSlave", log, vNetRtuMissing))
        cfg.atts.push_back({a.lSlaveAddr, a.wChannel, a.wRtu});
    const std::vector<uint8_t> bytes = cfg.vFile();
    // An empty result means there is nothing to write, so neither the file nor the port entry is
    // made.
    if (bytes.empty()) return;
    // The base name ends in "d": the module starts as a TCP daemon.
    char name[32];
    std::snprintf(name, sizeof name, S.bOpt(OPT_EXTRA_TSERV_SOCKS) ? "MbTcpSlave%02ud.7.cfg" : "MbTcpSlave%02ud.5.cfg",
                  n->uNumber);
    // The port is appended only after the file has been written, so a failed write adds no port
    // for a slave without a configuration.
    if (bWriteBinaryFile(R + "/" + name, bytes)) vAppendPortS(n->uIpPort);
}

void vWriteBacNetSlave(BacnetSlaveNode* n, const std::string& R, std::FILE* log) {
    if (!n) return;
    // The buffer is sized for the full uAttachCount. The 14 words are the four settings, the
    // attachment count and auReserved, which leaves room for nine reserved words.
    std::vector<uint8_t> bytes(ModuleConfigHeader::SIZE + 14 * 4 + n->uAttachCount * BACSATT_RECORD);
    ByteWriter w(bytes.data(), bytes.size());
    ModuleConfigHeader{1, 1}.bWrite(w);
    w.u32(n->uScanPacing);
    w.u32(n->uKind);
    w.u32(n->uUdpPort);
    w.u32(n->uTtl);
    for (uint32_t v : n->auReserved) w.u32(v);
    w.u32(n->uAttachCount);
    // The next matching attachments in list order; a list that ends first
    // ends the file early.
    uint32_t k = 0;
    M.slv.bacnetAttaches.walk([&](const BacnetAttachNode& a) {
        // The k test keeps the records within the buffer sized above, and attachments without a
        // stored record are passed over without being counted.
        if (k >= n->uAttachCount || a.uSlave != n->uNumber || !a.bRecord) return;
        ByteReader r(a.abRecord.data(), a.abRecord.size());
        // The record's first word is skipped; channel and RTU are the second and third. They are
        // read only for the check below, since the record is copied out as it stands.
        r.bSkip(4);
        const uint32_t channel = r.u32();
        const uint32_t rtu = r.u32();
        // Unlike the Modbus and DNP checks, this one does not depend on DbgFlg, and the record is
        // still written when the RTU is missing.
        if (!bRtuExists(channel, rtu)) vRtuMissing(log, rtu, channel);
        w.bBytes(a.abRecord.data(), a.abRecord.size());
        ++k;
    });
    // Cuts the buffer back to what was really written, so no zero bytes follow when fewer
    // attachments matched than were counted.
    bytes.resize(w.uPos());
    char name[32];
    std::snprintf(name, sizeof name, "BacnetServer%01u.1.cfg", n->uNumber);
    bWriteBinaryFile(R + "/" + name, bytes);
}

namespace {

saltrune::DnpOutstationAttach xDnpAttach(const DnpAttachNode& a) {
    saltrune::DnpOutstationAttach x;
    x.uAddress = a.uAddress;
    x.wChannel = a.wChannel;
    x.wRtu = a.wRtu;
    x.uFreeze = a.uFreeze;
    x.uUnsolicited = a.uUnsolicited;
    // The target array sets the limit here, so the node's auVariation must hold at least as many
    // entries. The loops below rely in the same way on both sides having the DNP_ array sizes.
    for (size_t i = 0; i < x.auVariation.size(); ++i) x.auVariation[i] = a.auVariation[i];
    for (size_t i = 0; i < DNP_EVENT_KINDS; ++i) {
        x.auEventCount[i] = a.auEventCount[i];
        x.auEventAddress[i] = a.auEventAddress[i];
    }
    for (size_t i = 0; i < DNP_STATIC_KINDS; ++i) {
        x.auStaticAddress[i] = a.auStaticAddress[i];
        x.auStaticCount[i] = a.auStaticCount[i];
    }
    x.uStringAddress = a.uStringAddress;
    x.uStringCount = a.uStringCount;
    x.uStringQueue = a.uStringQueue;
    for (size_t c = 0; c < DNP_CLASSES; ++c) x.classes[c] = a.classes[c];
    return x;
}

}  // namespace

void vWriteDnpOutstation(DnpOutstationNode* n, const std::string& R, std::FILE* log) {
    if (!n) return;
    const bool serial = n->uKind == DNP_KIND_SERIAL;
    vLogTo(log, serial ? "\nDnpComSlave(%u)=%d\n" : "\nDnpNetSlave(%u)=%d\n", n->uNumber, static_cast<int>(n->lPort));
    using Cfg = saltrune::DnpOutstationConfig;
    // The three flags are added to uRbeClass in the node, and cfg.uFlags takes that word below, so
    // they must be set first.
    if (M.wNumNtps) n->uRbeClass |= Cfg::FLAG_NTP;
    if (S.bOpt(OPT_HCP_RTC_VIA_SYSCMD)) n->uRbeClass |= Cfg::FLAG_RTC_BY_COMMAND;
    if (S.bOpt(OPT_LINUX_3_XX)) n->uRbeClass |= Cfg::FLAG_LINUX_3;

    Cfg cfg;
    cfg.bExtended = n->uExtended != 0;
    cfg.uMasterAddress = n->uMasterAddress;
    cfg.uLinkTimeout = n->uLinkTimeout;
    cfg.uLinkRetries = n->uLinkRetries;
    cfg.uApplTimeout = n->uApplTimeout;
    cfg.uEventPacing = n->uEventPacing;
    cfg.uRbeRetries = n->uRbeRetries;
    cfg.uFlags = n->uRbeClass;
    cfg.uLinkKind = serial ? Cfg::LINK_SERIAL : Cfg::LINK_NETWORK;
    cfg.uKind = n->uKind;
    cfg.uPort = static_cast<uint32_t>(n->lPort);
    // pPortSettings may be null; kNoSettings then fills the settings.
    cfg.settings = n->pPortSettings ? *n->pPortSettings : kNoSettings;
    M.slv.dnpAttaches.walk([&](const DnpAttachNode& a) {
        if (a.uOutstation != n->uNumber) return;
        if (S.DbgFlg && !bRtuExists(a.wChannel, a.wRtu)) vRtuMissing(log, a.wRtu, a.wChannel);
        cfg.atts.push_back(xDnpAttach(a));
    });
    // The count is taken from the collected list after the walk, so it agrees with the attachments
    // held in cfg.
    cfg.uAttachCount = static_cast<uint32_t>(cfg.atts.size());

    const std::vector<uint8_t> bytes = cfg.vFile();
    if (bytes.empty()) return;
    char name[32];
    // The total number of outstations picks the width for every name, not the outstation's own
    // number: number 3 is DnpOutstation3.1.cfg in a unit of nine and DnpOutstation03.1.cfg in a
    // unit of ten.
    std::snprintf(name, sizeof name, M.slv.dnpOutstations.size() >= 10 ? "DnpOutstation%02u.1.cfg" : "DnpOutstation%01u.1.cfg",
                  n->uNumber);
    bWriteBinaryFile(R + "/" + name, bytes);
}

}  // namespace uff
