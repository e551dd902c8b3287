// The modem monitor's value table: the rows of CellMonitor.conf, one row
// polled per table cycle, its reply cut into values for the point
// databases (directly, or through gwtool when the channel's database was
// not found), and the clock set from GPS and modem-clock rows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cellular/monitor/monitor_io.hpp"

namespace saltrune::cellmon {

class ValueTable {
public:
    ValueTable(Family eFamily, MonitorIo& io);
    ~ValueTable();
    ValueTable(const ValueTable&) = delete;
    ValueTable& operator=(const ValueTable&) = delete;

    // Reads the table file (rows, type codes, GPS rewrites, the Quectel
    // type queries) and writes the as-read copy to sMultiAtsPath. false
    // when there is no table (no file): every cycle is then a
    // signal-quality cycle.
    bool bLoad(const std::string& sPath, const std::string& sMultiAtsPath);

    // Reply wait in milliseconds (500 until a table is read).
    uint16_t uMsecTimeout() const;
    uint16_t uRows() const;

    // The table half of one cycle: choose the next row, send it, read and
    // cut its reply, write the values, check the clock. false when the
    // cycle ends right here (a Quectel operator-scan row on an idle turn).
    bool bTableCycle();

    // The last table reply as read (blanks for control bytes).
    const char* sLastReply() const;

private:
    struct Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace saltrune::cellmon
