// The debugger services: one workbench request (code, parameters) in, its
// answer (code, 0, status, data) out, big-endian throughout. Called by the
// main loop between the programs and the output scan, at most once a
// cycle, and between the waits while no application runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace saltrune::plc {

class Kernel;

inline constexpr size_t SRV_DATA_MAX = 1021;
inline constexpr uint8_t SRV_DONE = 0;
inline constexpr uint8_t SRV_REFUSED = 1;

// Object identifiers: kind in bits 15-12, number in 11-0.
inline constexpr uint8_t OBJ_BOO = 1, OBJ_ANA = 2, OBJ_TMR = 3, OBJ_MSG = 4, OBJ_PROGRAM = 5, OBJ_STEP = 7,
                         OBJ_TRANS = 8, OBJ_ERRORS = 15;

// The answer's length (3 + data).
size_t srv_dsp(Kernel& k, std::span<const uint8_t> request, std::span<uint8_t> answer);

}  // namespace saltrune::plc
