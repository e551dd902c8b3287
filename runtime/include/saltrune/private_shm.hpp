// A System V shared-memory segment of the requester's own, for the UTF-STRING
// texts that travel to and from the point database: created IPC_PRIVATE with
// mode 0600, so its id can never be another process's segment, and marked
// for removal as soon as it is attached, so it goes with the last detach
// however the process ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace saltrune {

class PrivateShm {
public:
    PrivateShm() = default;
    PrivateShm(const PrivateShm&) = delete;
    PrivateShm& operator=(const PrivateShm&) = delete;
    ~PrivateShm() { vRelease(); }

    // The id of a segment of at least uBytes (the one held when it is big
    // enough), or -1.
    int32_t iSegment(size_t uBytes) {
        if (p_ && uSize_ >= uBytes) return iId_;
        vRelease();
        iId_ = shmget(IPC_PRIVATE, uBytes, IPC_CREAT | 0600);
        if (iId_ < 0) return -1;
        void* p = shmat(iId_, nullptr, 0);
        shmctl(iId_, IPC_RMID, nullptr);
        if (p == reinterpret_cast<void*>(-1)) return iId_ = -1;
        p_ = static_cast<uint8_t*>(p);
        uSize_ = uBytes;
        return iId_;
    }
    uint8_t* pData() const { return p_; }
    size_t uSize() const { return uSize_; }

    // Detaches; the segment is gone with it.
    void vRelease() {
        if (p_) shmdt(p_);
        p_ = nullptr;
        uSize_ = 0;
        iId_ = -1;
    }

private:
    int32_t iId_ = -1;
    uint8_t* p_ = nullptr;
    size_t uSize_ = 0;
};

}  // namespace saltrune
