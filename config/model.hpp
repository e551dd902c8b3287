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
