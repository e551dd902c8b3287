#include "pod_screens.hpp"

void vPodDiags() {}
