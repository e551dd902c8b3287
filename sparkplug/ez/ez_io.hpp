// Everything the Sparkplug EZ module does outside its own memory: queues,
// name look-ups, sleeps, files, the kernel's TCP table, the resolver, the
// unit's client identifier and the client process. The program uses
// SystemEzIo; the tests and the fuzz target drive the module with their own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "saltrune/message.hpp"
#include "saltrune/tcp_table.hpp"

namespace spbez {

class EzIo {
public:
    virtual ~EzIo() = default;

    // Sends len bytes after the type word. bWait waits for room in a full
    // queue, for a bounded time. 0, or -1 with errno set.
    virtual int iSend(int32_t iQid, const ModuleMessage& m, size_t uLen, bool bWait) = 0;
    // One message of the type from the module's own queue; a waiting
    // receive gives up after iWaitMs (errno ETIMEDOUT). The length after the
    // type word, or -1 with errno set (ENOMSG on a no-wait receive).
    virtual ssize_t lRecv(ModuleMessage& m, size_t uLimit, long lType, bool bNoWait, int iWaitMs) = 0;

    virtual int32_t iRootQid() = 0;
    // The queue of a name in a channel process, -1 when not found.
    virtual int32_t iFindChannel(int iChannel, const char* sName) = 0;

    virtual void vSleepMs(uint32_t uMs) = 0;
    // A monotonic clock in milliseconds, for deadlines.
    virtual uint64_t uNowMs() = 0;

    // The machine's host name ("" when it cannot be had).
    virtual std::string sHostName() = 0;
    // Replaces a file with text (mode 0644). 0 or -1.
    virtual int iWriteFile(const std::string& sPath, const std::string& sText) = 0;
    // The same for a file that holds a secret: owner-only (0600) from the
    // start, never readable by others on the way.
    virtual int iWriteSecretFile(const std::string& sPath, const std::string& sText) = 0;
    // 0, or -1 with errno set (ENOENT for a file that was not there).
    virtual int iRemove(const std::string& sPath) = 0;
    // At most uMax bytes of a file; false when it cannot be read.
    virtual bool bReadText(const std::string& sPath, std::string& sOut, size_t uMax) = 0;

    // Both kernel TCP tables; false when neither could be read.
    virtual bool bTcpTables(std::vector<saltrune::TcpEntry>& out) = 0;
    // The socket inodes a process holds; false when they cannot be read.
    virtual bool bSocketsOf(pid_t pid, std::vector<uint64_t>& out) = 0;
    virtual bool bResolve(const std::string& sHost, std::vector<saltrune::IpAddr>& out) = 0;
    virtual std::string sClientId() = 0;

    // The process of a client queue (a queue is keyed by its owner's pid):
    // its pid when the queue exists and is owned by this module's user, else 0.
    virtual pid_t iQueueOwnerPid(int32_t iQid) = 0;
    // True while the queue exists (its status can be read).
    virtual bool bQueueExists(int32_t iQid) = 0;
    // True when the pid is a live client started with this configuration.
    virtual bool bIsClient(pid_t pid, const std::string& sConfigPath) = 0;
    // 0, or -1 with errno set.
    virtual int iSignal(pid_t pid, int iSig) = 0;

    // Removes the module's queue and ends the process with this status.
    // Test stand-ins record it and return.
    virtual void vEnd(int iStatus) = 0;
};

}  // namespace spbez
