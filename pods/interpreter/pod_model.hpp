// The pod program model: the process-wide typed stack every row works on,
// the loop, sub-pod link and breakpoint tables, the run in hand, and the
// contract of a pod function. Runs are one at a time on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pod_master.hpp"
#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/pod_function_names.hpp"

namespace saltrune::pod {

using dbm::PointDataType;

inline constexpr int STACK_SLOTS = 42;   // 0 working, 1-40 user, 41 operand
inline constexpr int SLOT_OPERAND = 41;
inline constexpr int USER_SLOTS = 40;
inline constexpr size_t TEXT_SIZE = 256;  // 255 characters and the NUL

// Five parallel value arrays: a slot holds a value of every type at once;
// its type byte says which is current. Slot 0's type is fLastType.
struct PodStack {
    int32_t alStack[STACK_SLOTS] = {};
    float afStack[STACK_SLOTS] = {};
    double aFStack[STACK_SLOTS] = {};
    int64_t aLStack[STACK_SLOTS] = {};
    char aSStack[STACK_SLOTS][TEXT_SIZE] = {};
    uint8_t abLastType[STACK_SLOTS] = {};
    uint8_t fLastType = dbm::PT_SINT32;
};
extern PodStack _xStack;

// The five stack types; any other type byte counts as SINT32.
constexpr bool bStackType(uint8_t t) {
    return t == dbm::PT_SINT32 || t == dbm::PT_REAL32 || t == dbm::PT_STRING256 || t == dbm::PT_REAL64 ||
           t == dbm::PT_LONG64;
}

// Conversions between the stack types (pod_model.cpp).
int32_t lTextToInt(const char* s);     // leading decimal integer, 0 when none
double dTextToReal(const char* s);     // leading real, 0 when none
int64_t llTextToLong(const char* s);   // a 32-bit decimal integer, sign-extended
// A slot's current value as each type, by the conversion rules.
int32_t lSlotInt(int iSlot);
float fSlotReal(int iSlot);
double dSlotDouble(int iSlot);
int64_t llSlotLong(int iSlot);
// Text renderings: the slot form ("%d", "%12.8g", "%16.10G", "%Ld") and the
// operand form ("%d", "%g", "%g", "%Ld").
void vSlotText(int iSlot, char (&s)[TEXT_SIZE]);
void vSlotOperandText(int iSlot, char (&s)[TEXT_SIZE]);
// Writes a value of that type into a slot (type byte set; for slot 0 also
// fLastType); the other arrays of the slot keep what they held.
void vPutInt(int iSlot, int32_t v);
void vPutReal(int iSlot, float v);
void vPutDouble(int iSlot, double v);
void vPutLong(int iSlot, int64_t v);
void vPutText(int iSlot, const char* s);  // cut at 255 characters
// Converts the slot's value, in place, to a stack type.
void vConvertSlot(int iSlot, uint8_t uToType);
// The type of slot 0 (fLastType) and of another slot.
inline uint8_t uSlotType(int iSlot) { return iSlot == 0 ? _xStack.fLastType : _xStack.abLastType[iSlot]; }
// Reals to integers drop the fraction; NaN gives 0 and values past the
// range stop at its ends, as the board's conversion does.
int32_t lTrunc32(double d);
int64_t llTrunc64(double d);
// The stack type a point type's value enters the stack as.
uint8_t uStackTypeOf(uint32_t uPointType);
// A numeric slot 0 is true when not 0 (texts and other types: false).
bool bSlotTrue(int iSlot);
// The row's Operand as text: up to its NUL or its 12 bytes.
struct RowView;
void vOperandText(const RowView& row, char (&s)[13]);

// Loops of For Loop and RpeatUntl.
struct PodLoop {
    uint8_t bActive = 0;
    uint16_t wStartRow = 0;
    int32_t lIndex = 0;
    int32_t lLimit = 0;
    int16_t iMode = 0;
    int32_t lStep = 0;
    int32_t lVarReg = 0;
};
inline constexpr int POD_LOOPS = 10;
extern PodLoop xLoop[POD_LOOPS];
extern int16_t wNumLoopActive;

// Pending GoSubs.
struct PodLink {
    uint16_t wPod = 0;
    uint16_t wRow = 0;
};
inline constexpr int POD_LINKS = 15;
extern PodLink _awPodLink[POD_LINKS];
extern int16_t _wPodLinkLevel;

// Breakpoint slots.
struct PodBreakpoint {
    uint16_t wPod = 0;
    int16_t iSavedFunction = 256;  // 256 free, 47 being filled
    int16_t iRow = -1;
    uint16_t wMark = 0;            // 254 or 255, 0 after a reactivation
    int32_t lHits = 0;
    uint16_t wState = 0;           // 0 running, 1 stopped, 2 clearing
};
inline constexpr int POD_BREAKS = 20;
inline constexpr int16_t BP_FREE = 256;
inline constexpr uint8_t BP_MARK_254 = 254;
inline constexpr uint8_t BP_MARK_255 = 255;
extern PodBreakpoint axBreaks[POD_BREAKS];
extern uint8_t _fBP_Enabled;
void vFreeBreakpoint(PodBreakpoint& b);

// A row's fields, read byte by byte from its 23 bytes.
struct RowView {
    uint8_t* p = nullptr;
    int32_t lSrc() const;
    uint8_t& bFunction() const { return p[4]; }
    uint8_t bOperType() const { return p[5]; }
    const uint8_t* pOperand() const { return p + 6; }  // 12 bytes
    int32_t lOperandWord() const;                      // the 4 bytes at offset 6
    int32_t lResult() const;
    void vSetResult(int32_t l) const;
    uint8_t bCastAs() const { return p[22]; }
    void vSetSource(int32_t l) const;
    void vSetCastAs(uint8_t b) const { p[22] = b; }
};

// The run in hand.
struct PodRun {
    PodRtu* pRtu = nullptr;          // null: dump mode
    ModuleMessage* pMsg = nullptr;   // the run's buffer for every request
    Pod* pPod = nullptr;             // the pod current now
    uint32_t uPodNumber = 0;
    uint32_t uRow = 1;               // current row, from 1
    RowView row;                     // the current row
    uint8_t bQuality = 1;            // quality bit of the last register source; good before any
    bool bAliasRequest = false;      // 148 and 149
    int32_t lCountdown = 0;          // loop limit left; -1 no limit
    uint8_t bFunctionCode = 0;
    const VirtPollRecord* pPoll = nullptr;  // the poll record in hand
};

// How a pod function ends.
enum class PodEnd : uint8_t {
    Store,    // store slot 0 to the row's destination, next row
    NextRow,  // next row without a store
    Resume,   // the function set run.uRow (and row) itself: that row runs next
    EndRun,   // the whole run ends
};
using PodFunction = PodEnd (*)(PodRun&);

// The dispatch table over all 256 codes, filled by each family; a null
// entry is an unsupported code.
extern PodFunction _apfnPod[256];
using rtucfg::pods::PodFunctionNames;  // by code, 161 names
void vAddFlowFunctions(PodFunction* t);     // flow control
void vAddCompareFunctions(PodFunction* t);  // comparison, arithmetic and logic
void vAddArchiveFunctions(PodFunction* t);  // archive files
void vAddMathsFunctions(PodFunction* t);       // maths, conversion and bits
void vAddTimeFunctions(PodFunction* t);        // time
void vAddScrambleFunctions(PodFunction* t);    // hex scrambling
void vAddDiagFunctions(PodFunction* t);        // diagnostics, shell, alarm and scaling
void vAddTextFunctions(PodFunction* t);        // text and strings
void vAddTextFileFunctions(PodFunction* t);    // text files, XML fields and global text
void vAddNameFunctions(PodFunction* t);        // names
void vAddReportFunctions(PodFunction* t);      // reports and stack dumps
void vAddBlockFunctions(PodFunction* t);       // point-database blocks
void vAddRtuControlFunctions(PodFunction* t);  // RTU and channel control
void vAddQualityFunctions(PodFunction* t);     // quality and RBE control
void vAddStatsFunctions(PodFunction* t);      // statistics of other modules
void vAddPostFunctions(PodFunction* t);       // HTTP posts
void vAddMqttPublishFunctions(PodFunction* t); // MQTT publishing
void vAddMqttSubscribeFunctions(PodFunction* t); // MQTT subscriptions and RBE data
void vAddSerialFunctions(PodFunction* t);     // serial ports
void vAddSegmentFunctions(PodFunction* t);    // satellite segments
void vAddPc104Functions(PodFunction* t);      // PC/104 digital ports and the multi-function I/O board
void vAddAnalogBoardFunctions(PodFunction* t); // PC/104 analog boards
void vAddLoggerFunctions(PodFunction* t);     // data and DNP loggers
void vAddGasFlowFunctions(PodFunction* t);    // gas-flow calculations
void vAddPidFunctions(PodFunction* t);        // PID loops
void vBuildPodDispatch();                   // all families, once at start-up

// The interpreter: one run of a pod for an RTU, or the dump (no RTU: the
// path is the request's in _pMsg, at payload offset 8).
void vProcessPod(PodRtu* pRtu, uint32_t uPodNumber, ModuleMessage* pMsg, const VirtPollRecord* pPoll = nullptr);
// Starts the pod uNumber in the run: a GoSub first saves the return point;
// RUN POD x only replaces the pod. False: the run ends.
bool bPodStart(PodRun& run, uint32_t uNumber, bool bGoSub);
// The pod-start breakpoint check; bMoveRow puts the run at a released
// breakpoint's row (not for a pod resumed after a return). False: the
// run ends (stuck at a breakpoint).
bool bPodStartBreakCheck(PodRun& run, bool bMoveRow);
// A pause of the pod's pace, through the pod port (tests do not sleep).
void vPodPause(int iMs);
// The rows run since start-up, for pace 1.
extern uint32_t ulLoopCntr;
// Writes the scratch-pad lines of slots 1 to 41 to the path, which must
// lie below /tmp/saltrune (no "..", no symlink on the way); false when
// nothing was written.
bool bDumpStack(const char* sPath);

// The point-database traffic of the runs (operand.cpp): one exchange over
// the pod port (the system's; a test's in unit tests), every answer
// waited for at most POD_ANSWER_WAIT_MS.
Exchange& xPodExchange();
void vSetPodPort(MsgPort* p);
inline constexpr long MT_POD_DBM = 1949;
// A typed read of lCount registers of the served RTU into run.pMsg: the
// answer's length, or POD_READ_SEND (not sent), POD_READ_RECV (no answer
// within the bound) or POD_READ_REFUSED (an error answer).
inline constexpr ssize_t POD_READ_SEND = -1;
inline constexpr ssize_t POD_READ_RECV = -2;
inline constexpr ssize_t POD_READ_REFUSED = -3;
ssize_t lPodReadTyped(PodRun& run, int32_t lAddress, int32_t lCount);
// Source into slot 0, Operand into slot 41, slot 0 to the destination;
// false: the run ends.
bool bFetchSource(PodRun& run);
bool bFetchOperand(PodRun& run);
bool bStoreResult(PodRun& run);
// Set by Get Time: the next 32-bit or REAL32 register store sends 8 bytes
// (0x41: as milliseconds with slot 41 added).
extern uint8_t fUse64Bits;

// Looks a pod up by its full number; null when none.
Pod* pFindPod(uint32_t uNumber);

// Console handlers of the request loop (breakpoints.cpp): each answers
// 44 bytes itself. m is the request as received (uLen after the type).
void vConsolePodRun(ModuleMessage* m, size_t uLen, long lType, int32_t iReplyQid);
void vConsoleBreakpoint(ModuleMessage* m, size_t uLen, long lType, int32_t iReplyQid);
void vConsoleDump(ModuleMessage* m, size_t uLen, long lType, int32_t iReplyQid);
void vInitBreakpoints();

// The console's breakpoint request words (payload offset 0).
enum BreakWord : int { BW_SUB = 0, BW_CHANNEL, BW_POD, BW_ROW, BW_MARK, BW_HITS, BW_RESULT, BW_COUNT };
inline constexpr int32_t BP_LIST = 1, BP_SET = 2, BP_CLEAR = 3, BP_CLEAR_ALL = 4, BP_DELETE = 5,
                         BP_CLEAR_REACTIVATE = 33;
// Sets or clears, through the slot, the breakpoint the request names.
int32_t wBreakPoints(int32_t (&alWords)[BW_COUNT], PodBreakpoint& slot);
// A breakpoint to set again after the next run of its pod.
struct PodReactivate {
    uint16_t wActive = 0;
    uint16_t wPod = 0;  // as the console sent it
    uint16_t wRow = 0;
};
extern PodReactivate _xBP;
// The three places a run is followed by the reactivation.
enum class Reactivation : uint8_t { ConsoleRun, StackDump, PodPoll };
// After a run of uRunPod (the pod poll passes its pod number with bit 14).
void vReactivateBreakpoint(Reactivation e, uint32_t uRunPod);
// Rewrites /tmp/saltrune/BPs_<channel>_<pod>.txt; false when not written.
bool bWriteBreakpointList(int32_t lChannel, int32_t lPod);

}  // namespace saltrune::pod
