// Kept for the tests that reach it through runtime/tests; the helpers live
// in the test-support library.
#pragma once

#include "support/include/hex_bytes.hpp"
