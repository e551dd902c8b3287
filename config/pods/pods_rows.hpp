// The pods family's object bodies and its rows of the object dispatch:
// pods in both forms and the spy receivers.
#pragma once

#include <cstddef>
#include <span>

#include "front/uff_object.hpp"

namespace uff {

void vBodyPod(UffObject& o);    // "pod"
void vBodyVnPod(UffObject& o);  // "vnpod"
void vBodySpy(UffObject& o);    // "spy"

// The names of the pod function codes 0 to 153 (one table for both forms).
inline constexpr size_t POD_FUNCTION_NAMES = 154;
extern const char* const PodFunctionNames[POD_FUNCTION_NAMES];

std::span<const ObjectRow> podsObjectRows();

}  // namespace uff
