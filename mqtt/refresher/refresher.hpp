// RbeRefresher: re-marks every point of the configured RTUs pending in one
// RBE class per pass and, in class-0 passes, writes each RTU's time point or
// asks its protocol task to refresh.
//
// The rules (classes, pass period, exemption, time values) and the pass are
// here, free of the process: the pass reaches the queues and the clock only
// through RefresherIo, so tests drive it with their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <sys/time.h>
#include <sys/types.h>

#include "saltrune/control.hpp"
#include "saltrune/message.hpp"
#include "saltrune/clients/queue_ref.hpp"
#include "saltrune/files/rbe_refresher_config.hpp"

namespace refresher {

using saltrune::RefreshRecord;

// One configured RTU and the queues of its channel's point database and
// its master, found when first needed and again after a channel restart.
struct RtuInfo {
    RefreshRecord rec;
    saltrune::QueueRef dbm;
    saltrune::QueueRef task;
    // Names the queues after rec.
    void vNameQueues();
};

// ------------------------------------------------------------------ rules

// The class of the pass after one of class iField: the next of the four
// when they are served in turn, else the same.
constexpr int iNextField(int iField, bool bAllFour) { return bAllFour ? (iField + 1) & 3 : iField; }

// The pass period: the longest interval (compared unsigned, as the file
// holds them), at least one second.
uint32_t uPassPeriod(std::span<const RtuInfo> rtus);

// Time-format word: bits 15 and 14 together, beside the TimeStampFormat
// bits and bit 7 alone, leave the RTU to its task: no CMD_CTRL_RBE.
constexpr bool bExemptFromRbe(uint16_t wFormat) { return (wFormat & ~0x0087u) == saltrune::REFRESH_VIA_RTU; }
// Bits 15 and 14 set: CMD_REFRESH_RTU instead of a time write.
constexpr bool bRefreshViaRtu(uint16_t wFormat) {
    return (wFormat & saltrune::REFRESH_VIA_RTU) == saltrune::REFRESH_VIA_RTU;
}

// ------------------------------------------------------------ time values

inline constexpr int64_t SECONDS_TO_1980 = 315532800;  // 1980-01-01 from 1970-01-01
inline constexpr int TIME_FORMAT_CENTI = 1;
inline constexpr int TIME_FORMAT_1980 = 2;
inline constexpr int TIME_VALUES_MAX = 6;

struct TimeValues {
    int iCount = 0;
    uint32_t auValue[TIME_VALUES_MAX] = {};
};

// The local clock: seconds and microseconds since 1970 (UTC) and the zone's
// offset east of UTC in force at that moment, daylight saving included.
struct LocalClock {
    int64_t llSeconds = 0;
    int32_t lMicros = 0;
    int64_t llGmtOff = 0;
    int64_t llLocal() const { return llSeconds + llGmtOff; }
};

// The zone offset (seconds east of UTC, daylight saving included) that
// localtime_r gives for the moment t under the TZ in force.
int64_t llZoneOffset(time_t t);

// The values of one time write for a time-format word: 1 or 2 (format 1 or
// 2, bit 15 splitting the 32-bit value into its low and high 16 bits), or
// the six calendar values year - 1900, month 1-12, day, hour, minute,
// second of the local time.
TimeValues xTimeValues(uint16_t wFormat, const LocalClock& c);

// ------------------------------------------------------------------ pass

// Message type of the CMD_CTRL_RBE exchange.
inline constexpr long MT_REFRESH = MT_REQUEST;
// How long an answer to CMD_CTRL_RBE is awaited before the pass gives up.
inline constexpr int CTRL_RBE_WAIT_MS = 10000;

class RefresherIo {
public:
    virtual ~RefresherIo() = default;
    // A queue id by name in the channel's name table, or -1.
    virtual int32_t iFindChannel(int iChannel, const char* sName) = 0;
    // Sends without waiting: 0, or -1 with errno set.
    virtual int iSend(int32_t iQid, const ModuleMessage& m, size_t uLen) = 0;
    // The next message of type MT_REFRESH on the own queue within iWaitMs:
    // its length after the type word, or -1 with errno set.
    virtual ssize_t lRecvAnswer(ModuleMessage& m, int iWaitMs) = 0;
    // The clock now; false when it cannot be read.
    virtual bool bClock(LocalClock& c) = 0;
};

// One pass over the table in its order with RBE class iClass. Returns the
// number of RTUs served; a pass that ended early returns the index of the
// RTU where it stopped.
size_t Set_Rbe_Flags(std::span<RtuInfo> rtus, int iClass, RefresherIo& io, ModuleMessage* pMsg, int32_t iOwnQid);

// Sends CMD_REFRESH_RTU to the RTU's protocol task "Rtu%05d". 0 sent, -1
// not (task not found, or the send failed).
int Refresh_Rtu_Blobs(RtuInfo& rtu, RefresherIo& io, ModuleMessage* pMsg);

// ---------------------------------------------------------------- control

// The control service of the module: mask bits 1 and 2 as its categories,
// CMD_NODE_STAT answered from them, a wrong guard logged at status level and
// answered with -99, and stop() on the right one.
saltrune::ControlHooks xControlHooks(std::function<void(ModuleMessage*)> stop);

}  // namespace refresher
