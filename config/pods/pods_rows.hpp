// The pods family's object bodies and its rows of the object dispatch:
// pods in both forms and the spy receivers.
#pragma once

#include <cstddef>
#include <span>

#include "front/uff_object.hpp"
#include "saltrune/pod_function_names.hpp"

namespace uff {

void vBodyPod(UffObject& o);    // "pod"
void vBodyVnPod(UffObject& o);  // "vnpod"
void vBodySpy(UffObject& o);    // "spy"

// The listings name the pod function codes 0 to 153 (one table for both
// forms, the pod master's).
inline constexpr size_t POD_FUNCTION_NAMES = 154;
using saltrune::rtucfg::pods::PodFunctionNames;

std::span<const ObjectRow> podsObjectRows();

}  // namespace uff
