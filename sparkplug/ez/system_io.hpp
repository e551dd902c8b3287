// The EZ module's outside world in the program: System V queues, the
// runtime's name look-ups, files, the kernel's tables and /proc.
#pragma once

#include "ez_io.hpp"

namespace spbez {

class SystemEzIo : public EzIo {
public:
    explicit SystemEzIo(int32_t iOwnQid) : iOwn_(iOwnQid) {}

    int iSend(int32_t iQid, const ModuleMessage& m, size_t uLen, bool bWait) override;
    ssize_t lRecv(ModuleMessage& m, size_t uLimit, long lType, bool bNoWait, int iWaitMs) override;
    int32_t iRootQid() override;
    int32_t iFindChannel(int iChannel, const char* sName) override;
    void vSleepMs(uint32_t uMs) override;
    uint64_t uNowMs() override;
    std::string sHostName() override;
    int iWriteFile(const std::string& sPath, const std::string& sText) override;
    int iWriteSecretFile(const std::string& sPath, const std::string& sText) override;
    int iRemove(const std::string& sPath) override;
    bool bReadText(const std::string& sPath, std::string& sOut, size_t uMax) override;
    bool bTcpTables(std::vector<saltrune::TcpEntry>& out) override;
    bool bSocketsOf(pid_t pid, std::vector<uint64_t>& out) override;
    bool bResolve(const std::string& sHost, std::vector<saltrune::IpAddr>& out) override;
    std::string sClientId() override;
    pid_t iQueueOwnerPid(int32_t iQid) override;
    bool bQueueExists(int32_t iQid) override;
    bool bIsClient(pid_t pid, const std::string& sConfigPath) override;
    int iSignal(pid_t pid, int iSig) override;
    void vEnd(int iStatus) override;

private:
    int32_t iOwn_;
};

// The argument vector of a process from its /proc cmdline bytes.
std::vector<std::string> vSplitCmdline(const std::string& sRaw);
// True when the arguments are a client's started with this configuration:
// one of them is a program named PellarLink, another the configuration path.
bool bClientArgs(const std::vector<std::string>& args, const std::string& sConfigPath);

}  // namespace spbez
