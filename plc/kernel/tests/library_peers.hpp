// Peers of the library's exchanges on real System V queues of the test's
// own (private keys): a server thread per queue, the shared point database
// and the shared root, which looks names up and runs shell commands.
// Each fixture gives the module its own queue, buffer and short bound.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <thread>
#include <vector>

#include "../../../runtime/tests/diag_capture.hpp"
#include "lib_exchange.hpp"
#include "messaging.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/wire.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "saltrune_test/fake_root.hpp"
#include "shell.hpp"

namespace saltrune::plc::test {

inline constexpr char LIB_LOG[] = "plclib";

inline bool bLogHas(const std::vector<std::string>& lines, const std::string& s) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
}

inline size_t uQueued(int q) {
    msqid_ds ds{};
    if (msgctl(q, IPC_STAT, &ds) != 0) return 0;
    return ds.msg_qnum;
}

// Puts a message on q as another module would: payload bytes, send size
// 8 + payload unless given.
inline void vPut(int q, long lType, uint32_t uCmd, int32_t iFrom, const std::string& sPayload, size_t uLen = 0) {
    ModuleMessage m{};
    m.lType = lType;
    m.uCmd = uCmd;
    m.iReplyId = iFrom;
    std::memcpy(m.abData, sPayload.data(), std::min(sPayload.size(), sizeof m.abData));
    ASSERT_EQ(iMsgSend(q, &m, uLen ? uLen : MSG_HEAD_LEN + sPayload.size(), false), 0);
}

// A server on a private queue of its own. The handler gets each message
// and its received length and returns the reply's send length (0: none);
// the reply goes to the message's reply queue.
class Peer {
public:
    using Handler = std::function<size_t(ModuleMessage&, size_t)>;
    explicit Peer(Handler h) : h_(std::move(h)) {
        q_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        t_ = std::thread([this] { vRun(); });
    }
    ~Peer() {
        bStop_ = true;
        t_.join();
        msgctl(q_, IPC_RMID, nullptr);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    int q() const { return q_; }
    // Messages taken so far.
    int iTaken() const { return iTaken_; }

private:
    void vRun() {
        ModuleMessage m{};
        while (!bStop_) {
            const ssize_t n = lMsgRecvWithin(q_, &m, MSG_TEXT_MAX, 0, 20, true);
            if (n < 0) continue;
            ++iTaken_;
            const int32_t iTo = m.iReplyId;
            const size_t uLen = h_(m, static_cast<size_t>(n));
            if (uLen && iTo >= 0) iMsgSend(iTo, &m, uLen, false);
        }
    }
    Handler h_;
    int q_ = -1;
    std::atomic<bool> bStop_{false};
    std::atomic<int> iTaken_{0};
    std::thread t_;
};

// The point database of one RTU, the shared one on a private queue of its
// own: typed reads answered as the database answers them (a missing first
// address refused, the run cut at a change of storage kind), writes kept
// in each point's width, each request kept.
class PointDb : public saltrune_test::FakeDbm {
public:
    PointDb() {
        vStrictAddresses();
        vTypedAsDatabase();
        vKeepWrites();
    }
    int q() const { return iQid; }

    void vSet(int32_t lAddress, uint32_t uType, uint32_t uValue) {
        saltrune_test::Bytes b(4);
        ByteWriter(b.data(), 4).u32(uValue);
        vSetPoint(lAddress, uType, b);
    }
    void vSetText(int32_t lAddress, uint32_t uType, const std::string& s) {
        vSetPoint(lAddress, uType, saltrune_test::Bytes(s.begin(), s.end()));
    }
    uint32_t uValue(int32_t lAddress) {
        const saltrune_test::Bytes b = abPoint(lAddress);
        return ByteReader(b.data(), b.size()).u32();
    }
    std::string sText(int32_t lAddress) {
        const saltrune_test::Bytes b = abPoint(lAddress);
        return std::string(reinterpret_cast<const char*>(b.data()), strnlen(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    std::vector<saltrune_test::FakeDbmCore::Request> requests() { return aRequests(); }
};

// The root, the shared one on a private queue: names looked up, shell
// commands run through /bin/sh before the answer, as the root supervisor does.
class Root {
public:
    Root()
        : peer_([this](ModuleMessage& m, size_t n) {
              std::lock_guard<std::mutex> g(mu_);
              return fake_.uAnswer(m, n, peer_.q());
          }) {
        std::lock_guard<std::mutex> g(mu_);
        fake_.onSysCmd = [](const std::string& s) {
            if (!s.empty()) (void)std::system(s.c_str());
        };
    }
    int q() const { return peer_.q(); }
    void vName(const char* sName, int32_t iQid) {
        std::lock_guard<std::mutex> g(mu_);
        fake_.names[sName] = iQid;
    }
    std::vector<std::string> commands() {
        std::lock_guard<std::mutex> g(mu_);
        return fake_.sysCommands;
    }

private:
    std::mutex mu_;
    saltrune_test::FakeRoot fake_;
    Peer peer_;
};

// The module's side: its own queue and buffer, a name table of point
// databases, a short bound and a scratch directory (also SALTRUNE_ROOT).
class LibQueues : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vOpenCapturedDiagAll(LIB_LOG); }
    void SetUp() override {
        iOwn = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(iOwn, 0);
        _iMyMSQID = iOwn;
        _pMsg = MSQID_Get_Buffer();
        xMsgSettings().lWaitMs = 400;
        xMsgSettings().lFailPauseMs = 10;
        pOldRtdb = pRtdbQ;
        pRtdbQ = MSQID_Table_Init(8);
        char tmpl[] = "/tmp/plclibXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        sDir = tmpl;
        setenv("SALTRUNE_ROOT", sDir.c_str(), 1);
        std::filesystem::create_directories(sDir + "/tmp/saltrune");
        lRootMSQID() = -1;
    }
    void TearDown() override {
        msgctl(iOwn, IPC_RMID, nullptr);
        MSQID_Free_Buffer(_pMsg);
        _pMsg = nullptr;
        _iMyMSQID = -1;
        std::free(pRtdbQ);
        pRtdbQ = pOldRtdb;
        lRootMSQID() = -1;
        xMsgSettings() = MsgSettings{};
        unsetenv("SALTRUNE_ROOT");
        std::filesystem::remove_all(sDir);
    }
    void vDbm(int iChannel, int iQid) {
        char name[MSQID_NAME_SIZE];
        std::snprintf(name, sizeof name, "DBM%02d", iChannel);
        MSQID_Store_Entry(pRtdbQ, name, iQid);
    }
    std::string sPath(const std::string& sName) const { return sDir + "/" + sName; }
    void vWriteFile(const std::string& sName, const std::string& sBytes) const {
        std::ofstream(sPath(sName), std::ios::binary) << sBytes;
    }
    std::string sReadFile(const std::string& sName) const {
        std::ifstream f(sPath(sName), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    bool bExists(const std::string& sName) const { return std::filesystem::exists(sPath(sName)); }

    int iOwn = -1;
    MsqidTable* pOldRtdb = nullptr;
    std::string sDir;
};

}  // namespace saltrune::plc::test
