// A scripted world around the Sparkplug publisher for its unit tests and
// fuzz target: the module's own queue, the channel's queues, the shared
// RTU task giving names, a bridge child with its queue, the kernel's TCP table
// and the resolver, all in-process, with clocks that move only when the
// module sleeps.
#pragma once

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "io_world.hpp"
#include "saltrune_test/fake_rtu_task.hpp"
#include "spb_publisher.hpp"

namespace spbtest {

// The ids must differ from one another, since vServe picks the scripted peer by queue id alone.
inline constexpr int32_t OWN = 10, DBM = 30, SCAN = 40, TASK = 50, BRIDGE = 80, SENDER = 90, CONSOLE = 92;
inline constexpr pid_t FIRST_PID = 4100;

using rbetest::Sent;

// One record for each start, kept after the child has ended, so tests can count starts and compare
// them.
struct Child {
    pid_t pid;
    std::string sProgram;
    std::vector<std::string> argv;
    std::string sConfig;  // the configuration file as the child found it
};

// Four bytes in the machine's own order, as a message carries a word.
inline std::vector<uint8_t> vWord(int32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

inline saltrune::IpAddr xV4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    saltrune::IpAddr x;
    x.ab[10] = 0xFF;
    x.ab[11] = 0xFF;
    x.ab[12] = a;
    x.ab[13] = b;
    x.ab[14] = c;
    x.ab[15] = d;
    return x;
}

// An established client socket to addr:port.
inline saltrune::TcpEntry xEstablished(const saltrune::IpAddr& addr, uint16_t port, uint16_t local = 40000) {
    saltrune::TcpEntry e;
    e.local = xV4(127, 0, 0, 1);
    // The local port is what tells two sockets to the same broker apart, so tests that need
    // several pass different ones.
    e.wLocalPort = local;
    e.remote = addr;
    e.wRemotePort = port;
    e.iState = saltrune::TCP_STATE_ESTABLISHED;
    return e;
}

// Serves as both ports of the publisher, which is why tests pass the same object twice. What the
// publisher sends passes iSend and may be answered by vServe; what it does to processes only moves
// pids between live and ended. Tests steer it by changing the public fields between ticks.
class World : public rbetest::IoWorld<std::vector<uint8_t>>, public spbpub::BridgeIo {
public:
    World() : IoWorld(OWN, 60, {1800000000, 0}) {
        // Both RTU names lead to the one queue TASK, so a single fake task answers for RTU 5 and
        // RTU 6.
        channelNames = {{"DBM", DBM}, {"SCAN", SCAN}, {"Rtu00005", TASK}, {"Rtu00006", TASK}};
        iProgramStatus = -1;  // no program runs
        iUtfSegmentId = -1;
        task.names = {{5, "Pump 5"}, {6, "Tank6"}};
    }

    // ---- the channel and the RTU task
    saltrune_test::FakeRtuTask task;
    // An alias for the fake task's own table, not a copy: a name changed here is the name the task
    // gives next.
    std::map<int32_t, std::string>& rtuNames = task.names;
    bool bTaskSilent = false;
    // ---- the bridge child and its queue
    std::vector<Child> children;
    // A pid is in live from iStartChild until a signal or vKill moves it to ended, where it waits
    // for vReapEnded.
    std::set<pid_t> live;
    std::vector<std::pair<pid_t, int>> ended;  // not reaped yet
    // Holds attempts as well, including signals to pids that are no longer live.
    std::vector<std::pair<pid_t, int>> signals;
    std::set<pid_t> deaf;                      // ignore SIGINT
    std::string sProgramFound = "/opt/bin/SparkplugBridge";
    // Keys set by hand, looked up before the channel's queues. A bridge's queue has its pid as
    // key, which is how a hello is matched to the child.
    std::map<int32_t, long> queueKeys;
    // The channel's queues that exist: those its names answer now.
    bool bChannelQueue(int32_t iQid) const {
        for (const auto& [n, q] : channelNames)
            if (q == iQid) return true;
        return false;
    }
    std::vector<Sent> bridgeGot;
    bool bBridgeAnswers = true;
    saltrune::spb::PUBSTATS bridgeStats;
    std::map<pid_t, std::vector<std::string>> cmdLines;
    std::vector<pid_t> queuesRemoved;
    // ---- the network
    std::vector<saltrune::TcpEntry> tcp;
    bool bTcpReadable = true;
    // A pid without an entry counts as unreadable, which differs from an entry with an empty list.
    std::map<pid_t, std::vector<uint64_t>> sockets;  // socket inodes by process
    std::map<std::string, std::vector<saltrune::IpAddr>> hosts;
    std::string sHost = "edge7";
    // ---- sends refused, the monotonic clock
    std::set<int32_t> failSend;
    uint64_t ulMonoMs0 = 5000;  // when the port's clock began

