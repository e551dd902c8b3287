// A port's lock for the connection processes that share it when the port
// has no resource semaphore set (its key beyond the unit's count of shared
// ports, a root that made no sets): a queue of process ids in a lock file,
// served first come first served. A process that ended (killed while it
// held or waited) is dropped from the queue by the next one that looks.
#pragma once

#include <cstdint>
#include <string>

namespace tserv {

class PortLock {
public:
    static constexpr int SLOTS = 64;

    // Opens (creates) the lock file: 0, or -1 (errno).
    int iOpen(const std::string& sPath);
    void vClose();
    bool bOpen() const { return iFd_ >= 0; }
    bool bHeld() const { return bHeld_; }

    // Joins the queue and waits for this process's turn, at most lBoundMs:
    // 0 held, -1 the file failed, -3 the wait ended (the place is given up).
    int iTake(int64_t lBoundMs);
    // Leaves the queue; 0, or -1 when the file failed.
    int iGive();

    // The queue as the file holds it (live processes, first is the holder).
    int iQueue(int32_t* pPids, int iMax);

private:
    enum class Step { Join, Look, Leave };
    // One step under the file's lock; *pHead: the first in the queue.
    bool bStep(Step e, int32_t* pHead);

    int iFd_ = -1;
    bool bHeld_ = false;
};

}  // namespace tserv
