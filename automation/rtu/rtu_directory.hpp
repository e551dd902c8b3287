// The automation processor's context (the module's identity, the row in
// hand and the exchange), the RTU directory of channel and RTU pairs with
// their queues, names and tag lists, and the communication status of a
// row's RTU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "saltrune/clients/queue_ref.hpp"
#include "saltrune/files/automation_config.hpp"
#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/message.hpp"
#include "saltrune/files/tag_names.hpp"

namespace saltrune::automation {

inline constexpr int CHANNELS = 99;  // channels 0 to 98
// Every wait of the main thread for another module.
inline constexpr int32_t WAIT_MS = 6000;

// Message types of the main thread's answers (the control thread takes 4000).
inline constexpr long MT_DBM_REQUEST = 2212;
inline constexpr long MT_RTU_WRITE = 1788;
inline constexpr long MT_SAVE_STATUS = 2;
inline constexpr long MT_NODE_STAT = 3000;

// CommStatus of an RTU that talks (or needs no check).
inline constexpr uint16_t COMMS_UP = 7;

// Per-row run-time record: what this part keeps of it.
struct ReportRecord;
class ReportList;

struct RowState {
    uint16_t CommStatus = 0;  // 0 not communicating, 7 communicating, else the status register
    // The handlers' memory between passes.
    int32_t lTrigger = 0;
    uint32_t ulDeadline = 0;  // epoch seconds
    int32_t lState = 0;
    int32_t alValue[10] = {};
    int32_t alData[10] = {};
    // The row's script: empty not looked up yet, 1 no such script.
    const void* ScriptStart = nullptr;
    const void* ScriptPos = nullptr;
    int32_t Vars[20] = {};
    uint32_t Timers[20] = {};
    int32_t Trigs[20] = {};
    char RowText[512] = {};
    const char* TagText = nullptr;
    int32_t MBuf[20] = {};
    int32_t PBuf[20] = {};
    float FBuf[20] = {};
    int32_t ErrorCode = 0;
    int32_t OutQueue = -1;  // -1 none; a process script's number
    int32_t OutSlot = 0;
    ReportRecord* Report = nullptr;
    // RowText of an RPN-Logic row came from a literal of its script.
    bool RowTextLiteral = false;
};

// Output slots and their places in auSlotUsed / alSlotQueue / auSlotBusy.
inline constexpr int SLOT_NONE = 6;
inline constexpr int SLOT_SCRIPT_BASE = 40;
inline constexpr int OUTPUT_SLOTS = 6;
// The place of slot 1, 2, 3, 7, 4, 5; -1 for any other slot.
constexpr int iSlotIndex(int iSlot) {
    switch (iSlot) {
        case 1: return 0;
        case 2: return 1;
        case 3: return 2;
        case 7: return 3;
        case 4: return 4;
        case 5: return 5;
        default: return -1;
    }
}

struct RtuEntry {
    uint16_t wChan = 0;
    uint16_t wRtu = 0;
    // The channel's point database and the RTU's task, looked up again
    // when they are gone (the channel restarted its modules).
    QueueRef dbm, prot;
    char sRtuName[32] = {};
    // The whole tag-list file, NUL-ended; none when the file did not open.
    std::unique_ptr<char[]> psTagNames;
    RtuEntry* pNext = nullptr;
    // The tag-list text indexed by address, for name look-ups.
    TagNames xTags;
};

// A name looked up under a channel ("DBM", "SCAN", "Rtu%05d"): the queue
// id or -1. The module's is the runtime's bounded two-step look-up.
using ChannelFind = std::function<int32_t(int iChannel, const char* sName)>;
ChannelFind fnSystemChannelFind();

// Who the module is and what it was set up with: the gateway's identity,
// the configuration header, the row table and the output slots in use.
struct AutomationIdentity {
    // Gateway identity that reports and topics print.
    char sGateName[129] = {};
    int32_t lGateNumber = 0;
    char sSerial[32] = {};
    char sEth0[32] = {};
    char asChanNames[CHANNELS][17] = {};
    // The configuration header, as read.
    uint32_t uPace = 0;
    char sDirectory[64] = {};
    char sGroup[16] = {};
    uint16_t wXmlMaster = 0;
    uint16_t wSysStatChan = 0;
    uint16_t wSysStatRtu = 0;
    uint32_t uNumBytes = 0;
    // 0 no time-sync file, 1 without "Good", 2 "Good" seen.
    uint16_t wTimeSyncFile = 0;
    // The row table and one state per row, for the module's life.
    std::vector<AutomationRow> aRows;
    uint16_t wRowCount = 0;
    std::vector<RowState> aRowStates;
    // The loaded report definitions (owned by the module).
    ReportList* pReports = nullptr;
    // Output slots 1, 2, 3, 7, 4, 5 in this order (iSlotIndex): the slot
    // number where one is in use.
    uint8_t auSlotUsed[6] = {};
};

// The row being served and what a handler works on within it: the report
// field, the subscribed message being dispatched.
struct RowInHand {
    AutomationRow* pRow = nullptr;
    RowState* pState = nullptr;
    uint16_t uRowNum = 0;  // row being served, from 1
    uint16_t uRowNdx = 0;  // 16 times it: the row's diagnostic category bits
    // The report field being worked on (report writer, decoders, math).
    int32_t lRptRtu = 0;
    int32_t lRptDbm = 0;
    int32_t lRptIndex = 0;
    // The subscribed message being dispatched (length 0 none, -1 empty payload).
    char sRxTopic[256] = {};
    uint8_t abRxPayload[4096] = {};
    int32_t lRxPayLength = 0;