    // The hello of the bridge child pid with its queue BRIDGE.
    void vHello(pid_t pid, int32_t iQid = BRIDGE) {
        // The key must be there when the publisher takes the hello, or the queue would not pass as
        // the child's. The queue id travels in the reply field.
        queueKeys[iQid] = pid;
        vDeliver(MT_SPB_PARENT, CMD_SPB_HELLO, iQid, vWord(saltrune::spb::SPB_HELLO_MAGIC));
    }
    pid_t lastPid() const { return children.empty() ? 0 : children.back().pid; }
    // A kill -9 from outside.
    void vKill(pid_t pid) {
        // The bare signal number is the wait status of a process killed without a core dump. A pid
        // that is not live adds nothing, so no end is reported twice.
        if (live.erase(pid)) ended.emplace_back(pid, SIGKILL);
    }
    std::string text(const std::string& path) const {
        auto it = files.find(path);
        return it == files.end() ? std::string() : std::string(it->second.begin(), it->second.end());
    }
    std::vector<int> signalsTo(pid_t pid) const {
        std::vector<int> v;
        for (const auto& [p, s] : signals)
            if (p == pid) v.push_back(s);
        return v;
    }

    // ---------------------------------------------------------- PublisherIo
    int iSend(int32_t iQid, const ModuleMessage& m, size_t uLen, bool bWait) override {
        // Refused before the base class sees the message, so no scripted peer receives or answers
        // it.
        if (failSend.count(iQid)) {
            errno = EINVAL;
            return -1;
        }
        return IoWorld::iSend(iQid, m, uLen, bWait);
    }
    int iCopyFile(const std::string&, const std::string&) override { return -1; }

