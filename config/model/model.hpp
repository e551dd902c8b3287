// The configuration compiler's in-memory model: the run's settings and the
// lists, records and counters that the object decoders fill and the build
// driver and writers read.
//
// Lists follow one convention: pHeadX / pLastX / a counter, nodes appended
// at the tail, each node's pNext the link. A walk visits exactly the counted
// number of nodes. Nodes live in the model's arena and are released only
// when the model is reset (tests) or the process ends.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "saltrune/serial_settings.hpp"
#include "saltrune/slave_config.hpp"

namespace uff {

inline constexpr int NUM_OPTIONS = 80;
inline constexpr int PORT_TABLE_SIZE = 256;
inline constexpr int MAX_CHANNELS = 99;

// Option key indexes that the compiler tests.
enum CustOpt : int {
    OPT_NOT_2_4_KERNEL = 9,
    OPT_ALL_16550_COMM = 10,
    OPT_BAD_POLL_KILLS_RTU = 19,
    OPT_BLOB_ANY_ADDR = 21,
    OPT_TIME_STAMP_32BIT = 36,
    OPT_ALLOW_99_CHANNELS = 37,
    OPT_CAMP_IS_PROT_129 = 41,
    OPT_COMPILE_POD = 45,
    OPT_TSERV_ONLY1 = 47,
    OPT_EXTRA_RBE_FLAGS = 55,
    OPT_QH5_DNP_OBJECTS = 56,
    OPT_FORCE_ETHER1_2 = 58,
    OPT_LINUX_3_XX = 62,
    OPT_H4_ONBOARD_COM4_7 = 63,
    OPT_TESSIK_PROJECT = 65,
    OPT_MSEC_TIMESTAMP = 67,
    OPT_MOLTRAZE_400 = 74,
};

// The 80 option keys in index order, then the end marker.
extern const char* const _apAvailOpts[NUM_OPTIONS + 1];

// The listing record of one file (name, size, mode text, owner, group, bits).
struct FindRecord {
    char name[32] = {};
    int32_t size = 0;
    char permissions[12] = {};
    char owner[17] = {};
    char group[19] = {};
    int32_t mode = 0;
};

struct UffListEntry {
    char name[32] = {};
    uint32_t size = 0;
};

// Process-wide switches and option-file data of one run.
struct Settings {
    int8_t AbbrOut = 0;
    uint8_t bPauseEntry = 0;
    uint8_t bCreateDnld = 0;
    uint8_t _bNoBootLoad = 0;  // 0 normal, 1 -N/-n, 4 prompted run before its first build
    uint8_t DbgFlg = 0;
    std::FILE* pDbg = nullptr;  // UffCompiler.dbg
    std::string FirstName = "[oO][rR][lL][oO].[uU][fF][fF]";
    std::vector<UffListEntry> AllNames;
    FindRecord DosFile;
    int32_t xWDog[2] = {2, 0};
    std::string _sCustomer;   // at most 79 characters
    std::string _pCustStrs;   // the whole customer file
    int32_t _alCustFlags[NUM_OPTIONS] = {};

    bool bOpt(int i) const { return i >= 0 && i < NUM_OPTIONS && _alCustFlags[i] != 0; }
};

extern Settings S;

// ---------------------------------------------------------------- lists

// Nodes of one object kind in the order they were decoded. The list owns
// its nodes and their addresses stay put for the run: other nodes and
// passes keep pointers to them. When a node kind carries a pNext link the
// list keeps it, for walks that follow the links.
template <class Node>
class NodeList {
public:
    // Appends a default node at the tail.
    Node* append() {
        store_.push_back(std::make_unique<Node>());
        Node* n = store_.back().get();
        if constexpr (requires { n->pNext; }) {
            if (store_.size() > 1) store_[store_.size() - 2]->pNext = n;
        }
        return n;
    }
    Node* head() const { return store_.empty() ? nullptr : store_.front().get(); }
    Node* last() const { return store_.empty() ? nullptr : store_.back().get(); }
    size_t size() const { return store_.size(); }
    bool empty() const { return store_.empty(); }
    Node& operator[](size_t i) const { return *store_[i]; }

