// Writers of the unit family, not written yet.
#include "unit/unit_writers.hpp"

namespace uff {

void vWriteWebPoster(const std::string&, std::FILE*) {}
void vWriteRbeRefresher(const std::string&, std::FILE*) {}

}  // namespace uff
