// ScanScheduler core: the channel's scan tables, the one-second scan clock,
// round-robin choice of the next poll, poll results, RTU status, time
// stamps and the requests served. Everything that leaves the process goes
// through ScanIo, so tests drive the scheduler with a clock of their own.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/clients/scan_records.hpp"

namespace saltrune::scan {

inline constexpr uint32_t DUE_PARKED = 0xFFFFFFFFu;
inline constexpr uint32_t ROUNDS_UP_MAX = 10;

// A poll whose master never answers must not freeze the channel. Masters
// answer within their time-out times tries, which are seconds; five
// minutes of the scan clock is far beyond any of them. After it the poll
// counts as a time-out and the RTU's task queue is looked up again.
inline constexpr uint32_t POLL_REPLY_LIMIT = 300;

struct ScanRtu;

struct ScanEntry {
    ScanRecord rec;
    uint32_t uFlags = 0;
    uint32_t uDue = 1;
    ScanEntry* pNext = nullptr;  // next entry of the same RTU
    ScanRtu* pRtu = nullptr;
};

struct ScanRtu {
    ScanRtuRecord rec;
    int32_t iTaskQid = -1;
    int32_t iDiagDbmQid = -1;
    int32_t iState = RS_NEVER_POLLED;
    int32_t iLastResult = 0;
    uint32_t uGood = 0, uFailed = 0, uTimeouts = 0, uFraming = 0, uCmdReplies = 0, uPassReplies = 0;
    uint16_t uCategory = 0;
    bool bTaskGoneLogged = false;
    ScanEntry* pFirst = nullptr;
    int32_t iRoundsUp = 0;
    void vClearCounters() { uGood = uFailed = uTimeouts = uFraming = uCmdReplies = uPassReplies = 0; }
    void vClearPollCounters() { uGood = uFailed = uTimeouts = uFraming = 0; }
};

// The outside world of the scheduler.
class ScanIo {
public:
    virtual ~ScanIo() = default;
    // Sends without waiting for room; 0 or -1.
    virtual int iSend(int32_t iQid, const ModuleMessage& m, size_t uLen) = 0;
    virtual int32_t iFindLocal(int32_t iAt, const char* sName) = 0;
    virtual int32_t iFindChannel(int iChannel, const char* sName) = 0;
    // System time; false when it cannot be read.
    virtual bool bTimeOfDay(timeval& tv) = 0;
    // True when a master's queue is gone or the process it belongs to (a
    // module's queue is keyed by its pid) has ended: nobody will answer.
    virtual bool bTaskGone(int32_t iQid) { return false; }
    int32_t lNow() {
        timeval tv{};
        return bTimeOfDay(tv) ? static_cast<int32_t>(tv.tv_sec) : 0;
    }
};

struct ScanOptions {
    bool b32BitTimeStamp = false;  // TS32.txt present
    int32_t lTimeStampMSEC = 0;    // MILLISECONDS= in TS32.txt
    bool fOneScanKillsRtu = false; // ONE_BAD_POLL.txt present
};

// Reads the two option files of the configuration folder.
ScanOptions oReadScanOptions(const char* sConfigDir);

// Values of one time stamp: bytes for a write block and their count.
struct StampValues {
    std::vector<uint8_t> abBytes;
    int32_t iCount = 0;
};
// The values a time stamp of this format (and entry flags) writes for the
// reading tv whose local calendar time is lt.
StampValues oStampValues(uint32_t uFormat, uint32_t uFlags, const timeval& tv, const std::tm& lt,
                         const ScanOptions& opt);

enum class ServeResult { None, Reply, Exit };

class ScanScheduler {
public:
    ScanScheduler(ScanIo& io, int32_t iOwnQid, int32_t iParentQid, ScanOptions opt = {});

    // Loads the tables from the file's bytes after the version header.
    // 0, or -1 with the failure logged.
    int iLoad(const uint8_t* p, size_t n);
    int iLoadFile(std::FILE* fp);

    // The clock moved on by n seconds (the alarm). Checks the outstanding
    // poll's age and posts a wake-up when idle.
    void vTick(uint32_t n = 1);
    // One received message (uLen as the queue gave it). ServeResult::Reply:
    // *pLen bytes of m are to be sent to queue *pTo, the requester's.
    ServeResult eHandle(ModuleMessage& m, size_t uLen, size_t* pLen, int32_t* pTo);

    // Named steps, public for the tests.
    void Scan_Schedule_Check();
    void Scan_Send();
    int Scan_Next();
    int Scan_Rtu_Poll(int iIndex);
    ScanRtu* Scan_Get_Rtu(int32_t iRtu);
    int Scan_Check_Scans(int32_t iRtu);
    int iForceScanRtu(ScanRtu& rtu);
    void Scan_Record_Poll(int iIndex, int32_t iResult);
    void Scan_Time_Stamp(const ScanEntry& e);

    std::vector<ScanEntry> aEntries;
    std::vector<ScanRtu> aRtus;
    uint32_t _lScanTime = 1;
    uint32_t _lScanSched = 1;
    int32_t _lScanIndex = -1;
    int32_t _iScanInProcess = -1;
    int32_t _iParentMSQID = -1;
    int32_t _iDbmMSQID = -1;
    int32_t _ActiveTime = 0;
    uint8_t _fCmdFailed = 0;
    uint8_t _fPassFailed = 0;
    uint32_t uPollSentAt = 0;  // scan clock of the outstanding poll
    uint32_t uPollLimit = POLL_REPLY_LIMIT;
    ScanOptions opt;

private:
    void vPollReply(ModuleMessage& m, size_t uLen);
    void vCommandReply(const ModuleMessage& m, uint32_t uCode);
    void vPassReply(const ModuleMessage& m);
    void vMarkBad(const ScanRtu& rtu);
    void vRetryDelay(ScanRtu& rtu, ScanEntry& failed);
    void vStatisticsBlock(ScanRtu& rtu, int32_t iResult);
    void vSetRtuState(const ModuleMessage& m);
    size_t uServe(ModuleMessage& m, size_t uLen, bool* pExit);
    size_t uControl(ModuleMessage& m, size_t uLen, bool* pExit);
    size_t uModStat(ModuleMessage& m);
    size_t uNodeStat(ModuleMessage& m);
    bool bCategoryOn(const ScanRtu& rtu) const;
    void vCategory(const ScanRtu& rtu, bool bOn);
    void vPostWakeup();
    void vTaskGone(ScanRtu& rtu);

    ScanIo& io_;
    int32_t iOwnQid_;
    std::unique_ptr<ModuleMessage> pOut_;
    uint32_t uRememberedFailures_ = 0;
};

// The module's category mask (one bit per RTU).
extern uint8_t _abDiagMask[DIAG_MASK_BYTES];

}  // namespace saltrune::scan
