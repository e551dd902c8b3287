// Writers of the broker family, not written yet.
#include "broker/broker_writers.hpp"

namespace uff {

void vWriteMQttACL(const std::string&, std::FILE*) {}
void vWriteMosquitto(const std::string&, std::FILE*) {}

}  // namespace uff
