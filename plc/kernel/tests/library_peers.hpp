// Peers of the library's exchanges on real System V queues of the test's
// own (private keys): a server thread per queue, a point database of a few
// typed points, and a root that looks names up and runs shell commands.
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

// The point database of one RTU: typed points by address, typed reads
// with each item at its real size, writes of blocks, each request kept.
class PointDb {
public:
    struct Point {
        uint32_t uType = 0;
        uint8_t abValue[256] = {};
    };
    struct Request {
        uint32_t uCmd = 0;
        long lType = 0;
        size_t uLen = 0;
    };

    PointDb() : peer_([this](ModuleMessage& m, size_t n) { return uServe(m, n); }) {}
    int q() const { return peer_.q(); }

    void vSet(int32_t lAddress, uint32_t uType, uint32_t uValue) {
        std::lock_guard<std::mutex> g(mu_);
        Point p;
        p.uType = uType;
        ByteWriter(p.abValue, 4).u32(uValue);
        points_[lAddress] = p;
    }
    void vSetText(int32_t lAddress, uint32_t uType, const std::string& s) {
        std::lock_guard<std::mutex> g(mu_);
        Point p;
        p.uType = uType;
        std::memcpy(p.abValue, s.data(), std::min(s.size(), sizeof p.abValue));
        points_[lAddress] = p;
    }
    uint32_t uValue(int32_t lAddress) {
        std::lock_guard<std::mutex> g(mu_);
        return ByteReader(points_[lAddress].abValue, 4).u32();
    }
    std::string sText(int32_t lAddress) {
        std::lock_guard<std::mutex> g(mu_);
        const Point& p = points_[lAddress];
        return std::string(reinterpret_cast<const char*>(p.abValue), strnlen(reinterpret_cast<const char*>(p.abValue), 256));
    }
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }
    void vClearRequests() {
        std::lock_guard<std::mutex> g(mu_);
        requests_.clear();
    }
    // The next typed reads answer with this error code (0: none).
    std::atomic<int32_t> lFailReads{0};

private:
    size_t uServe(ModuleMessage& m, size_t n) {
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back({m.uCmd, m.lType, n});
        ByteReader r = m.received(n);
        const int32_t lRtu = r.i32();
        if (m.uCmd == CMD_READ_TYPED) {
            const int32_t lAddr = r.i32(), lCount = r.i32();
            if (lFailReads) {
                iMakeReply(&m, q());
                m.uCmd |= MSG_ERROR;
                m.vSetWord0(lFailReads);
                return MSG_LEN_BASE + 4;
            }
            // As the database answers: one kind of storage per read, the
            // answer cut there (error 9, its data kept), an unknown first
            // address refused (error 2).
            auto first = points_.find(lAddr);
            if (first == points_.end()) {
                iMakeReply(&m, q());
                m.uCmd |= MSG_ERROR;
                m.vSetWord0(2);
                return MSG_LEN_BASE + 4;
            }
            const int iKind = iStorage(first->second.uType);
            ByteWriter w = m.writer();
            w.i32(lRtu), w.i32(lAddr), w.i32(lCount);
            int32_t k = 0;
            for (; k < lCount; ++k) {
                auto it = points_.find(lAddr + k);
                if (it == points_.end() || iStorage(it->second.uType) != iKind) break;
                const uint32_t t = it->second.uType;
                w.u32(dbm::PointDescriptor::uMake(t, static_cast<uint32_t>(lAddr + k)));
                // A UTF-STRING item holds a zero word.
                w.bBytes(it->second.abValue, t == dbm::PT_UTF_STRING ? 4 : dbm::PointSlot::uSize(t) - 4);
            }
            const size_t uPayload = w.uPos();
            m.uCmd |= MSG_REPLY;
            m.iReplyId = q();
            if (k < lCount) {
                m.uCmd |= MSG_ERROR;
                m.vSetWord0(ERR_TRUNCATED);
            }
            return MSG_LEN_BASE + uPayload;
        }
        if (m.uCmd == CMD_WRITE_DATA) {
            int32_t lWritten = 0;
            for (;;) {
                const int32_t a = r.i32(), c = r.i32();
                if (!r.bOk() || c == 0) break;
                for (int32_t k = 0; k < c; ++k) {
                    Point& p = points_[a + k];
                    const size_t w = (p.uType == dbm::PT_STRING32) ? 32 : (p.uType == dbm::PT_STRING256) ? 256 : 4;
                    std::memset(p.abValue, 0, sizeof p.abValue);
                    r.bBytes(p.abValue, w);
                    ++lWritten;
                }
            }
            iMakeReply(&m, q());
            m.vSetWord0(lWritten);
            return MSG_LEN_BASE + 4;
        }
        return 0;
    }

    static int iStorage(uint32_t t) { return dbm::bIsScalar(t) ? 0 : static_cast<int>(t); }

    std::mutex mu_;
    std::map<int32_t, Point> points_;
    std::vector<Request> requests_;
    Peer peer_;
};

// The root: names looked up in its table, shell commands run through
// /bin/sh before the answer, as the root supervisor does.
class Root {
public:
    Root() : pTable_(MSQID_Table_Init(8)), peer_([this](ModuleMessage& m, size_t n) { return uServe(m, n); }) {}
    ~Root() { std::free(pTable_); }
    int q() const { return peer_.q(); }
    void vName(const char* sName, int32_t iQid) { MSQID_Store_Entry(pTable_, sName, iQid); }
    std::vector<std::string> commands() {
        std::lock_guard<std::mutex> g(mu_);
        return commands_;
    }

private:
    size_t uServe(ModuleMessage& m, size_t n) {
        if ((m.uCmd & 0x3FFF) == CMD_FIND_NAME) return uAnswerFindName(&m, n, q(), pTable_);
        if (m.uCmd == CMD_SYS_CMD) {
            const std::string s(m.received(n).sCString());
            {
                std::lock_guard<std::mutex> g(mu_);
                commands_.push_back(s);
            }
            if (!s.empty()) (void)std::system(s.c_str());
            iMakeReply(&m, q());
            return 16;
        }
        return 0;
    }
    MsqidTable* pTable_;
    std::mutex mu_;
    std::vector<std::string> commands_;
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
