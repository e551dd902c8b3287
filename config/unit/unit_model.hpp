// The unit-services family: the web poster, the watchdog and RBE time-out
// settings, the RBE refresh lists and the report-only time and route objects.
// Every record here is the model's own copy of what its object held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/node_list.hpp"
#include "saltrune/files/rbe_rtu_pairs.hpp"
#include "saltrune/record.hpp"
#include "saltrune/files/web_poster_config.hpp"
#include "saltrune/wire.hpp"

namespace uff {

// The web poster: flags (the HTTP version word sign-extended, with the
// POST_XML_FILE and HTTP_PUT_NOT_POST bits), the response time-out and the
// whole 256-byte URL entries the object held.
struct WebPosterRecord {
    int32_t lFlags = 0;
    int32_t lTimeout = 0;
    int32_t lUrlBytes = 0;  // 256 x urls.size()
    std::vector<saltrune::WebPosterUrl> urls;
};

// One (channel, RTU address) pair of a refresh list.
using RefreshPair = RbeRtuPair;

// One "dumprt" object.
struct RefreshDumpNode {
    int32_t lNumber = 0;   // the instance from the object's name
    int32_t lPeriod = 0;   // seconds (long form) or scans (short form)
    int32_t lFlagSet = 0;  // RBE flag set: 0 to 3, 15 all four
    int32_t lCount = -1;   // listed RTUs; -1 all RTUs
    std::vector<RefreshPair> pairs;  // the lCount pairs when lCount >= 0
    RefreshDumpNode* pNext = nullptr;
};

struct UnitModel {
    uint16_t wNumWebPoster = 0;
    WebPosterRecord xWebPoster;

    uint16_t wNumDumps = 0;
    NodeList<RefreshDumpNode> pHeadDump;
    // The pairs of the last refresh object with a non-zero count.
    std::vector<RefreshPair> pPushList;
};

}  // namespace uff