    // ---------------------------------------------------------- BridgeIo
    pid_t iStartChild(const std::string& sProgram, const std::vector<std::string>& argv) override {
        const pid_t pid = FIRST_PID + static_cast<pid_t>(children.size());
        // The text is copied now because the publisher writes the same file again for the next
        // start. The last argument is taken as its path.
        children.push_back({pid, sProgram, argv, argv.empty() ? std::string() : text(argv.back())});
        live.insert(pid);
        return pid;
    }
    std::string sFindProgram(const std::string&) override { return sProgramFound; }
    int iSignal(pid_t pid, int iSig) override {
        signals.emplace_back(pid, iSig);
        if (!live.count(pid)) {
            errno = ESRCH;
            return -1;
        }
        // SIGKILL ends deaf children too and leaves status 9; an obeyed SIGINT leaves 0, a normal
        // exit. Other signals succeed without effect.
        if (iSig == SIGKILL || (iSig == SIGINT && !deaf.count(pid))) {
            live.erase(pid);
            ended.emplace_back(pid, iSig == SIGKILL ? SIGKILL : 0);
        }
        return 0;
    }
    // The exchange empties the list, so each end is handed out once, as with waitpid.
    std::vector<std::pair<pid_t, int>> vReapEnded() override { return std::exchange(ended, {}); }
    void vRemoveQueueOf(pid_t pid) override { queuesRemoved.push_back(pid); }
    long lQueueKey(int32_t iQid) override {
        auto it = queueKeys.find(iQid);
        if (it != queueKeys.end()) return it->second;
        // A channel queue gets a steady made-up key, 1030 for DBM. Once its name is gone from
        // channelNames the key is -1, which is how a removed queue looks.
        return bChannelQueue(iQid) ? 1000 + iQid : -1;
    }
    bool bCommandLine(pid_t pid, std::vector<std::string>& argv) override {
        auto it = cmdLines.find(pid);
        if (it == cmdLines.end()) return false;
        argv = it->second;
        return true;
    }
    bool bSocketsOf(pid_t pid, std::vector<uint64_t>& out) override {
        const auto it = sockets.find(pid);
        if (it == sockets.end()) return false;
        out = it->second;
        return true;
    }
    bool bTcpTables(std::vector<saltrune::TcpEntry>& out) override {
        // The entries are appended even when the table counts as unreadable, so the result has to
        // be heeded.
        out.insert(out.end(), tcp.begin(), tcp.end());
        return bTcpReadable;
    }
    bool bResolve(const std::string& sName, std::vector<saltrune::IpAddr>& out) override {
        saltrune::IpAddr a;
        // A numeric address resolves to itself without an entry in hosts; an unknown name fails.
        if (saltrune::bParseIpAddr(sName, a)) {
            out.push_back(a);
            return true;
        }
        auto it = hosts.find(sName);
        if (it == hosts.end()) return false;
        out.insert(out.end(), it->second.begin(), it->second.end());
        return true;
    }
    std::string sHostName() override { return sHost; }
    uint64_t ulMonoMs() override { return ulMonoMs0 + static_cast<uint64_t>(port.lNowMs()); }
    int iRemoveFile(const std::string& sPath) override { return files.erase(sPath) ? 0 : -1; }
    int iAppendFile(const std::string& sPath, const std::string& sText) override {
        files[sPath].insert(files[sPath].end(), sText.begin(), sText.end());
        return 0;
    }

private:
    void vServe(const Sent& s) override {
        if (s.iQid == TASK) vTask(s);
        else if (s.iQid == BRIDGE) vBridge(s);
    }
    void vTask(const Sent& s) {
        if (s.uCmd == CMD_GET_CFG_NAME && !bTaskSilent) saltrune_test::vServeSent(port, s, TASK, task);
    }
    void vBridge(const Sent& s) {
        // Recorded before the silence is decided, so a test can see what a silent bridge was
        // asked.
        bridgeGot.push_back(s);
        if (s.uCmd != CMD_SPB_STATUS || !bBridgeAnswers) return;
        ModuleMessage m{};
        m.lType = MT_SPB_REQUEST;
        m.uCmd = CMD_SPB_STATUS;
        const size_t n = saltrune::spb::uBuildStatusReply(m, BRIDGE, bridgeStats);
        // n counts 8 bytes that lie before abData, so the payload is n - 8 long.
        port.vDeliver(MT_SPB_REQUEST, m.uCmd, m.iReplyId, std::vector<uint8_t>(m.abData, m.abData + (n - 8)), n);
    }
};

// A configuration file: the record, the RTUs (channel 1) and the brokers.
inline std::vector<uint8_t> vConfigFile(const std::vector<std::string>& brokers, const std::vector<uint16_t>& rtus = {5},
                                        uint16_t wConnectDelay = 10, const char* sPassword = "s3cret-pw") {
    SparkplugRbeConfig c;
    c.rec.wRbeInstance = 1;
    c.rec.uPaceMs = 1500;
    c.rec.wNodeCmds = 1;
    c.rec.wDeviceCmds = 1;
    c.rec.wDeviceFiles = 0;
    std::strcpy(c.rec.acGroup, "Plant");
    std::strcpy(c.rec.acStateTopic, "STATE/scada1");
    std::strcpy(c.rec.acAccount, "gw");
    std::strcpy(c.rec.acPassword, sPassword);
    c.rec.wPort = 1883;
    c.rec.wKeepAlive = 30;
    c.rec.wConnectDelay = wConnectDelay;
    // The RTUs keep the order given, which becomes the index in the bridge's RTU_NUMB lines.
    for (uint16_t r : rtus) c.rtus.push_back({1, r});
    for (const std::string& b : brokers) {
        SparkplugBrokerEntry e;
        std::strncpy(e.acName, b.c_str(), sizeof e.acName - 1);
        c.brokers.push_back(e);
    }
    return c.vFile();
}

}  // namespace spbtest
