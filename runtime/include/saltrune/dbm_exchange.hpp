// The point database's client: its requests and answers over the one
// exchange every server is asked through.
#pragma once

#include "saltrune/dbm_requests.hpp"
#include "saltrune/exchange.hpp"
