// What a virtual RTU does with a poll or a command: the pure parts (the
// poll type's meaning, the conversions of a read-forward, the record that
// covers a command and its translation to the source RTU, the address a
// stored pulse takes) and the handlers, which reach other modules only
// through VirtIo so tests drive them with their own queues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pod_master.hpp"
#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/clients/dbm_records.hpp"

namespace saltrune::pod {

// Private message types of the pod master's own requests.
inline constexpr long MT_VIRT = 1967;      // read-forward, its write, the commands
inline constexpr long MT_TRIGGER = 1934;   // trigger read
inline constexpr long MT_MOVE = 1766;      // triggered move and trigger reset
inline constexpr long MT_QUALITY = 2;      // invalid mark after a failed send
inline constexpr long MT_JSON_TRAP = 2278; // trapped write to a JSON publisher

// Poll type bits.
inline constexpr uint16_t PT_FLAG_BITS = 0x7F00;
inline constexpr uint16_t PT_UNPACK = 0x100;
inline constexpr uint16_t PT_MOVE = 0x200;
inline constexpr uint16_t PT_PACK = 0x400;
inline constexpr uint16_t PT_TO_TASK = 0x80;
inline constexpr uint16_t PT_NO_TRIGGER = 0x1;

enum class PollKind : uint8_t { ReadForward, Move, RunPod, Nothing };
constexpr PollKind ePollKind(uint16_t t) {
    if (!(t & PT_MOVE)) return PollKind::ReadForward;
    if (!(t & PT_UNPACK)) return PollKind::Move;
    return (t & PT_NO_TRIGGER) ? PollKind::Nothing : PollKind::RunPod;
}
// A trap record: the do-nothing type, which hands covered writes to a JSON publisher.
constexpr bool bTrapRecord(uint16_t t) { return ePollKind(t) == PollKind::Nothing; }

// ------------------------------------------------------------ read-forward

enum class Conv : uint8_t { Copy, Unpack, Pack, Copy32, Copy256, Copy64, Join, Split, Invalid };
struct ReadForm {
    Conv eConv = Conv::Invalid;
    bool bHighFirst = false;  // Join, Split: the first is the high word; Unpack: bit 15 first
    int32_t iReadCount = 0;   // source points the read asks for
};
// The conversion of a read-forward poll type over |iCount| source points.
ReadForm xReadForm(uint16_t wType, int16_t iCount);
// Destination points a record's block holds (M, 2M for splits, 16M for bit unpacking).
int32_t iBlockPoints(const VirtPollRecord& r);

struct BadRun {
    int32_t iStart = 0;  // destination address
    int32_t iCount = 0;
};
struct ForwardWrite {
    size_t uSendLen = 0;       // 0: nothing to write
    int32_t iGood = 0;         // destination points written
    std::vector<BadRun> bad;   // runs marked invalid instead, oldest first
};
// Builds in m the write of the converted items into the block at lDst of
// iRtu: good points in blocks, bad-quality ones (all sources of a
// destination point must be good, unless bIgnoreQuality) left out and
// listed as runs. False for a type without a conversion.
bool bBuildForward(ModuleMessage& m, int32_t iReplyQid, int32_t iRtu, int32_t lDst, const ReadForm& f,
                   std::span<const dbm::TypedItem> items, bool bIgnoreQuality, ForwardWrite& out);

// ---------------------------------------------------------------- commands

enum class CmdKind : uint8_t { Write, Freeze, Pulse };
// Index of the first record that covers address A for that command, or -1.
// uCategory is the RTU's for the half-pair warnings of the 16-bit splits.
int iFindCover(const PodRtu& rtu, CmdKind e, int32_t lA, int32_t lN, uint16_t uCategory = 0);

// Bytes one point of a write to a record of that type takes in the request.
uint32_t uRequestWidth(uint16_t wType);

// The part of a request (lN points from offset k of the record's block,
// values in v) composed for the source RTU's task in out.
struct Translated {
    size_t uSendLen = 0;
    int32_t iTaken = 0;  // request points this part handles
};
// -1 for a type the command cannot be translated for; 0 and t filled else.
int iTranslate(ModuleMessage& out, int32_t iReplyQid, CmdKind e, const VirtPollRecord& r, int32_t k, int32_t lN,
               std::span<const uint8_t> v, uint16_t uCategory, Translated& t);

// Takes n handled points off the request (payload: RTU, A, N, values of
// uWidth bytes): N down, A up, the rest of the values to the front.
void vConsume(ModuleMessage& req, int32_t n, uint32_t uWidth);

// Where a pulse is stored in the point database: lBase (> 0, set by the
// pods) or the base of A's own range; positive pulses at even, negative
// at odd offsets. A third word below 0 keeps A.
int32_t lPulseStoreAddress(int32_t lA, int32_t lFirst, int32_t lThird, int32_t lBase);

// ---------------------------------------------------------------- handlers

// Everything the handlers reach outside the process.
class VirtIo {
public:
    virtual ~VirtIo() = default;
    virtual MsgPort& port() = 0;
    virtual int32_t iFindChannel(int iChannel, const char* sName) = 0;
    virtual int32_t iFindRoot(const char* sName) = 0;
    virtual int32_t iFindParent(const char* sName) = 0;  // at the channel process
    virtual int16_t wRtdbType(int32_t iRtu, int32_t lAddress) = 0;
    // One run of the pod for the poll record, then the breakpoint to set again.
    virtual void vRunPod(PodRtu* pRtu, uint32_t uPod, ModuleMessage* pBuf, const VirtPollRecord* pPoll) = 0;
};
VirtIo& xSystemVirtIo();

// The poll named by the PollRequest in req (its result word: _wActualPollResult).
int32_t iVirtPoll(VirtIo& io, PodRtu* pRtu, ModuleMessage& req);
// A write, freeze or pulse in req, worked through in place.
int32_t iVirtCmd(VirtIo& io, PodRtu* pRtu, ModuleMessage& req);
int32_t iFreezeCmd(VirtIo& io, PodRtu* pRtu, ModuleMessage& req);
int32_t iPulseCmd(VirtIo& io, PodRtu* pRtu, ModuleMessage& req);

// The answer of a source RTU's task (or of a database) to a command part:
// 0 done, -1 refused or unexpected.
int iCommandAnswer(const ModuleMessage& m, ssize_t lLen, uint16_t uCategory);

// The channel's own point database (_iDbmMSQID), found at the channel
// process when not known yet; -1 when it cannot be found.
int32_t iLocalDbm(VirtIo& io);

// The exchange the handlers share: its late-answer memory spans requests.
Exchange& xVirtExchange(VirtIo& io);

}  // namespace saltrune::pod
