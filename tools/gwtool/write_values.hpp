// The data-type names of the write commands and how a value's text becomes
// the value the write block carries. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "saltrune/wire.hpp"

namespace gwtool {

struct WriteType;

// The type of a name ("BOOLEAN", "UINT16", "TEXT32", ...; exact, case
// matters); null for any other.
const WriteType* pWriteType(std::string_view sName);
// Bytes the value takes in a write block.
size_t uValueBytes(const WriteType& t);
// The value of the text, appended to w. bMulti: the multiple-write form,
// in which a BOOLEAN that is on is all 32 bits set.
bool bPutValue(const WriteType& t, const char* sText, bool bMulti, saltrune::ByteWriter& w);

}  // namespace gwtool
