// The slaves family's part of the compiler model: the slave services and
// their attachments, and the port-based services whose ports the slaves'
// port pass matches (terminal servers and clients, UDP gateways, the
// multiplexer, SNET, the serial console, dial backup). Nodes hold copies of
// what their objects carry; pointers only ever lead to other nodes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/node_list.hpp"
#include "saltrune/files/dnp_outstation_config.hpp"
#include "saltrune/serial/serial_settings.hpp"
#include "saltrune/files/slave_config.hpp"
#include "saltrune/wire.hpp"

namespace uff {

// Settings of a node whose port was never matched: the node is zero-filled.
inline constexpr SerialSettings kNoSettings{0, 0, 0, 0, 0, 0, 0, 0, 0};

// Mode bits of the Modbus slaves: 0x01 always, 0x02 32-bit register pairs,
// 0x04 serial service 23, 0x10 Modbus/TCP framing, 0x80 big-endian words.
// The writers add 0x08, 0x20 and 0x40 from customer options.

// Serial Modbus slave ("comslave").
struct ComSlaveNode {
    uint32_t uNumber = 0;
    uint32_t uFlags = 0;
    int32_t lPort = 0;  // renumbered; -1 none (also after a missed port)
    SerialSettings settings = kNoSettings;  // from the port pass
    uint32_t uAttachCount = 0;              // from the attachment pass
    uint32_t uResourceKey = 0;              // from the port pass
};

// Network Modbus slave ("netslave", "mbtcpslv").
struct NetSlaveNode {
    uint32_t uNumber = 0;
    uint32_t uFlags = 0;
    uint32_t uIpPort = 0;
    uint32_t uTtl = 0;
    uint32_t uAttachCount = 0;
};

// Modbus slave attachment ("satt"): slave number, then the record the slave files carry.
struct SlaveAttachNode {
    uint32_t uSlave = 0;
    uint32_t uAttach = 0;
    SlaveAttachRecord xAttach;  // unit address and the first channel/RTU of the list
};

// BACnet/IP slave ("bacnetslvip"). The words from uScanPacing through
// uAttachCount go to the server's file as they stand.
inline constexpr uint32_t BACNET_SERVICE_IP = 145;
struct BacnetSlaveNode {
    uint32_t uNumber = 0;
    uint32_t uService = 0;
    uint32_t uScanPacing = 0;
    uint32_t uKind = 0;  // 3 BACnet/IP, 1 any other service
    uint32_t uUdpPort = 0;
    uint32_t uTtl = 0;
    uint32_t auReserved[9] = {};
    uint32_t uAttachCount = 0;
};

// BACnet slave attachment ("bacsatt"): the 132-byte record the server's
// file carries as it stands (device id, channel, RTU, then fifteen count
// and address pairs).
inline constexpr size_t BACSATT_RECORD = 132;
struct BacnetAttachNode {
    uint32_t uSlave = 0;
    uint32_t uAttach = 0;
    bool bRecord = false;  // false: the object was too short to hold it
    std::array<uint8_t, BACSATT_RECORD> abRecord{};
};

// The BACnet/IP tool ("bacnetipweb"): interface, network port, master
// address, HTTP port.
struct BacnetIpTool {
    static constexpr size_t INTERFACE = 16;
    static constexpr size_t SIZE = INTERFACE + 12;
    std::string sInterface;
    uint32_t uPort = 0;
    uint32_t uMaster = 0;
    uint32_t uHttp = 0;

