// Writers of the mqtt family, not written yet.
#include "mqtt/mqtt_writers.hpp"

namespace uff {

void vWriteMqPublish(const std::string&, std::FILE*) {}
void vWriteTarsPublish(const std::string&, std::FILE*) {}
void vWriteMqExtraPublish(const std::string&, std::FILE*) {}
void vWriteSolvaPublish(const std::string&, std::FILE*) {}

}  // namespace uff
