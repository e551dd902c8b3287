// Maths, conversion and bit functions: the process-wide state they keep.
#pragma once

#include <cstdint>

namespace saltrune::pod {

// The seed "RandomNum" gave the generator; 0 while none was given. The
// generator is seeded once in the life of the process.
extern int32_t lRandSeed;

}  // namespace saltrune::pod
