// The build driver's walks over the network lists (multi-home, Ethernet,
// SLIP, routes), the multi-home record's interface and the cellular-modem
// record.
#include "build/writers_pending.hpp"
#include "model/model.hpp"

namespace uff {

namespace {

// Nodes travel as void*, so Node must be the type the list really holds; the cast checks nothing.
template <class Node>
void* pNext(void* node) {
    return node ? static_cast<Node*>(node)->pNext : nullptr;
}

}  // namespace

void* pNetListHead(PendingList list) {
    switch (list) {
        case PendingList::MHome: return M.net.mhomes.head();
        case PendingList::Ether: return M.net.ethers.head();
        case PendingList::Slip: return M.net.slips.head();
        case PendingList::Route: return M.net.routes.head();
        default: return nullptr;
    }
}

// The list must be the one the node came from, since it alone selects the cast. Other lists give
// null, which ends a walk.
void* pNetListNext(PendingList list, void* node) {
    switch (list) {
        case PendingList::MHome: return pNext<AliasNode>(node);
        case PendingList::Ether: return pNext<EthernetNode>(node);
        case PendingList::Slip: return pNext<SlipNode>(node);
        case PendingList::Route: return pNext<RouteNode>(node);
        default: return nullptr;
    }
}

int32_t lNodeField(NodeField field, const void* node) {
    if (!node) return 0;
    switch (field) {
        case NodeField::MHomeIface: return static_cast<const AliasNode*>(node)->lIface;
    }
    return 0;
}

void vAppendMHome(int32_t iface, const uint8_t* data, uint32_t len) {
    AliasNode* n = M.net.mhomes.append();
    // Taken from the list's size after the append, so the count follows the list, narrowed to 16
    // bits.
    M.wNumMHomes = static_cast<uint16_t>(M.net.mhomes.size());
    n->lIface = iface;
    n->uLength = len;
    // Only whole 12-byte entries are read: a len of 30 gives entries at 0 and 12 and leaves 6
    // bytes, while uLength stays 30. Null data gives a node without entries.
    for (uint32_t at = 0; data && at + 12 <= len; at += 12) {
        AliasEntry e;
        for (int i = 0; i < 4; ++i) {
            e.ip[i] = data[at + i];
            e.mask[i] = data[at + 4 + i];
            e.gw[i] = data[at + 8 + i];
        }
        n->entries.push_back(e);
    }
}

// The pointer leads into the model's own vector, so it holds only until cellRecord changes. For an
// empty record the size is 0 and the result null.
const uint8_t* pCellModemRecord(size_t* size) {
    if (size) *size = M.net.cellRecord.size();
    return M.net.cellRecord.empty() ? nullptr : M.net.cellRecord.data();
}

}  // namespace uff
