// A scripted world for the EZ module: its own queue on the shared test port,
// the shared root and RTU task answering on it, files in memory, a TCP
// table, a resolver and client processes the test sets up; the clock moves
// only when the module sleeps or waits.
#pragma once

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ez.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune_test/fake_port.hpp"
#include "saltrune_test/fake_root.hpp"
#include "saltrune_test/fake_rtu_task.hpp"
#include "saltrune/tcp_table.hpp"

namespace spbez::test {

inline constexpr int32_t OWN_QID = 77;
inline constexpr int32_t ROOT_QID = 100;
inline constexpr int32_t SCAN_QID = 201;
inline constexpr int32_t DBM_QID = 202;
inline constexpr int32_t RTU_QID = 203;
inline constexpr int32_t CLIENT_QID = 300;
inline constexpr pid_t CLIENT_PID = 4242;

struct Msg {
    long lType = 0;
    uint32_t uCmd = 0;
    int32_t iReplyId = 0;
    std::vector<uint8_t> payload;  // what the length carried after the head
    size_t uLen = 0;               // as sent
    bool bWait = false;
    int32_t iTo = 0;

    int32_t iWord0() const {
        int32_t v = 0;
        if (payload.size() >= 4) std::memcpy(&v, payload.data(), 4);
        return v;
    }
    std::string sText() const {
        const auto* p = reinterpret_cast<const char*>(payload.data());
        return std::string(p, strnlen(p, payload.size()));
    }
};

inline Msg xMsgOf(const ModuleMessage& m, size_t uLen) {
    Msg x;
    x.lType = m.lType;
    x.uCmd = m.uCmd;
    x.iReplyId = m.iReplyId;
    x.uLen = uLen;
    const size_t have = ModuleMessage::uHave(uLen);
    x.payload.assign(m.abData, m.abData + have);
    return x;
}

inline void vMsgInto(const Msg& x, ModuleMessage& m) {
    m.lType = x.lType;
    m.uCmd = x.uCmd;
    m.iReplyId = x.iReplyId;
    std::memset(m.abData, 0, sizeof m.abData);
    if (!x.payload.empty()) std::memcpy(m.abData, x.payload.data(), std::min(x.payload.size(), sizeof m.abData));
}

// A message as a peer would put it on the module's queue: payload bytes
// and the send length 12 + payload.
inline Msg xRequest(long lType, uint32_t uCmd, int32_t iReplyId, std::vector<uint8_t> payload = {}) {
    Msg x;
    x.lType = lType;
    x.uCmd = uCmd;
    x.iReplyId = iReplyId;
    x.uLen = uSendLen(payload.size());
    payload.resize(payload.size() + 4);  // the four bytes the length counts beyond the payload
    x.payload = std::move(payload);
    return x;
}

inline std::vector<uint8_t> vWord(int32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}
inline std::vector<uint8_t> vText(const std::string& s) {
    std::vector<uint8_t> b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

class World : public EzIo {
public:
    World() {
        port.bWaitsMoveClock = false;  // uNow is the world's clock
        root.sysCmdWord = 0;           // the answer the module sees: 0
        root.onSysCmd = [this](const std::string&) {
            const pid_t pid = iNextPid++;
            clients.insert(pid);
            files[saltrune::sSysPath(CLIENT_PID_FILE)] = std::to_string(pid) + "\n";
        };
        // The root runs the command whether or not its answer comes.
        port.vPeer(ROOT_QID, [this](const saltrune_test::FakePort::Sent& s) {
            ModuleMessage a;
            const size_t n = saltrune_test::uAnswerSent(
                s, ROOT_QID, a, [this](ModuleMessage& m, size_t k, int q) { return root.uAnswer(m, k, q); });
            if (bRootAnswers) saltrune_test::vDeliverAnswer(port, s, ROOT_QID, a, n);
        });
        task.sAnyName = "Pump5";
        port.vPeer(RTU_QID, [this](const saltrune_test::FakePort::Sent& s) {
            if (!bRtuAnswers) return;
            ModuleMessage a;
            const size_t n = saltrune_test::uAnswerSent(
                s, RTU_QID, a, [this](ModuleMessage& m, size_t k, int q) { return task.uAnswer(m, k, q); });
            if (n && controlTakesReply)
                controlTakesReply(a, n);
            else
                saltrune_test::vDeliverAnswer(port, s, RTU_QID, a, n);
        });
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    uint64_t uNow = 1000;
    saltrune_test::FakePort port{OWN_QID};
    saltrune_test::FakeRoot root;
    saltrune_test::FakeRtuTask task;
    std::deque<saltrune_test::FakePort::Msg>& inbox = port.inbox;  // the module's own queue
    std::vector<Msg> sent;       // everything sent to other queues
    int32_t iRoot = ROOT_QID;
    std::map<std::string, int32_t> names{{"SCAN", SCAN_QID}, {"DBM", DBM_QID}, {"Rtu00005", RTU_QID}};
    std::vector<std::string> asked;  // look-ups made
    std::string& sRtuName = task.sAnyName;
    bool bRtuAnswers = true;
    // Set: the task's reply goes to this stand-in of the control thread,
    // blocked on the same type, instead of onto the queue.
    std::function<void(ModuleMessage&, size_t)> controlTakesReply;
    bool bRootAnswers = true;
    std::vector<std::string>& rootCommands = root.sysCommands;
    // What a start through the root does: records the pid in the pid file
    // and makes a live client of it.
    pid_t iNextPid = CLIENT_PID;
    std::map<std::string, std::string> files;
    std::map<std::string, bool> secretFiles;  // path: written owner-only
    std::vector<saltrune::TcpEntry> tcp;
    bool bTcpOk = true;
    int iTcpReads = 0;
    std::map<pid_t, std::vector<uint64_t>> sockets;  // socket inodes by process
    std::map<std::string, std::vector<saltrune::IpAddr>> hosts;
    std::string sId = "UNIT_7";
    std::string sHost = "edge7";
    std::map<int32_t, pid_t> queueOwner;
    std::set<pid_t> clients;         // live client processes of this configuration
    std::set<pid_t> deafToTerm;      // clients that ignore SIGTERM
    std::vector<std::pair<pid_t, int>> signals;
    std::vector<uint32_t> sleeps;
    int iEnded = -1;
    int32_t iOwn = OWN_QID;
    std::set<int32_t> goneQueues;  // sends to these fail as to a removed queue

    // A message onto the module's own queue as a peer sends it.
    void vPut(const Msg& x) {
        std::vector<uint8_t> b(MSG_HEAD_LEN + x.payload.size(), 0);
        std::memcpy(b.data(), &x.uCmd, 4);
        std::memcpy(b.data() + 4, &x.iReplyId, 4);
        if (!x.payload.empty()) std::memcpy(b.data() + MSG_HEAD_LEN, x.payload.data(), x.payload.size());
        b.resize(x.uLen, 0);
        port.vRaw(x.lType, std::move(b));
    }
    // The message first on the module's own queue.
    Msg xInboxFront() const {
        const saltrune_test::FakePort::Msg& f = port.inbox.front();
        ModuleMessage m{};
        m.lType = f.lType;
        std::memcpy(&m.uCmd, f.body.data(), std::min(f.body.size(), MSG_TEXT_MAX));
        return xMsgOf(m, f.body.size());
    }

    int iSend(int32_t iQid, const ModuleMessage& m, size_t uLen, bool bWait) override {
        if (goneQueues.count(iQid)) {
            errno = EINVAL;
            return -1;
        }
        if (iQid != iOwn) {
            Msg x = xMsgOf(m, uLen);
            x.bWait = bWait;
            x.iTo = iQid;
            sent.push_back(x);
        }
        return port.iSend(iQid, &m, uLen, bWait);
    }

    ssize_t lRecv(ModuleMessage& m, size_t uLimit, long lType, bool bNoWait, int iWaitMs) override {
        const ssize_t n = port.lTake(m, uLimit, lType, bNoWait, iWaitMs);
        if (n < 0 && !bNoWait) uNow += static_cast<uint64_t>(iWaitMs > 0 ? iWaitMs : 0);
        return n;
    }

    int32_t iRootQid() override { return iRoot; }
    int32_t iFindChannel(int iChannel, const char* sName) override {
        asked.push_back("Channel" + std::to_string(iChannel) + "/" + sName);
        const auto it = names.find(sName);
        return it == names.end() ? -1 : it->second;
    }
    void vSleepMs(uint32_t uMs) override {
        sleeps.push_back(uMs);
        uNow += uMs;
    }
    uint64_t uNowMs() override { return uNow; }
    std::string sHostName() override { return sHost; }
    int iWriteFile(const std::string& sPath, const std::string& sText) override {
        files[sPath] = sText;
        secretFiles[sPath] = false;
        return 0;
    }
    int iWriteSecretFile(const std::string& sPath, const std::string& sText) override {
        files[sPath] = sText;
        secretFiles[sPath] = true;
        return 0;
    }
    int iRemove(const std::string& sPath) override {
        if (files.erase(sPath) == 0) {
            errno = ENOENT;
            return -1;
        }
        return 0;
    }
    bool bReadText(const std::string& sPath, std::string& sOut, size_t uMax) override {
        const auto it = files.find(sPath);
        if (it == files.end()) return false;
        sOut = it->second.substr(0, uMax);
        return true;
    }
    bool bSocketsOf(pid_t pid, std::vector<uint64_t>& out) override {
        const auto it = sockets.find(pid);
        if (it == sockets.end()) return false;
        out = it->second;
        return true;
    }
    bool bTcpTables(std::vector<saltrune::TcpEntry>& out) override {
        ++iTcpReads;
        out.insert(out.end(), tcp.begin(), tcp.end());
        return bTcpOk;
    }
    bool bResolve(const std::string& sName, std::vector<saltrune::IpAddr>& out) override {
        const auto it = hosts.find(sName);
        if (it == hosts.end()) {
            saltrune::IpAddr a;
            if (!saltrune::bParseIpAddr(sName, a)) return false;
            out.push_back(a);
            return true;
        }
        out.insert(out.end(), it->second.begin(), it->second.end());
        return !it->second.empty();
    }
    std::string sClientId() override { return sId; }
    pid_t iQueueOwnerPid(int32_t iQid) override {
        const auto it = queueOwner.find(iQid);
        return it == queueOwner.end() ? 0 : it->second;
    }
    // The channel's queues exist while their names answer them.
    bool bQueueExists(int32_t iQid) override {
        if (queueOwner.count(iQid)) return true;
        for (const auto& [n, q] : names)
            if (q == iQid) return true;
        return false;
    }
    bool bIsClient(pid_t pid, const std::string&) override { return clients.count(pid) != 0; }
    int iSignal(pid_t pid, int iSig) override {
        signals.emplace_back(pid, iSig);
        if (iSig == SIGKILL || !deafToTerm.count(pid)) clients.erase(pid);
        return 0;
    }
    void vEnd(int iStatus) override { iEnded = iStatus; }

    // ---- helpers of the tests
    void vEstablish(const std::string& sAddr, uint16_t wPort, int iState = saltrune::TCP_STATE_ESTABLISHED) {
        saltrune::TcpEntry e;
        saltrune::bParseIpAddr("127.0.0.1", e.local);
        e.wLocalPort = 40000 + static_cast<uint16_t>(tcp.size());
        saltrune::bParseIpAddr(sAddr, e.remote);
        e.wRemotePort = wPort;
        e.iState = iState;
        tcp.push_back(e);
    }
    std::vector<Msg> sentTo(int32_t iQid) const {
        std::vector<Msg> out;
        for (const Msg& m : sent)
            if (m.iTo == iQid) out.push_back(m);
        return out;
    }
};

}  // namespace spbez::test
