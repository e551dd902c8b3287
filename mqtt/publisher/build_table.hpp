// What sets the three RBE publisher programs apart (MqttPublisher,
// MqttPublisherX, MqttPublisher2): one row of constants per build, read by
// the one body of code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rbe_codec.hpp"

namespace rbepub {

struct BuildInfo {
    rbe::Build eBuild;
    const char* sProgram;
    const char* sVersion;       // the program's _sVersion
    uint16_t uRevisionMax;      // highest configuration revision accepted
    const char* sClientPrefix;  // the MQTT client's queue name, the instance after it
    bool bInstanced;            // instance number from the log name
    uint32_t uClassBase;        // default RBE class: base + flags bit 0
    uint32_t uPreConfigWaitMs;  // before the buffer and configuration
    uint32_t uClientWaitMs;     // after the client was found
    bool bIndexFile;            // writes /tmp/saltrune/<service>.txt
    bool bLogAllData;           // logs "RBE_ALL_DATA=%d"
    bool bCountWithClass;       // the RTU count line carries the class
    size_t uStatusBuffer;       // bytes of the status-record buffer
    bool bRelax;                // the full-update rate limit (with flags bit 6)
    uint32_t uStopWaitMs;       // CMD_TERMINATE: wait before the end
    uint32_t uStopIdleMs;       // main thread's idle sleep once stopped
    bool bStopLog;              // "CMD_TERMINATE in CheckMessages"
    bool bBadGuardKeepsReply;   // wrong guard answered 0x80004000, else 0x80000000
    bool bDebugFile;            // CMD_SET_DIAG writes the RTU table
    const char* sLogClient;     // the client as the link and send-error lines name it
    bool bLogForced;            // "FrcBirth/Death=%d/%d Ndx=%d"
    bool bLogPrevent;           // "PREVENT RBEs Rtu=%s"
    uint16_t uChangedLevel;     // "Chan-%d Rtu-%d Changed to %d status"
    uint16_t uSubDataLevel;     // "%s DATA_SUBDATA=%d"
    uint16_t uHandlingLevel;    // "Handling <%s>, pPayload[1]=0x%x"
    int iNotPollDoneRtu;        // RTU of the "NOT RTU_STAT_POLL_DONE" trace
    bool bFullUpdateClearsPrevent;  // system command 2 clears prevent-RBE at once
    bool bNextBrokerClearsPrevent;  // system command 7 likewise
    bool bTxLogWithSeq;         // "[%s]:%x TX:%d", else "RBE [%s] %d bytes"
    bool bStateLogLength;       // "%s payload is <%s> (%d)" and the DIFFERENT line
    bool bUnknownCmdLong;       // the long unknown-system-command line
    int iTagNumberBase;         // -1: RTU index * 10 + class; else instance + base
};

const BuildInfo& xBuildInfo(rbe::Build b);

}  // namespace rbepub
