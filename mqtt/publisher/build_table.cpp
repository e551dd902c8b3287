/*
 * Holds one constant row of settings for each of three publisher programs and hands out the row
 * that belongs to a build. Shared code can then read a field instead of testing which program it
 * is. The rows are compile-time constants with static lifetime, so a returned reference stays
 * valid and needs no locking.
 */
#include "build_table.hpp"

#include "saltrune/diag.hpp"

namespace rbepub {

namespace {

// Designated initialisers must follow the field order of BuildInfo. A field added there but left
// out of a row becomes zero, false or null without an error, so extend all three rows. The tag
// base of -1 selects the other numbering: RTU index 3 with class 1 gives 31.
constexpr BuildInfo kMain{
    .eBuild = rbe::Build::Main,
    .sProgram = "MqttPublisher",
    .sVersion = "$Revision: 1.53 $",
    .uRevisionMax = 53,
    .sClientPrefix = "MqttLegacyClient",
    .bInstanced = false,
    .uClassBase = 0,
    .uPreConfigWaitMs = 0,
    .uClientWaitMs = 6090,
    .bIndexFile = true,
    .bLogAllData = true,
    .bCountWithClass = false,
    .uStatusBuffer = 4110,
    .bRelax = false,
    .uStopWaitMs = 2000,
    .uStopIdleMs = 1,
    .bStopLog = true,
    .bBadGuardKeepsReply = false,
    .bDebugFile = true,
    .sLogClient = "MqttLegacyClient",
    .bLogForced = true,
    .bLogPrevent = true,
    .uChangedLevel = DIAG_STATUS,
    .uSubDataLevel = DIAG_STATUS,
    .uHandlingLevel = DIAG_STATUS,
    .iNotPollDoneRtu = 2,
    .bFullUpdateClearsPrevent = true,
    .bNextBrokerClearsPrevent = true,
    .bTxLogWithSeq = true,
    .bStateLogLength = true,
    .bUnknownCmdLong = false,
    .iTagNumberBase = -1,
};

// With class base 2, flags bit 0 makes the default class 2 or 3. Instance 3 gets tag number 3 + 2
// = 5.
constexpr BuildInfo kX{
    .eBuild = rbe::Build::X,
    .sProgram = "MqttPublisherX",
    .sVersion = "$Revision: 1.17 $",
    .uRevisionMax = 17,
    .sClientPrefix = "MqttLegacyClientX",
    .bInstanced = true,
    .uClassBase = 2,
    .uPreConfigWaitMs = 0,
    .uClientWaitMs = 0,
    .bIndexFile = true,
    .bLogAllData = false,
    .bCountWithClass = false,
    .uStatusBuffer = 4102,
    .bRelax = true,
    .uStopWaitMs = 5000,
    .uStopIdleMs = 29,
    .bStopLog = false,
    .bBadGuardKeepsReply = true,
    .bDebugFile = false,
    .sLogClient = "MqttLegacyClient",
    .bLogForced = false,
    .bLogPrevent = false,
    .uChangedLevel = DIAG_DISPLAY,
    .uSubDataLevel = DIAG_DISPLAY,
    .uHandlingLevel = DIAG_DISPLAY,
    .iNotPollDoneRtu = 1,
    .bFullUpdateClearsPrevent = false,
    .bNextBrokerClearsPrevent = false,
    .bTxLogWithSeq = false,
    .bStateLogLength = false,
    .bUnknownCmdLong = true,
    .iTagNumberBase = 2,
};

// Shares the class base of kX but not its tag base: instance 3 gets 3 + 4 = 7.
constexpr BuildInfo kTwo{
    .eBuild = rbe::Build::Two,
    .sProgram = "MqttPublisher2",
    .sVersion = "$Revision: 1.1 $",
    .uRevisionMax = 1,
    .sClientPrefix = "MQttc",
    .bInstanced = true,
    .uClassBase = 2,
    .uPreConfigWaitMs = 1100,
    .uClientWaitMs = 0,
    .bIndexFile = false,
    .bLogAllData = false,
    .bCountWithClass = true,
    .uStatusBuffer = 4102,
    .bRelax = true,
    .uStopWaitMs = 5000,
    .uStopIdleMs = 29,
    .bStopLog = false,
    .bBadGuardKeepsReply = true,
    .bDebugFile = false,
    .sLogClient = "MQttcX",
    .bLogForced = false,
    .bLogPrevent = false,
    .uChangedLevel = DIAG_DISPLAY,
    .uSubDataLevel = DIAG_STATUS,
    .uHandlingLevel = DIAG_STATUS,
    .iNotPollDoneRtu = 1,
    .bFullUpdateClearsPrevent = false,
    .bNextBrokerClearsPrevent = false,
    .bTxLogWithSeq = false,
    .bStateLogLength = false,
    .bUnknownCmdLong = true,
    .iTagNumberBase = 4,
};

}  // namespace

// Any value other than X and Two falls back to kMain, so a new build needs its own case here.
const BuildInfo& xBuildInfo(rbe::Build b) {
    switch (b) {
        case rbe::Build::X: return kX;
        case rbe::Build::Two: return kTwo;
        default: return kMain;
    }
}

}  // namespace rbepub
