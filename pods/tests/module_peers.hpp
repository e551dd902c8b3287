// Other modules as a pod function meets them: the shared root answering
// name look-ups (named in CoreMSQID of a scratch working folder)
// and modules on private queues that answer their requests, each a thread,
// plus the pod's own queue and one row run through the dispatch table.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "diag_capture.hpp"
#include "pod_model.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "saltrune_test/fake_root.hpp"

namespace pod_peers {

using Bytes = std::vector<uint8_t>;

// A module on a queue of its own: answer(request) gives the reply's
// command word and payload, or nothing for silence; the reply goes with
// the request's type. Every request is kept.
class Peer {
public:
    struct Got {
        long lType;
        uint32_t uCmd;
        int32_t iReplyId;
        size_t uLen;   // as received, after the type word
        Bytes payload;  // the bytes the send length counted
    };
    using Answer = std::function<std::optional<std::pair<uint32_t, Bytes>>(const Got&)>;

    // A shared scripted server's answer in place (the send length, 0: none).
    using InPlace = std::function<size_t(ModuleMessage& m, size_t n, int32_t iOwnQid)>;

    explicit Peer(Answer a) : iQid(msgget(IPC_PRIVATE, IPC_CREAT | 0600)), answer_(std::move(a)) {
        thread_ = std::thread([this] { vRun(); });
    }
    // The server's requests answered by a shared scripted server (its uAnswer).
    explicit Peer(InPlace f) : iQid(msgget(IPC_PRIVATE, IPC_CREAT | 0600)), inPlace_(std::move(f)) {
        thread_ = std::thread([this] { vRun(); });
    }
    ~Peer() { vGone(); }
    // The queue removed: sends to it fail from now on.
    void vGone() {
        msgctl(iQid, IPC_RMID, nullptr);
        if (thread_.joinable()) thread_.join();
    }
    std::vector<Got> got() {
        std::lock_guard<std::mutex> g(mu_);
        return got_;
    }

    const int iQid;

private:
    void vRun() {
        auto m = std::make_unique<ModuleMessage>();
        for (;;) {
            const ssize_t n = saltrune::lMsgRecv(iQid, m.get(), MSG_TEXT_MAX, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            Got g{m->lType, m->uCmd, m->iReplyId, static_cast<size_t>(n),
                  Bytes(m->abData, m->abData + ModuleMessage::uSent(static_cast<size_t>(n)))};
            {
                std::lock_guard<std::mutex> l(mu_);
                got_.push_back(g);
            }
            if (inPlace_) {
                const size_t k = inPlace_(*m, static_cast<size_t>(n), iQid);
                if (k && g.iReplyId >= 0) saltrune::iMsgSend(g.iReplyId, m.get(), k, false);
                continue;
            }
            const auto reply = answer_(g);
            if (!reply || g.iReplyId < 0) continue;
            m->uCmd = reply->first;
            m->iReplyId = iQid;
            std::memcpy(m->abData, reply->second.data(), reply->second.size());
            saltrune::iMsgSend(g.iReplyId, m.get(), uSendLen(reply->second.size()), false);
        }
    }

    Answer answer_;
    InPlace inPlace_;
    std::mutex mu_;
    std::vector<Got> got_;
    std::thread thread_;
};

// The root, the shared one, on a private queue named in CoreMSQID of a
// scratch working folder for the time of the test.
class Root {
public:
    Root() : iQid(msgget(IPC_PRIVATE, IPC_CREAT | 0600)) {
        char tmpl[] = "/tmp/podpeersXXXXXX";
        sDir_ = mkdtemp(tmpl);
        if (!getcwd(acOldCwd_, sizeof acOldCwd_)) acOldCwd_[0] = 0;
        if (chdir(sDir_.c_str()) == 0) {
            if (std::FILE* f = std::fopen(CORE_MSQID_FILE, "w")) {
                std::fprintf(f, "%x\n", iQid);
                std::fclose(f);
            }
        }
        thread_ = std::thread([this] { vRun(); });
    }
    ~Root() {
        msgctl(iQid, IPC_RMID, nullptr);
        thread_.join();
        if (acOldCwd_[0] && chdir(acOldCwd_) != 0) std::perror("chdir");
        std::error_code e;
        std::filesystem::remove_all(sDir_, e);
    }
    void vName(const char* s, int iQ) {
        std::lock_guard<std::mutex> g(mu_);
        root_.names[s] = iQ;
    }

