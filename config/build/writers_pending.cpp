// Passes and writers whose objects are not decoded yet: they do nothing, and
// the list accessors report empty lists, so the build driver's walks stop at
// once. Each is filled in when its object kind arrives.
#include "build/writers_pending.hpp"

namespace uff {

void* pListHead(PendingList) { return nullptr; }
void* pListNext(PendingList, void*) { return nullptr; }
int32_t lNodeField(NodeField, const void*) { return 0; }
void vSetNodeField(NodeField, void*, int32_t) {}
void vAppendMHome(int32_t, const uint8_t*, uint32_t) {}
const uint8_t* pCellModemRecord(size_t* size) {
    if (size) *size = 0;
    return nullptr;
}

void vWriteLoadStore(const std::string&, std::FILE*) {}
void vWriteSlip(void*, const std::string&, std::FILE*) {}
void vWriteEthers(void*, const std::string&, std::FILE*) {}
void vWriteVlans(const std::string&, std::FILE*) {}
void vWriteW80211(const std::string&, std::FILE*) {}
void vWriteRoutes(void*, const std::string&, std::FILE*) {}
void vWriteCellModem(const std::string&, std::FILE*) {}
void vWriteCellMonitor(const std::string&, std::FILE*) {}

}  // namespace uff
