// The executor of the RPN scripts: one line's tokens run on a 16-entry
// stack against the running row's variables, its RTU's point database
// and protocol task, and the channel's scan scheduler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "rtu/rtu_directory.hpp"
#include "scripts/rpn_tokens.hpp"
#include "scripts/script_store.hpp"

namespace saltrune::automation {

inline constexpr size_t STACK_ENTRIES = 16;
inline constexpr size_t ROW_SLOTS = 10;  // VAR, TIMER, TRIG, MBUF, PBUF, FBUF 0 to 9
// Message types of the executor's requests and of the type query.
inline constexpr long MT_SCRIPT = 2000;
inline constexpr long MT_TYPE_QUERY = 1042;
// A command run by CALL may take far longer than an answer; still bounded.
inline constexpr int32_t CALL_WAIT_MS = 60000;

// Row flags the executor leaves for the row driver.
inline constexpr uint8_t ROW_FLAG_NEXT = 0;
inline constexpr uint8_t ROW_FLAG_SUCCESS = 1;
inline constexpr uint8_t ROW_FLAG_REPORT = 33;  // '!'
inline constexpr uint8_t ROW_FLAG_ABORT = 99;   // 'c'

// The script error codes.
inline constexpr int32_t ERR_GET_TYPE = -33;
inline constexpr int32_t ERR_GET_SHORT = -34;
inline constexpr int32_t ERR_GET_SEND = -35;
inline constexpr int32_t ERR_MGET_SEND = -36;
inline constexpr int32_t ERR_MGET_SHORT = -37;
inline constexpr int32_t ERR_MGET_TYPE = -38;
inline constexpr int32_t ERR_PUT_STACK = -39;
inline constexpr int32_t ERR_PUT_SEND = -40;
inline constexpr int32_t ERR_PUT_SHORT = -41;
inline constexpr int32_t ERR_POLL_STACK = -42;
inline constexpr int32_t ERR_POLL_SEND = -43;
inline constexpr int32_t ERR_STACK_EMPTY = -44;  // GET on an empty stack, POLL record below 1
inline constexpr int32_t ERR_WRITE = -45;
inline constexpr int32_t ERR_WRITE_SHORT = -47;
inline constexpr int32_t ERR_MBWRITE_STACK = -48;
inline constexpr int32_t ERR_MBWRITE_SEND = -49;
inline constexpr int32_t ERR_MBWRITE_SHORT = -51;
inline constexpr int32_t ERR_INHIBIT_TEST = -55;
// Items that would reach outside their slots or the stack.
inline constexpr int32_t ERR_INDEX = -56;      // TIMER, TRIG, PARM index outside 0 to 9
inline constexpr int32_t ERR_STACK_FULL = -57;  // a push onto 16 entries
inline constexpr int32_t ERR_STACK_LOW = -58;   // an item that needs more entries than there are
inline constexpr int32_t ERR_MBWRITE_COUNT = -59;  // MBWRITE of more values than MBUF holds
inline constexpr int32_t ERR_DIV_ZERO = -99;

// CLOCK's fields, shared by all rows.
enum ClockField : size_t { CK_YEAR, CK_MONTH, CK_DAY, CK_HOUR, CK_MINUTE, CK_SECOND, CK_MSEC, CK_EPOCH, CK_WDAY, CK_FIELDS };

// The module's script engine: the store, the token list, the module text,
// the stack, the clock fields, the jump target and the running row.
struct ScriptEngine {
    ScriptStore* pStore = &xModuleScripts();
    int32_t _alTokens[TOKEN_WORDS] = {};
    ModuleText _sGlobalString;
    int32_t _alStack[STACK_ENTRIES] = {};
    int32_t _lStackNdx = 0;
    int32_t _alTimes[CK_FIELDS] = {};
    // Where a taken jump goes on (in the held text), none when no jump.
    const char* _pNewCodePtr = nullptr;

    // The running row, set by the row driver before each pass.
    AutomationContext* pCtx = nullptr;
    AutomationRow* pRow = nullptr;
    RowState* pState = nullptr;
    RtuEntry* pEntry = nullptr;
    const char* _pStartLogic = nullptr;
    const TagNames* _psTagNames = nullptr;

    // Seconds since 1970 (a test's clock in tests).
    std::function<uint32_t()> fnNow;
    // Runs a command line through the shell: its exit status, -1 when it
    // could not run. The system's shell unless a test sets it.
    std::function<int(const char*)> fnShell;
    // How long CALL waits for its command: one that hangs is stopped, the
    // main loop goes on.
    int32_t lCallWaitMs = CALL_WAIT_MS;
    // The scan record of a poll index of the row's RTU: its position in the
    // channel's scan table, 10001 none, 10000 unreadable. The scan-table
    // look-up (vFindScanTableRowParm1) unless a test sets it.
    std::function<int32_t(AutomationContext&, const AutomationRow&, int32_t)> fnScanRecord;

    ScanRow xScanRow() const;
};

// The module's one engine.
ScriptEngine& xModuleEngine();

// Runs the token words of one line for the running row; the float-mode
// flag. ucFlag is left as ROW_FLAG_* for the row driver.
int32_t lExecuteTokens(ScriptEngine& eng, int32_t lCount, std::span<const int32_t> alTokens, uint8_t& ucFlag);

// The point's PointDataType by a one-point typed read; 8 (SINT32) when
// the queue is -1 or the query fails.
int32_t wMyGetDataType(AutomationContext& ctx, int32_t lRtu, int32_t lAddress, int32_t lQid);

// ProcScript.txt's text for the running row: 52 lines of name=value.
std::string sProcScriptText(const AutomationRow& row, const RowState& st);

}  // namespace saltrune::automation
