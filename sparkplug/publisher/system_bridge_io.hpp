// The bridge's side of the outside world in the program: fork and exec of
// the child, its signals and reaping, the kernel's TCP table, the resolver.
#pragma once

#include "spb_publisher.hpp"

namespace spbpub {

class SystemBridgeIo : public BridgeIo {
public:
    pid_t iStartChild(const std::string& sProgram, const std::vector<std::string>& argv) override;
    std::string sFindProgram(const std::string& sName) override;
    int iSignal(pid_t pid, int iSig) override;
    std::vector<std::pair<pid_t, int>> vReapEnded() override;
    void vRemoveQueueOf(pid_t pid) override;
    long lQueueKey(int32_t iQid) override;
    bool bCommandLine(pid_t pid, std::vector<std::string>& argv) override;
    bool bTcpTables(std::vector<saltrune::TcpEntry>& out) override;
    bool bSocketsOf(pid_t pid, std::vector<uint64_t>& out) override;
    bool bResolve(const std::string& sHost, std::vector<saltrune::IpAddr>& out) override;
    std::string sHostName() override;
    uint64_t ulMonoMs() override;
    int iRemoveFile(const std::string& sPath) override;
    int iAppendFile(const std::string& sPath, const std::string& sText) override;
};

}  // namespace spbpub
