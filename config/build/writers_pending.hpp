// Passes and writers that the build driver calls but whose objects the model
// does not decode yet, the accessors the driver walks their lists with, and
// the files the build driver writes itself.
//
// Until an object kind is decoded its counter stays 0, so the driver never
// reaches its writer; the list accessors return null and the walks stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "model/model.hpp"

namespace uff {

// ------------------------------------------------------------ list access

// Lists of object kinds whose nodes the model does not hold yet.
enum class PendingList : int {
    MHome,
    Ether,
    Slip,
    Route,
    ZukSTunnel,
};

// First node of a list, and the node after one (null at the end).
void* pListHead(PendingList list);
void* pListNext(PendingList list, void* node);
// The same over the network family's lists (MHome, Ether, Slip, Route).
void* pNetListHead(PendingList list);
void* pNetListNext(PendingList list, void* node);

// Node fields the driver tests.
enum class NodeField : int {
    MHomeIface,       // multi-home record: interface number
};

int32_t lNodeField(NodeField field, const void* node);

// Appends a multi-home record (interface, data bytes) to its list.
void vAppendMHome(int32_t iface, const uint8_t* data, uint32_t len);

// The 68-byte cellular-modem record xCellModem; null when it is not held.
const uint8_t* pCellModemRecord(size_t* size);

// ----------------------------------------------------------------- writers

void vWriteLoadStore(const std::string& dir, std::FILE* log);
void vWriteSlip(void* node, const std::string& dir, std::FILE* log);

void vWriteEthers(void* node, const std::string& dir, std::FILE* log);
void vWriteDhcpd(const std::string& dir, std::FILE* log);
void vWriteDhcpR(const std::string& dir, std::FILE* log);
void vWriteDhcpF(const std::string& dir, std::FILE* log);
void vWriteNtp(const std::string& dir, std::FILE* log);
void vWriteDns(const std::string& dir, std::FILE* log);
void vWriteSnmp(const std::string& dir, std::FILE* log);
void vWriteFirewall(const std::string& dir, std::FILE* log);
void vWriteZukFirewall(const std::string& dir, std::FILE* log);
void vWriteZukQuagga(const std::string& dir, std::FILE* log);
void vWriteZukRipd(const std::string& dir, std::FILE* log);
void vWriteZukWget(const std::string& dir, std::FILE* log);
void vWriteTimezone(const std::string& dir, std::FILE* log);

void vWriteVlans(const std::string& dir, std::FILE* log);
void vWriteW80211(const std::string& dir, std::FILE* log);
void vWriteRoutes(void* node, const std::string& dir, std::FILE* log);
void vWriteSTunnels(void* node, const std::string& dir, std::FILE* log);
void vWriteCiscoVPNs(const std::string& dir, std::FILE* log);
void vWriteCellModem(const std::string& dir, std::FILE* log);
void vWriteCellMonitor(const std::string& dir, std::FILE* log);



void vWriteIpSecP2P(const std::string& dir, std::FILE* log, int index);
void vWriteIpSecTunnel(const std::string& dir, std::FILE* log, int index);

void vWrite_MZ_Passwd(const std::string& dir, std::FILE* log);
void vWritePasswd(const std::string& dir, std::FILE* log);



void vWriteNetworkMonitor(const std::string& dir, std::FILE* log);
void vWriteMxNetMon(const std::string& dir, std::FILE* log);

void vWriteQOS(const std::string& dir, std::FILE* log);
void vWriteSec(const std::string& dir, std::FILE* log);
void vWriteFwl(const std::string& dir, std::FILE* log);

// ------------------------------------ files of the build driver itself
// (build_driver.cpp and build_files.cpp; vBuildCfg calls them in its order)

// Where the unit's uuid is read (the serial number without .serial, client
// identifiers, bridge client ids); tests point it elsewhere.
extern std::string g_sUuidPath;
// The first blank-delimited word of a file; false when it does not open.
bool bFirstWord(const std::string& path, std::string& word);
// Fixes M.sSerialNumber from .serial, else the (long) system name, then the uuid.
void vFixSerialNumber();

// The one list of files that hold passwords, keys or communities (PPP
// secrets, shadow, the passwd backup, broker, client and report passwords,
// terminal-server and wireless files): created and kept 0600.
bool bIsSecretFile(const std::string& name);

// I/inittab from /etc/inittab without the configured ports' and mgetty lines.
void vCopyInittab(const std::string& I, std::FILE* log);
// R/global.txt from the UFF's global-text records (none: no file).
void vWriteGlobalText(const std::string& R, std::FILE* log);
// R/TS32.txt and R/ONE_BAD_POLL.txt under their options.
void vWriteOptionFiles(const std::string& R, std::FILE* log);
// Removes the user-script links (*.blnk) from the unit's bin directory.
void vRemoveScriptLinks(std::FILE* log);
// Links every installed bash.??? script into the bin directory under its script name.
void vLinkUserScripts(std::FILE* log);
// I/vexildrivers.sh; bootFiles: boot files are being made.
void vWriteDriversScript(const std::string& I, bool bootFiles, std::FILE* log);
// R/Saltrune.0.cfg (R/Moltraze.0.cfg with MOLTRAZE_400).
void vWriteCoreConfig(const std::string& R, std::FILE* log);
// The PPP and mgetty directories under R, with their files moved out of I.
void vMovePppFiles(const std::string& R, const std::string& I, std::FILE* log);
// The closing summary of the debug log; closes S.pDbg and clears it.
void vWriteClosingSummary();

}  // namespace uff
