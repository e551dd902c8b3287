// The bridge's scripted world (fake_io.hpp) with what the inbound-command
// and history tests need beside it: the RTU's point types and its protocol
// task answering device-command writes, and real files under a scratch
// SALTRUNE_ROOT (the history reader opens the store-and-forward files
// itself).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_io.hpp"

namespace spbtest {

// A write that reached the RTU task: RTU, register, count, value words and the closing block.
struct TaskWrite {
    int32_t iRtu = 0, iReg = 0, iCount = 0;
    std::vector<uint32_t> words;
    int32_t iEndAddr = -1, iEndCount = -1;
    size_t uSendLen = 0;
};

class InboundIo : public FakeIo {
public:
    std::map<int32_t, uint32_t> pointTypes;  // the database's types by register; others answer "not found"
    bool bDbmAnswers = true;
    bool bTaskAnswers = true;
    std::vector<std::vector<int32_t>> typeQueries;  // RTU, register, count, send length
    std::vector<TaskWrite> writes;

    int iSend(int32_t q, const ModuleMessage& m, size_t uLen, bool bWait) override {
        if (q == DBM_QID && m.uCmd == CMD_READ_TYPED) {
            ByteReader r = m.received(uLen);
            const int32_t rtu = r.i32(), addr = r.i32(), count = r.i32();
            typeQueries.push_back({rtu, addr, count, static_cast<int32_t>(uLen), static_cast<int32_t>(m.lType)});
            if (!bDbmAnswers) return 0;
            ModuleMessage rep {};
            rep.lType = m.lType;
            rep.iReplyId = q;
            ByteWriter w(rep.abData, sizeof rep.abData);
            auto it = pointTypes.find(addr);
            if (it == pointTypes.end()) {
                rep.uCmd = CMD_READ_TYPED | MSG_REPLY | MSG_ERROR;
                w.i32(ERR_NOT_FOUND);
                inbox.push_back({rep, uSendLen(4)});
                return 0;
            }
            rep.uCmd = CMD_READ_TYPED | MSG_REPLY;
            w.i32(rtu), w.i32(addr), w.i32(1);
            w.u32(dbm::PointDescriptor::uMake(it->second, static_cast<uint32_t>(addr)));
            w.u32(0);
            inbox.push_back({rep, uSendLen(20)});
            return 0;
        }
        if (q == PROT_QID && m.uCmd == CMD_WRITE_DATA) {
            ByteReader r = m.received(uLen);
            TaskWrite t;
            t.uSendLen = uLen;
            t.iRtu = r.i32(), t.iReg = r.i32(), t.iCount = r.i32();
            const size_t payload = uLen > 12 ? uLen - 12 : 0;
            for (size_t k = 5; k < payload / 4; ++k) t.words.push_back(r.u32());
            t.iEndAddr = r.i32(), t.iEndCount = r.i32();
            writes.push_back(t);
            if (!bTaskAnswers) return 0;
            ModuleMessage rep {};
            rep.lType = m.lType;
            rep.uCmd = CMD_WRITE_DATA | MSG_REPLY;
            rep.iReplyId = q;
            inbox.push_back({rep, uSendLen(4)});
            return 0;
        }
        return FakeIo::iSend(q, m, uLen, bWait);
    }

    // Real files.
    bool bReadFile(const std::string& sPath, std::string& sOut, size_t uMax) override {
        std::ifstream in(sPath, std::ios::binary);
        if (!in) return false;
        sOut.assign(std::istreambuf_iterator<char>(in), {});
        return sOut.size() <= uMax;
    }
    bool bStat(const std::string& sPath, off_t& size, bool& bRegular) override {
        struct stat sb {};
        if (::stat(sPath.c_str(), &sb) != 0) return false;
        size = sb.st_size;
        bRegular = S_ISREG(sb.st_mode);
        return true;
    }
    int iWriteFile(const std::string& sPath, std::string_view text, mode_t) override {
        std::ofstream f(sPath, std::ios::binary | std::ios::trunc);
        if (!f) return -1;
        f << text;
        return f ? 0 : -1;
    }
    std::FILE* pOpen(const std::string& sPath, const char* sMode) override { return std::fopen(sPath.c_str(), sMode); }
    std::string sRealPath(const std::string& sPath) override {
        char b[PATH_MAX];
        return ::realpath(sPath.c_str(), b) ? std::string(b) : std::string();
    }
};

// A scratch SALTRUNE_ROOT for one test, removed with it.
class ScratchRoot {
public:
    ScratchRoot() {
        char tmpl[] = "/tmp/spb-inbound-XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        path_ = d ? d : "/tmp";
        ::setenv("SALTRUNE_ROOT", path_.c_str(), 1);
        // What every unit has.
        sFile("/home/saltrune/.keep");
        sFile("/usr/saltrune/bin/.keep");
    }
    ~ScratchRoot() {
        ::unsetenv("SALTRUNE_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchRoot(const ScratchRoot&) = delete;
    ScratchRoot& operator=(const ScratchRoot&) = delete;
    const std::string& sPath() const { return path_; }
    // An absolute path of the unit placed under the root, its folders made.
    std::string sFile(const std::string& sAbs) const {
        const std::string p = path_ + sAbs;
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ec);
        return p;
    }
    void vWrite(const std::string& sAbs, std::string_view text) const {
        std::ofstream(sFile(sAbs), std::ios::binary) << text;
    }

private:
    std::string path_;
};

// One RTU of a bridge under test.
struct RtuSpec {
    uint16_t uChan;
    uint16_t uRtu;
    std::string sName;
    std::string sTags;  // tag file text; empty: none
};

// The bridge as start-up leaves it, with these RTUs (one database, one
// scanner, one RTU task queue for all, as vSetUpRtus has them).
inline void vSetUp(spbridge::Bridge& b, FakeIo& io, const std::vector<RtuSpec>& rtus) {
    std::vector<int32_t> addrs;
    for (const auto& r : rtus) addrs.push_back(r.uRtu);
    vSetUpRtus(b, io, addrs);
    for (size_t i = 0; i < rtus.size(); ++i) {
        spbridge::RTU_LIST& r = b.rtus[i];
        r.uChan = rtus[i].uChan;
        r.sRtuName = rtus[i].sName;
        if (!rtus[i].sTags.empty()) {
            r.pabTagNames = rtus[i].sTags;
            r.tags.vSetText(rtus[i].sTags);
        }
    }
}

}  // namespace spbtest