    // Drops every node from the list; they stay allocated, since nodes of
    // other lists may still point at them.
    void forget() {
        for (auto& n : store_) retired_.push_back(std::move(n));
        store_.clear();
    }

    template <class F>
    void walk(F f) const {
        for (const auto& n : store_) f(*n);
    }

    class iterator {
    public:
        using Base = typename std::vector<std::unique_ptr<Node>>::const_iterator;
        explicit iterator(Base b) : b_(b) {}
        Node& operator*() const { return **b_; }
        Node* operator->() const { return b_->get(); }
        iterator& operator++() {
            ++b_;
            return *this;
        }
        bool operator==(const iterator& o) const { return b_ == o.b_; }

    private:
        Base b_;
    };
    iterator begin() const { return iterator(store_.begin()); }
    iterator end() const { return iterator(store_.end()); }

private:
    std::vector<std::unique_ptr<Node>> store_;
    std::vector<std::unique_ptr<Node>> retired_;
};

// ---------------------------------------------------------------- nodes

struct MasterScanRecord {
    uint16_t wRtu = 0;
    uint16_t wPoll = 0;
    uint16_t wInterval = 0;
    uint16_t wSpare = 0xFFFF;
    uint32_t uControl = 0;
};

inline constexpr uint32_t SCAN_AUTO_START = 1u << 23;
inline constexpr uint32_t SCAN_NO_AUTO_START = 1u << 24;
inline constexpr uint32_t SCAN_PERIODIC = 1u << 26;

struct MasterNode {
    int32_t lChannel = 0;
    char acName[16] = {};
    int32_t lType = 0;
    uint32_t uAutoStart = 0;
    uint32_t uTimeout = 0;
    uint32_t uBroadcast = 0;
    uint32_t uInterpoll = 0;
    uint32_t uScanPeriod = 0;
    uint32_t uNetRecover = 0;
    uint32_t uScanBytes = 0;
    uint32_t uSeqBytes = 0;
    std::vector<MasterScanRecord> scan;
    std::vector<MasterScanRecord> seq;
    MasterNode* pNext = nullptr;
    uint32_t uRtuCount = 0;
};

struct SerialPortNode {
    uint32_t port = 0;
    SerialSettings settings;
    uint32_t rawWord = 0;  // the baud rate as stored
    uint32_t resourceKey = 0;
    // The record after repair, as the report shows it.
    uint16_t uParity = 0, uDataBits = 0, uStopBits = 0;
    int16_t iRxBuffer = 0, iTxBuffer = 0, iWarmUp = 0, iWarmDown = 0;
    SerialPortNode* pNext = nullptr;
};

struct PstnNode {
    int32_t lNumber = 0;
    char acInit[32] = {}, acDial[32] = {}, acReserved[16] = {};
    char acPrompt1[16] = {}, acResp1[24] = {};
    char acPrompt2[16] = {}, acResp2[24] = {};
    char acPrompt3[16] = {}, acResp3[24] = {};
    uint32_t uTtl = 0;
    uint32_t uRetries = 0;
    PstnNode* pNext = nullptr;
};

struct CircuitNode;

// One field device (an "os" object), completed by the matching and linking passes.
struct RtdbFieldRecord {
    uint32_t uPosition = 0;  // 1-based position of the entry in its object
    uint32_t uCount = 0;
    uint32_t uType = 0;      // bits 0-4 PointDataType, 6 block start, 7 block RBE, 31 no RBE
    uint32_t uAddress = 0;
    uint32_t uDeadband = 0;
    const uint8_t* pInit = nullptr;  // 32-byte initial-value text, or null
};

inline constexpr uint32_t RTDB_TYPE_NO_RBE = 1u << 31;
inline constexpr uint32_t RTDB_TYPE_BLOCK_START = 1u << 6;
inline constexpr uint32_t RTDB_TYPE_BLOCK_RBE = 1u << 7;
inline constexpr uint32_t DBM_OPT_DEADBAND = 0xA0000000u;
inline constexpr uint32_t DBM_OPT_INIT = 0x10000000u;

struct RtuConfigNode {
    int32_t lInstance = 0;
    int32_t lCircuit = 0;
    int32_t lChannel = 0;
    int32_t lAddress = 0;
    char acName[16] = {};
    int32_t lProtocol = 0;
    uint32_t uTries = 0;
    uint32_t uTimeout = 0;
    uint32_t uInterpoll = 0;
    uint32_t uFlags = 0;
    uint32_t uStatusReg = 0;
    uint32_t uRbeEnable = 0;
    uint32_t uBroadcast = 0;
    uint32_t uNetRecover = 0;
    uint32_t uCircuitKind = 0;
    CircuitNode* pCircuit = nullptr;
    uint32_t uPollBytes = 0;
    const uint8_t* pPoll = nullptr;   // converted table (owned by pollStore) or into the image
    std::vector<uint8_t> pollStore;
    uint32_t uCmdBytes = 0;
    const uint8_t* pCmd = nullptr;
    uint32_t uRecordBytes = 0;
    RtdbFieldRecord* pRecords = nullptr;  // shared with its RTDB node
    uint16_t wRecordCount = 0;
    uint32_t uPointCount = 0;
    uint32_t uDbndOption = 0;
    uint32_t uInitOption = 0;
    uint32_t uStringBytes = 0;
    uint32_t uTsBytes = 0;
    const uint8_t* pTs = nullptr;
    uint32_t uExtBytes = 0;
    const uint8_t* pExt = nullptr;
    bool bPassThru = false;  // a protocol-40 RTU written as protocol 12
    RtuConfigNode* pNext = nullptr;
};

// One circuit (a "cir" object), bound to its ports by the port pass.
struct CircuitNode {
    uint32_t uCircuit = 0;
    uint32_t uChannel = 0;
    uint32_t uResourceKey = 0;
    uint32_t uSecondaryKey = 0;
    uint32_t uKind = 0;
    int32_t lRedundancy = 0;
    const SerialSettings* pPrimary = nullptr;
    const SerialSettings* pSecondary = nullptr;
    uint8_t abParams[30] = {};
    CircuitNode* pNext = nullptr;
    uint32_t uServerListSize = 0;
    const uint8_t* pServerList = nullptr;  // 13-byte entries inside the image
};

struct RtdbNode {
    int32_t lInstance = 0, lCircuit = 0, lChannel = 0;
    uint32_t uDbndOption = 0;
    uint32_t uPointCount = 0;
    uint32_t uRecordCount = 0;
    uint32_t uInitOption = 0;
    uint32_t uRecordBytes = 0;
    std::vector<RtdbFieldRecord> records;
    RtdbNode* pNext = nullptr;
};

struct DeadbandEntry {
    uint32_t uField = 0, uOffset = 0, uCount = 0, uValue = 0;
};
struct DeadbandNode {
    int32_t lInstance = 0, lCircuit = 0, lChannel = 0;
    uint32_t uEntryBytes = 0;
    std::vector<DeadbandEntry> entries;
    DeadbandNode* pNext = nullptr;
};

struct BlockEntry {
    uint32_t uStart = 0, uCount = 0, uFlags = 0xC0;
};
struct BlockNode {
    int32_t lChannel = 0, lCircuit = 0, lInstance = 0;
    uint32_t uBlockBytes = 0;
    std::vector<BlockEntry> blocks;
    BlockNode* pNext = nullptr;
};

struct SosNode {
    int32_t lInstance = 0, lCircuit = 0, lChannel = 0;
    uint32_t uBytes = 0;
    const uint8_t* pTable = nullptr;  // inside the image
    SosNode* pNext = nullptr;
};

// Time-stamp entries are 9 bytes: u16 poll, u32 point address, u16 type, u8 format.
struct TimeStampNode {
    int32_t lChannel = 0, lCircuit = 0, lInstance = 0;
    uint32_t uBytes = 0;
    const uint8_t* pEntries = nullptr;  // 9-byte entries (image or converted copy)
    std::vector<uint8_t> store;
    TimeStampNode* pNext = nullptr;
};

// Initial-value entries are 38 bytes: u32 first address, u16 count, 32-byte text.
struct InitValueNode {
    int32_t lChannel = 0, lCircuit = 0, lInstance = 0;
    uint32_t uBytes = 0;
    const uint8_t* pEntries = nullptr;
    InitValueNode* pNext = nullptr;
};

// Tag records: u32 tag word, then a name field of uTagNameLength bytes.
struct TagNode {
    int32_t lChannel = 0, lCircuit = 0, lInstance = 0;
    int32_t lRtuAddress = 0;
    uint32_t uBytes = 0;
    uint8_t* pRecords = nullptr;  // inside the image (sorted and cleaned in place)
    TagNode* pNext = nullptr;
};

struct SpyNode {
    int32_t lChannel = 0;
    uint32_t uBytes = 0;
    const uint8_t* pData = nullptr;
    SpyNode* pNext = nullptr;
};

// Pod alias table: u32 byte count, then 28-byte entries (int32 register, char[20], u32 mode).
struct VarNode {
    int32_t lChannel = 0;
    int32_t lPod = 0;
    char acPodName[33] = {};
    char acPodPasswd[9] = {};
    const uint8_t* pTable = nullptr;  // the table's length word inside the image
    VarNode* pNext = nullptr;
};

struct TCHostNode {
    int32_t lClient = 0;
    int32_t lTable = 0;
    char acDial[32] = {}, acConnect[32] = {}, acFailure[32] = {};
    uint32_t uDropMode = 0, uMsgFlags = 0, uAdaptorDelay = 0, uHostPort = 0, uHostCount = 0;
    uint8_t abHosts[8 * 13] = {};
    TCHostNode* pNext = nullptr;
};

// ------------------------------------------------- slaves and attachments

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
    ComSlaveNode* pNext = nullptr;
};

