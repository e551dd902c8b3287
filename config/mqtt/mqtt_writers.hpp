// Writers of the mqtt family; each takes its output directory and the debug log.
#pragma once

#include <cstdio>
#include <string>

namespace uff {

void vWriteMqPublish(const std::string& dir, std::FILE* log);
void vWriteTarsPublish(const std::string& dir, std::FILE* log);
void vWriteMqExtraPublish(const std::string& dir, std::FILE* log);
void vWriteSolvaPublish(const std::string& dir, std::FILE* log);

}  // namespace uff
