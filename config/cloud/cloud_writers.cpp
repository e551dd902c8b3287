// Writers of the cloud family, not written yet.
#include "cloud/cloud_writers.hpp"

namespace uff {

void vWriteJsonPublisher(const std::string&, std::FILE*) {}
void vWriteJsonLeg(const std::string&, std::FILE*) {}
void vWriteSparkB(const std::string&, std::FILE*) {}
void vWriteSparkRBE(const std::string&, std::FILE*) {}
void vWriteStoreForward(const std::string&, std::FILE*) {}

}  // namespace uff