// Network Modbus slave ("netslave", "mbtcpslv").
struct NetSlaveNode {
    uint32_t uNumber = 0;
    uint32_t uFlags = 0;
    uint32_t uIpPort = 0;
    uint32_t uTtl = 0;
    uint32_t uAttachCount = 0;
    NetSlaveNode* pNext = nullptr;
};

// Modbus slave attachment ("satt"): slave number, then the record the slave files carry.
struct SlaveAttachNode {
    uint32_t uSlave = 0;
    uint32_t uAttach = 0;
    SlaveAttachRecord xAttach;  // unit address and the first channel/RTU of the list
    SlaveAttachNode* pNext = nullptr;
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
    BacnetSlaveNode* pNext = nullptr;
};

// BACnet slave attachment ("bacsatt"): 132 bytes inside the image.
inline constexpr size_t BACSATT_RECORD = 132;
struct BacnetAttachNode {
    uint32_t uSlave = 0;
    uint32_t uAttach = 0;
    const uint8_t* pRecord = nullptr;
    BacnetAttachNode* pNext = nullptr;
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
    DnpOutstationNode* pNext = nullptr;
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
    const uint8_t* apClass[DNP_CLASSES] = {};      // first entry of each class list, inside the image
    uint32_t uStringAddress = 0;
    uint32_t uStringCount = 0;
    uint32_t uStringQueue = 0;
    DnpAttachNode* pNext = nullptr;
};

