// Inner parts of the master skeleton: what its files call of each other,
// cut so that each step can be driven without queues or threads.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "master.hpp"

namespace master {

// ------------------------------------------------- point database
// Longest wait for an answer of the point database (type queries); the
// master serves its other RTUs again after it.
inline constexpr int32_t DBM_REPLY_LIMIT_MS = 5000;
// What wGetRtdbType returns when the database did not answer (or the query
// could not be sent); no PointDataType has all these bits, so a caller
// tells it apart and fails the request.
inline constexpr uint16_t DBM_NO_ANSWER = 0xFFFF;

// Forgets the point types learned from earlier answers (tests; a new database).
void vForgetRtdbTypes();

// ------------------------------------------------------- circuits
// Ports (or cards) whose last open failed: only the first failure of a run
// is logged, so a dead port does not flood the log at every poll.
class OpenFailures {
public:
    // True for the first failure since the port last opened.
    bool bFirst(int32_t lPort) {
        for (size_t i = 0; i < m_n; ++i)
            if (m_al[i] == lPort) return false;
        if (m_n < sizeof m_al / sizeof m_al[0]) m_al[m_n++] = lPort;
        return true;  // a full table logs every time rather than never
    }
    void vOpened(int32_t lPort) {
        for (size_t i = 0; i < m_n; ++i)
            if (m_al[i] == lPort) {
                m_al[i] = m_al[--m_n];
                return;
            }
    }

private:
    int32_t m_al[32] = {};
    size_t m_n = 0;
};

// ------------------------------------------------------- RTU list
// Frees every node (a running master never does; tests and restarts do).
void vFreeRtuList();
// The category bit of a diagnostic category in the 512-byte mask.
void vSetCategoryBit(uint16_t wCategory, bool bOn);
bool bCategoryBit(uint16_t wCategory);

// ------------------------------------------------------ request loop
// The give-up time of a write or pass-through in _pMsg (uLen bytes after
// the type word) leaves less than the RTU's longest exchange: the request
// is refused with error 4 before anything is sent. Logged once.
bool bRefuseLate(const RtuNode* pRtu, uint32_t uCmd, size_t uLen);

// What the request loop makes of a failed engine result (ResultError in master.hpp).
ResultError xMapResult(int iResult);

// One request in _pMsg (uLen bytes after the type word), answered in place.
struct Served {
    int32_t iTo = -1;      // reply queue; -1 none
    size_t uSize = 0;      // send size; 0 nothing to send
    int32_t lDelay = 0;    // ms to sleep after the reply
    bool bPassLog = false; // reply bytes from offset 20 go to the dump log
};
Served xServeRequest(const MasterEngine& engine, size_t uLen);
// Sends a copy of the finished reply to "SCAN" when the RTU asks for it.
void vCopyToScan(const RtuNode* pRtu, int32_t iRequester, size_t uSize);
// The L reply bytes of a pass-through at level 6, as text or hex.
void vLogPassReply(const uint8_t* p, size_t n);
// Whether the pass-through reply reads as text (the counting rule of the log).
bool bPassIsText(const uint8_t* p, size_t n);
[[noreturn]] void vRequestLoop(const MasterEngine& engine);
// Logs a signal the handler could not log itself.
void vDrainAlarmLog();

// -------------------------------------------------------- command log
inline constexpr size_t LOG_TEXT_MAX = 64;
inline constexpr size_t LOG_RECORD_TEXT = 32;
inline constexpr size_t LOG_RECORD_SIZE = 64;  // send size
// Finds the RTU's command-log area once.
void vFindLogArea(RtuNode* pRtu);
bool bHasLogArea(const RtuNode* pRtu);
// Forgets which RTUs were searched (with vFreeRtuList).
void vForgetLogAreas();
// The log text of a write (without its outcome mark); its length.
// lHexFrom: the first address whose line shows the first value in hex.
size_t uLogText(char (&sOut)[LOG_TEXT_MAX], const std::tm& t, int32_t lAddress, int32_t lCount,
                const int32_t* plValues, size_t nValues, int32_t lHexFrom = 40001);
// Appends the outcome mark and fills m as the CommandLogRecord to the point
// database at the RTU's next log address; returns the send size.
size_t uBuildLogRecord(ModuleMessage* m, const RtuNode* pRtu, char (&sText)[LOG_TEXT_MAX], bool bOk);
// Sends the record (when the database queue is known) and advances the address.
void vWriteCommandLog(RtuNode* pRtu, char (&sText)[LOG_TEXT_MAX], bool bOk);

// ------------------------------------------------------ control thread
// Answers one type-4000 message in place. Returns the send size, 0 when
// nothing is to be sent; *pbStop is set for a right terminate guard.
size_t uControlAnswer(ModuleMessage* m, bool* pbStop);
void* CheckRtuMessagesLocal(void*);

// ---------------------------------------------------------- signals
void CheckAlarm();
void AlarmHandler(int iSig);

}  // namespace master
