// Subscription topics of the inbound rows: the filter a report subscribes
// with and the topic one row takes, both from the report's name template
// through the report writer's token expansion.
#pragma once

#include <cstdint>
#include <string>

#include "report_defs.hpp"
#include "rtu/rtu_directory.hpp"

namespace saltrune::automation {

inline constexpr size_t TOPIC_MAX = 256;

// The filter of sTemplate into sFilter (TOPIC_MAX bytes, cleared by the
// caller): 0 when the whole template converted, 1 with the error text in
// sFilter otherwise.
int16_t wBldSubscribe(AutomationContext& ctx, const char* sTemplate, char* sFilter);

// The topic one row answers to: the template with the row's channel and RTU.
std::string sRowTopic(AutomationContext& ctx, const ReportRecord& rec, const RtuEntry& e);

// Above 0 when sRx matches sFilter (2 for an exact match, else the levels
// matched), 0 or below when not (minus the failing level). A "+" level of
// the filter takes any one level, a last "#" the rest. sFilter is cut in place.
int16_t wTestTopic(const char* sRx, char* sFilter);

// The module's subscription hook: false when the report gives no filter.
bool bBuildSubscribe(AutomationContext& ctx, ReportRecord& rec, std::string& sFilter);

}  // namespace saltrune::automation