// Asynchronous Modbus converter ("mbconva"); its table is passed on unread.
struct MbConvNode {
    uint32_t uNumber = 0;
    uint32_t uPort = 0;
    SerialSettings settings = kNoSettings;  // from the port pass
    uint32_t uMode = 0;
    uint32_t uTableBytes = 0;  // capped to the object
    const uint8_t* pTable = nullptr;
    MbConvNode* pNext = nullptr;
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
    const uint8_t* pModem = nullptr;  // twelve u16 inside the image
    PortClaim ports[PORT_TABLE_CLAIMS];
    TtyServerPortNode* pNext = nullptr;
};

// Modbus translator of a terminal server ("tsmodbus").
struct TtyServerProtNode {
    int32_t lInstance = 0;
    int32_t lProtocol = 0;  // conversion word
    int32_t lDefrag = 0;
    TtyServerProtNode* pNext = nullptr;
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
    PortClaim* pPorts = nullptr;
    const uint8_t* pModem = nullptr;
    uint32_t uDefrag = 0;
    TtyServerNode* pNext = nullptr;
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
    UdpPortNode* pNext = nullptr;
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
    UdpGatewayNode* pNext = nullptr;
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
    TtyClientNode* pNext = nullptr;
};

// Dorvaxe authentication of a terminal client ("athdrvx", "aesdrvx").
struct DorvaxeNode {
    uint32_t uClient = 0;
    uint32_t uType = 0, uTries = 0, uTimeout = 0;
    char acKey[32] = {};
    char acUnit[32] = {};
    DorvaxeNode* pNext = nullptr;
};
struct AesDorvaxeNode {
    uint32_t uClient = 0;
    uint32_t uType = 0, uTries = 0, uTimeout = 0;
    char acKey[33] = {};
    char acUnit[33] = {};
    AesDorvaxeNode* pNext = nullptr;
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
    MuxNode* pNext = nullptr;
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

struct SystemRecord {
    char name[32] = {};
    uint32_t number = 0;
};

// --------------------------------------------------------------- model

struct Model {
    // Loaded UFF images, and each object's bytes in a buffer of exactly its
    // size (a decoder that reads past its object reads past an allocation);
    // kept for the whole run because records point into them.
    std::vector<std::unique_ptr<std::vector<uint8_t>>> images;
    std::vector<std::unique_ptr<uint8_t[]>> objectBytes;
    std::vector<std::shared_ptr<void>> arena;

