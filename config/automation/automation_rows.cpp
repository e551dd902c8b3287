// The automation family's rows of the object dispatch.
#include "automation/automation_rows.hpp"

namespace uff {

namespace {

constexpr ObjectRow kRows[] = {
    {"measpubl", vBodyMeasPubl}, {"md_system", vBodyMdSystem}, {"preport", vBodyPReport},
    {"processes", vBodyProcesses}, {"reptproc", vBodyReptProc}, {"meters", vBodyMeters},
    {"meter", vBodyMeter},       {"cmd", vBodyHartCmd},        {"css", vBodyCss},
    {"bash.", vBodyBash},
};

}  // namespace

std::span<const ObjectRow> automationObjectRows() { return kRows; }

}  // namespace uff