    const int iQid;

private:
    void vRun() {
        auto m = std::make_unique<ModuleMessage>();
        for (;;) {
            const ssize_t n = saltrune::lMsgRecv(iQid, m.get(), MSG_TEXT_MAX, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            const int32_t iTo = m->iReplyId;
            size_t uLen;
            {
                std::lock_guard<std::mutex> g(mu_);
                uLen = root_.uAnswer(*m, static_cast<size_t>(n), iQid);
            }
            if (uLen) saltrune::iMsgSend(iTo, m.get(), uLen, false);
        }
    }

    saltrune_test::FakeRoot root_;
    std::mutex mu_;
    std::string sDir_;
    char acOldCwd_[PATH_MAX] = {};
    std::thread thread_;
};

// A pod function's world: the own queue, a point database, the root, the
// served RTU; run() calls one code on one row.
class PeerWorld : public ::testing::Test {
protected:
    static constexpr int32_t RTU = 4;

    void SetUp() override {
        vOpenCapturedDiagAll("PODTEST");
        iOwn_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(iOwn_, 0);
        ::_iMyMSQID = iOwn_;
        saltrune::pod::_iDbmMSQID = dbm_.iQid;
        saltrune::pod::vSetPodPort(nullptr);
        saltrune::pod::xPodExchange().vSetWaitMs(400);
        dbm_.vKeepWrites();
        saltrune::pod::vBuildPodDispatch();
        rtu_.lAddress = RTU;
        rtu_.wCategory = 16;
        msg_ = std::make_unique<ModuleMessage>();
    }
    void TearDown() override {
        saltrune::pod::xPodExchange().vSetWaitMs(saltrune::pod::POD_ANSWER_WAIT_MS);
        msgctl(iOwn_, IPC_RMID, nullptr);
        ::_iMyMSQID = -1;
    }

    // Runs code with slot 0 set by load, slot 41 set by oper, the row's
    // destination and CastAs (iTimes in a row, as so many pod cycles); the
    // log lines.
    template <class Load, class Oper>
    std::vector<std::string> run(uint8_t code, Load load, Oper oper, int32_t lDst = 0,
                                 uint8_t bCast = saltrune::dbm::PT_SINT32, uint16_t wPace = 0, int iTimes = 1) {
        namespace sp = saltrune::pod;
        uint8_t row[23] = {};
        row[4] = code;
        row[5] = 16;
        row[22] = bCast;
        sp::PodRun r;
        r.pRtu = &rtu_;
        r.pMsg = msg_.get();
        pod_.wPace = wPace;
        r.pPod = &pod_;
        r.row.p = row;
        r.row.vSetResult(lDst);
        r.uRow = 3;
        r.bFunctionCode = code;
        sp::PodEnd end = sp::PodEnd::EndRun;
        EXPECT_NE(sp::_apfnPod[code], nullptr);
        auto log = captureDiag("PODTEST", [&] {
            for (int k = 0; k < iTimes; ++k) {
                load();
                oper();
                end = sp::_apfnPod[code](r);
            }
        });
        EXPECT_EQ(end, sp::PodEnd::Store);
        return log;
    }
    static bool bLogged(const std::vector<std::string>& log, const std::string& s) {
        for (const auto& l : log)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
    // What waits on the own queue, taken.
    std::vector<std::pair<long, uint32_t>> ownQueue() {
        std::vector<std::pair<long, uint32_t>> out;
        auto m = std::make_unique<ModuleMessage>();
        while (msgrcv(iOwn_, m.get(), MSG_TEXT_MAX, 0, IPC_NOWAIT) >= 0) out.emplace_back(m->lType, m->uCmd);
        return out;
    }

    int iOwn_ = -1;
    saltrune_test::FakeDbm dbm_;
    Root root_;
    saltrune::pod::PodRtu rtu_;
    saltrune::pod::Pod pod_;
    std::unique_ptr<ModuleMessage> msg_;
};

}  // namespace pod_peers
