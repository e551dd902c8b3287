// The monitor's cycle, common to the three modem families: the PPP link
// and the signal strength on one LED, the alternation of table rows and
// "AT+CSQ", the modem log's last CSQ reply and the on-demand request.
//
// Every tick sleeps 380 ms; every sixth tick runs one cycle:
//   stats file  -> PPP interface present?  (LED "0" at once when not)
//   AT port     -> a table row, or "AT+CSQ" and its "CSQ:" reply
//   modem log   -> its last "CSQ:" when the log changed (not in table cycles)
//   LED         -> 1 to 4 blinks by the RSSI index, then steady on or off
//   ATREQ.txt   -> served
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cellular/monitor/monitor_io.hpp"
#include "cellular/monitor/on_demand.hpp"

namespace saltrune::cellmon {

// The table half as the loop sees it (the value table in the program).
class TableHalf {
public:
    virtual ~TableHalf() = default;
    virtual uint16_t uMsecTimeout() const = 0;
    virtual uint16_t uRows() const = 0;
    // false: the cycle ends here.
    virtual bool bTableCycle() = 0;
};

// The signal LED: "255" or "0", the file opened anew for every write.
class SignalLed {
public:
    virtual ~SignalLed() = default;
    virtual bool bSet(bool bOn) = 0;
};

class LedFile : public SignalLed {
public:
    explicit LedFile(std::string sPath) : sPath_(std::move(sPath)) {}
    bool bSet(bool bOn) override;

private:
    std::string sPath_;
};

// The four command-line arguments.
struct LoopFiles {
    std::string sStats;     // /proc/net/dev
    std::string sIface;     // "ppp0:"
    std::string sModemLog;  // /tmp/modemlog.txt
};

// The family a cellmodem.conf text names: its first line holding "SARA-R4"
// or "QUECTEL" (lines read as at most 127 characters).
Family eChooseFamily(std::string_view sConf);

// Blinks for a CSQ RSSI index (99, no measurement, counts as 0).
int iBlinks(int iRssi);

// The number after the last "CSQ:" of a modem log tail; none without one.
std::optional<int> oLogCsq(std::string_view sTail);

class MonitorLoop {
public:
    MonitorLoop(Family eFamily, MonitorIo& io, TableHalf* pTable, SignalLed& led, LoopFiles files,
                OnDemandFiles req);

    // Counts one 380 ms tick (the caller sleeps it); true on every sixth,
    // when a cycle is due.
    bool bCycleDue();
    // The cycle: 0 to go on, else the exit status.
    int iCycle();

    uint16_t uMsecTimeout() const { return pTable_ ? pTable_->uMsecTimeout() : 500; }

private:
    // false when the log cannot be opened.
    bool bReadModemLog();
    void vGroupRefresh();
    bool bLed(bool bOn);

    Family eFamily_;
    MonitorIo& io_;
    TableHalf* pTable_;
    SignalLed& led_;
    LoopFiles files_;
    OnDemandFiles req_;

    uint8_t bSleepCnt_ = 0;
    int32_t lNumLoops_ = 999;
    bool bTableTurn_ = true;
    bool bPppFailed_ = false;
    long lModemLog_ = 0;  // log size at the previous look
    std::optional<int> oCsq_;  // the last known RSSI index
    char sBuffer_[512] = {};
};

}  // namespace saltrune::cellmon
