// The automation family's rows of the object dispatch.
#include "automation/automation_rows.hpp"

namespace uff {

std::span<const ObjectRow> automationObjectRows() { return {}; }

}  // namespace uff
