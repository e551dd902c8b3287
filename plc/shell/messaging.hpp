// The module's exchanges with other modules: the receive that waits for
// one server's answer while it moves subscription data into the input
// queue, shell commands run by the root, and the watchdog module's outputs.
//
// Every wait has a bound (5 s unless a test sets another); a wait that
// runs out ends as that step's failed receive, so a dead peer never holds
// the PLC cycle and its outputs.
//
// Messages (little-endian, payload offset 0 = message offset 12):
//   CMD_SYS_CMD to the root, type 105: the command text and its NUL
//     (243 characters at most); sent and received with size 256, in an
//     area of its own, never _pMsg.
//   CMD_WRITE_DATA to "Watchdog", type 105: int32 = the output word (low
//     byte bit values, high byte mask; output byte 0); send 16, answer 32.
//   CMD_MQ_SUBDATA from the MQTT client, type 2000: mqtt_client_msgs.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/ipc.h>

#include "saltrune/clients/watchdog_client.hpp"

struct ModuleMessage;

namespace saltrune {
class MsgPort;
}

namespace saltrune::plc {

inline constexpr long MT_PLC_ROOT = 105;     // system commands and watchdog requests
inline constexpr long MT_PLC_POLL = 2000;    // what the link poll takes (subscription data)
inline constexpr int32_t MSG_WAIT_MS = 5000;
inline constexpr int32_t MSG_FAIL_PAUSE_MS = 1000;
inline constexpr size_t SYS_CMD_AREA = 256;
inline constexpr size_t SYS_CMD_TEXT_MAX = SYS_CMD_AREA - 12 - 1;  // 243
inline constexpr size_t WDOG_SEND = saltrune::watchdog::PORT_REQUEST_SEND;
inline constexpr size_t WDOG_ANSWER = 32;
inline constexpr uint32_t CMD_CODE_MASK = 0x3FFF;

// lGeneralMsgRcv's failed receive (the queue failed or the wait ran out).
inline constexpr int32_t GMR_RECV_FAILED = -9;
// lRequestSystemCmd: the root is not known; the command does not fit.
inline constexpr int32_t SYS_CMD_NO_ROOT = -2;
inline constexpr int32_t SYS_CMD_TOO_LONG = -3;

struct MsgSettings {
    int32_t lWaitMs = MSG_WAIT_MS;
    int32_t lFailPauseMs = MSG_FAIL_PAUSE_MS;
    // The queues these exchanges use (null: the system's).
    MsgPort* pPort = nullptr;
};
MsgSettings& xMsgSettings();

// The root's queue, cached after the first good read of CoreMSQID (-1: not
// known; a test sets it back to make the next call read the file again).
int32_t& lRootMSQID();
// The watchdog module's queue (-1: not known).
extern int32_t _lWDogMSQID;

// Takes the answer from iSender to the request still in _pMsg (its command
// code, the low 14 bits, must match unless the request's is 0), moving
// subscription data into the input queue and dropping anything else with a
// log line. iFlags 0 waits (bounded), IPC_NOWAIT handles one message.
// The answer's size (answer in _pMsg); 0 nothing waiting (no-wait);
// GMR_RECV_FAILED; no-wait after another message: its size, or for
// subscription data the push result (0 queued, 1 not).
int32_t lGeneralMsgRcv(int32_t iSender, long lType, const char* sCaller, int iFlags);
// lGeneralMsgRcv's rule for one message m (uLen as taken) in a wait for
// iSender's answer to a request of code uCode: true for that answer; any
// other message is handled or dropped as there, lRes its result.
bool bGeneralAnswer(int32_t iSender, uint32_t uCode, const char* sCaller, const ModuleMessage& m, size_t uLen,
                    int32_t& lRes);
// lGeneralMsgRcv's failed receive of errno iErrno: logged, a failing
// queue paused on; GMR_RECV_FAILED.
int32_t lGeneralRecvFailed(const char* sCaller, int iErrno);

// Has the root run sCommand and waits for it to finish: the answer's size,
// SYS_CMD_NO_ROOT, SYS_CMD_TOO_LONG (refused, logged; never cut), or -1
// when the send or the answer fails (logged).
int32_t lRequestSystemCmd(const char* sCommand);

// Looks "Watchdog" up at the root (bounded) into _lWDogMSQID.
void vInitWDogMSQID();
// Drives the watchdog module's outputs: the answer's size; -1 when the
// watchdog is not known, the send fails or no answer comes in time.
int32_t lRequestWDogCmd(const uint16_t* pOutput);

// The link poll's look at the queue: one subscription message at most.
void vPollSubscriptions();

// A CMD_MQ_SUBDATA taken by another wait on the poll's type: into the
// input queue as lGeneralMsgRcv puts it; the push result (0 queued, 1 not).
int32_t lTakeSubscriptionData(const ModuleMessage& m, size_t uLen, const char* sCaller);

}  // namespace saltrune::plc
