// The connection check, done in the module: the broker's address through
// the resolver and the kernel's TCP table for an established socket to it
// on the broker port, where the unit once ran ping and netstat.
#include <cctype>

#include "ez.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/tcp_table.hpp"

namespace spbez {

std::string SparkplugEz::sProbeBroker() {
    std::vector<saltrune::TcpEntry> table;
    const bool bTable = io.bTcpTables(table);
    if (!bTable) vVxDiagLog(DIAG_ERROR, "ERROR: the kernel's TCP tables could not be read");
    const int iOnPort = saltrune::iCountOnPort(table, rec.wPort);
    if (iOnPort > TOO_MANY_PORT_SOCKETS) {
        vVxDiagLog(DIAG_ERROR, "Too many MQTT Port Sockets (%d on port %u): reboot requested", iOnPort, rec.wPort);
        if (io.iWriteFile(saltrune::sSysPath(RESET_FILE), "") != 0)
            vVxDiagLog(DIAG_ERROR, "ERROR: could not create %s: %m", RESET_FILE);
    }
    const bool bNumeric = !sCurrentBroker.empty() && std::isdigit(static_cast<unsigned char>(sCurrentBroker[0]));
    std::vector<saltrune::IpAddr> addrs;
    if (sCurrentBroker.empty() || !io.bResolve(sCurrentBroker, addrs) || addrs.empty())
        return bNumeric ? "MQtt_Socket_Failed" : "MQtt_Ping_Failed";
    // The socket must be the client's own, not another client's of the same
    // broker on this machine; unreadable sockets leave the whole table.
    std::vector<uint64_t> owned;
    const pid_t pid = iClientPid();
    if (pid > 0 && io.bSocketsOf(pid, owned)) table = saltrune::vOwnedBy(table, owned);
    for (const saltrune::IpAddr& a : addrs)
        if (saltrune::iCountEstablishedTo(table, a, rec.wPort) > 0) return {};
    return "MQtt_Socket_Failed";
}

void SparkplugEz::vCheckConnection() {
    vVxDiagLog(DIAG_STATUS, "SparkPlugB was %s, %d connect attempts", connected.load() ? "Connected" : "FAILED",
               iConfigWrites);
    const std::string sFailed = sProbeBroker();
    if (sFailed.empty()) {
        connected.store(1);
        return;
    }
    connected.store(0);
    vVxDiagLog(DIAG_STATUS, "%s <%s> port %u", sFailed.c_str(), sCurrentBroker.c_str(), rec.wPort);
    vVxDiagLog(DIAG_STATUS, "MQtt Broker not connected, restart PellarLink");
    vWriteConfigStrings();
    vRestartClient();
}

void SparkplugEz::vFollowChannelQueues() {
    for (saltrune::QueueRef* q : {&qScan, &qDbm, &qRtu})
        if (q->bKnown() && !io.bQueueExists(q->iKnown())) {
            q->vForget();
            bQueuesStale = true;
        }
    if (!bQueuesStale) return;
    // The channel may still be starting its modules: asked again next time.
    for (saltrune::QueueRef* q : {&qScan, &qDbm, &qRtu})
        if (q->iQid() < 0) return;
    vVxDiagLog(DIAG_STATUS, "Channel queues changed: PellarLink restarted with the new ones");
    vWriteConfigStrings();
    vRestartClient();
}

}  // namespace spbez