    template <class Node>
    Node* pNewNode() {
        auto p = std::make_shared<Node>();
        arena.push_back(p);
        return p.get();
    }
    // Appends a zeroed node at the tail of a list and counts it.
    template <class Node, class Count>
    Node* pAppend(Node*& pHead, Node*& pLast, Count& wNum) {
        Node* n = pNewNode<Node>();
        ++wNum;
        if (!pHead || wNum == 1) {
            pHead = pLast = n;
        } else {
            pLast->pNext = n;
            pLast = n;
        }
        return n;
    }

    int32_t _lGlobalResource = 0;
    int32_t _alRxBuffSize[PORT_TABLE_SIZE] = {};
    int32_t _alTxBuffSize[PORT_TABLE_SIZE] = {};
    uint16_t wNumKalvet[MAX_CHANNELS] = {};
    uint16_t u2ndKalCirChannel = 999;
    uint8_t abForceEth1_2[12] = {192, 255, 255, 2, 255, 255, 255, 0, 0, 0, 0, 0};
    uint8_t fAppendMHome = 0;
    std::string sSerialNumber;

    // System identity and system texts.
    SystemRecord SaltruneSys;
    std::string _sLogin;
    std::string _sPasswd;       // empty: the account stays locked
    bool bAccountLocked = false;
    uint8_t _TimeZone = 0;
    std::string _pSignon;       // empty: none
    std::string _pLongSaltruneName;
    const uint8_t* pLinSys = nullptr;
    uint16_t wNumLinSys = 0;
    const uint8_t* pHeadZukGlobalText = nullptr;
    uint16_t wZUK_GlobalText = 0;
    uint16_t _wSysLogPrepend = 0;
    uint32_t _lSysLogSize = 0;
    const uint8_t* pxSysLog = nullptr;

    MasterNode* pHeadMaster = nullptr;
    MasterNode* pLastMaster = nullptr;
    uint16_t wNumMasters = 0;
    SerialPortNode* pHeadSerial = nullptr;
    SerialPortNode* pLastSerial = nullptr;
    uint16_t wNumSerial = 0;
    PstnNode* pHeadPstn = nullptr;
    PstnNode* pLastPstn = nullptr;
    uint16_t wNumPstns = 0;

