// The JSON publisher's own outside world in the program: programs whose
// output goes to a file, and folder listings.
#pragma once

#include "json_publisher.hpp"

namespace jsonpub {

class SystemExtraIo : public JsonExtraIo {
public:
    int iRunToFile(const std::vector<std::string>& argv, const std::string& sOutPath) override;
    std::vector<std::string> vListDir(const std::string& sDir) override;
};

}  // namespace jsonpub
