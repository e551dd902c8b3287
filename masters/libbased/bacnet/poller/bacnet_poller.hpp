// BacnetPoller: the BACnet/IP master of one channel on the field-master
// skeleton. A poll reads one property of one object with a confirmed
// ReadProperty; a host write becomes one confirmed WriteProperty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/time.h>

#include "bacnet.hpp"
#include "master.hpp"
#include "saltrune/files/rtu_config_families.hpp"

namespace master::bac {

namespace cfg = saltrune::rtucfg::bacnet;

// ------------------------------------------------------------ results
// What the transaction steps give back.
inline constexpr int NOT_A_POLL = -3;   // iSendPoll: the index names no record
inline constexpr int TXN_FAILED = -2;   // the transaction failed
inline constexpr int NOTHING_STORED = -1;

// Message types on which the master waits for the point database.
inline constexpr long MT_TYPE_QUERY = 2535;

// ----------------------------------------------------------- arguments
// The transactions take text arguments, as a command line would.
inline constexpr size_t ARG_COUNT = 15;
inline constexpr size_t ARG_SIZE = 64;
extern char Arg0[ARG_SIZE], Arg1[ARG_SIZE], Arg2[ARG_SIZE], Arg3[ARG_SIZE], Arg4[ARG_SIZE], Arg5[ARG_SIZE],
    Arg6[ARG_SIZE], Arg7[ARG_SIZE], Arg8[ARG_SIZE], Arg9[ARG_SIZE], Arg10[ARG_SIZE], Arg11[ARG_SIZE],
    Arg12[ARG_SIZE], Arg13[ARG_SIZE], Arg14[ARG_SIZE];
extern char* BACnetArgs[ARG_COUNT];

// ---------------------------------------------------- the transaction
// One transaction at a time, owned by the main thread.
struct Transaction {
    uint32_t Target_Device_Object_Instance = 0;
    uint32_t Target_Object_Type = 0;
    uint32_t Target_Object_Instance = 0;
    uint32_t Target_Object_Property = 0;
    uint32_t Target_Object_Index = bacnet::ARRAY_ALL;
    uint8_t Target_Object_Property_Priority = bacnet::NO_PRIORITY;
    uint32_t Target_Object_Property_Index = bacnet::ARRAY_ALL;
    bacnet::ApplicationValue Target_Object_Property_Value[64];
    size_t nValues = 0;
    bacnet::Address Target_Address;
    uint8_t Request_Invoke_ID = 0;
    bool Error_Detected = false;
    // Why the transaction failed, for the RTU's state (None: it did not).
    LinkFault eFault = LinkFault::None;
    int32_t lFaultDetail = 0;
    bool bStackUp = false;  // the first transaction started the layer
};
extern Transaction _Txn;
inline constexpr size_t BACAPP_BUFF = 1024;
extern char _sBACappBuff[BACAPP_BUFF];
extern uint8_t Rx_Buf[bacnet::MAX_MPDU];

// How the transaction loops pass time and receive (tests shorten them).
struct TxnClock {
    unsigned uSliceMs = 100;  // longest wait for one datagram
};
extern TxnClock _TxnClock;

// ------------------------------------------------------------- engine
extern const MasterEngine kBacnetEngine;

// Per RTU: the point database named by its most recent poll.
struct RtuState {
    int32_t lDbQueue = -1;
};
RtuState& xState(RtuNode* pRtu);

// The parameter block's own part and one poll record.
bool bRtuExtension(const RtuNode* pRtu, cfg::Extension& out);
bool bPollRecord(const RtuNode* pRtu, size_t uIndex, cfg::PollRecord& out);

// Main-loop handlers (request in _pMsg).
int ConPoll(RtuNode* pRtu);
int ConCmd(RtuNode* pRtu);
int ConPass(RtuNode* pRtu);
int iSendPoll(RtuNode* pRtu);
int iSendCmd(RtuNode* pRtu);
int32_t lGetRtdbType(int32_t iDbmQid, int32_t lAddress, int32_t lRtu);

// The transactions: 0 done, 1 failed.
int BACnetPoll(int argc, char** argv, RtuNode* pRtu);
int BACnetWrite(int argc, char** argv, RtuNode* pRtu);
void Init_Service_Handlers();
// Starts the layer on the first transaction, and opens its socket again
// after a failed open; false when there is no socket.
bool bStackReady(const RtuNode* pRtu);

// ------------------------------------------------------------- values
// The module's printer: one element's text into _sBACappBuff.
bool bacapp_print_value(FILE* stream, const bacnet::ObjectPropertyValue& v);
// The received text into the poll record's point (0-based index).
int iRecv(RtuNode* pRtu, int iIndex);

// Number text and name text of a value text (name<~number~> or plain).
struct ValueText {
    char sNumber[BACAPP_BUFF];
    char sName[BACAPP_BUFF];
};
void vSplitValueText(const char* s, ValueText& out);

// The database write of one point: its count and value words by the
// object type, property and point type. False when no value follows
// from the text (nothing is stored).
struct PointValue {
    int32_t lCount = 1;
    size_t uBytes = 0;      // value bytes behind the block head
    uint8_t ab[256] = {};
};
bool bConvertValue(uint32_t uObjectType, uint32_t uProperty, int32_t lPointType, const char* sText,
                   PointValue& out, const RtuNode* pRtu);

}  // namespace master::bac
