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
    uint32_t rawWord = 0;
    uint32_t resourceKey = 0;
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

struct SystemRecord {
    char name[32] = {};
    uint32_t number = 0;
};

// --------------------------------------------------------------- model

struct Model {
    // Loaded UFF images; kept for the whole run because records point into them.
    std::vector<std::unique_ptr<std::vector<uint8_t>>> images;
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
    uint16_t wSegmentRtuAddr = 0;
    uint16_t uSystemChan = 0;  // channel and address of the system status/control RTU
    uint16_t uSystemRtu = 0;

    // Counters of object kinds whose decoders and writers come later; the
    // build driver tests them, so they stay zero until those objects decode.
    uint16_t wNumUdp = 0, wNumMux = 0, wNumMqPub = 0, wNumTarsPub = 0, wNumMqXPub = 0, wNumSolva = 0;
    uint16_t wNumComSlaves = 0, wNumHcpRbes = 0, wNumHcpPrs = 0, wNumMqttPublisher = 0, wNumMqttPublisherX = 0;
    uint16_t wNumMQttRbePr = 0, wNumJSON = 0, wNumJSONLEG = 0, wNumSNF = 0, wNumWebPoster = 0, wNumDumps = 0;
    uint16_t wNumMeasurementPublisher = 0, _uNumRP_Objects = 0, _uNumRP_Reports = 0, wNumDialBkup = 0;
    uint16_t wNumDnpOutstations = 0, wNumBACnetSlaves = 0, wNumTtyClients = 0, wNumDorvaxeAES = 0;
    uint16_t wNumDorvaxe = 0, wNumTtyServers = 0, wNumNetSlaves = 0, wNumMbConvAs = 0, wNumUdpGateways = 0;
    uint16_t wNumNusk = 0, wNumSnet = 0, wNumSparkB = 0, wNumSparkRBE = 0, wNumVarNames = 0, wNumPods = 0;
    uint16_t wNumSLIPs = 0, wNumBACnetMasters = 0, _wNumBACnetTool = 0, wNumACLlist = 0, wNumMosquitto = 0;
    uint16_t wNumEthers = 0, wNumPPPs = 0, wNumDhcpds = 0, wNumDhcpR = 0, wNumDhcpF = 0, wNumNtps = 0;
    uint16_t wNumDns = 0, wNumSnmp = 0, wNumFirewall = 0, wZUK_Firewall = 0, wZUK_Quagga = 0, wZUK_Ripd = 0;
    uint16_t wZUK_Wget = 0, wNum80211 = 0, wNumRoutes = 0, wZUK_STunnel = 0, wZUK_CiscoVPN = 0;
    uint16_t wNumCellModem = 0, wNumCellMonitor = 0, wNumRpts = 0, wNumBashes = 0, wNumIpSec = 0;
    uint16_t wNumHartCmds = 0, wNumKX500portS = 0, wNumKX500portC = 0, wNumSerialMMI = 0, wNumModPlus = 0;
    uint16_t wNumDHPlus = 0, wNumMtrGrp = 0, _uNetworkMonitor = 0, _uNumNetMons = 0, wNumVnetQOS = 0;
    uint16_t wNumVnetSec = 0, wNumVnetFwl = 0, wNumRtus = 0, wNumMHomes = 0, wNumHelpers = 0;
    uint32_t lNumVlans = 0, wLsFileSize = 0, _lRP_ByteCount = 0;
    int32_t _lNuskVariant = 0;  // first word of the NUSK object
    int32_t _lSnetKind = 0;     // kind word of the first SNET object
    uint16_t wNumCircuits = 0;
    std::string sLsFileName;
};

extern Model M;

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
