// Writers of the cloud family; each takes its output directory and the debug log.
#pragma once

#include <cstdio>
#include <string>

namespace uff {

void vWriteJsonPublisher(const std::string& dir, std::FILE* log);
void vWriteJsonLeg(const std::string& dir, std::FILE* log);
void vWriteSparkB(const std::string& dir, std::FILE* log);
void vWriteSparkRBE(const std::string& dir, std::FILE* log);
void vWriteStoreForward(const std::string& dir, std::FILE* log);

}  // namespace uff
