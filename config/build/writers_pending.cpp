// Passes and writers whose objects are not decoded yet: they do nothing, and
// the list accessors report empty lists, so the build driver's walks stop at
// once. Each is filled in when its object kind arrives.
#include "build/writers_pending.hpp"

namespace uff {

// The network lists are walked in network/network_lists.cpp.
void* pListHead(PendingList list) { return list == PendingList::ZukSTunnel ? nullptr : pNetListHead(list); }
void* pListNext(PendingList list, void* node) {
    return list == PendingList::ZukSTunnel ? nullptr : pNetListNext(list, node);
}

}  // namespace uff
