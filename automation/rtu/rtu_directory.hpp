// The automation processor's context (the pieces the RTU directory and the
// requests use; the module start-up adds the rest), the RTU directory of
// channel and RTU pairs with their queues, names and tag lists, and the
// communication status of a row's RTU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "saltrune/automation_config.hpp"
#include "saltrune/dbm_exchange.hpp"
#include "saltrune/message.hpp"
#include "saltrune/tag_names.hpp"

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
struct RowState {
    uint16_t CommStatus = 0;  // 0 not communicating, 7 communicating, else the status register
};

struct RtuEntry {
    uint16_t wChan = 0;
    uint16_t wRtu = 0;
    int32_t lDbmMSQID = -1;
    int32_t lProtMSQID = -1;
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

struct AutomationContext {
    AutomationRow* CurRow = nullptr;
    RowState* CurState = nullptr;
    int32_t SysStatDbm = 0;  // 0 not yet known, -1 configuration invalid
    uint16_t SysChan = 0;
    uint16_t SysRtu = 0;
    ModuleMessage* Msg = nullptr;  // the main buffer; a context without one uses its own

    // Module data of the main thread.
    int32_t _alChanMSQID[CHANNELS];
    int32_t _alScanMSQID[CHANNELS];
    uint16_t _uRowNum = 0;  // row being served, from 1
    uint16_t _uRowNdx = 0;  // 16 times it: the row's diagnostic category bits

    // The RTU directory: entries in order of addition, never removed.
    RtuEntry* _pRtuHead = nullptr;
    uint16_t _cRtuDef = 0;

    // Requests whose wait ran out or whose answer was unusable.
    uint32_t uFailedRequests = 0;
    // Every exchange's bound and queue operations (a test port in tests).
    Exchange xExchange{WAIT_MS};
    ChannelFind fnFindChannel;
    // A late answer of type 2 may still be queued on this wait queue.
    int32_t lLateSaveQid = -1;

    AutomationContext();
    AutomationContext(const AutomationContext&) = delete;
    AutomationContext& operator=(const AutomationContext&) = delete;

    ModuleMessage& msg() { return Msg ? *Msg : *pOwnMsg_; }
    MsgPort& port() { return xExchange.port(); }
    // A code of the row's category at the level.
    uint16_t uRowCode(uint16_t uLevel) const { return static_cast<uint16_t>(_uRowNdx | (uLevel & 0xF)); }
    // Makes a new directory entry (owned for the context's life).
    RtuEntry* pNewEntry() { return &entries_.emplace_back(); }
    void vDropLastEntry() { entries_.pop_back(); }

private:
    std::unique_ptr<ModuleMessage> pOwnMsg_;
    std::deque<RtuEntry> entries_;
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
