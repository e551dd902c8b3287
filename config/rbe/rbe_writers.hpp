// Writers of the rbe family; each takes its output directory and the debug log.
#pragma once

#include <cstdio>
#include <string>

namespace uff {

void vWriteMqttPublisher(const std::string& dir, std::FILE* log);
void vWriteMQttRbePr(const std::string& dir, std::FILE* log);
void vWriteMqExtraRbePr(const std::string& dir, std::FILE* log);

}  // namespace uff
