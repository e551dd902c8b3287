// Launch-instruction files: the root Launch.conf and the records of a
// channel's Launch.conf.
#include "build/write_launch.hpp"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "build/writers.hpp"

namespace uff {


namespace {


// Writes the text of the launch files, the root one and the pieces of a channel's.
// vWriteSystemLaunch puts out the fixed header and the watchdog record, then walks kRootRecords in
// order and writes each row whose count, read from the model M and the options S, is not zero.
// Channel records come from separate calls on the caller's stream; master programs are looked up
// in kMasterRecords by slot and bit, and a flag array owned by the caller keeps each to one
// record. sFillLogTemplate puts numbers into the names and comments of both kinds.
constexpr char ROOT_HEADER[] =
    "\n"
    "###########################################################################\n"
    "# File Name:   Launch.conf\n"
    "# Description: This is the main launch instruction file.  Following is\n"
    "#              the format to be used for each entry.  Note that any\n"
    "#              line beginning with a # sign or any empty line is\n"
    "#              ignored; however, comments and empty lines are not\n"
    "#              allowed to be intermixed with a definition or added at\n"
    "#              the end of a definition line.  All comments should\n"
    "#              preceed a definition.  All entries are ASCII text.\n"
    "# Entry format:\n"
    "#\n"
    "# # Comments\n"
    "# Maxinst    Max instances, if negative, max configs, single instance.\n"
    "# CfgName    Configuration base name, may contain * or ? wildcards.\n"
    "# Module     Name of module to run.\n"
    "# LogName    Name to be displayed in all diagnostic logs, should be 8\n"
    "#            characters long, no more, no less, pad with leading spcs.\n"
    "#            Trailing * or ?'s will be filled from * or ?'s used in\n"
    "#            the configuration name above.\n"
    "# Priority   Priority shift, currently not supported, should be 0.\n"
    "# DiagLevel  Initial diagnostic level on startup.  The allowed levels\n"
    "#            are from 2 to 6 inclusive, with 6 displaying the most\n"
    "#            detailed information and 4 being the nominal setting.\n"
    "###########################################################################";
// Pins the header to 1380 bytes without its NUL, so any edit of the text must change this number
// too. The header ends without a newline because each record that follows brings its own.
static_assert(sizeof ROOT_HEADER - 1 == 1380);

// How a root record's texts take the record's count.
enum class Fill { None, Comment, CommentAndLog, NuskLog };

// One row of the root file. The texts are written as they stand unless fill says otherwise, so a
// log name such as "UDPRTR%02d" reaches the file with its conversion still in it.
struct RootRecord {
    // A plain function pointer, so the rows can use lambdas without captures. The count is read
    // when the file is written, not when the table is built, so the model may be filled after
    // program start.
    int (*count)();  // 0: the record is not written
    const char* comment;
    int maxinst;
    const char* cfg;
    const char* module;
    const char* log;
    // Rows that leave this out get None, and the count then decides only whether the record is
    // written, not what it says.
    Fill fill = Fill::None;
};

// True as soon as one of the 16 entries is nonzero. The Kalvet row turns this into a count of 1,
// however many there are.
bool bAnyKalvet() {
    for (int i = 0; i < 16; ++i)
        if (M.rtu.wNumKalvet[i]) return true;
    return false;
}

int iTtyClientsPlain() {
    // Gives 0 when there are no clients or when there are as many Dorvaxe entries as clients. With
    // 3 clients and 3 entries only the AES row is written; with 3 clients and 1 entry this returns
    // 3 and the AES row, which just needs both lists filled, is written as well.
    const size_t n = M.slv.ttyClients.size();
    return n && n != M.slv.aesDorvaxes.size() ? static_cast<int>(n) : 0;
}
// The SNET record's kind is its first word.
int iSnetOf(bool (*kind)(int32_t)) {
    const SnetRecord* r = M.slv.snets.head();
    // The first record alone decides the kind, while the number returned is the size of the whole
    // list. An empty list has no head and gives 0. The three rows that use this test for different
    // kinds, so at most one of them is written.
    return r && kind(r->lVersion) ? static_cast<int>(M.slv.snets.size()) : 0;
}

// Records 2 to 36 in file order; alternatives of one record have exclusive counts.
const RootRecord kRootRecords[] = {
    {[] { return int(M.wNumUdp); }, "This is the UDP Packet manager.", 16, "UdpRouter??.1.cfg", "UdpRouter", "UDPRTR%02d"},
    {[] { return int(M.slv.muxes.size()); }, "This is the MuxManager manager.", 8, "MuxManager??.1.cfg", "MuxManager", "MUXMGR%02d"},
    {[] { return S.bOpt(OPT_ALLOW_99_CHANNELS) ? int(M.chan.masters.size()) : 0; }, "This is the Saltrune Master Channels.", 99,
     "Channel??.1.cfg", "SaltruneChan", "CHANNL%02d"},
    {[] { return S.bOpt(OPT_ALLOW_99_CHANNELS) ? 0 : int(M.chan.masters.size()); }, "This is the Saltrune Master Channels.", 32,
     "Channel??.1.cfg", "SaltruneChan", "CHANNL%02d"},
    {[] { return int(M.mq.wNumMqPub); }, "This allows launching one MqttLegacyClient Publisher Process.", 4,
     "MqttLegacyClient.1.cfg", "MqttLegacyClient", "MQttCLNT"},
    {[] { return int(M.mq.wNumTarsPub); }, "This allows launching four MQttClient Publisher Process.", 4, "MQttc?.1.cfg",
     "MqttLegacyClient", "MQ2tCLN%d"},
    {[] { return int(M.mq.wNumMqXPub); }, "This allows launching up to two MqttLegacyClientX Publisher Process.", 6,
     "MqttLegacyClientX?.1.cfg", "MqttLegacyClient", "MQttCLN%d"},
    {[] { return int(M.mq.wNumSolva); }, "This allows launching one Solvane Publisher Process.", 2, "Solvane.1.cfg", "Solvane",
     "SOLVAPUB"},
    {[] { return int(M.slv.comSlaves.size()); }, "This is the Saltrune Serial Modbus Slave connection.", 32, "ModbusSlave??.1.cfg",
     "ModbusSlave", "MBCSLV%02d"},
    {[] { return S.bOpt(OPT_KQ_LEGACY_HCP) ? int(M.wNumHcpRbes) : 0; }, "This is the Saltrune HCP Rbe Servers.", 3,
     "HcpRbeServer?.1.cfg", "HcpRbeServerAlt", "HCPRBSV%01d"},
    {[] { return S.bOpt(OPT_KQ_LEGACY_HCP) ? 0 : int(M.wNumHcpRbes); }, "This is the Saltrune HCP Rbe Servers.", 3,
     "HcpRbeServer?.1.cfg", "HcpRbeServer", "HCPRBSV%01d"},
    {[] { return int(M.rbe.wNumMqttPublisher); }, "This allows launching one MQ RBE/PR Client Process.", 4, "MqttPublisher.1.cfg",
     "MqttPublisher", "MQPUB_PR"},
    {[] { return int(M.rbe.wNumMqttPublisherX); }, "This allows launching two MQ XTRA-RBE/PR Client Process.", 6,
     "MqttPublisherX?.1.cfg", "MqttPublisherX", "MQPUBLX%d"},
    {[] { return int(M.rbe.wNumMQttRbePr); }, "This allows launching one to 4 MQtt-RBE/PR Client Process.", 6, "MQttRbePr?.1.cfg",
     "MqttPublisher2", "MQPUBL2%d"},
    {[] { return int(M.cloud.wNumJSON); }, "This allows launching four JsonPublisher Process.", 4, "JsonPublisher?.1.cfg",
     "JsonPublisher", "JSONPUB%d"},
    {[] { return int(M.cloud.wNumJSONLEG); }, "This allows launching four JSON_Leg Process.", 4, "JSON_Leg?.1.cfg", "JsonPublisher",
     "JSONLEG%d"},
    {[] { return int(M.cloud.wNumSNF); }, "This allows launching single Store And Foward Process.", 3, "StoreAndForward0.1.cfg",
     "StoreAndForward", "STFORWRD"},
    {[] { return int(M.unit.wNumWebPoster); }, "This allows launching one HTTP Post Client Process.", 2, "WebPoster.1.cfg",
     "WebPoster", "WEBPOSTR"},
    {[] { return int(M.unit.wNumDumps); }, "This process forces Data Refreshes by setting RBE Flags.", 2, "RbeRefresher.1.cfg",
     "RbeRefresher", "RBE_REFR"},
    {[] { return int(M.aut.wNumMeasurementPublisher); }, "This process manages Measurement Data publishing from Flow Computers.", 2,
     "MeasurementPublisher.1.cfg", "MeasurementPublisher", "MEASPUBL"},
    {[] { return int(M.aut._uNumRP_Objects); },
     "Auto Process MeasurementPublisher, TimeSync, HeartBeat, RPN-Logic, MQttFileCmds, etc...", 2, "ReportProc.1.cfg",
     "ReportProc", "REPTPROC"},
    {[] { return bAnyKalvet() ? 1 : 0; }, "This allows launching one Kalvet Interpreter Process.", 16, "Kalvet??.1.cfg",
     "PlcEngine", "KALVET%01x"},
    {[] { return int(M.slv.wNumDialBkup); }, "This is the Dial Backup Pass Through Service.", 4, "DialFallback??.1.cfg",
     "DialFallback", "DIALFB%02d"},
    {[] { return M.slv.dnpOutstations.size() > 9 ? int(M.slv.dnpOutstations.size()) : 0; },
     "This is the Saltrune DNP 3.00 Slave connection. Max=6", 24, "DnpOutstation??.1.cfg", "DnpOutstation", "DNPOUT%02d"},
    {[] { return M.slv.dnpOutstations.size() > 9 ? 0 : int(M.slv.dnpOutstations.size()); },
     "This is the Saltrune DNP 3.00 Slave connection. Max=6", 9, "DnpOutstation?.1.cfg", "DnpOutstation", "DNPOUTS%01d"},
    {[] { return int(M.slv.bacnetSlaves.size()); }, "This is the Saltrune BACnet Slave connection.", 3, "BacnetServer?.1.cfg",
     "BacnetServer", "BACSERV%01d"},
    {iTtyClientsPlain, "This is the Saltrune Terminal Clients.", 32, "TtyClient??.1.cfg", "TtyClient", "TTYCLI%02d"},
    {[] { return M.slv.ttyClients.size() && M.slv.aesDorvaxes.size() ? int(M.slv.ttyClients.size()) : 0; },
     "Saltrune Terminal Clients with Dorvaxe AES.", 32, "TtyClientAes??.1.cfg", "TtyClientAes", "TTYCLI%02d"},
    {[] { return S.bOpt(OPT_TSERV_ONLY1) ? int(M.slv.ttyServers.size()) : 0; }, "This is the Single Client Terminal Servers", 32,
     "Tty1Server??.1.cfg", "Tty1Server", "TTY1SV%02d"},
    {[] { return S.bOpt(OPT_TSERV_ONLY1) ? 0 : int(M.slv.ttyServers.size()); },
     "This is the Saltrune Terminal Servers. Was 32 not 16", 32, "TtyServer??d.*.cfg", "TtyServerd", "TTYSV%02dd"},
    {[] { return int(M.slv.netSlaves.size()); }, "This is the Saltrune %d Network Modbus Slave Servers.", 32, "MbTcpSlave??d.*.cfg",
     "MbTcpSlaved", "MBNSL%02dd", Fill::Comment},
    {[] { return int(M.slv.mbConvs.size()); }, "This is the Saltrune's %d Async Modbus Protocol Converts", 16,
     "MbProtocolConverter??.*.cfg", "MbProtocolConverter", "MBCNVT%02d", Fill::CommentAndLog},
    {[] { return int(M.slv.udpGateways.size()); }, "This is the Saltrune UDP Servers.", 16, "UdpGateway??.1.cfg", "UdpGateway",
     "UDPGTWY%x"},
    {[] { return int(M.wNumNusk); }, "This is the Saltrune NUSK Protocol", 2, "NuskProt.1.cfg", "NuskProt", "",
     Fill::NuskLog},
    {[] { return int(M.wNumNusk); }, "This is the Saltrune NUSK TCP Servers", 10, "NuskTserv?d.*.cfg", "NuskTservd",
     "NUSTS%02dd"},
    {[] { return int(M.wNumNusk); }, "This is the Saltrune NUSK UDP Servers", 10, "NuskUserv?.1.cfg", "NuskUserv",
     "NUSKUSV%d"},
    {[] { return iSnetOf([](int32_t k) { return k == 532; }); }, "This is the Saltrune BOSK MCP emulation.", 2,
     "BoskMcpServer.1.cfg", "BoskMcpServer", "BOSKMCPS"},
    {[] { return iSnetOf([](int32_t k) { return k == 530 || k == 533; }); }, "This is the Saltrune SNET MCP emulation.", 2,
     "SnetMcpServer.1.cfg", "SnetMcpServer", "SNETMCPS"},
    {[] { return iSnetOf([](int32_t k) { return k == 531; }); }, "This is the Saltrune RNET MCP emulation.", 2,
     "RnetMcpServer.1.cfg", "RnetMcpServer", "RNETMCPS"},
    {[] { return int(M.cloud.wNumSparkB); }, "This is the Moltraze Sparkplug-B_EZ publisher.", 2, "SparkplugBEz.1.cfg",
     "SparkplugEz", "SPARKBEZ"},
    {[] { return int(M.cloud.wNumSparkRBE); }, "This is the Moltraze Sparkplug-RBE publisher.", 2, "SparkplugPublisher0.1.cfg",
     "SparkplugPublisher", "SPARKPB0"},
};

// Every root record begins with its own two newlines and ends without one.
void vRootRecord(std::FILE* fp, const char* comment, int maxinst, const char* cfg, const char* module, const char* log) {
    // The first newline ends the line left open by the header or the record before, the second
    // makes the empty line between records.
    std::fputs("\n\n", fp);
    std::fprintf(fp, "# %s\n", comment);
    // Follows the entry format of the header: instances, configuration, module, log name, priority
    // 0, level 4. The texts are arguments and not the format, so a %02d inside a log name is
    // copied and not filled.
    std::fprintf(fp, "%d\n%s\n%s\n%s\n0\n4", maxinst, cfg, module, log);
}

void vWatchdogRecord(std::FILE* fp) {
    // The comment's last line is left open; both branches below start with the newline that ends
    // it, and both end without one, as the root records do.
    std::fputs("\n\n# This is the Saltrune watchdog pulser routine.  Never kill this\n"
               "# process once it has been started",
               fp);
    // Watchdog off: the record stays in the file for the operator, commented out.
    if (S.xWDog[0] == -1)
        std::fputs("\n#1\n#Watchdog.1.cfg\n#WatchdogPulser\n#WATCHDOG\n#0\n#4", fp);
    else
        std::fputs("\n1\nWatchdog.1.cfg\nWatchdogPulser\nWATCHDOG\n0\n4", fp);
}

// One program that can serve a channel. Unlike a root row, its log name is filled before it is
// written, with the channel number, and its comment with the protocol number.
struct MasterRecord {
    // Also the position in the caller's flag array, so it has to stay below MASTER_FLAG_SLOTS
    // (2048); the highest one here is 1939.
    int index;
    int bit;  // -1: the program owns its whole slot
    // Goes through sFillLogTemplate, so a percent sign in it is read as the start of a conversion.
    // Only the NMEA row has one.
    const char* comment;
    const char* prefix;  // CfgName is prefix + "?????.1.cfg"
    const char* module;
    const char* log;
};

// Slots 12, 15, 60 and 180 are shared by several programs, told apart by bit; the other slots have
// one row with bit -1. The search takes the first match, so a second row with the same slot and
// bit would never be reached, nor would a row placed after a -1 row of its slot.
const MasterRecord kMasterRecords[] = {
    {12, 0, "Saltrune Modbus Master protocol.", "ModbusPoller", "ModbusPoller", "MBQURY%02d"},
    {12, 1, "Saltrune SOS Modbus Master protocol.", "SosPoller", "SosPoller", "SOSQRY%02d"},
    {12, 2, "Saltrune Generic Passthru Master protocol.", "PasThru", "ModbusPoller", "P-THRU%02d"},
    {15, 0, "Ludsen Modbus Master protocol.", "LudsenPoller", "LudsenPoller", "LUDQRY%02d"},
    {15, 1, "SOS Ludsen Modbus Master protocol.", "SosLudsenPoller", "SosLudsenPoller", "SLDQRY%02d"},
    {21, -1, "SPY Modbus protocol.", "ModbusSpy", "ModbusSpy", "MBSSPY%02d"},
    {240, -1, "Fisher ROC 800 Master protocol.", "RocPoller", "RocPoller", "ROCQRY%02d"},
    {163, -1, "Rockwell Ethernet/IP (EIP/CIP) Master protocol.", "CipPoller", "CipPoller", "CIPQRY%02d"},
    {250, -1, "Wireless HART Master protocol.", "WirelessHartPoller", "WirelessHartPoller", "WLHART%02d"},
    {260, -1, "S&C MicroAT Master protocol.", "SncPoller", "SncPoller", "SnCQRY%02d"},
    {270, -1, "ABB TotalFlow DB2 Regs Master protocol.", "TotalflowPoller", "TotalflowPoller", "TOTQRY%02d"},
    {283, -1, "WESDAC RTU Master protocol.", "WesdacPoller", "WesdacPoller", "WESQRY%02d"},
    {280, -1, "TANO Model 100 Master protocol.", "TanoPoller", "TanoPoller", "TNOQRY%02d"},
    {310, -1, "MELSEC Master protocol.", "MelsecPoller", "MelsecPoller", "MELQRY%02d"},
    {110, -1, "ZHB GH Flow Master protocol.", "GhFlowPoller", "GhFlowPoller", "GH-FLO%02d"},
    {180, 0, "Saltrune Tankway Master protocol.", "TankwayPoller", "TankwayPoller", "TANKWY%02d"},
    {180, 1, "Saltrune SOS Tank Master protocol.", "TankwaySosPoller", "TankwaySosPoller", "SOSTNK%02d"},
    {992, -1, "Saltrune Internal Master protocol.", "IntPoller", "PodMaster", "INTQRY%02d"},
    {140, -1, "Conitel (2020) Master protocol.", "ConitelPoller", "ConitelPoller", "CONITL%02d"},
    {45, -1, "Saltrune Mk3a Master protocol.", "Mk3aPoller", "Mk3aPoller", "Mk3aQR%02d"},
    {60, 0, "Saltrune MT700 Master protocol.", "Mt700Poller", "Mt700Poller", "MT700_%02d"},
    {60, 1, "Saltrune SOS MT700 Master protocol.", "SosMt700Poller", "SosMt700Poller", "SOSMT7%02d"},
    {61, -1, "GE CCM2 Master protocol.", "Ccm2Poller", "Ccm2Poller", "GECCM2%02d"},
    {120, -1, "GE SRTP Master protocol.", "SrtpPoller", "SrtpPoller", "GESRTP%02d"},
    {205, -1, "BACnet-IP Master protocol.", "BacnetPoller", "BacnetPoller", "BACntIP%01x"},
    {124, -1, "HW7024 Master protocol.", "Hw7024Poller", "Hw7024Poller", "HW7024%02d"},
    {126, -1, "TRW2000 Master protocol.", "Trw2000Poller", "Trw2000Poller", "TRW200%02d"},
    {127, -1, "BSAP Master protocol.", "BsapPoller", "BsapPoller", "BSAP__%02d"},
    {130, -1, "DNP Master protocol.", "DnpPoller", "DnpPoller", "DNPQRY%02d"},
    {144, -1, "CDC (44-500) Master protocol.", "Cdc44500Poller", "Cdc44500Poller", "CDC445%02d"},
    {150, -1, "SPS (L&G) Master protocol.", "SpsPoller", "SpsPoller", "SPSQRY%02d"},
    {155, -1, "TeleGyr 8979 (L&G) Master protocol.", "TelegyrPoller", "TelegyrPoller", "TELGYR%02d"},
    {66, -1, "Saltrune CSP/PCCC Master protocol.", "CspPoller", "CspPoller", "CSPQRY%02d"},
    {63, -1, "Saltrune DF1 Master protocol.", "Df1Poller", "Df1Poller", "DF1QRY%02d"},
    {69, -1, "Saltrune PLC2 RBE DF1 Master protocol.", "Plc2Poller", "Plc2Poller", "PLC2QRY%x"},
    {67, -1, "SpinWave ASCII Master protocol.", "SpinwavePoller", "SpinwavePoller", "SPINWAV%0x"},
    {997, -1, "Saltrune Internal NULL Master protocol.", "PodMaster", "PodMaster", "PODMTR%02d"},
    {1939, -1, "Saltrune Simma Software VNA-232 protocol.", "J1939Poller", "J1939Poller", "J1939_%02d"},
    {100, -1, "Saltrune Valmet Series 5 protocol.", "ValmetPoller", "ValmetPoller", "VALMET%02d"},
    {300, -1, "Saltrune Siemens S7 TCP protocol.", "S7Poller", "S7Poller", "SIEMNS%02d"},
    {129, -1, "Saltrune TI-CAMP protocol.", "CampPoller", "CampPoller", "CAMP__%02d"},
    {34, -1, "Saltrune CA Master protocol.", "CaPoller", "CaPoller", "CA_QRY%02d"},
    {1, -1, "Saltrune Amocam Master protocol.", "AmocamPoller", "AmocamPoller", "AMOCAM%02d"},
    {96, -1, "Saltrune Foxboro.Systronics Master protocol.", "SystronicsPoller", "SystronicsPoller", "SYSTRN%02d"},
    {169, -1, "Square D protocol.", "SquareDPoller", "SquareDPoller", "SQUARE%02d"},
    {174, -1, "Omron FINS UDP protocol.", "FinsPoller", "FinsPoller", "OMRNFN%02d"},
    {173, -1, "Omron C200H protocol.", "OmronPoller", "OmronPoller", "OMRON_%02d"},
    {1279, -1, "Cooper 2179 protocol.", "CooperPoller", "CooperPoller", "COOPER%02d"},
    {1411, -1, "DS-1411-009 Serial Protocol.", "TouchMemoryReader", "TouchMemoryReader", "IBUTTN%02d"},
    {32, -1, "Saltrune TCAP Master protocol.", "TcapPoller", "TcapPoller", "TCAQRY%02d"},
    {31, -1, "Saltrune Quantum Master protocol.", "QuantumPoller", "QuantumPoller", "QNTQRY%02d"},
    {18, -1, "Saltrune eBus Spy for Magic Master protocol.", "EbusPoller", "EbusPoller", "MAGIC_%02d"},
    {90, -1, "Saltrune Hart Transmitter Master protocol.", "HartPoller", "HartPoller", "HARTxm%02d"},
    {16, -1, "Saltrune Teledyne TC-6088 Master protocol.", "Tc6088Poller", "Tc6088Poller", "TELDYN%02d"},
    {77, -1, "Saltrune NMEA Master protocol(%d).", "NmeaPoller", "NmeaPoller", "NMEA__%02d"},
};

const MasterRecord* pFindMasterRecord(int index, int bit) {
    // A row with bit -1 matches whatever bit is asked for: slot 21 with bit 7 gives ModbusSpy. In
    // a shared slot the bit must match: 12 with 1 gives SosPoller, while 15 with 2 finds nothing
    // and gives null.
    for (const MasterRecord& r : kMasterRecords)
        if (r.index == index && (r.bit < 0 || r.bit == bit)) return &r;
    return nullptr;
}

}  // namespace

// Reads the conversion by hand, so the template itself is never used as a printf format.
// "MBQURY%02d" with 5 splits into "MBQURY", zero padding, width 2 and 'd', and gives "MBQURY05".
// Only the first percent sign is looked at; a later one is copied with the rest.
std::string sFillLogTemplate(const char* tmpl, long value) {
    std::string out;
    // A null template gives an empty string.
    if (!tmpl) return out;
    const char* p = std::strchr(tmpl, '%');
    // Without a conversion the text is already final and is returned whole.
    if (!p) return tmpl;
    out.assign(tmpl, static_cast<size_t>(p - tmpl));
    const char* q = p + 1;
    bool zero = false;
    // Takes a single leading zero as the padding flag; the digits after it are the width. "%0x"
    // therefore means zero padding with width 0, which prints plain hex with no padding.
    if (*q == '0') {
        zero = true;
        ++q;
    }
    // Stays 0 when the template names no width, as in "%d" or "%x". The loop tests the value
    // before it takes a digit, so 19 can still grow to 199, but from 20 on no further digit is
    // read.
    int width = 0;
    while (std::isdigit(static_cast<unsigned char>(*q)) && width < 20) width = width * 10 + (*q++ - '0');
    // Holds 47 characters and the NUL; snprintf cuts a wider field to that, so a large width
    // cannot run past the end.
    char buf[48];
    // Only the integer conversions the launch texts use are filled; anything
    // else is copied unchanged.
    if (*q == 'd') {
        // The width is passed through the star, which lets two fixed formats serve every template.
        // The l is needed because value is a long.
        std::snprintf(buf, sizeof buf, zero ? "%0*ld" : "%*ld", width, value);
    } else if (*q == 'x') {
        // Hex keeps higher channels to one character: "PLC2QRY%x" with 10 gives "PLC2QRYa", still
        // 8 characters. A negative value would print as its large unsigned form.
        std::snprintf(buf, sizeof buf, zero ? "%0*lx" : "%*lx", width, static_cast<unsigned long>(value));
    } else {
        // Returns the whole template and not out, which holds only the part before the percent
        // sign. "%s", "%-3d" and "%%" all end here.
        return tmpl;
    }
    out += buf;
    // Steps over the conversion letter and copies the tail, as the ")." after the number in the
    // NMEA comment.
    out += q + 1;
    return out;
}

// Variant 1 has a fixed name; the others are named by number, so 7 gives "NUSKV_07".
std::string sNuskLogName(int32_t variant) {
    if (variant == 1) return "NUSKMDBS";
    std::string s = sFillLogTemplate("NUSKV_%02d", variant);
    // The prefix takes 6 of the 8 characters, so a number of three digits or more is cut: 123
    // gives "NUSKV_123" and then "NUSKV_12". Variants that share their first two digits therefore
    // share a name.
    if (s.size() > 8) s.resize(8);
    return s;
}

// Returns what the last fputc returns: the newline character when it was taken, EOF when it failed
// or when the stream is null. Success is thus a nonzero value, and callers have to compare with
// EOF.
int vWriteSystemLaunch(std::FILE* fp) {
    if (!fp) return EOF;
    std::fputs(ROOT_HEADER, fp);
    vWatchdogRecord(fp);
    for (const RootRecord& r : kRootRecords) {
        // Called once per row, so the number tested here is the same one that is filled into the
        // texts below.
        const int n = r.count();
        if (!n) continue;
        // Copies, because the table is constant and its templates must stay unfilled for the next
        // run.
        std::string comment = r.comment;
        std::string log = r.log;
        switch (r.fill) {
            case Fill::None: break;
            // With 3 network slaves the comment reads "This is the Saltrune 3 Network Modbus Slave
            // Servers.", while the log name keeps its "%02d" in the file.
            case Fill::Comment: comment = sFillLogTemplate(r.comment, n); break;
            // Both texts take the count: 4 converters give "4 Async" in the comment and "MBCNVT04"
            // as the log name.
            case Fill::CommentAndLog:
                comment = sFillLogTemplate(r.comment, n);
                log = sFillLogTemplate(r.log, n);
                break;
            // The row's own log name is empty. Its count only decides whether the record appears;
            // the name comes from the variant in the model.
            case Fill::NuskLog: {
                const int32_t v = M._lNuskVariant;
                log = sNuskLogName(v);
                // The launcher cannot take an empty log-name line, so an unknown
                // variant still gets a name of its number.
                if (!((v >= 1 && v <= 12) || v == 99))
                    vDbg("WARN: unknown NUSK variant %d, log name %s\n", static_cast<int>(v), log.c_str());
                break;
            }
        }
        vRootRecord(fp, comment.c_str(), r.maxinst, r.cfg, r.module, log.c_str());
    }
    // Ends the last record's line, which vRootRecord, or vWatchdogRecord when no row was written,
    // left open.
    return std::fputc('\n', fp);
}

void vWriteChannelLaunchHeader(std::FILE* fp, int channel) {
    if (!fp) return;
    // The channel number is passed three times, once for each %d, and is not padded: channel 5
    // gives "channel 5" twice and "channel5" once. This header ends with a newline, unlike the
    // root one, so the channel records start with just one newline.
    std::fprintf(fp,
                 "#############################################################################\n"
                 "# File Name: Launch.conf\n"
                 "#\n"
                 "# Description:  This is the channel %d configuration file, which also\n"
                 "#               serves as the channel %d launch instruction file.  Note\n"
                 "#               the configuration files specified in each of the action\n"
                 "#               lines below, specifies the files exists in the channel%d\n"
                 "#               subdirectory.  The structure of this file is the same\n"
                 "#               as the primary launch file (Path/Launch.conf by default)\n"
                 "#               see that file for details.\n"
                 "#############################################################################\n",
                 channel, channel, channel);
}

// The option picks the database module and, with it, the log name. Both names have 8 characters
// for a two-digit channel: 5 gives "CH05XDBM" with the option and "CHN05DBM" without.
void vWriteChannelDbmRecord(std::FILE* fp, int channel) {
    if (!fp) return;
    // The line is left open here because both formats below begin with a newline.
    std::fputs("\n# This is the Database Manager, only one per channel.", fp);
    if (S.bOpt(OPT_EXTRA_RBE_FLAGS))
        std::fprintf(fp, "\n1\nDBM.1.cfg\nPointDatabase\nCH%02dXDBM\n0\n4\n", channel);
    else
        std::fprintf(fp, "\n1\nDBM.1.cfg\nBasicPointDatabase\nCHN%02dDBM\n0\n4\n", channel);
}

void vWriteChannelScanRecord(std::FILE* fp, int channel) {
    if (!fp) return;
    // Drummel's channels run the sequence scheduler, matching its scan-table layout.
    const char* scheduler = strcasecmp(S._sCustomer.c_str(), "Drummel") == 0 ? "SequenceScheduler" : "ScanScheduler";
    // The record starts and ends with a newline, so whatever the order of the channel records, an
    // empty line stands between them. The scheduler changes only the module line; the
    // configuration and the log name, "CHN05SCN" for channel 5, are the same for both.
    std::fprintf(fp, "\n# This is the Scanner, only one per channel\n1\nSCAN.1.cfg\n%s\nCHN%02dSCN\n0\n4\n", scheduler,
                 channel);
}

// The caller keeps flags per channel and must clear them before a channel's first call. Slot 12
// shows the marking: bit 0 takes its byte from 0 to 1, bit 1 from 1 to 3, and another call with
// bit 0 returns without writing. A null flags array writes nothing.
void vWriteMasterLaunchRecord(std::FILE* fp, uint8_t* flags, int index, int bit, int channel, int protocol) {
    const MasterRecord* r = pFindMasterRecord(index, bit);
    // The range test guards flags[index] below. Rows of the present table pass it, so it matters
    // when one with a higher slot is added. It comes before the null test of flags, so an unknown
    // slot is reported even without an array.
    if (!r || index < 0 || static_cast<size_t>(index) >= MASTER_FLAG_SLOTS) {
        vDbg("ERROR: CHAN=%d, no master launch record for slot %d bit %d\n", channel, index, bit);
        return;
    }
    if (!flags) return;
    // Built from the row's bit and not from the argument, which is ignored for a program that owns
    // its slot. There 0xFF makes any nonzero byte count as written; in a shared slot bit 2 gives
    // the mask 4.
    const uint8_t mask = r->bit < 0 ? 0xFF : static_cast<uint8_t>(1u << r->bit);
    if (flags[index] & mask) return;
    // Marked before the stream is tested, so a call with a null stream still uses up the record,
    // and a later call with an open one writes nothing. The OR keeps the marks of the other
    // programs in a shared slot.
    flags[index] = r->bit < 0 ? 1 : static_cast<uint8_t>(flags[index] | mask);
    if (!fp) return;
    const std::string comment = sFillLogTemplate(r->comment, protocol);
    const std::string log = sFillLogTemplate(r->log, channel);
    std::fprintf(fp, "\n#This is the %s\n-999\n%s?????.1.cfg\n%s\n%s\n0\n4\n", comment.c_str(), r->prefix, r->module,
                 log.c_str());
}

}  // namespace uff