    // A code of the row's category at the level.
    uint16_t uRowCode(uint16_t uLevel) const { return static_cast<uint16_t>(uRowNdx | (uLevel & 0xF)); }
};

// Whom the module talks to and how: the message buffer, the one exchange
// and its clock, the channels' queues and the RTU directory, the status
// RTU, the output clients' queues and the private subscription queues.
struct AutomationExchange {
    ModuleMessage* pMsg = nullptr;  // the main buffer; a context without one uses its own
    // Every exchange's bound and queue operations (a test port in tests).
    Exchange xExchange{WAIT_MS};
    ChannelFind fnFindChannel;
    // The handlers' clock (due times, deadlines); a test sets its own.
    std::function<std::time_t()> fnNow = [] { return std::time(nullptr); };
    // Requests whose wait ran out or whose answer was unusable.
    uint32_t uFailedRequests = 0;

    // Each channel's queue as the root knows it (-1: no such channel).
    int32_t alChanQid[CHANNELS];
    QueueRef axScan[CHANNELS];  // each channel's scan scheduler
    // The RTU directory: entries in order of addition, never removed.
    RtuEntry* pRtuHead = nullptr;
    uint16_t wRtuCount = 0;

    // The system status RTU and its point database.
    int32_t lSysStatDbm = 0;  // 0 not yet known, -1 configuration invalid
    QueueRef xSysStatQ;       // the same queue by name, once found: followed across restarts
    uint16_t wSysChan = 0;
    uint16_t wSysRtu = 0;

    // The output clients' queues (auSlotUsed's order) and whether each is
    // too busy for more.
    int32_t alSlotQueue[6] = {};
    uint8_t auSlotBusy[6] = {};
    // Private reply queues by slot; element 0 is 2020 once one exists.
    int32_t alSubQids[8] = {};

    AutomationExchange();
    AutomationExchange(const AutomationExchange&) = delete;
    AutomationExchange& operator=(const AutomationExchange&) = delete;

    ModuleMessage& msg() { return pMsg ? *pMsg : *pOwnMsg_; }
    MsgPort& port() { return xExchange.port(); }
    // Makes a new directory entry (owned for the context's life).
    RtuEntry* pNewEntry() { return &entries_.emplace_back(); }
    void vDropLastEntry() { entries_.pop_back(); }

private:
    std::unique_ptr<ModuleMessage> pOwnMsg_;
    std::deque<RtuEntry> entries_;
};

// The automation processor's context: the module's identity, the row in
// hand and the exchange, and the report writer's hook.
struct AutomationContext : AutomationIdentity, RowInHand, AutomationExchange {
    // The module's report writer: the handlers make their reports through
    // it (the path written, empty when none was). Unset in bare contexts.
    std::function<std::string(AutomationContext&, AutomationRow&, RtuEntry&)> fnGenerateReport;
    // The row's report through the writer; empty when none was written.
    std::string sGenerateReport(AutomationRow& row, RtuEntry& e) {
        return fnGenerateReport ? fnGenerateReport(*this, row, e) : std::string();
    }
};

// The row's RTU entry, added at the first request for its pair; none when
// the row is off, its channel unknown (the row is then switched off: Typ
// -1) or the channel's point database or RTU task is not registered.
RtuEntry* pFindAddRtu(AutomationContext& ctx, AutomationRow& row);

// Sets the row's CommStatus; 0 when the scan scheduler reports the RTU up
// (state 0 or 1) or none is found, non-zero otherwise.
int32_t lGetCommsStatus(AutomationContext& ctx, RtuEntry* pEntry, const AutomationRow& row, RowState& state);

// The master configuration file of an RTU in a channel folder: a master
// program's name, the RTU as five digits, ".1.cfg" (the tag list
// "Tags%05d.1.cfg" is not one); empty when there is none.
std::string sFindMasterFile(const std::string& sFolder, int iRtu);
// The RTU name from the 16 bytes at offset 8 of a master configuration:
// blanks as "_", ended at the first character below 32.
std::string sRtuNameFrom(const uint8_t* p, size_t n);

}  // namespace saltrune::automation
