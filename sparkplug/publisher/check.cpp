// The connection check, done in the module: the broker's name through the
// resolver, the kernel's TCP table for an established socket to its address
// and port, the bridge process itself; then the stop and the back-off.
#include <cctype>
#include <cstdio>
#include <ctime>

#include "saltrune/diag.hpp"
#include "saltrune/sys_path.hpp"
#include "spb_publisher.hpp"

namespace spbpub {

namespace spb = saltrune::spb;

namespace {

// True for an IPv4 address held in the IPv6-mapped form: ten zero bytes, then FF FF, then the four
// address bytes in ab[12] to ab[15].
bool bIsV4(const saltrune::IpAddr& a) {
    for (int i = 0; i < 10; ++i)
        if (a.ab[i] != 0) return false;
    return a.ab[10] == 0xFF && a.ab[11] == 0xFF;
}

// The kernel table's form of address:port, "0100007F:075B" for 127.0.0.1:1883.
std::string sTableForm(const saltrune::IpAddr& a, uint16_t wPort) {
    char s[64];
    if (bIsV4(a)) {
        std::snprintf(s, sizeof s, "%02X%02X%02X%02X:%04X", a.ab[15], a.ab[14], a.ab[13], a.ab[12], wPort);
        return s;
    }
    std::string out;
    // An IPv6 address is printed as four such words: the words keep their order, the bytes inside
    // each are reversed. ::1 therefore ends in "01000000".
    for (int w = 0; w < 4; ++w) {
        std::snprintf(s, sizeof s, "%02X%02X%02X%02X", a.ab[4 * w + 3], a.ab[4 * w + 2], a.ab[4 * w + 1], a.ab[4 * w]);
        out += s;
    }
    std::snprintf(s, sizeof s, ":%04X", wPort);
    return out + s;
}

// Returns the field with the zero-based number k; a run of blanks counts as one separator, and a
// missing field gives an empty string. In a line of the kernel's table, field 1 is the local
// address, 2 the remote one and 3 the state.
std::string sField(const std::string& line, int k) {
    size_t at = 0;
    for (int i = 0;; ++i) {
        while (at < line.size() && line[at] == ' ') ++at;
        const size_t end = line.find(' ', at);
        if (i == k) return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (end == std::string::npos) return {};
        at = end;
    }
}

// As the date utility prints it.
std::string sDate(const timeval& tv) {
    const time_t t = tv.tv_sec;
    struct tm tm {};
    localtime_r(&t, &tm);
    char date[64];
    std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Z %Y", &tm);
    return date;
}

}  // namespace

const char* sCheckText(CheckResult r) {
    switch (r) {
        case CheckResult::Connected: return "MQtt_Socket_ESTABLISHED";
        case CheckResult::SocketFailed: return "MQtt_Socket_Failed";
        case CheckResult::PingFailed: return "MQtt_Ping_Failed";
        case CheckResult::BridgeMissing: return "SparkplugBridge not running";
    }
    return "";
}

// When bResolved is true, addrs must hold at least one address, because the first one is read
// unconditionally; eProbe includes that test in the flag. The outcome of the check does not depend
// on what is written here.
void SparkplugPublisher::vWriteProbeFiles(const std::vector<saltrune::IpAddr>& addrs, bool bResolved) {
    // For people only: nothing reads these.
    const std::string broker = saltrune::sSysPath(BROKER_FILE);
    auto put = [this](const std::string& path, const std::string& text) {
        io.iWriteFile(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0644,
                      false);
    };
    if (!bResolved) {
        put(broker, "HOST NOT FOUND\n");
        return;
    }
    // Removed first, so that after a lookup that worked the file exists just when a matching line
    // was found in this pass, not from an earlier one.
    bio.iRemoveFile(broker);
    const saltrune::IpAddr& a = addrs.front();
    const std::string want = sTableForm(a, cfg.rec.wPort);
    std::string result = "This is a test " + want + "\n";
    std::string table;
    if (io.bReadText(bIsV4(a) ? "/proc/net/tcp" : "/proc/net/tcp6", table, 1u << 22)) {
        size_t at = 0;
        while (at < table.size()) {
            size_t end = table.find('\n', at);
            // A last line without a line feed is still taken; at then moves past the end and the
            // loop stops.
            if (end == std::string::npos) end = table.size();
            const std::string line = table.substr(at, end - at);
            at = end + 1;
            result += line + "\n";
            if (sField(line, 2).find(want) != std::string::npos) {
                // The table gives the state in hexadecimal and the file shows it in decimal: "01"
                // (established) becomes 1, "0A" (listening) becomes 10.
                const int state = static_cast<int>(std::strtol(sField(line, 3).c_str(), nullptr, 16));
                put(broker, line + "\nConnStat=" + std::to_string(state) + "\n");
                // The first match ends the copy, so RESULT_FILE holds the table up to and
                // including that line, or all that was read when nothing matches.
                break;
            }
        }
    }
    put(saltrune::sSysPath(RESULT_FILE), result);
}

void SparkplugPublisher::vTooManySockets(int iCount) {
    vVxDiagLog(DIAG_ERROR, "Too many MQTT Port Sockets: %d on port %d, reboot requested", iCount, cfg.rec.wPort);
    const std::string text = sDate(io.tvNow()) + "\nToo many MQTT Port Sockets\n";
    bio.iAppendFile(saltrune::sSysPath(PROBLEM_FILE), text);
    bio.iAppendFile(saltrune::sSysPath(ZOMBIE_FILE), text);
    const std::string reset = saltrune::sSysPath(RESET_FILE);
    // A request already there (a reconfiguration, a stop) is left as it is.
    if (!io.bFileExists(reset)) {
        static const uint8_t word[] = {'r', 'e', 's', 'e', 't', '\n'};
        io.iWriteFile(reset, word, 0644, false);
    }
}

// Judges the connection in steps: resolve the broker, count the sockets on the port, narrow the
// table to the bridge's sockets, look for an established one, and last see that the bridge still
// runs. The order matters, since each step works on what the one before left in tcp and addrs.
CheckResult SparkplugPublisher::eProbe() {
    std::vector<saltrune::TcpEntry> tcp;
    if (!bio.bTcpTables(tcp)) vVxDiagLog(DIAG_ERROR, "ERROR: The kernel's TCP table cannot be read");
    const uint16_t port = cfg.rec.wPort;
    const std::string& host = sCurrentBroker;
    std::vector<saltrune::IpAddr> addrs;
    // An empty broker name is not handed to the resolver, and a lookup that yields no address
    // counts as unresolved.
    const bool bResolved = !host.empty() && bio.bResolve(host, addrs) && !addrs.empty();
    vWriteProbeFiles(addrs, bResolved);

    // Counted before the table is narrowed to the bridge, so sockets of other processes on this
    // port count towards the limit as well.
    const int onPort = saltrune::iCountOnPort(tcp, port);
    if (onPort > TOO_MANY_SOCKETS) vTooManySockets(onPort);

    // The broker's socket must be the bridge's own: another client of the
    // same broker (a subscriber, an MQTT client module) would otherwise
    // pass for a connected bridge. Unreadable sockets leave the whole table.
    std::vector<uint64_t> owned;
    if (_iBridgePid > 0 && bio.bSocketsOf(_iBridgePid, owned)) tcp = saltrune::vOwnedBy(tcp, owned);

    CheckResult r = CheckResult::Connected;
    if (bResolved) {
        int established = 0;
        // A name may have several addresses and the bridge may have taken any of them, so one
        // established socket to one of them is enough.
        for (const saltrune::IpAddr& a : addrs) established += saltrune::iCountEstablishedTo(tcp, a, port);
        if (established == 0) r = CheckResult::SocketFailed;
    } else if (!host.empty() && std::isdigit(static_cast<unsigned char>(host[0]))) {
        // A host that starts with a digit is treated as a numeric address. It gets no benefit from
        // the looser port test below, which is meant for names.
        r = CheckResult::SocketFailed;
    } else {
        // No address for the name: any established socket to that port will do.
        bool any = false;
        for (const saltrune::TcpEntry& e : tcp)
            any = any || (e.iState == saltrune::TCP_STATE_ESTABLISHED && e.wRemotePort == port);
        if (!any) r = CheckResult::PingFailed;
    }
    // Reaping first clears the pid of a bridge that ended during the probe, whose socket may still
    // have been in the table read earlier. An earlier failure keeps its own result; BridgeMissing
    // replaces Connected alone.
    vReap();
    if (r == CheckResult::Connected && !bBridgeRunning()) r = CheckResult::BridgeMissing;
    return r;
}

// Works over several failed checks: the first sets the deadline, and the first one at or after the
// deadline starts the bridge. With a delay of 30 and now at 100000 ms, the deadline is 130000; a
// check at 120000 does nothing, one at 145500 restarts.
void SparkplugPublisher::vBackOff() {
    const uint64_t now = bio.ulMonoMs();
    const int delay = cfg.rec.wConnectDelay;
    if (!bRestartWaiting) {
        bRestartWaiting = true;
        ulRestartAtMs = now + static_cast<uint64_t>(delay) * 1000u;
        vVxDiagLog(DIAG_STATUS, "WAIT TO RESTART SPARKPLUG-B RBE for %d seconds (%d)", delay,
                   static_cast<int>(ulRestartAtMs / 1000u));
        return;
    }
    if (now < ulRestartAtMs) return;
    vVxDiagLog(DIAG_STATUS, "RESTARTING SPARKPLUG-B RBE after %d seconds", delay);
    bRestartWaiting = false;
    vStartBridge(true);
}

// Stops the bridge when the probe fails and leaves the new start to vBackOff. _fConnected holds
// the latest result for vConnInfo.
void SparkplugPublisher::vConnectionCheck() {
    const CheckResult r = eProbe();
    if (r == CheckResult::Connected) {
        _fConnected.store(1);
        return;
    }
    _fConnected.store(0);
    vVxDiagLog(DIAG_STATUS, "MQtt Broker not connected, restart SparkplugBridge (%s, broker %d <%s>)", sCheckText(r),
               _iBrokerInUse.load(), sCurrentBroker.c_str());
    const int32_t q = _iBridgeQid.load();
    if (q >= 0) {
        spb::uBuildShutdown(*_pMsg, SHUTDOWN_DISCONNECTED);
        io.iSend(q, *_pMsg, uSendLen(4), false);
        // Gives the bridge time to act on the shutdown message before the signal follows.
        io.vSleepMs(STOP_SETTLE_MS);
        vInterruptBridge();
        // The old queue id is dropped at once, so vRelay refuses requests until a new bridge has
        // said hello.
        _iBridgeQid.store(-1);
    } else {
        vInterruptBridge();
        const std::string text = "KILLALL SIGINT SPARKPLUGBRIDGE\n" + sDate(io.tvNow()) + "\n";
        io.iWriteFile(saltrune::sSysPath(KILLALL_FILE),
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0644,
                      false);
    }
    // Reached on both paths, since the wait has to begin even when there was no queue to send the
    // shutdown to.
    vBackOff();
}

}  // namespace spbpub
