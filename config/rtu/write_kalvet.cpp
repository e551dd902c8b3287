// Kalvet%02d.1.cfg, not written yet.
#include "rtu/write_kalvet.hpp"

namespace uff {

void vWriteKalvet(RtuConfigNode*, const std::string&, std::FILE*) {}

}  // namespace uff
