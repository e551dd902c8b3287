// What the refresher answers on its control traffic beside the standard
// codes: two diagnostic categories (mask bits 1 and 2) and CMD_NODE_STAT
// answered from them.
#include "refresher.hpp"
#include "saltrune/diag.hpp"

namespace refresher {

namespace {

constexpr uint32_t CATEGORY_ONE = 1;
constexpr uint32_t CATEGORY_TWO = 2;

// Node 1 or 2 comes back flagged while its category is on; any other word
// comes back as it was sent.
// A request without its word asks for node 0.
size_t uNodeStat(ModuleMessage* m, size_t uLen) {
    saltrune::ByteReader r(m->abData, ModuleMessage::uSent(uLen));
    uint32_t w = r.u32();
    if (w == CATEGORY_ONE && bDiagCategoryOn(CATEGORY_ONE)) w = 0x80000001u;
    if (w == CATEGORY_TWO && bDiagCategoryOn(CATEGORY_TWO)) w = 0x80000000u;
    m->vSetWord0(static_cast<int32_t>(w));
    return uSendLen(4);
}

}  // namespace

saltrune::ControlHooks xControlHooks(std::function<void(ModuleMessage*)> stop) {
    saltrune::ControlHooks h;
    h.own = [](ModuleMessage* m, size_t uLen) {
        return (m->uCmd & ~MSG_REPLY) == CMD_NODE_STAT ? uNodeStat(m, uLen) : saltrune::CONTROL_NOT_OWN;
    };
    h.eachCategory = [](const std::function<void(uint32_t)>& f) {
        f(CATEGORY_ONE);
        f(CATEGORY_TWO);
    };
    // Another node number changes nothing.
    h.categoryOf = [](uint16_t wNode) -> int32_t {
        return wNode == CATEGORY_ONE || wNode == CATEGORY_TWO ? static_cast<int32_t>(wNode) : -2;
    };
    h.uBadGuardLevel = DIAG_STATUS;
    h.stop = std::move(stop);
    return h;
}

}  // namespace refresher
