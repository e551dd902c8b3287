// Writers of the rbe family, not written yet.
#include "rbe/rbe_writers.hpp"

#include "rbe/rbe_model.hpp"

namespace uff {

void vWriteMqttPublisher(const std::string&, std::FILE*) {}
void vWriteMQttRbePr(const std::string&, std::FILE*) {}
void vWriteMqExtraRbePr(const std::string&, std::FILE*) {}

std::string sRbeGroup(RbeHeaderOf) { return {}; }

}  // namespace uff
