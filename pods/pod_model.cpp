// Conversions between the stack types.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {


}  // namespace saltrune::pod
