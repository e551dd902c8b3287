// The label of a custom report line: a "+" label names the point's tag.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/model.hpp"

namespace uff {

// The record of the sorted tag records whose address ((low 19 bits of the
// tag word) modulo 100000) is address, found by halving; null when none.
const TagRecord* pFindTagByAddress(const std::vector<TagRecord>& records, uint32_t address);

// The line's label before the blank and reserved-character clean-up: a label
// led by '+' becomes the tag name of the line's channel, RTU and address
// (at most 40 characters); a lone '+' without a tag becomes the address in
// five digits.
std::string sCssLabel(const CssLine& line);

}  // namespace uff
