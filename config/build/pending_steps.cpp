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

namespace fs = std::filesystem;

namespace uff {

namespace {

// Walks count nodes of a list (fewer when the list ends first).
template <class F>
void vWalk(PendingList list, uint32_t count, F f) {
    void* n = pListHead(list);
    for (uint32_t i = 0; i < count && n; ++i) {
        f(n);
        n = pListNext(list, n);
    }
}

// ------------------------------------------------------------ templates

// Fills the keys of one text field of an MQTT record, one call per key.
void vFillField(MqRecord rec, size_t off, size_t width,
                std::initializer_list<std::pair<const char*, const std::string*>> keys) {
    size_t size = 0;
    uint8_t* p = pMqRecord(rec, &size);
    if (!p || off > size || width > size - off) return;
    char* field = reinterpret_cast<char*>(p + off);
    for (const auto& [key, value] : keys) vReplaceString(field, width, key, value->c_str());
}

// A fixed-width identifier of a publisher header, up to its first NUL.
std::string sRecordText(MqRecord rec, size_t off, size_t width) {
    size_t size = 0;
    const uint8_t* p = pMqRecord(rec, &size);
    if (!p || off > size || width > size - off) return {};
    const char* s = reinterpret_cast<const char*>(p + off);
    return std::string(s, strnlen(s, width));
}

constexpr size_t LOGIN_WIDTH = 32;
constexpr size_t WILL_WIDTH = 2000;
constexpr size_t ACCOUNT_WIDTH = 129;
constexpr size_t GROUP_WIDTH = 16;
constexpr size_t CLIENT_RECORD = 3314;

void vFillWillTopic(MqRecord rec, size_t off, const std::string& name, const std::string& serial) {
    vFillField(rec, off, WILL_WIDTH,
               {{"${SALTRUNE}", &name}, {"${MOLTRAZE}", &name}, {"${GATEWAY}", &name}, {"${SERIAL}", &serial}});
}

void vFillLogin(MqRecord rec, size_t off, size_t width, const std::string& name, const std::string& serial) {
    vFillField(rec, off, width, {{"${GATEWAY}", &name}, {"${SERIAL}", &serial}});
}

void vFillGarvockPub() {
    const std::string name = sLongSystemName(), serial = M.sSerialNumber;
    vFillWillTopic(MqRecord::GarvockPub, 32, name, serial);
    vFillLogin(MqRecord::GarvockPub, 0, LOGIN_WIDTH, name, serial);
    if (M.wNumMqttPublisher) {
        const std::string group = sRecordText(MqRecord::MqRbe, 40, GROUP_WIDTH);
        vFillField(MqRecord::GarvockPub, 32, WILL_WIDTH, {{"${GROUP}", &group}});
    }
}

void vFillTarselPub() {
    const std::string name = sLongSystemName(), serial = M.sSerialNumber;
    vFillWillTopic(MqRecord::TarselPub, 42, name, serial);
    vFillLogin(MqRecord::TarselPub, 10, LOGIN_WIDTH, name, serial);
    if (M.wNumMQttRbePr) {
        const std::string group = sRecordText(MqRecord::MQttRbe, 44, GROUP_WIDTH);
        vFillField(MqRecord::TarselPub, 42, WILL_WIDTH, {{"${GROUP}", &group}});
    }
}

void vFillGarvockXPub() {
    const std::string name = sLongSystemName(), serial = M.sSerialNumber;
    for (size_t k = 0; k < 2; ++k) {
        const size_t base = k * CLIENT_RECORD;
        vFillWillTopic(MqRecord::GarvockXPub, base + 32, name, serial);
        vFillLogin(MqRecord::GarvockXPub, base + 3056, ACCOUNT_WIDTH, name, serial);
    }
    vFillLogin(MqRecord::GarvockXPub, 0, LOGIN_WIDTH, name, serial);
    vFillLogin(MqRecord::GarvockXPub, CLIENT_RECORD, LOGIN_WIDTH, name, serial);
    if (M.wNumMqttPublisherX) {
        const std::string g0 = sRecordText(MqRecord::MqXRbe, 40, GROUP_WIDTH);
        const std::string g1 = sRecordText(MqRecord::MqXRbe, 104, GROUP_WIDTH);
        vFillField(MqRecord::GarvockXPub, 32, WILL_WIDTH, {{"${GROUP}", &g0}});
        vFillField(MqRecord::GarvockXPub, CLIENT_RECORD + 32, WILL_WIDTH, {{"${GROUP}", &g1}});
    }
}

}  // namespace

// ------------------------------------------------------------------ steps

void vStepAliasNames(const BuildRun& b) {
    vMatchVNamesToPods(b.log);
    std::error_code ec;
    fs::remove("AliasNames.txt", ec);
    fs::remove("AliasRegs.txt", ec);
    if (!M.db.vars.empty()) vWriteAliasFiles(".", b.log);
}

void vStepCompilePods(const BuildRun& b) {
    if (M.wNumPods && S.bOpt(OPT_COMPILE_POD)) vCompilePods(b.log);
}

void vStepForceEther1(const BuildRun&) {
    if (!S.bOpt(OPT_FORCE_ETHER1_2)) return;
    M.fAppendMHome = 0;
    vWalk(PendingList::MHome, M.wNumMHomes, [](void* n) {
        if (lNodeField(NodeField::MHomeIface, n) == 1) M.fAppendMHome = 1;
    });
    if (!M.fAppendMHome) vAppendMHome(1, M.abForceEth1_2, sizeof M.abForceEth1_2);
}

void vStepSlip(const BuildRun& b) {
    vDbg("Next up... WriteSlip\n");
    vFlushDbg();
    if (M.wNumSLIPs) vWriteSlip(pListHead(PendingList::Slip), b.I, b.log);
}

void vStepBroker(const BuildRun& b) {
    if (M.wNumACLlist) vWriteMQttACL(b.I, b.log);
    if (M.wNumMosquitto) vWriteMosquitto(b.I, b.log);
}

void vStepNetServices(const BuildRun& b) {
    if (!b.boot) return;
    const std::string& I = b.I;
    std::FILE* log = b.log;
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
    if (M.sys._TimeZone > 1) vWriteTimezone(I, log);
}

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

void vStepSparkplug(const BuildRun& b) {
    if (M.wNumSparkB) vWriteSparkB(b.R, b.log);
    if (M.wNumSparkRBE) vWriteSparkRBE(b.R, b.log);
}

void vStepHcp(const BuildRun& b) {
    vWalk(PendingList::HcpRbe, M.wNumHcpRbes, [&](void* n) { vWriteHcpRbe(n, b.R, b.log); });
    vWalk(PendingList::Helper, M.wNumHelpers, [&](void* n) { vWriteHelper(n, b.R, b.log); });
    vWalk(PendingList::HcpPr, M.wNumHcpPrs, [&](void* n) { vWriteHcpPr(n, b.R, b.log); });
}

void vStepReports(const BuildRun& b) {
    if (M.wNumRpts) vWriteReports(b.R, b.log);
    if (M.wNumBashes)
        vWriteBashes(b.R, b.log);
    else if (S.bOpt(OPT_LINUX_3_XX))
        vRemoveScriptLinks(b.log);
    vLinkUserScripts(b.log);
}

void vStepRbeRefresher(const BuildRun& b) {
    if (M.wNumDumps) vWriteRbeRefresher(b.R, b.log);
}

void vStepIpSec(const BuildRun& b) {
    for (int i = 0; i < M.wNumIpSec; ++i) {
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

void vStepNusk(const BuildRun& b) {
    if (M.wNumNusk) vWriteNusk(b.R, b.log);
}

void vStepUdpRouters(const BuildRun& b) {
    vWalk(PendingList::Udp, M.wNumUdp, [&](void* n) { vWriteUdpChan(n, b.R, b.log); });
}

void vStepHartCmds(const BuildRun& b) {
    if (M.wNumHartCmds) vWriteHartCmds(nullptr, b.R, b.log);
}

void vStepKX500(const BuildRun& b) {
    if (!M.wNumKX500portS && !M.wNumKX500portC) return;
    if (std::FILE* fp = pOpenOut(b.I + "/S89runKX500port", "w")) {
        vWriteKX500port(fp, b.log);
        std::fclose(fp);
    }
}

void vStepCards(const BuildRun& b) {
    if (M.wNumModPlus) vWriteModbusPlus(b.I, b.log);
    if (M.wNumDHPlus) vWriteDataHWPlus(b.I, b.log);
}

void vStepSolvaPublish(const BuildRun& b) {
    if (M.wNumSolva) vWriteSolvaPublish(b.R, b.log);
}

void vStepMqttClients(const BuildRun& b) {
    if (M.wNumMqPub) {
        vFillGarvockPub();
        vWriteMqPublish(b.R, b.log);
    }
    if (M.wNumTarsPub) {
        vFillTarselPub();
        vWriteTarsPublish(b.R, b.log);
    }
    if (M.wNumMqttPublisher) vWriteMqttPublisher(b.R, b.log);
    if (M.wNumMqXPub) {
        vFillGarvockXPub();
        vWriteMqExtraPublish(b.R, b.log);
    }
    if (M.wNumMqttPublisherX) vWriteMqExtraRbePr(b.R, b.log);
}

void vStepSubscriptions(const BuildRun&) {
    for (int i = 0; i < 3; ++i) {
        const RbeSubView sub = xRbeSub(i);
        vDbg("RbeSub[%d].Instc=%d NHE=%d <%s>\n\r", i, sub.lInstance, sub.wHealthEcho, sub.sHost.c_str());
    }
}

void vStepNumberedPublishers(const BuildRun& b) {
    if (M.wNumMQttRbePr) vWriteMQttRbePr(b.R, b.log);
    if (M.wNumMqttPublisherX) vWriteMqExtraRbePr(b.R, b.log);
}

void vStepPublishers(const BuildRun& b) {
    if (M.wNumJSON) vWriteJsonPublisher(b.R, b.log);
    if (M.wNumJSONLEG) vWriteJsonLeg(b.R, b.log);
    if (M.wNumMeasurementPublisher) vWriteMeasurementPublisher(b.R, b.log);
    if (M._uNumRP_Reports) vWriteRP_Report(b.R, b.log);
    if (M._uNumRP_Objects) {
        uint32_t total = 0;
        vWalk(PendingList::RpObj, M._uNumRP_Objects,
              [&total](void* n) { total += static_cast<uint32_t>(lNodeField(NodeField::RpByteCount, n)); });
        M._lRP_ByteCount = total;
        vWriteRP_Processes(b.R, b.log);
    }
}

void vStepMonitors(const BuildRun& b) {
    if (M._uNetworkMonitor) vWriteNetworkMonitor(b.R, b.log);
    if (M._uNumNetMons) vWriteMxNetMon(b.R, b.log);
    if (M.wNumSNF) {
        vFlushDbg();
        vWriteStoreForward(b.R, b.log);
    }
}

void vStepWebMeters(const BuildRun& b) {
    if (M.wNumWebPoster) vWriteWebPoster(b.R, b.log);
    if (M.wNumMtrGrp) vWriteMtrGrp(b.R, b.log);
}

void vStepRouterSettings(const BuildRun& b) {
    if (M.wNumVnetQOS) vWriteQOS(b.R, b.log);
    if (M.wNumVnetSec) vWriteSec(b.R, b.log);
    if (M.wNumVnetFwl) vWriteFwl(b.R, b.log);
}

}  // namespace uff
