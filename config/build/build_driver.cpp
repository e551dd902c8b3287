// The build driver: the steps of a build in their fixed order. Writers change
// the model in place and later steps rely on it, so the order of the table
// is part of the output. Each family's steps live in its own folder; the
// steps no family owns are here and in pending_steps.cpp.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "build/build.hpp"
#include "build/build_steps.hpp"
#include "build/tree_files.hpp"
#include "build/pending_steps.hpp"
#include "build/writers.hpp"
#include "build/writers_pending.hpp"
#include "channel/channel_steps.hpp"
#include "circuit/circuit_steps.hpp"
#include "database/database_steps.hpp"
#include "model/model.hpp"
#include "rtu/rtu_steps.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/text_edit.hpp"
#include "slaves/slaves_steps.hpp"
#include "system/system_steps.hpp"
#include "mqtt/mqtt_steps.hpp"
#include "rbe/rbe_steps.hpp"
#include "broker/broker_steps.hpp"
#include "cloud/cloud_steps.hpp"
#include "automation/automation_steps.hpp"
#include "unit/unit_steps.hpp"
#include "servers/servers_steps.hpp"
#include "hostlinks/hostlinks_steps.hpp"
#include "pods/pods_steps.hpp"

namespace fs = std::filesystem;

namespace uff {

// On Linux each read of this kernel file yields a new random UUID. The path is a variable read at
// the time of use, by vFixSerialNumber here and by the bridge client identifiers, so changing it
// redirects both.
std::string g_sUuidPath = "/proc/sys/kernel/random/uuid";

// The long name wins when it is set. Otherwise the short one is taken from its fixed array, with
// strnlen as the bound because a name that fills the array has no NUL.
std::string sLongSystemName() {
    if (!M.sys._pLongSaltruneName.empty()) return M.sys._pLongSaltruneName;
    return std::string(M.sys.SaltruneSys.name, strnlen(M.sys.SaltruneSys.name, sizeof M.sys.SaltruneSys.name));
}

// Does nothing once the log is closed: vWriteClosingSummary leaves S.pDbg null.
void vFlushDbg() {
    if (S.pDbg) std::fflush(S.pDbg);
}

void vMakeTreeDir(const std::string& dir) { vMakeTreeDirOnce(dir); }

namespace {

constexpr size_t SERIAL_MAX = 63;  // sSerialNumber is char[64]
constexpr size_t UUID_CUT = 11;

// True when removing R would take the working directory with it.
bool bHoldsWorkingDir(const std::string& R) {
    std::error_code ec;
    // weakly_canonical resolves links and ".." but accepts a path that does not exist yet, so a
    // new R can be compared. An error reported while resolving either path answers true, which
    // makes the caller keep the tree instead of removing it.
    const fs::path cwd = fs::weakly_canonical(fs::current_path(ec), ec);
    if (ec) return true;
    const fs::path root = fs::weakly_canonical(fs::absolute(R, ec), ec);
    if (ec) return true;
    auto r = root.begin();
    auto c = cwd.begin();
    // The walk compares whole path components, not characters. R "/home/build" holds
    // "/home/build/tmp" but not "/home/builder", and a working directory equal to R counts as
    // held. A trailing slash gives R an empty last component, which ends the walk.
    for (; r != root.end() && !r->empty(); ++r, ++c) {
        if (c == cwd.end() || *r != *c) return false;
    }
    return true;
}

// ---------------------------------------------------------------- banner

constexpr const char* kFeatures[] = {
    "Saltrune System", "Comm Port", "Ethernet", "PPP Driver", "PPP Authentic", "PSTN Dialer",
    "TCP/IP Routes", "Database", "Sos Table", "Deadband", "Data Blocking", "Field Unit",
    "Kalvet PLC", "Master Circuits", "Master Channels", "Comm Slave", "Network Slave",
    "Slave Attaches", "HCP RBE Servers", "HCP Poll/Respns", "Saltrune System", "Serial MMI",
    "MQ Publisher", "MQ RBE Handler", "Terminal Server", "TtyServer Port(s)", "TtyServer Prot(s)",
    "Frame Relay", "Sangoma Frame", "WanPipe FrRely", "Dial Backup", "CA_RTU", "DHCP Server",
    "NTP Server", "Term Client", "Host Connnect", "DNP3 Slaves", "MHOMES_VER", "DHCP Msg Relay",
    "HTTP POST", "METERS CONFIG", "WIRELESS 802_11", "NameResolver", "Time Stamping",
    "Init Rtdb Regs", "Sangoma T1/56K", "T1 Channel Grps", "WANPIPE B2.2.32", "QUANTUM RTU",
    "SNMP SERVER", "SERIAL ETHERNET", "LINUXSYS MANAGE", "RBE REFRESH", "PPP SECRETS",
    "DHCP Forwarding", "VEXILNET QOS", "VEXILNET SECURE", "VEXILNET FIREWL", "UDP MANAGER",
    "UDPGATEWAY", "SNET SERVICES", "DORVAXE ENCRPT", "SERIALHUB MUX", "HARTCMDS",
    "SOLVANE PUBLSH", "CUSTOM REPORTS", "CLIENT HELPER", "SLIP ATTACH", "NSUK SERVERS",
    "MQtt EXTRA PUB", "MQtt EXTRA RBE", "TELEDYNEGEO TCAP", "BACNET IP SLAVE", "BACNET IP TOOL",
    "MUX-MANAGER", "FIREWALL", "SPY PROCESS", "SALTRUNE PODs", "MODBUS PRT CVTR", "VEXIL NET QOS",
    "VEXIL NET SEC", "BACNETIP SLAVE", "MQtt 2nd PUB", "TAGNAMES", "CISCO ANYCONNECT",
    "IP_SEC_VPN", "BASH_SCRIPT", "STORE&FORWARD", "JSONPUBLISHER", "MOSQUITTO", "SPARKPLUG_B",
    "SPARKPLUG_RBE", "NETWORK MONITOR", "MX NETWORK MONITOR", "SPARKPLUG_B", "MEASUREMENT DATA",
    "MQTT-RBE[x] DATA",
};
// Stops the build when a label is added or lost by accident. Change the number together with the
// list; some labels stand in it twice on purpose of the count, and each entry prints its own
// banner line.
static_assert(std::size(kFeatures) == 97);

// ------------------------------------------------ steps no family owns

void vStepSerialNumber(const BuildRun&) { vFixSerialNumber(); }

// Purely log output, written only with the debug flag on. The label is padded to 20 columns, a
// longer one is not cut, and the version follows: CA_RTU gets "V-2.000", every other label
// "V-1.001".
void vStepBanner(const BuildRun& b) {
    if (!S.DbgFlg) return;
    if (!S._sCustomer.empty()) vDbg("Customer is %s", S._sCustomer.c_str());
    vDbg("Build Directory is %s\n", b.R.c_str());
    for (const char* label : kFeatures) {
        const bool ca = std::strcmp(label, "CA_RTU") == 0;
        vDbg("%-20sV-%d.%03d\n", label, ca ? 2 : 1, ca ? 0 : 1);
    }
}

// The working directory itself is never emptied.
void vStepTreeReset(const BuildRun& b) {
    // A build without boot files keeps whatever the tree already holds and creates no directory
    // here.
    if (!b.boot) return;
    if (!bHoldsWorkingDir(b.R)) {
        std::error_code ec;
        fs::remove_all(b.R, ec);
        // The directories recorded as made are gone after the removal, so the record has to go too
        // before they are made again.
        vForgetTreeDirs();
    }
    vMakeTreeDir(b.R);
    vMakeTreeDir(b.I);
}

// Writes into I, so it relies on the tree reset having created that directory.
void vStepInitTable(const BuildRun& b) {
    if (b.boot) vCopyInittab(b.I, b.log);
}

void vStepRootLaunch(const BuildRun& b) {
    if (std::FILE* fp = pOpenOut(b.R + "/Launch.conf", "w")) {
        vWriteSystemLaunch(fp);
        std::fclose(fp);
    }
}

void vStepOptionFiles(const BuildRun& b) { vWriteOptionFiles(b.R, b.log); }

void vStepDriversScript(const BuildRun& b) {
    vDbg("Writing Drivers\n");
    // Flushed so that the line is out of the stdio buffer before the writer starts; if the program
    // stops in there, the log still shows which step it had reached.
    vFlushDbg();
    vWriteDriversScript(b.I, b.boot, b.log);
}

void vStepCoreConfig(const BuildRun& b) {
    vDbg("Writing MoltrazeCORE\n");
    vFlushDbg();
    vWriteCoreConfig(b.R, b.log);
}

// The PPP directories; every file written has its mode and owner already,
// secrets an earlier run left in a kept tree are cut to the owner.
void vStepTreeModes(const BuildRun& b) {
    vTightenLeftSecrets(b.R);
    if (b.I != b.R) vTightenLeftSecrets(b.I);
    if (b.boot && M.wNumPPPs) vMovePppFiles(b.R, b.I, b.log);
}

// The summary also closes the debug log, so with the debug flag on nothing may log through the
// run's pointer after this step.
void vStepClosingSummary(const BuildRun&) {
    vDbg("Writing xTermIO for Ports\n");
    vFlushDbg();
    if (S.DbgFlg) vWriteClosingSummary();
}

// vBuildCfg runs the rows from top to bottom. Three places are fixed by the code here: "tree
// reset" must precede every step that writes into the tree, since it may remove all of R; "tree
// modes" must follow the writers, since it tightens and moves the files they leave; "closing
// summary" must be last, since it closes the log that BuildRun still points to. A new writer
// therefore goes between the first two.
constexpr BuildStepRow kSteps[] = {
    {"serial number", vStepSerialNumber},
    {"banner", vStepBanner},
    {"port buffers", vStepPortBuffers},
    {"tree reset", vStepTreeReset},
    {"init table", vStepInitTable},
    {"global text", vStepGlobalText},
    {"root launch file", vStepRootLaunch},
    {"option files", vStepOptionFiles},
    {"alias names", vStepAliasNames},
    {"match slave ports", vStepMatchSlavePorts},
    {"match circuits", vStepMatchCircuits},
    {"match masters", vStepMatchMasters},
    {"link database", vStepLinkDatabase},
    {"compile pods", vStepCompilePods},
    {"extra Ethernet address", vStepForceEther1},
    {"second PLC link", vStepSecondPlcLink},
    {"channels", vStepChannels},
    {"PLC files", vStepPlcFiles},
    {"SLIP", vStepSlip},
    {"BACnet tool", vStepBacnetTool},
    {"broker", vStepBroker},
    {"syslog", vStepSysLog},
    {"network services", vStepNetServices},
    {"routes and tunnels", vStepRoutes},
    {"multiplexers", vStepMultiplexers},
    {"BACnet slaves", vStepBacnetSlaves},
    {"Sparkplug", vStepSparkplug},
    {"serial slaves", vStepSerialSlaves},
    {"Modbus converters", vStepConverters},
    {"network slaves", vStepNetworkSlaves},
    {"DNP3 outstations", vStepDnpOutstations},
    {"HCP", vStepHcp},
    {"reports and scripts", vStepReports},
    {"RBE refresher", vStepRbeRefresher},
    {"terminal-server ports", vStepMatchTermPorts},
    {"terminal servers", vStepTermServers},
    {"UDP gateways", vStepUdpGateways},
    {"IPsec", vStepIpSec},
    {"NUSK", vStepNusk},
    {"SNET", vStepSnet},
    {"terminal clients", vStepTermClients},
    {"UDP routers", vStepUdpRouters},
    {"HART commands", vStepHartCmds},
    {"KX500 port script", vStepKX500},
    {"serial console", vStepSerialConsole},
    {"accounts", vStepAccounts},
    {"cards", vStepCards},
    {"system management", vStepLinSys},
    {"outside publisher", vStepSolvaPublish},
    {"MQTT clients", vStepMqttClients},
    {"subscriptions", vStepSubscriptions},
    {"numbered publishers", vStepNumberedPublishers},
    {"JSON publishers", vStepJsonPublishers},
    {"measurements and reports", vStepAutomation},
    {"network monitors", vStepNetworkMonitors},
    {"store and forward", vStepStoreForward},
    {"dial backup", vStepDialBackup},
    {"web poster", vStepWebPoster},
    {"meters", vStepMeters},
    {"watchdog", vStepWatchdog},
    {"router settings", vStepRouterSettings},
    {"drivers script", vStepDriversScript},
    {"root configuration", vStepCoreConfig},
    {"tree modes", vStepTreeModes},
    {"closing summary", vStepClosingSummary},
};

}  // namespace

// A view of the static table, not a copy, so it stays valid for the whole run of the program.
std::span<const BuildStepRow> buildSteps() { return kSteps; }

bool bFirstWord(const std::string& path, std::string& word) { return saltrune::bFirstWord(path, word); }

// Takes the first source that yields a word: the unit's .serial file, then the UUID file, then the
// system name. Each result is cut, so that a serial or name has at most 63 characters and leaves
// room for the NUL in char[64].
void vFixSerialNumber() {
    std::string word;
    if (bFirstWord(saltrune::sSysPath("/usr/saltrune/bin/.serial"), word) && !word.empty()) {
        M.sSerialNumber = word.substr(0, SERIAL_MAX);
        return;
    }
    // The name is stored first as the fallback and overwritten when a UUID can be read. Of
    // "3f2a91c4-7b1e-..." the first 11 characters remain, "3f2a91c4-7b".
    M.sSerialNumber = sLongSystemName().substr(0, SERIAL_MAX);
    if (bFirstWord(g_sUuidPath, word) && !word.empty()) M.sSerialNumber = word.substr(0, UUID_CUT);
}

void vBuildCfg(const std::string& R) {
    BuildRun run;
    run.R = R;
    run.boot = S._bNoBootLoad == 0;
    // Boot files go into a folder of their own inside the tree; otherwise they land beside
    // everything else in R.
    run.I = run.boot ? R + "/init.vexil" : R;
    run.log = S.pDbg;
    // The layout is set before the first step and cleared after the last, so it holds for exactly
    // one run.
    vSetTreeLayout(R, run.boot);
    for (const BuildStepRow& row : kSteps) row.step(run);
    vClearTreeLayout();
}

}  // namespace uff
