// The point database's client: its requests and answers over the one
// exchange every server is asked through.
#pragma once

#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/clients/exchange.hpp"