    RtuConfigNode* pHeadRtu = nullptr;
    RtuConfigNode* pLastRtu = nullptr;
    CircuitNode* pHeadCircuit = nullptr;
    CircuitNode* pLastCircuit = nullptr;
    RtdbNode* pHeadRtdb = nullptr;
    RtdbNode* pLastRtdb = nullptr;
    uint16_t wNumRtdbs = 0;
    DeadbandNode* pHeadDbnd = nullptr;
    DeadbandNode* pLastDbnd = nullptr;
    uint16_t wNumDeadbands = 0;
    BlockNode* pHeadBlock = nullptr;
    BlockNode* pLastBlock = nullptr;
    uint16_t wNumBlocks = 0;
    SosNode* pHeadSosMod = nullptr;
    SosNode* pLastSosMod = nullptr;
    uint16_t wNumSosMods = 0;
    TimeStampNode* pHeadTS = nullptr;
    TimeStampNode* pLastTS = nullptr;
    uint16_t wNumTimeStamps = 0;
    InitValueNode* pHeadIR = nullptr;
    InitValueNode* pLastIR = nullptr;
    uint16_t wNumInitRtdbs = 0;
    TagNode* pHeadTAG = nullptr;
    TagNode* pLastTAG = nullptr;
    uint16_t wNumTagNames = 0;
    uint16_t uTagNameLength = 0;
    SpyNode* pHeadSpy = nullptr;
    SpyNode* pLastSpy = nullptr;
    uint16_t wNumSpy = 0;
    VarNode* pHeadVAR = nullptr;
    VarNode* pLastVAR = nullptr;
    TCHostNode* pHeadTCHost = nullptr;
    TCHostNode* pLastTCHost = nullptr;
    uint16_t wNumTCHosts = 0;
    uint16_t wNumSysControl = 0;

    // Slaves, their attachments and the terminal, UDP and multiplexer services.
    ComSlaveNode* pHeadComSlave = nullptr;
    ComSlaveNode* pLastComSlave = nullptr;
    uint16_t wNumComSlaves = 0;
    NetSlaveNode* pHeadNetSlave = nullptr;
    NetSlaveNode* pLastNetSlave = nullptr;
    uint16_t wNumNetSlaves = 0;
    SlaveAttachNode* pHeadSlaveAttach = nullptr;
    SlaveAttachNode* pLastSlaveAttach = nullptr;
    uint16_t wNumSlaveAttaches = 0;
    BacnetSlaveNode* pHeadBacNetSlave = nullptr;
    BacnetSlaveNode* pLastBacNetSlave = nullptr;
    uint16_t wNumBACnetSlaves = 0;
    BacnetAttachNode* pHeadBacAtt = nullptr;
    BacnetAttachNode* pLastBacAtt = nullptr;
    uint16_t wNumBacAttaches = 0;
    DnpOutstationNode* pHeadDnpOutstation = nullptr;
    DnpOutstationNode* pLastDnpOutstation = nullptr;
    uint16_t wNumDnpOutstations = 0;
    DnpAttachNode* pHeadDnpAttach = nullptr;
    DnpAttachNode* pLastDnpAttach = nullptr;
    uint16_t wNumDnpAttaches = 0;
    MbConvNode* pHeadMbConvA = nullptr;
    MbConvNode* pLastMbConvA = nullptr;
    uint16_t wNumMbConvAs = 0;
    const uint8_t* _pxBACnetIpTool = nullptr;  // the last bacnetipweb object, inside the image
    uint16_t _wNumBACnetTool = 0;
    TtyServerNode* pHeadTtyServer = nullptr;
    TtyServerNode* pLastTtyServer = nullptr;
    uint16_t wNumTtyServers = 0;
    TtyServerPortNode* pHeadTtyServerPort = nullptr;
    TtyServerPortNode* pLastTtyServerPort = nullptr;
    uint16_t wNumTtyServerPorts = 0;
    TtyServerProtNode* pHeadTtyServerProt = nullptr;
    TtyServerProtNode* pLastTtyServerProt = nullptr;
    uint16_t wNumTtyServerProts = 0;
    UdpGatewayNode* pHeadUdpGateway = nullptr;
    UdpGatewayNode* pLastUdpGateway = nullptr;
    uint16_t wNumUdpGateways = 0;
    UdpPortNode* pHeadUdpPort = nullptr;
    UdpPortNode* pLastUdpPort = nullptr;
    uint16_t wNumUdpPorts = 0;
    TtyClientNode* pHeadTtyClient = nullptr;
    TtyClientNode* pLastTtyClient = nullptr;
    uint16_t wNumTtyClients = 0;
    DorvaxeNode* pHeadDorv = nullptr;
    DorvaxeNode* pLastDorv = nullptr;
    AesDorvaxeNode* pHeadAesDorv = nullptr;
    AesDorvaxeNode* pLastAesDorv = nullptr;
    uint16_t wNumDorvaxe = 0;     // both lists together
    uint16_t wNumDorvaxeAES = 0;
    MuxNode* pHeadMux = nullptr;
    MuxNode* pLastMux = nullptr;
    uint16_t wNumMux = 0;
    SnetRecord* pHeadSnet = nullptr;
    uint16_t wNumSnet = 0;
    int32_t SerialMMI[MMI_WORDS] = {};
    uint16_t wNumSerialMMI = 0;
    DialFallbackRecord xDialFallback;
    uint16_t wNumDialBkup = 0;
    uint16_t wSegmentRtuAddr = 0;
    uint16_t uSystemChan = 0;  // channel and address of the system status/control RTU
    uint16_t uSystemRtu = 0;

