// Sample payloads shared by the unit tests, the cross-check tool, the fuzz
// seeds and the benchmark: what the bridge publishes and receives, built
// with the helper itself. Time stamps come from get_current_timestamp, so
// callers that need stable bytes install a fixed clock first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sparkplug_b.hpp"

namespace spb_samples {

using Bytes = std::vector<uint8_t>;

// The node birth certificate: three node controls, bdSeq and the
// "_types_/My Metric Definition" template definition.
void vNodeBirth(SpbPayload* p);
// A device birth certificate of n points cycling through every point type
// the bridge publishes (names "Area/Point%03d", aliases 40001 + i).
void vDeviceBirth(SpbPayload* p, int points);
// Historical device data: metrics stamped with the logged time.
void vHistoricalData(SpbPayload* p, uint64_t logged_time);
// A device command whose metric carries a property set of every value kind.
void vCommandWithProperties(SpbPayload* p);
// A metric holding a data set of three typed columns and two rows.
void vDataSetPayload(SpbPayload* p);

// The encoded bytes (empty when encoding failed).
Bytes encoded(const SpbPayload& p);

// The named samples, for tools: "nbirth", "dbirth", "dbirth600", "history",
// "properties", "dataset". False for an unknown name.
bool bBuild(const std::string& name, SpbPayload* p);
std::vector<std::string> names();

}  // namespace spb_samples
