// The value table as the loop's table half.
#pragma once

#include "cellular/monitor/monitor_loop.hpp"
#include "cellular/monitor/value_table.hpp"

namespace saltrune::cellmon {

// Hands each TableHalf call straight to the ValueTable it owns. bLoad is not an override, so it
// has to be called on this type, before the object is passed on as a plain TableHalf.
class ValueTableHalf : public TableHalf {
public:
    ValueTableHalf(Family eFamily, MonitorIo& io) : table_(eFamily, io) {}
    bool bLoad(const std::string& sPath, const std::string& sMultiAtsPath) {
        return table_.bLoad(sPath, sMultiAtsPath);
    }
    uint16_t uMsecTimeout() const override { return table_.uMsecTimeout(); }
    uint16_t uRows() const override { return table_.uRows(); }
    bool bTableCycle() override { return table_.bTableCycle(); }

private:
    ValueTable table_;
};

}  // namespace saltrune::cellmon
