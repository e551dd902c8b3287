// A channel's scan table SCAN.1.cfg and the ownership of its files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "model/model.hpp"

namespace uff {

// The sequence layout (and its scheduler) belongs to the customer Drummel.
bool bSequenceLayout();

// RTU scan flags of the ordinary layout.
uint16_t wScanRtuFlags(const MasterNode& node, const RtuConfigNode& rtu);

// Where the scheduler keeps the RTU's communication status.
struct ScanStatus {
    uint16_t wChannel = 0;
    uint16_t wRtu = 0;
    uint32_t uWord = 0;
};
// bStats: the ordinary layout's statistics options apply. A register that
// needs the missing system/control RTU is reported and written as 0.
ScanStatus xScanStatus(const RtuConfigNode& rtu, int channel, bool bStats, std::FILE* log);

// The file's bytes for the channel's RTUs (in RTU list order) in the layout
// the customer selects; its counts always equal the records it holds.
std::vector<uint8_t> vScanTableBytes(const MasterNode& node, const std::vector<RtuConfigNode*>& rtus,
                                     std::FILE* log);
// Writes dir/SCAN.1.cfg; false when it could not be created or written.
bool bWriteScanTable(const MasterNode& node, const std::vector<RtuConfigNode*>& rtus, const std::string& dir,
                     std::FILE* log);

}  // namespace uff
