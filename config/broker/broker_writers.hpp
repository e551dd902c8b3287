// Writers of the broker family: the broker's password and access-list files
// and its configuration and start script, into dir (I). Both read the global
// text of the build root.
#pragma once

#include <cstdio>
#include <string>

namespace uff {

void vWriteMQttACL(const std::string& dir, const std::string& root, std::FILE* log);
void vWriteMosquitto(const std::string& dir, const std::string& root, std::FILE* log);

}  // namespace uff
