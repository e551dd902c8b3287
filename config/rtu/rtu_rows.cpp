// The rtu family's rows of the object dispatch.
#include "rtu/rtu_rows.hpp"

namespace uff {

namespace {

constexpr ObjectRow kRows[] = {
    {"os", vBodyRtu},
};

}  // namespace

std::span<const ObjectRow> rtuObjectRows() { return kRows; }

}  // namespace uff
