// The sealer's self-test: seals encme.txt of the working directory into
// enced.enc under the self-test key, unseals it into unenced.txt and checks
// that this is encme.txt followed by its fill. Without an encme.txt it
// writes a fixed sample there first, so the test runs anywhere it may write.
#pragma once

namespace filesealer {

// The self-test key: 16 ASCII digits used as they stand as the key bytes. A
// setting of the build (SALTRUNE_FILESEALER_SELFTEST_KEY); it seals nothing
// but the fixed test file.
#ifndef FILESEALER_SELFTEST_KEY
#error "the build sets FILESEALER_SELFTEST_KEY"
#endif
inline constexpr char SELFTEST_KEY[] = FILESEALER_SELFTEST_KEY;
static_assert(sizeof SELFTEST_KEY == 17, "the self-test key has 16 characters");

// 0, or 1 after a message on standard error.
int iSelfTest();

}  // namespace filesealer
