// The slave engine's lower layer in-process, for its unit tests and its
// fuzz target: one node of points that answers as the point database does
// (block look-up, first point of a type, raw and typed reads), an RTU task
// that takes writes and pass-through frames, and SCAN. Every request sent
// is kept, with its send length, so tests can read what went out.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/slave_engine.hpp"

namespace fake {

inline constexpr int32_t DBM_QID = 101, RTU_QID = 102, SCAN_QID = 103, MODLOAD_QID = 104;

struct Point {
    int32_t lAddr;
    uint32_t uType;
    uint32_t uValue;
    bool bGood = true;  // its quality bit
};

struct Sent {
    int32_t qid;
    uint32_t uCmd;
    size_t uLen;  // as sent: MSG_LEN_BASE + payload
    int iWaitMs;
    ModuleMessage m;
};

class SlaveIo : public saltrune::slave::SlaveIo {
public:
    std::vector<Point> points;    // ascending by address
    int32_t lTaskError = 0;       // error code the RTU task answers writes with; 0 good
    bool bTaskSilent = false;     // the RTU task never answers
    bool bDbmSilent = false;
    int32_t lRtuState = 0;        // SCAN's state word
    bool bScanKnown = true;       // SCAN found by name
    bool bScanSilent = false;     // SCAN never answers
    int32_t iScanQid = SCAN_QID;  // SCAN's queue now (a restarted one gets another)
    bool bNamesKnown = true;
    std::vector<Sent> sent;
    size_t uKeep = 64;            // requests kept at most (the fuzz target keeps few)

    // A run of n points of one type from lAddr, value = address unless given.
    void vAdd(uint32_t uType, int32_t lAddr, int n, uint32_t uFirstValue = 0) {
        for (int k = 0; k < n; ++k)
            points.push_back({lAddr + k, uType, uFirstValue ? uFirstValue + k : static_cast<uint32_t>(lAddr + k)});
    }

    int32_t iFindChannel(uint16_t, const char* sName) override { return iName(sName); }
    int32_t iFindRoot(const char* sName) override { return iName(sName); }

