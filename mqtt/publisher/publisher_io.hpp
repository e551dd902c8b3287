// Everything the RBE publisher does outside its own memory: queues, name
// look-ups, the clock, sleeps, files and the programs it runs. The programs
// use SystemIo; tests and the fuzz target drive the module with their own.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "saltrune/message.hpp"

namespace rbepub {

class PublisherIo {
public:
    virtual ~PublisherIo() = default;

    // Sends len bytes after the type word; bWait waits for room. 0 or -1.
    virtual int iSend(int32_t iQid, const ModuleMessage& m, size_t uLen, bool bWait) = 0;
    // One message of the selected type from the module's own queue (type
    // as msgrcv takes it). A waiting receive gives up after iWaitMs. The
    // length after the type word, or -1 with errno set (ENOMSG: nothing
    // waited on a no-wait receive; ETIMEDOUT; EIDRM).
    virtual ssize_t lRecv(ModuleMessage& m, size_t uLimit, long lType, bool bNoWait, int iWaitMs) = 0;
    // Messages waiting on a queue, or -1 when the kernel cannot tell.
    virtual int iQueueDepth(int32_t iQid) = 0;

    virtual int32_t iRootQid() = 0;
    virtual int32_t iFindRoot(const char* sName) = 0;
    // The two-step look-up through the root and the channel process.
    virtual int32_t iFindChannel(int iChannel, const char* sName) = 0;

    virtual timeval tvNow() = 0;
    // 0, or -1 with errno set.
    virtual int iSetClock(const timeval& tv) = 0;
    virtual void vSleepMs(uint32_t uMs) = 0;
    virtual void vSleepUs(uint32_t uUs) = 0;

    // Writes a whole file through a temporary name renamed into place, with
    // this mode (and the group "saltrune" when asked and it exists). 0 or -1.
    virtual int iWriteFile(const std::string& sPath, std::span<const uint8_t> bytes, mode_t mode,
                           bool bGroupSaltrune) = 0;
    // Copies a file; -1 when the source cannot be read or the copy fails.
    virtual int iCopyFile(const std::string& sFrom, const std::string& sTo) = 0;
    virtual bool bFileExists(const std::string& sPath) = 0;
    // Removes a file (no shell); 0, or -1 with errno set.
    virtual int iRemoveFile(const std::string& sPath) = 0;
    // A whole text file (at most uMax bytes); false when it cannot be read.
    virtual bool bReadText(const std::string& sPath, std::string& sOut, size_t uMax) = 0;
    // Runs a program by argument vector and waits: its exit status or -1.
    virtual int iRunProgram(const std::vector<std::string>& argv) = 0;

    // A private shared-memory segment for a UTF-STRING read, its id or -1,
    // and its release right after the read.
    virtual int32_t iUtfSegment(size_t uBytes) = 0;
    virtual void vReleaseUtfSegment() = 0;

    // Removes the module's queue and ends the process with this status.
    // Test stand-ins record it and return; callers then return at once.
    virtual void vEnd(int iStatus) = 0;
};

}  // namespace rbepub
