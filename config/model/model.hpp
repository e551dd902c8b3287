// The configuration compiler's in-memory model: the run's settings and the
// lists, records and counters that the object decoders fill and the build
// driver and writers read.
//
// Each object family keeps its part in its own folder (<family>/<family>_model.hpp)
// and the model holds one member per family. Lists are NodeList<T>: nodes are
// appended at the tail, keep their addresses for the run (other nodes point at
// them) and are released only when the model is reset (tests) or the process
// ends.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "saltrune/serial/serial_settings.hpp"
#include "saltrune/files/slave_config.hpp"
#include "saltrune/text_edit.hpp"
#include "model/node_list.hpp"
#include "database/database_model.hpp"
#include "channel/channel_model.hpp"
#include "rtu/rtu_model.hpp"
#include "circuit/circuit_model.hpp"
#include "system/system_model.hpp"
#include "slaves/slaves_model.hpp"
#include "hostlinks/hostlinks_model.hpp"
#include "mqtt/mqtt_model.hpp"
#include "rbe/rbe_model.hpp"
#include "broker/broker_model.hpp"
#include "cloud/cloud_model.hpp"
#include "automation/automation_model.hpp"
#include "unit/unit_model.hpp"
#include "pods/pods_model.hpp"
#include "servers/servers_model.hpp"
#include "network/network_model.hpp"
#include "netsvc/netsvc_model.hpp"

namespace uff {

inline constexpr int NUM_OPTIONS = 80;
inline constexpr int PORT_TABLE_SIZE = 256;

// Option key indexes: the position of each key in _apAvailOpts.
enum CustOpt : int {
    OPT_RTU_CMD_STATS = 0,
    OPT_RTU_PASS_STATS = 1,
    OPT_RBE_ALL_DATA = 2,
    OPT_PPP_PERSIST = 3,
    OPT_PPP_FULL_AUTH = 4,
    OPT_PPP_USE_PEERDNS = 5,
    OPT_PREEMPT_TSERV = 6,
    OPT_PPP_NOINBOUND = 7,
    OPT_COM3_STOP_ECHO = 8,
    OPT_NOT_2_4_KERNEL = 9,
    OPT_ALL_16550_COMM = 10,
    OPT_DF1_NEWPOLLTBL = 11,
    OPT_KQ_LEGACY_HCP = 12,
    OPT_SLAVE_CHK_RTUSTAT = 13,
    OPT_RTU_FORCE_SCANUPD = 14,
    OPT_PPP_GPRS_MODE = 15,
    OPT_DF1_DUPLEX_CTRL = 16,
    OPT_EXTRA_TSERV_SOCKS = 17,
    OPT_DO_PPP_OPTIONS = 18,
    OPT_BAD_POLL_KILLS_RTU = 19,
    OPT_SANGOMA_REV_C = 20,
    OPT_BLOB_ANY_ADDR = 21,
    OPT_STRICT_DBM_SLAVE = 22,
    OPT_HCP_32BIT_AWARE = 23,
    OPT_HCP_WAIT4_CMDS = 24,
    OPT_SLAVE_NO_REPLY = 25,
    OPT_POST_XML_FILE = 26,
    OPT_SHORT_MQ_ECHO = 27,
    OPT_USING_CSLIP = 28,
    OPT_RETAIN_MQ_RBE = 29,
    OPT_NO_HEALTH_ECHO = 30,
    OPT_OMNI_COUNT1_STRING = 31,
    OPT_NTP_DAILY_ONLY = 32,
    OPT_MGETTY_ONLY_AUTOPPP = 33,
    OPT_ALLOW_64_LISTENERS = 34,
    OPT_WRITE_WO_TRIGGER = 35,
    OPT_TIME_STAMP_32BIT = 36,
    OPT_ALLOW_99_CHANNELS = 37,
    OPT_USB_MODEM = 38,
    OPT_RESTART_USB_MODEM = 39,
    OPT_MQ_LOGIN_SYSNAME = 40,
    OPT_CAMP_IS_PROT_129 = 41,
    OPT_UDHCPD_SERVER = 42,
    OPT_HCP_RTC_VIA_SYSCMD = 43,
    OPT_DARK_BOOT = 44,
    OPT_COMPILE_POD = 45,
    OPT_NTP_FIREWALL = 46,
    OPT_TSERV_ONLY1 = 47,
    OPT_DF1_BIN_POLLS = 48,
    OPT_SRTP_NOT_ENRON_MAP = 49,
    OPT_MULTI_HOME_SCRIPT = 50,
    OPT_SOS_EXACT_LENGTH = 51,
    OPT_DEAD_INTERN_MAST = 52,
    OPT_HOSTS_ALLOW_DENY = 53,
    OPT_DF1_DBM_BOOL_BY_16 = 54,
    OPT_EXTRA_RBE_FLAGS = 55,
    OPT_QH5_DNP_OBJECTS = 56,
    OPT_IM_IGNORE_QUALITY = 57,
    OPT_FORCE_ETHER1_2 = 58,
    OPT_COMPILE_STRINGS = 59,
    OPT_NOT_LINUX_DBAND = 60,
    OPT_HTTP_PUT_NOT_POST = 61,
    OPT_LINUX_3_XX = 62,
    OPT_H4_ONBOARD_COM4_7 = 63,
    OPT_OPC_RELAX_RBE = 64,
    OPT_TESSIK_PROJECT = 65,
    OPT_DF1_ONLY_RDMDWRT = 66,
    OPT_MSEC_TIMESTAMP = 67,
    OPT_MOLTRAZE_PROJECT = 68,
    OPT_PPP_METRIC_91 = 69,
    OPT_PPP_CMUX_PTDEV = 70,
    OPT_SALTUPLD_PASSWD = 71,
    OPT_ETHER_MAX_OF_3 = 72,
    OPT_DELAY_HLTHECHO = 73,
    OPT_MOLTRAZE_400 = 74,
    OPT_CCM2_NOT_ENRON_MAP = 75,
    OPT_BASH_USES_TILDE = 76,
    OPT_SAVE_CMD2_RTDB = 77,
    OPT_MQRBE_ANY_FLAG = 78,
    OPT_DF1_NOPRETEST = 79,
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

// --------------------------------------------------------------- model

struct Model {
    // Loaded UFF images, and each object's bytes in a buffer of exactly its
    // size (a decoder that reads past its object reads past an allocation);
    // kept until the model is reset. Decoders copy what they keep.
    std::vector<std::unique_ptr<std::vector<uint8_t>>> images;
    std::vector<std::unique_ptr<uint8_t[]>> objectBytes;