    bool bRead(saltrune::ByteReader& r) {
        sInterface = r.sFixed(INTERFACE);
        uPort = r.u32();
        uMaster = r.u32();
        uHttp = r.u32();
        return r.bOk();
    }
};

// DNP3 outstation ("netdnpslv", "comdnpslv").
inline constexpr uint32_t DNP_KIND_NETWORK = 0;
inline constexpr uint32_t DNP_KIND_SERIAL = 1;
struct DnpOutstationNode {
    uint32_t uExtended = 0;  // an attachment carries a string block (attachment pass)
    uint32_t uNumber = 0;
    uint32_t uKind = 0;
    uint32_t uResourceKey = 0;                  // serial: from the port pass
    int32_t lPort = 0;                          // TCP port or renumbered COM; -1 after a missed port
    const SerialSettings* pPortSettings = nullptr;  // serial: from the port pass
    uint32_t uMasterAddress = 0;
    uint32_t uLinkTimeout = 0;
    uint32_t uLinkRetries = 0;
    uint32_t uApplTimeout = 0;
    uint32_t uEventPacing = 0;
    uint32_t uRbeRetries = 0;
    uint32_t uRbeClass = 0;  // point-database RBE class; the writer adds option bits
    uint32_t uAttachCount = 0;
};

// DNP3 point attachment ("dnpsatt"). Event kinds in the order binary input,
// analog input, counter, frozen counter; static kinds binary input, analog
// input, binary counter, frozen counter, binary output, analog output.
inline constexpr size_t DNP_EVENT_KINDS = 4;
inline constexpr size_t DNP_STATIC_KINDS = 6;
inline constexpr size_t DNP_CLASSES = 3;
inline constexpr size_t DNP_CLASS_ENTRY = 6;
struct DnpAttachNode {
    uint32_t uOutstation = 0;
    uint32_t uAttach = 0;
    uint32_t uStrings = 0;  // 1: the string block is present
    uint32_t uAddress = 0;
    uint16_t wChannel = 0;
    uint16_t wRtu = 0;
    uint32_t uFreeze = 0;
    uint32_t uUnsolicited = 0;
    uint32_t auVariation[DNP_EVENT_KINDS + DNP_STATIC_KINDS] = {};  // events first, then static kinds
    uint32_t auEventCount[DNP_EVENT_KINDS] = {};
    uint32_t auEventAddress[DNP_EVENT_KINDS] = {};
    uint32_t auStaticAddress[DNP_STATIC_KINDS] = {};
    uint32_t auStaticCount[DNP_STATIC_KINDS] = {};
    uint32_t auClassBytes[DNP_CLASSES] = {};       // whole 6-byte entries inside the object
    std::array<std::vector<saltrune::DnpClassEntry>, DNP_CLASSES> classes;  // those entries
    uint32_t uStringAddress = 0;
    uint32_t uStringCount = 0;
    uint32_t uStringQueue = 0;
};

// Asynchronous Modbus converter ("mbconva"); its table is passed on unread.
struct MbConvNode {
    uint32_t uNumber = 0;
    uint32_t uPort = 0;
    SerialSettings settings = kNoSettings;  // from the port pass
    uint32_t uMode = 0;
    uint32_t uTableBytes = 0;  // capped to the object
    std::vector<uint8_t> table;  // those bytes
};

// ------------------------------------- terminal, UDP and multiplexer services

// One serial port of a terminal-server or UDP-gateway port table (48 bytes
// in their files).
struct PortClaim {
    uint32_t uResourceKey = 0;  // from the pass
    int32_t lPort = 0;          // renumbered; -1 once the pass found no port
    uint32_t uReserved = 0;
    SerialSettings settings = kNoSettings;  // from the pass
};
inline constexpr size_t PORT_TABLE_CLAIMS = 16;

// The Bell 202 modem block of a terminal-server port table: twelve words.
using TtyModem = std::array<uint16_t, 12>;

// Terminal-server port table ("tsport").
inline constexpr uint32_t TSP_FLAG_MODE3 = 0x04;  // line handshake mode 1 becomes 3
inline constexpr uint32_t TSP_FLAG_MODEM = 0x40;  // the table is the Bell 202 modem block
inline constexpr uint32_t TSP_FLAG_TTYS = 0x80;   // a Linux serial device
struct TtyServerPortNode {
    uint32_t uNumber = 0;
    int32_t lBufSize = 0;
    uint32_t uFlags = 0;
    int32_t lDemark = 0;
    int32_t lRespTimeout = 0;
    uint32_t uPortCount = 0;
    std::optional<TtyModem> modem;  // with TSP_FLAG_MODEM
    PortClaim ports[PORT_TABLE_CLAIMS];
};

// Modbus translator of a terminal server ("tsmodbus").
struct TtyServerProtNode {
    int32_t lInstance = 0;
    int32_t lProtocol = 0;  // conversion word
    int32_t lDefrag = 0;
};

// Terminal server ("ttyserver"); the pass joins it to its port table.
struct TtyServerNode {
    uint32_t uNumber = 0;
    int32_t lService = 0;
    int32_t lIpPort = 0;
    uint32_t uTtl = 0;
    int32_t lBufSize = 0;
    uint32_t uFlags = 0;
    char acPassword[16] = {};
    int32_t lDemark = 0;
    int32_t lRespTimeout = 0;
    uint32_t uPortCount = 0;
    PortClaim* pPorts = nullptr;  // its port table's claims
    std::optional<TtyModem> modem;
    uint32_t uDefrag = 0;
};

// UDP gateway port table ("mcport").
struct UdpPortNode {
    uint32_t uNumber = 0;
    int32_t lBufSize = 0;
    uint32_t uFlags = 0;
    int32_t lDemark = 0;
    int32_t lMaskOut = 0;
    uint32_t uPortCount = 0;
    PortClaim ports[PORT_TABLE_CLAIMS];
};

// UDP gateway ("udpgtwy"); the pass joins it to its port table.
struct UdpGatewayNode {
    uint32_t uNumber = 0;
    uint32_t uService = 0;
    uint32_t uIpPort = 0;
    int32_t lBufSize = 0;
    uint32_t uMode = 0;
    uint8_t abAddress[4] = {};
    uint32_t uIpPort2 = 0;
    char acDomain[65] = {};
    uint32_t uTextHeader = 0, uCrLf = 0, uByteCount = 0, uCrc = 0, uSourcePort = 0;
    int32_t lDemark = 0;
    int32_t lMaskOut = 0;
    uint32_t uPortCount = 0;
    PortClaim* pPorts = nullptr;
};

// Terminal client ("revtnet").
inline constexpr uint32_t TTYC_MODE_DORVAXE = 0x100;
struct TtyClientNode {
    uint32_t uNumber = 0;
    int32_t lPort = 0;  // -1 once the pass found no port
    uint32_t uBufSize = 0, uDemark = 0, uReconnect = 0, uAtAnswer = 0, uDtrFollow = 0;
    uint32_t uMode = 0;
    uint32_t uResourceKey = 0;
    SerialSettings settings = kNoSettings;
    uint32_t uHostCount = 0;  // host tables of this client, from the pass
};

// Dorvaxe authentication of a terminal client ("athdrvx", "aesdrvx").
struct DorvaxeNode {
    uint32_t uClient = 0;
    uint32_t uType = 0, uTries = 0, uTimeout = 0;
    char acKey[32] = {};
    char acUnit[32] = {};
};
struct AesDorvaxeNode {
    uint32_t uClient = 0;
    uint32_t uType = 0, uTries = 0, uTimeout = 0;
    char acKey[33] = {};
    char acUnit[33] = {};
};

// Shared-port multiplexer ("muxmangr"): one shared port, at most ten hosts.
inline constexpr size_t MUX_MAX_HOSTS = 10;
struct MuxHost {
    uint32_t uPort = 0;  // renumbered, bit 7 kept
    int32_t lReserved = -1;
    SerialSettings settings = kNoSettings;  // from the pass
    uint32_t uProtocol = 0, uPosition = 0, uMin = 0, uMax = 0, uBufLen = 0;
    char acComment[68] = {};
};
struct MuxNode {
    uint32_t uNumber = 0;
    uint32_t uPort = 0;
    int32_t lReserved = -1;
    SerialSettings settings = kNoSettings;  // from the pass
    int32_t lBufSize = 0, lDemark = 0, lTxDelay = 0;
    uint32_t uFlags = 0;
    uint32_t uHostCount = 0;
    MuxHost hosts[MUX_MAX_HOSTS];
};

// The SNET record (one per unit, the 680 bytes of the MCP emulation's file).
// A master slot is in use when its protocol word is non-zero; the pass puts
// the slot's port settings and key into its claim.
inline constexpr size_t SNET_MASTERS = 10;
struct SnetMaster {
    int32_t lProtocol = 0;
    int32_t lPort = 0;  // renumbered; -1 once the pass found no port
    int32_t lSpare = 0;
};
struct SnetRecord {
    int32_t lVersion = 0, lMcpAddress = 0, lPlcChannel = 0, lPlcRtu = 0;
    int32_t lHostService = 0, lHostPort = 0, lHostSpare = 0, lHostWord4 = 0;
    uint32_t uCommKey = 0;  // from the pass
    SerialSettings commSettings = kNoSettings;
    int32_t lReserved = 0;
    int32_t lMasterCount = 0;
    SnetMaster masters[SNET_MASTERS];
    PortClaim slots[SNET_MASTERS];
};
static_assert(sizeof(SnetRecord) == 680, "the SNET file carries the record as it stands");

// The serial console record: int32 words.
inline constexpr size_t MMI_WORDS = 21;
inline constexpr size_t MMI_PORT = 0;      // renumbered; -1 none
inline constexpr size_t MMI_STDERR = 16;
inline constexpr size_t MMI_INACTIVE = 17;
inline constexpr size_t MMI_ECHO = 18;
inline constexpr size_t MMI_BAUD = 19;     // from the pass
inline constexpr size_t MMI_KEY = 20;      // from the pass

// The dial-backup record (196 bytes, then the enabled channels).
inline constexpr size_t DIALBKUP_CHANNELS = 16;
struct DialFallbackRecord {
    int32_t lPort = 0;  // modem COM; 256 for the USB modem (set by the pass)
    SerialSettings settings = kNoSettings;
    int32_t lMaxMsg = 0, lMinMsg = 0, lDemark = 0, lEnd1 = 0, lEnd2 = 0;
    int32_t lRouted = 0;      // 1: the routed-port block is present
    int32_t lRoutePort = -1;  // -1 none
    SerialSettings routeSettings = kNoSettings;  // from the pass
    uint32_t uRouteKey = 0;                      // from the pass
    char acHeader[68] = {};
    int32_t lCrLf = 0, lSize = 0, lCrc = 0, lSpare = 0;
    int32_t lChanCount = 0;
    int32_t alChannels[DIALBKUP_CHANNELS] = {};
};
static_assert(sizeof(DialFallbackRecord) == 196 + 4 * DIALBKUP_CHANNELS);

struct SlavesModel {
    NodeList<ComSlaveNode> comSlaves;
    NodeList<NetSlaveNode> netSlaves;
    NodeList<SlaveAttachNode> slaveAttaches;
    NodeList<BacnetSlaveNode> bacnetSlaves;
    NodeList<BacnetAttachNode> bacnetAttaches;
    NodeList<DnpOutstationNode> dnpOutstations;
    NodeList<DnpAttachNode> dnpAttaches;
    NodeList<MbConvNode> mbConvs;
    BacnetIpTool bacnetIpTool;     // the last bacnetipweb object decoded
    uint16_t _wNumBACnetTool = 0;  // bacnetipweb objects seen; 0: no tool
    NodeList<TtyServerNode> ttyServers;
    NodeList<TtyServerPortNode> ttyServerPorts;
    NodeList<TtyServerProtNode> ttyServerProts;
    NodeList<UdpGatewayNode> udpGateways;
    NodeList<UdpPortNode> udpPorts;
    NodeList<TtyClientNode> ttyClients;
    NodeList<DorvaxeNode> dorvaxes;
    NodeList<AesDorvaxeNode> aesDorvaxes;
    NodeList<MuxNode> muxes;
    NodeList<SnetRecord> snets;  // one per unit
    int32_t SerialMMI[MMI_WORDS] = {};
    uint16_t wNumSerialMMI = 0;  // 1: the console record is in use
    DialFallbackRecord xDialFallback;
    uint16_t wNumDialBkup = 0;   // 1: the dial-backup record is in use
};

}  // namespace uff
