// The point database's request loop: one thread serves the control codes,
// the node lock and every point request in arrival order.
#pragma once

#include <cstddef>

#include "dbm.hpp"
#include "saltrune/message.hpp"

namespace saltrune::dbm {

// Serves one received message in place (n: its length after the type word)
// and returns the send length of the reply, or 0 when nothing is to be sent
// (stray replies). The caller sends only when the request's reply queue,
// taken before the call, is not -1. A good CMD_TERMINATE ends the process.
size_t uServeDbm(DbmTable& t, ModuleMessage* m, size_t n);

// Receives and serves until the queue is removed or CMD_TERMINATE ends it.
[[noreturn]] void vServeLoop(DbmTable& t);

}  // namespace saltrune::dbm