    int32_t _lGlobalResource = 0;
    int32_t _alRxBuffSize[PORT_TABLE_SIZE] = {};
    int32_t _alTxBuffSize[PORT_TABLE_SIZE] = {};
    uint8_t abForceEth1_2[12] = {192, 255, 255, 2, 255, 255, 255, 0, 0, 0, 0, 0};
    uint8_t fAppendMHome = 0;
    std::string sSerialNumber;

    // System identity and system texts.
    SystemModel sys;

    ChannelModel chan;
    RtuModel rtu;

    CircuitModel cir;
    // The database family: field tables and their companions, tags, spy
    // and alias tables, host tables, the load/store file.
    DatabaseModel db;
    uint16_t wNumSysControl = 0;

    // Slaves, their attachments and the terminal, UDP and multiplexer services.
    SlavesModel slv;
    // UDP routers and the host links' counters.
    HostLinksModel hl;

    // Publishing and logic: MQTT clients, RBE publishers, the broker, the
    // delivery modules, the automation processor and the unit's services.
    MqttModel mq;
    RbeModel rbe;
    BrokerModel brk;
    CloudModel cloud;
    AutomationModel aut;
    UnitModel unit;
    // Pods in both forms (the spy receivers are database nodes).
    PodsModel pods;
    // HCP, NUSK, client helpers, boards and IPsec.
    ServersModel srv;
    // Interfaces, links, routes and the wireless card.
    NetworkModel net;
    // Tunnels, VPN clients, routing, firewall, DHCP, NTP, DNS, SNMP, router settings.
    NetSvcModel nsv;

    // Counters of object kinds whose decoders and writers come later; the
    // build driver tests them, so they stay zero until those objects decode.
    uint16_t wNumUdp = 0;
    uint16_t wNumHcpRbes = 0, wNumHcpPrs = 0;
    uint16_t wNumNusk = 0;
    uint16_t wNumSLIPs = 0, wNumBACnetMasters = 0;
    uint16_t wNumEthers = 0, wNumPPPs = 0, wNumDhcpds = 0, wNumDhcpR = 0, wNumDhcpF = 0, wNumNtps = 0;
    uint16_t wNumDns = 0, wNumSnmp = 0, wNumFirewall = 0, wZUK_Firewall = 0, wZUK_Quagga = 0, wZUK_Ripd = 0;
    uint16_t wZUK_Wget = 0, wNum80211 = 0, wNumRoutes = 0, wZUK_STunnel = 0, wZUK_CiscoVPN = 0;
    uint16_t wNumCellModem = 0, wNumCellMonitor = 0, wNumIpSec = 0;
    uint16_t wNumKX500portS = 0, wNumKX500portC = 0, wNumModPlus = 0;
    uint16_t wNumDHPlus = 0, wNumVnetQOS = 0;
    uint16_t wNumVnetSec = 0, wNumVnetFwl = 0, wNumMHomes = 0, wNumHelpers = 0;
    uint32_t lNumVlans = 0;
    int32_t _lNuskVariant = 0;  // first word of the NUSK object
};

extern Model M;

// Forgets every list, record and image (the settings stay).
void vResetModel();

// Resource keys run 1, 2, 3 ... in call order.
int32_t lGetResourceKey();

// Removes every blank from the text in place.
using saltrune::vRemoveSpaces;

// Sorts count tag records of (nameLen + 4) bytes by int32 tag word modulo 100000.
void vTagNameShellSort(uint32_t count, uint8_t* records, uint16_t nameLen);
// The same order over typed tag records.
void vTagNameShellSort(std::vector<TagRecord>& records);

// COM-number renumbering of UFF port numbers to the board's device numbers.
int32_t lRemapPort(int32_t n);

// The debug-log stream (never null once the run has opened it; tests may leave
// it null and the log calls then write nothing).
void vDbg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace uff
