// Build steps of the families whose objects are not decoded yet, and the
// templates the MQTT clients are filled from.
#include "build/pending_steps.hpp"

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <utility>

#include "build/build.hpp"
#include "build/writers.hpp"
#include "build/writers_pending.hpp"
#include "front/console.hpp"
#include "model/model.hpp"
#include "servers/decode_servers.hpp"

namespace fs = std::filesystem;

namespace uff {

namespace {

// Walks count nodes of a list (fewer when the list ends first).
template <class F>
void vWalk(PendingList list, uint32_t count, F f) {
    // An empty list gives a null head and f is not called at all. A list longer than count is cut
    // at count: with 5 nodes and count 3, the last two are not visited.
    void* n = pListHead(list);
    for (uint32_t i = 0; i < count && n; ++i) {
        f(n);
        // The successor is looked up from n after f has run, so f must not free or unlink the node
        // it is given.
        n = pListNext(list, n);
    }
}

}  // namespace

// ------------------------------------------------------------------ steps

void vStepForceEther1(const BuildRun&) {
    // With the option off, fAppendMHome keeps whatever value it had.
    if (!S.bOpt(OPT_FORCE_ETHER1_2)) return;
    // Cleared first so that the result depends on this walk alone; the callback only ever raises
    // it, and one match anywhere in the list is enough.
    M.fAppendMHome = 0;
    vWalk(PendingList::MHome, M.wNumMHomes, [](void* n) {
        if (lNodeField(NodeField::MHomeIface, n) == 1) M.fAppendMHome = 1;
    });
    // The flag at 1 means interface 1 already has an entry. Entries for interfaces 0 and 2 leave
    // it at 0 and one is appended; entries for 0 and 1 set it and nothing is added.
    if (!M.fAppendMHome) vAppendMHome(1, M.abForceEth1_2, sizeof M.abForceEth1_2);
}

void vStepSlip(const BuildRun& b) {
    vDbg("Next up... WriteSlip\n");
    vFlushDbg();
    if (M.wNumSLIPs) vWriteSlip(pListHead(PendingList::Slip), b.I, b.log);
}

// Without boot files the step ends before the warning about missing network objects too.
void vStepNetServices(const BuildRun& b) {
    if (!b.boot) return;
    const std::string& I = b.I;
    std::FILE* log = b.log;
    // Either count is enough, so a build with PPPs alone still calls the writer, with the head of
    // the Ether list.
    if (M.wNumEthers || M.wNumPPPs)
        vWriteEthers(pListHead(PendingList::Ether), I, log);
    else if (S.DbgFlg)
        vDbg("\n\nWarning: No networking objects defined\n");
    if (M.wNumDhcpds) vWriteDhcpd(I, log);
    if (M.wNumDhcpR) vWriteDhcpR(I, log);
    if (M.wNumDhcpF) vWriteDhcpF(I, log);
    if (M.wNumNtps) vWriteNtp(I, log);
    if (M.wNumDns) vWriteDns(I, log);
    if (M.wNumSnmp) vWriteSnmp(I, log);
    if (M.wNumFirewall) vWriteFirewall(I, log);
    if (M.wZUK_Firewall) vWriteZukFirewall(I, log);
    if (M.wZUK_Quagga) vWriteZukQuagga(I, log);
    if (M.wZUK_Ripd) vWriteZukRipd(I, log);
    if (M.wZUK_Wget) vWriteZukWget(I, log);
    // Values 0 and 1 write no time zone; 2 is the lowest that does.
    if (M.sys._TimeZone > 1) vWriteTimezone(I, log);
}

// There is no boot check here: without boot files b.I is the output root, and the writers put
// their output there.
void vStepRoutes(const BuildRun& b) {
    const std::string& I = b.I;
    std::FILE* log = b.log;
    vDbg("Next up... NumSangom\n");
    vFlushDbg();
    if (M.lNumVlans) vWriteVlans(I, log);
    if (M.wNum80211) vWriteW80211(I, log);
    if (M.wNumRoutes) vWriteRoutes(pListHead(PendingList::Route), I, log);
    if (M.wZUK_STunnel) vWriteSTunnels(pListHead(PendingList::ZukSTunnel), I, log);
    if (M.wZUK_CiscoVPN) vWriteCiscoVPNs(I, log);
    if (M.wNumCellModem) vWriteCellModem(I, log);
    if (M.wNumCellMonitor) vWriteCellMonitor(I, log);
}

void vStepIpSec(const BuildRun& b) {
    for (int i = 0; i < M.wNumIpSec; ++i) {
        // Decided per entry, so one build can mix transport and tunnel entries; each writer
        // receives the index i.
        if (bIpSecTransport(i)) {
            cprintf("\n\nWRITING IP_SEC TRANSPORT\n");
            cprintf("\n");
            vWriteIpSecP2P(b.I, b.log, i);
        } else {
            cprintf("\n\nWRITING IP_SEC TUNNEL\n");
            cprintf("\n");
            vWriteIpSecTunnel(b.I, b.log, i);
        }
    }
}

// These writers take the output root b.R, not b.I, even when boot files are made.
void vStepNetworkMonitors(const BuildRun& b) {
    if (M.cloud._uNetworkMonitor) vWriteNetworkMonitor(b.R, b.log);
    if (M.cloud._uNumNetMons) vWriteMxNetMon(b.R, b.log);
}

void vStepRouterSettings(const BuildRun& b) {
    if (M.wNumVnetQOS) vWriteQOS(b.R, b.log);
    if (M.wNumVnetSec) vWriteSec(b.R, b.log);
    if (M.wNumVnetFwl) vWriteFwl(b.R, b.log);
}

}  // namespace uff
