#include <sys/ipc.h>
#include <sys/sem.h>

#include "saltrune/diag.hpp"
#include "supervisor.hpp"

namespace saltrune::core {

namespace {

// Owner and group, like the queues: other local users have no business
// holding a serial port of the unit.
constexpr int kSemMode = 0660;
constexpr int kSemsPerSet = 2;  // only the first is used

union SemArg {
    int val;
    semid_ds* buf;
    unsigned short* array;
};

}  // namespace

int iCreatePortSemaphores(uint32_t n) {
    for (uint32_t key = n + 1; key >= 1; --key) {
        const int id = semget(static_cast<key_t>(key), kSemsPerSet, IPC_CREAT | kSemMode);
        SemArg free1;
        free1.val = 1;
        if (id < 0 || semctl(id, 0, SETVAL, free1) != 0) {
            vVxDiagLog(DIAG_FATAL, "Semaphore creation failed: %m");
            return -1;
        }
    }
    return 0;
}

void vRemovePortSemaphores(uint32_t n) {
    for (uint32_t key = n + 1; key >= 1; --key) {
        const int id = semget(static_cast<key_t>(key), 0, kSemMode);
        if (id < 0 || semctl(id, 0, IPC_RMID) != 0) vVxDiagLog(DIAG_FATAL, "Semaphore deletion failed: %m");
    }
}

}  // namespace saltrune::core
