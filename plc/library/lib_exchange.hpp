// How the library's functions reach other modules: the queue look-ups in
// the shell's name tables, the queue guard, the sends, the answer loop that
// takes one server's reply of a private message type, and the common
// exchange and typed read the archive, post and report functions use.
//
// Every wait is bounded by the module's message wait (xMsgSettings): a
// server that never answers ends the call as a failed receive, so the PLC
// cycle and its outputs go on. Messages of other types stay queued for
// their own readers.
//
// All of it runs on the kernel's main thread and uses the module's _pMsg
// unless a caller passes a buffer of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sys/types.h>

#include "saltrune/clients/exchange.hpp"
#include "saltrune/message.hpp"
#include "saltrune/msqid.hpp"

namespace saltrune::plc {

// The largest reply text a library wait accepts.
inline constexpr size_t LIB_REPLY_MAX = MSG_TEXT_MAX;

// The last-activity text a waiting function leaves for CMD_MOD_STAT.
inline constexpr size_t FUNC_BUFF_SIZE = 84;
extern char sFuncBuff[FUNC_BUFF_SIZE];
// Notes the activity (printf form into sFuncBuff) and the line.
void vNoteActivity(uint16_t uLine, const char* sFormat, ...) __attribute__((format(printf, 2, 3)));

// ---- queues ------------------------------------------------------------

// Messages waiting in iQid: 0 and the count, or a negative value when the
// queue's status cannot be read (also for iQid -1).
int32_t lQueueDepth(int32_t iQid, int32_t* plCount);

// Sends uSize bytes (after the type word) of m to iQid without waiting, or
// waiting for room within the module's bound (then failed, EAGAIN).
// 0, or -1 with errno.
int iLibSend(int32_t iQid, const ModuleMessage& m, size_t uSize, bool bWaitRoom);

// ---- look-ups in the shell's tables --------------------------------------

// The queue id kept under sName, -1 when the table lacks it.
int32_t lTableLookUp(const MsqidTable* pTable, const char* sName);
// Keeps sName = iQid in the table (not while the module reconfigures).
void vTableStore(MsqidTable* pTable, const char* sName, int32_t iQid);

// The protocol task of (channel, RTU): "Rtu%02d%05d" in pProtQ; when absent
// and bAskChannel, the channel is asked for "Rtu%05d" and the answer kept.
// -1 when neither knows it.
int32_t lFindRtuTask(int32_t lChannel, int32_t lRtu, bool bAskChannel);
// "DBM%02d" in pRtdbQ; -1 when absent (the channel is not asked). A kept
// queue that is gone is asked of the channel again, here and for the others.
int32_t lFindDbm(int32_t lChannel);
// "SCAN%02d" in pScanQ; -1 when absent.
int32_t lFindScan(int32_t lChannel);
// sName in pCache (when given), else asked of the root and kept there;
// -1 when the root does not know it.
int32_t lFindAtRoot(const char* sName, MsqidTable* pCache);

// ---- the answer loop -----------------------------------------------------

// One request m (uSend bytes) to iServer and its answer into m (at most
// uLimit bytes after the type word) within the library's bound, through
// the library's one exchange under r; the answer's size (an error reply
// too: the caller judges it) or an ASK_ code.
ssize_t lLibAsk(const ServerRules& r, ModuleMessage& m, int32_t iServer, size_t uSend, size_t uLimit = LIB_REPLY_MAX,
                const AnswerFilter& bAccept = {});

// An exchange's result as the entries log it: -1 for any failure.
inline int iLogLen(ssize_t n) { return n < 0 ? -1 : static_cast<int>(n); }

// ---- the common exchange -------------------------------------------------

inline constexpr int32_t KME_OK = 0;
inline constexpr int32_t KME_SEND_FAILED = -3;
inline constexpr int32_t KME_RECV_FAILED = -4;  // also an error reply
inline constexpr int32_t KME_NO_TARGET = -7;    // unknown, unreadable or full (8 waiting)
inline constexpr int32_t KME_GUARD = 8;

// Sends the prepared request and waits on lOwnQueue for the reply of the
// request's type from lTarget with the request's command.
int32_t KalMsgExchange(int32_t lTarget, int32_t lOwnQueue, ModuleMessage* pRequest, size_t uRequestSize,
                       ModuleMessage* pReply, size_t uReplySize);

inline constexpr long MT_RTDB_READ = 103;
inline constexpr int32_t RTDB_READ_MAX = 501;
inline constexpr size_t RTDB_READ_SEND = 28;
inline constexpr uint16_t RTDB_READ_LINE = 607;

// The size of the last good reply KalMsgExchange took (0 after a failure);
// the bytes of the buffer behind it are zero.
size_t uLastReplyLen();

// A typed read of lCount points from the point database on lDbmQueue into
// pBuffer (a whole message buffer): 0, -3 (also for more than 501 points,
// nothing sent), -4 or -7.
int16_t wReadFromRtdb(int32_t lDbmQueue, int32_t lRtu, int32_t lAddress, int32_t lCount, ModuleMessage* pBuffer);

// ---- the error reply's data (a cut typed read) ----

// The size of the last error reply (MSG_ERROR) KalMsgExchange took, 0 after
// any other end; the bytes of the buffer behind it are zero. A typed read
// the database cut (error 9) still carries the points before the cut.
size_t uLastErrorReplyLen();

}  // namespace saltrune::plc
