// The store-and-forward module's own outside world in the program: files
// opened for appending, folders, the kernel's TCP tables, the local clock.
#pragma once

#include "store_forward.hpp"

namespace snf {

class SystemExtraIo : public SnfExtraIo {
public:
    int iOpenAppend(const std::string& sPath) override;
    int iAppend(int iHandle, std::string_view sText) override;
    void vClose(int iHandle) override;
    int iMakeDir(const std::string& sPath) override;
    std::vector<std::string> vListDir(const std::string& sDir) override;
    int iUnlink(const std::string& sPath) override;
    bool bReadTail(const std::string& sPath, size_t uMax, std::string& sOut) override;
    bool bTcpTable(std::vector<saltrune::TcpEntry>& out) override;
    std::tm tmLocal(time_t t) override;
};

}  // namespace snf