    ssize_t lExchange(int32_t qid, ModuleMessage* m, size_t uLen, bool, size_t limit, int iWaitMs) override {
        if (sent.size() < uKeep) sent.push_back(Sent{qid, m->uCmd, uLen, iWaitMs, *m});
        const uint32_t cmd = m->uCmd;  // the request as it came
        saltrune::ByteReader req(m->abData, uLen > MSG_LEN_BASE ? uLen - MSG_LEN_BASE : 0);
        saltrune::ByteWriter w = m->writer();
        m->uCmd |= MSG_REPLY;
        size_t n = 0;
        if (qid == DBM_QID) {
            if (bDbmSilent) return iNoReply();
            n = uDbm(cmd, m, req, w);
        } else if (qid == RTU_QID) {
            if (bTaskSilent) return iNoReply();
            if (cmd == CMD_PASS_THRU) {
                // The device's answer: the frame as it went out.
                req.i32();
                const int32_t fl = req.i32();
                n = 8 + static_cast<size_t>(std::clamp<int32_t>(fl, 0, 256));
            } else if (lTaskError) {
                n = uError(m, lTaskError);
            } else {
                n = 24 - MSG_LEN_BASE;
            }
        } else if (qid == iScanQid) {
            if (bScanSilent) return iNoReply();
            w.i32(req.i32());
            w.i32(lRtuState);
            n = 32;
        } else if (qid == MODLOAD_QID) {
            n = 6;  // the first six request bytes stand as the answer
        } else {
            errno = EINVAL;
            return -2;
        }
        n = std::min(n + MSG_LEN_BASE, limit);
        return static_cast<ssize_t>(n);
    }

private:
    int32_t iName(const char* s) {
        if (!bNamesKnown) return -1;
        const std::string n(s);
        if (n == "DBM") return DBM_QID;
        if (n == "SCAN") return bScanKnown ? iScanQid : -1;
        if (n == "modload") return MODLOAD_QID;
        if (n.rfind("Rtu", 0) == 0) return RTU_QID;
        return -1;
    }
    static ssize_t iNoReply() {
        errno = ETIMEDOUT;
        return -1;
    }
    static size_t uError(ModuleMessage* m, int32_t code) {
        m->uCmd |= MSG_ERROR;
        m->vSetWord0(code);
        return 4;
    }
    // Index of the point at lAddr, or -1.
    int iFind(int32_t lAddr) const {
        for (size_t k = 0; k < points.size(); ++k)
            if (points[k].lAddr == lAddr) return static_cast<int>(k);
        return -1;
    }
    size_t uDbm(uint32_t cmd, ModuleMessage* m, saltrune::ByteReader& req, saltrune::ByteWriter& w) {
        using namespace saltrune::dbm;
        const int32_t rtu = req.i32(), a = req.i32(), c = req.i32();
        if (cmd == CMD_GET_INFO) {
            const int i = iFind(a);
            int32_t type = 0, first = 0, last = 0;
            if (i >= 0) {
                int lo = i, hi = i;
                auto same = [&](int x, int y) {
                    return points[x].uType == points[y].uType && points[x].lAddr + 1 == points[y].lAddr;
                };
                while (lo > 0 && same(lo - 1, lo)) --lo;
                while (hi + 1 < static_cast<int>(points.size()) && same(hi, hi + 1)) ++hi;
                type = static_cast<int32_t>(points[i].uType);
                first = points[lo].lAddr;
                last = points[hi].lAddr;
            }
            w.i32(rtu), w.i32(a), w.i32(type), w.i32(first), w.i32(last), w.i32(0), w.i32(0), w.i32(4);
            return 32;
        }
        if (cmd == CMD_GET_NEXT) {
            for (const Point& p : points)
                if (p.lAddr >= a && static_cast<int32_t>(p.uType) == c) {
                    w.i32(p.lAddr);
                    return 4;
                }
            return uError(m, ERR_NOT_FOUND);
        }
        if (cmd == CMD_READ_DATA || cmd == CMD_READ_TYPED) {
            const int i = iFind(a);
            if (i < 0 || c < 0) return uError(m, ERR_NOT_FOUND);
            w.i32(rtu), w.i32(a), w.i32(c);
            const size_t each = cmd == CMD_READ_TYPED ? 8 : 4;
            const size_t cap = (MSG_PAYLOAD_MAX - 12) / each;
            size_t k = 0;
            for (; k < static_cast<size_t>(c) && k < cap && i + k < points.size(); ++k) {
                const Point& p = points[i + k];
                if (each == 8) w.u32(PointDescriptor::uMake(p.uType, static_cast<uint32_t>(p.lAddr), p.bGood ? DESC_QUALITY : 0));
                w.u32(p.uValue);
            }
            if (k < static_cast<size_t>(c)) {
                m->uCmd |= MSG_ERROR;
                m->vSetWord0(ERR_TRUNCATED);
            }
            return 12 + each * k;
        }
        if (cmd == CMD_XREF) {
            w.u16(1), w.u16(static_cast<uint16_t>(rtu));
            return 4;
        }
        return uError(m, ERR_NOT_SUPPORTED);
    }
};

// Puts the fake in for a scope, with a main buffer and an own queue id.
class Installed {
public:
    explicit Installed(SlaveIo& io) {
        saltrune::slave::vSetIo(&io);
        if (!_pMsg) _pMsg = static_cast<ModuleMessage*>(std::calloc(1, MSG_BUFFER_SIZE));
    }
    // The engine's caches must not keep the fake's queue ids.
    ~Installed() {
        saltrune::slave::vSetIo(nullptr);
        vSetErrMode(0);
        _iModLoadMSQID = -1;
    }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
};

}  // namespace fake
