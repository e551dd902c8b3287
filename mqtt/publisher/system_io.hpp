// The RBE publisher's outside world in the programs: System V queues, the
// runtime's name look-ups, the wall clock, files and gwtool.
#pragma once

#include "publisher_io.hpp"
#include "saltrune/private_shm.hpp"

namespace rbepub {

class SystemIo : public PublisherIo {
public:
    explicit SystemIo(int32_t iOwnQid) : iOwn_(iOwnQid) {}

    int iSend(int32_t iQid, const ModuleMessage& m, size_t uLen, bool bWait) override;
    ssize_t lRecv(ModuleMessage& m, size_t uLimit, long lType, bool bNoWait, int iWaitMs) override;
    int iQueueDepth(int32_t iQid) override;
    int32_t iRootQid() override;
    int32_t iFindRoot(const char* sName) override;
    int32_t iFindChannel(int iChannel, const char* sName) override;
    timeval tvNow() override;
    int iSetClock(const timeval& tv) override;
    void vSleepMs(uint32_t uMs) override;
    void vSleepUs(uint32_t uUs) override;
    int iWriteFile(const std::string& sPath, std::span<const uint8_t> bytes, mode_t mode, bool bGroupSaltrune) override;
    int iCopyFile(const std::string& sFrom, const std::string& sTo) override;
    bool bFileExists(const std::string& sPath) override;
    int iRemoveFile(const std::string& sPath) override;
    bool bReadText(const std::string& sPath, std::string& sOut, size_t uMax) override;
    int iRunProgram(const std::vector<std::string>& argv) override;
    int32_t iUtfSegment(size_t uBytes) override;
    void vReleaseUtfSegment() override;
    void vEnd(int iStatus) override;

private:
    int32_t iOwn_;
    saltrune::PrivateShm shm_;
};

}  // namespace rbepub
