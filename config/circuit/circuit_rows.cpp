// The circuit family's rows of the object dispatch.
#include "circuit/circuit_rows.hpp"

namespace uff {

namespace {

constexpr ObjectRow kRows[] = {
    {"cir", vBodyCircuit},
};

}  // namespace

std::span<const ObjectRow> circuitObjectRows() { return kRows; }

}  // namespace uff
