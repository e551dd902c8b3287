// The poll-table part of an RTU object's report.
#pragma once

#include <cstddef>
#include <cstdint>

#include "front/uff_object.hpp"

namespace uff {

// Prints the RTU object's poll table in the layout its protocol selects and
// the family's parameter block after the last whole record. pollLen is the
// object's poll-table length, already limited to the object. Returns the
// number of bytes after offset 30 that the report has shown (table and
// parameter block), so the caller can show what is left.
size_t uReportPollTable(const UffObject& o, int32_t protocol, size_t pollLen);

}  // namespace uff
