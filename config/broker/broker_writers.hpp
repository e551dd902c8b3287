// Writers of the broker family; each takes its output directory and the debug log.
#pragma once

#include <cstdio>
#include <string>

namespace uff {

void vWriteMQttACL(const std::string& dir, std::FILE* log);
void vWriteMosquitto(const std::string& dir, std::FILE* log);

}  // namespace uff
