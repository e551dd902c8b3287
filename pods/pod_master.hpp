// PodMaster's process-wide tables: the virtual RTUs as nodes of the
// runtime's _pRtuList, their poll records, the loaded pods and the serial
// ports of the unit, and the queues the handlers share. Only the main
// thread changes them, except the control thread's level and mask writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "saltrune/clients/queue_ref.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/files/rtu_config_pods.hpp"

namespace saltrune::pod {

// The four words of the file's parameters PodMaster reads.
struct VirtRtuParams {
    uint32_t uTries = 0;      // not used here
    uint32_t uTimeout = 0;    // not used here
    uint32_t uPacingMs = 0;   // sleep after every request to this RTU
    uint32_t uFlags = 0;      // RTUF_* below
    uint32_t uUnused = 0;     // circuit length word
    uint32_t uPollBytes = 0;  // poll table bytes, 20 per record
};

// RTU flag bits: the compiler's IM_* flags word, one set of names.
inline constexpr uint32_t RTUF_READ_ONLY = rtucfg::pods::IM_READ_ONLY;
inline constexpr uint32_t RTUF_REFUSE_UNCOVERED = rtucfg::pods::IM_REFUSE_UNCOVERED;
inline constexpr uint32_t RTUF_MOVE_WITHOUT_TRIGGER = rtucfg::pods::IM_WRITE_WO_TRIGGER;
inline constexpr uint32_t RTUF_POLL_OVERRIDE = rtucfg::pods::IM_POLL_OVERRIDE;
inline constexpr uint32_t RTUF_IGNORE_QUALITY = rtucfg::pods::IM_IGNORE_QUALITY;
inline constexpr uint32_t RTUF_LINUX_3XX = rtucfg::pods::IM_LINUX_3XX;
inline constexpr uint32_t RTUF_COPY_SCAN_BIT = rtucfg::pods::IM_COPY_SCAN;

// A poll record in memory: the file's 20 bytes and the two queues found at
// run time (-1: not looked up yet; 0 and 1 are valid queue ids).
struct VirtPollRecord {
    uint16_t wSrcChannel = 0;
    uint16_t wSrcRtu = 0;
    uint32_t uSrcAddr = 0;
    uint16_t wType = 0;    // low byte data type, high bits flags; 770 runs a pod
    int16_t iCount = 0;    // magnitude used; sign is the direction; pod number for 770
    uint32_t uDstAddr = 0;
    uint32_t uUnused = 0;
    int32_t iTaskQid = -1;  // "Rtu%05d" on the source channel
    saltrune::QueueRef dbm;  // the source channel's "DBM", found again after its channel restarts
};
inline constexpr uint16_t POLL_RUN_POD = 770;

// A virtual RTU: the runtime's node head, then PodMaster's fields.
struct PodRtu : RtuNode {
    VirtRtuParams params;
    uint16_t wCategory = 0;        // 16, 32, 48 ... in list order
    uint8_t fOverride = 0;         // poll-result override on
    int16_t iOverrideResult = 0;   // 2 when switched on at configuration
    std::vector<VirtPollRecord> polls;
    uint32_t uPollCount() const { return static_cast<uint32_t>(polls.size()); }
};

// One loaded pod; the rows are the file's 23-byte rows, kept as bytes since
// breakpoints, ENDLOOP and IndexSave write into them.
struct Pod {
    uint32_t uNumber = 0;   // bit 14 marks an alias pod
    uint16_t wPace = 0;
    uint16_t wLoopLimit = 0;
    uint32_t uRowBytes = 0;
    std::vector<uint8_t> rows;
    Pod* pNext = nullptr;
    uint32_t uRows() const { return uRowBytes / rtucfg::pods::PodRow::SIZE; }
    uint8_t* pRow(uint32_t uRow1) { return rows.data() + (uRow1 - 1) * rtucfg::pods::PodRow::SIZE; }
};
inline constexpr uint32_t POD_ALIAS_BIT = 0x4000u;

// Process-wide state (process.cpp).
extern int32_t _iParentMSQID;
extern int32_t _lMyChannel;
extern int32_t _iRspMSQID;     // published by the control thread
extern int32_t _iDbmMSQID;     // the channel's "DBM"; -1 until found
extern int32_t _cRtu;
extern int32_t _cPoll;
extern uint8_t _fLinux3xx;
extern bool _bInternalMaster;  // "INTQRY" launch form: pods are loaded
extern ModuleMessage* _pBfr;
extern ModuleMessage* _pSave;
extern Pod* _pHeadPod;
extern Pod* _pLastPod;
extern int16_t _wNumPods;
extern std::vector<rtucfg::pods::PodSerialPort> _pxSerial;  // handle word: _aiSerialHandle
extern std::vector<int32_t> _aiSerialHandle;                // open handle per port, 0 none
extern int32_t _lRtdbPulseAddr;  // set by "DnpCoils@"; -1 unset
extern int32_t _alChanDbm[32];   // "DBM" of channels 0 to 31, -1 unknown
extern int32_t _iQueHandle;      // the MQTT module queue the MQTT functions looked up last, -1 none
extern int32_t _iRbeQueHandle;   // the RBE publisher kept by "MQ Certif", -1 none
extern int16_t _wActualPollResult;  // result word of the last poll (the poll receive sets it)
extern uint8_t _abDiagMask[512];     // the category mask _pDiagMask points at

// The module's own version; files of a later revision are refused.
inline constexpr uint16_t POD_MODULE_VERSION = 1;
inline constexpr uint16_t POD_MODULE_REVISION = 1;
static_assert(POD_MODULE_VERSION == rtucfg::RTU_FILE_VERSION && POD_MODULE_REVISION >= rtucfg::RTU_FILE_REVISION);

// Start-up to the request loop (process.cpp); never returns.
[[noreturn]] void vPodMain(int argc, char** argv);
// The channel number behind the log name's six letters (INTQRY05: 5).
int32_t lChannelOfLogName(const char* sLogName);
// Configuration (config_reader.cpp): one RTU file; 0 configured, else the
// error code of the reply (7).
int32_t iConfigureRtu(const char* sPath);
// The same over the file's bytes, named sPath in the logs.
int32_t iConfigureRtuBytes(const uint8_t* p, size_t n, const char* sPath);
// Frees every RTU, pod and port (the stop, tests and the fuzz target).
void vFreePodTables();
void vFreePods();
// The request loop (request_loop.cpp); never returns. The one request in
// _pMsg of uLen bytes after its type, dispatched and answered.
[[noreturn]] void vRequestLoop();
void vServeRequest(size_t uLen);
// The control thread's body (control_thread.cpp).
void* pControlThread(void*);

// Subscription messages the MQTT client delivered, a ring of ten entries
// read by the MQTT pod functions: a full ring drops its oldest entry.
struct SubscribedData {
    uint8_t bKind = 0;        // 1 RBE data, 7 BIRTH, 0 DEATH (only topics with "RBE/")
    char acTopic[129] = {};   // at most 127 characters, NUL-terminated
    uint16_t wLen = 0;        // data bytes, 0 to 4096
    uint8_t abData[4096] = {};
};
inline constexpr int SUB_RING = 10;
inline constexpr size_t SUB_TOPIC_MAX = 127;
inline constexpr size_t SUB_DATA_MAX = 4096;
extern SubscribedData _xSubscrData[SUB_RING + 1];
extern int16_t _wSubHead;      // next entry to write
extern int16_t _wSubTail;      // oldest entry not read
extern int16_t _wSubCount;     // entries held, 0 to SUB_RING
extern uint32_t _uSubOverruns; // entries dropped unread
// Sequence numbers of received RBE messages.
inline constexpr int SEQ_RING = 100;
extern int32_t _alSeqNum[SEQ_RING];
extern int32_t _lSeqHead;
extern int32_t _lSeqTail;
// Stores one CMD_MQ_SUBDATA (uLen after the type word).
void vStoreSubscribed(const ModuleMessage* m, size_t uLen);
// The oldest unread entry, or null; vTakeSubscribed then frees it.
const SubscribedData* pPeekSubscribed();
void vTakeSubscribed();

// The channel's point database, looked up at the launcher on first use;
// -1 while unknown.
int32_t iPodDbm();

// Every wait for another module's answer, in milliseconds.
inline constexpr int POD_ANSWER_WAIT_MS = 5000;

// RTU look-up: the first node with that address, or null.
PodRtu* pFindRtu(uint32_t uAddress);

// The program's own queue-name look-ups on message type 1989 (-1 none).
inline constexpr long MT_POD_FIND = 1989;
int32_t iPodFindLocal(int32_t iQid, const char* sName);
int32_t iPodFindRoot(const char* sName);
int32_t iPodFindChannel(int iChannel, const char* sName);
// The "DBM" of channel 0 to 31, looked up once and kept in _alChanDbm; -1
// for another channel or none found (0 and 1 are queue ids like any).
int32_t iChannelDbm(int32_t lChannel);

// Point-database exchange helpers.
// 0 reply in m; -3 send failed; -4 no or error answer; -5 target unusable or full.
// plRecvLen, when given, gets the received length (after the type word).
int32_t PodMsgExchange(ModuleMessage* m, int32_t lLen, int32_t iTarget, ssize_t* plRecvLen = nullptr);
// The point's PointDataType and its name; 4 when the query fails.
int16_t wGetRtdbType(int32_t iRtu, int32_t lAddress, const char** psName);
// The RTU's configured name from its task, or "?RTU_NOT_FOUND?".
void vGetRtuName(ModuleMessage* m, int32_t iChannel, int32_t iRtu, char (&sText)[256], uint8_t* pType,
                 int16_t iRow);
// Virtual polls and commands on the request in _pMsg (polls.cpp,
// commands.cpp): the handler results the request loop answers by.
int32_t VirtPoll(PodRtu* pRtu);
int32_t VirtCmd(PodRtu* pRtu);
int32_t FreezeCmd(PodRtu* pRtu);
int32_t PulseCmd(PodRtu* pRtu);

// Messages waiting on a queue: 0 and the count, -9 bad id, -8 no status.
int32_t lPendingMsgs(int32_t iQid, uint32_t* puCount);

}  // namespace saltrune::pod
