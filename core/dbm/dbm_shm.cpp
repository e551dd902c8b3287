// Requester segments for UTF-STRING texts: attached per request and
// measured first, so no copy runs past the segment.
#include <sys/ipc.h>
#include <sys/shm.h>

#include "dbm_internal.hpp"

namespace saltrune::dbm::detail {

bool Segment::bAttach(int32_t iShmId, size_t uNeed) {
    struct shmid_ds ds {};
    if (iShmId < 0 || shmctl(iShmId, IPC_STAT, &ds) != 0) return false;
    if (ds.shm_segsz < uNeed) {
        vVxDiagLog(DIAG_ERROR, "Segment %d holds %zu bytes, %zu needed", iShmId, static_cast<size_t>(ds.shm_segsz),
                   uNeed);
        return false;
    }
    void* p = shmat(iShmId, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) return false;
    p_ = static_cast<uint8_t*>(p);
    size_ = ds.shm_segsz;
    return true;
}

Segment::~Segment() {
    if (p_) shmdt(p_);
}

}  // namespace saltrune::dbm::detail
