// The pods family's rows of the object dispatch.
#include "pods/pods_rows.hpp"

namespace uff {

namespace {

constexpr ObjectRow kRows[] = {
    {"pod", vBodyPod},
    {"vnpod", vBodyVnPod},
    {"spy", vBodySpy},
};

}  // namespace

std::span<const ObjectRow> podsObjectRows() { return kRows; }

}  // namespace uff
