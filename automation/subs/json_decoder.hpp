// Row type 205: JSON messages of one topic into the row's RTU, keys mapped
// by the field table in table order; mode 20 through the RTU task, any
// other mode into the point database.
#pragma once

#include <string>

#include "rtu/rtu_directory.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::automation {

inline constexpr int32_t JSON_ROW_TYPE = 205;
inline constexpr size_t JSON_TOKEN_MAX = 252;
inline constexpr int JSON_LEVELS = 6;

struct JsonToken {
    std::string s;
    bool bStructure = false;  // one of [ ] { } outside quotes
};

// The next token of r; false when the text has ended. bKey: key mode
// (commas and blanks skipped, structure or quoted key); otherwise value
// mode (":" and "," skipped too, quoted or bare value). Texts keep their
// first JSON_TOKEN_MAX characters.
bool bGetJsonToken(ByteReader& r, JsonToken& t, bool bKey);

void vJSON_SubScr(AutomationContext& ctx);

}  // namespace saltrune::automation
