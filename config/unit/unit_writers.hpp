// Writers of the unit family; each takes its output directory and the debug log.
#pragma once

#include <cstdio>
#include <string>

namespace uff {

void vWriteWebPoster(const std::string& dir, std::FILE* log);
void vWriteRbeRefresher(const std::string& dir, std::FILE* log);

}  // namespace uff