    // Counters of object kinds whose decoders and writers come later; the
    // build driver tests them, so they stay zero until those objects decode.
    uint16_t wNumUdp = 0, wNumMqPub = 0, wNumTarsPub = 0, wNumMqXPub = 0, wNumSolva = 0;
    uint16_t wNumHcpRbes = 0, wNumHcpPrs = 0, wNumMqttPublisher = 0, wNumMqttPublisherX = 0;
    uint16_t wNumMQttRbePr = 0, wNumJSON = 0, wNumJSONLEG = 0, wNumSNF = 0, wNumWebPoster = 0, wNumDumps = 0;
    uint16_t wNumMeasurementPublisher = 0, _uNumRP_Objects = 0, _uNumRP_Reports = 0;
    uint16_t wNumNusk = 0, wNumSparkB = 0, wNumSparkRBE = 0, wNumVarNames = 0, wNumPods = 0;
    uint16_t wNumSLIPs = 0, wNumBACnetMasters = 0, wNumACLlist = 0, wNumMosquitto = 0;
    uint16_t wNumEthers = 0, wNumPPPs = 0, wNumDhcpds = 0, wNumDhcpR = 0, wNumDhcpF = 0, wNumNtps = 0;
    uint16_t wNumDns = 0, wNumSnmp = 0, wNumFirewall = 0, wZUK_Firewall = 0, wZUK_Quagga = 0, wZUK_Ripd = 0;
    uint16_t wZUK_Wget = 0, wNum80211 = 0, wNumRoutes = 0, wZUK_STunnel = 0, wZUK_CiscoVPN = 0;
    uint16_t wNumCellModem = 0, wNumCellMonitor = 0, wNumRpts = 0, wNumBashes = 0, wNumIpSec = 0;
    uint16_t wNumHartCmds = 0, wNumKX500portS = 0, wNumKX500portC = 0, wNumModPlus = 0;
    uint16_t wNumDHPlus = 0, wNumMtrGrp = 0, _uNetworkMonitor = 0, _uNumNetMons = 0, wNumVnetQOS = 0;
    uint16_t wNumVnetSec = 0, wNumVnetFwl = 0, wNumRtus = 0, wNumMHomes = 0, wNumHelpers = 0;
    uint32_t lNumVlans = 0, wLsFileSize = 0, _lRP_ByteCount = 0;
    int32_t _lNuskVariant = 0;  // first word of the NUSK object
    uint16_t wNumCircuits = 0;
    std::string sLsFileName;
};

extern Model M;

// Visits the first count nodes of a list (fewer when it ends first): the
// counter, not the link, ends a walk.
template <class Node, class Count, class F>
void vForEach(Node* head, Count count, F f) {
    Node* n = head;
    for (uint32_t i = 0; i < count && n; ++i, n = n->pNext) f(*n);
}

// Forgets every list, record and image (the settings stay).
void vResetModel();

// Resource keys run 1, 2, 3 ... in call order.
int32_t lGetResourceKey();

// Removes every blank from the text in place.
void vRemoveSpaces(char* s);
void vRemoveSpaces(std::string& s);

// Sorts count tag records of (nameLen + 4) bytes by int32 tag word modulo 100000.
void vTagNameShellSort(uint32_t count, uint8_t* records, uint16_t nameLen);

// COM-number renumbering of UFF port numbers to the board's device numbers.
int32_t lRemapPort(int32_t n);

// The debug-log stream (never null once the run has opened it; tests may leave
// it null and the log calls then write nothing).
void vDbg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace uff
