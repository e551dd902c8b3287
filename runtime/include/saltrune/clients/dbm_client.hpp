// The one way to a point database: requests composed from the records of
// dbm_records.hpp (dbm_requests.hpp), the one judgement of the answers,
// the bounded send-and-wait (dbm_exchange.hpp), the cached one-point type
// query (dbm_types.hpp) and the report-by-exception collection the
// publishers share (dbm_rbe.hpp). The scan scheduler's client stands
// beside it (scan_client.hpp).
#pragma once

#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/clients/dbm_rbe.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/clients/dbm_types.hpp"
