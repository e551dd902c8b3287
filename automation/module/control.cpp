/*
 * Answers the module's own control commands and supplies the hooks through which the control
 * service reaches the diagnostic categories, the configuration name and the stop routine. A
 * command other than the three handled here comes back as CONTROL_NOT_OWN. Two of the three share
 * a helper that rewrites the message in place and returns the length to send.
 */
#include <cstring>

#include "report_proc.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::automation {

namespace {

// The payload's first word with bit 31 when the category in its low u16,
// over 16, is on.
size_t uNodeWord(ModuleMessage* m, size_t uLen, size_t uSend) {
    m->vClearBehind(uLen);
    ByteReader r(m->abData, 4);
    const uint16_t wCode = r.u16();
    ByteReader r2(m->abData, 4);
    uint32_t word = r2.u32();
    // A code of 0x0150 is 336, and 336 / 16 gives category 21; bit 31 then tells whether that
    // category is on.
    if (bDiagCategoryOn(wCode / 16u)) word |= 0x80000000u;
    ByteWriter w = m->writer();
    w.u32(word);
    if (uSend > uSendLen(4)) w.u32(0);
    return uSend;
}

}  // namespace

ControlHooks xControlHooks(std::function<void(ModuleMessage*)> fnStop) {
    ControlHooks h;
    h.own = [](ModuleMessage* m, size_t uLen) -> size_t {
        switch (m->uCmd & ~(MSG_REPLY | MSG_ERROR)) {
            case CMD_NODE_STAT: return uNodeWord(m, uLen, uSendLen(8));
            case CMD_CLEAR_STATS: return uNodeWord(m, uLen, uSendLen(4));
            case CMD_GET_DIAG: {
                // The flags look at the first eight categories only.
                bool bAny = false;
                for (uint32_t c = 0; c < 8; ++c) bAny = bAny || bDiagCategoryOn(c);
                m->vSetWord0(static_cast<int32_t>(_lDiagLevel | (bAny ? DIAG_FLAG_SOME_ON : DIAG_FLAG_NONE_ON)));
                return uSendLen(4);
            }
            default: return CONTROL_NOT_OWN;
        }
    };
    // Every category: a row's is its number, subscriptions' 1000.
    h.eachCategory = [](const std::function<void(uint32_t)>& f) {
        for (uint32_t c = 0; c < DIAG_CATEGORIES; ++c) f(c);
    };
    // Numbers past the last category are clamped to it, so the result stays within 0 to
    // DIAG_CATEGORIES - 1.
    h.categoryOf = [](uint16_t wNode) -> int32_t { return wNode > DIAG_CATEGORIES - 1 ? DIAG_CATEGORIES - 1 : wNode; };
    h.cfgName = [](ModuleMessage* m) -> size_t { return uSendLen(4) + uPutControlText(m, CFG_NAME); };
    h.uBadGuardLevel = DIAG_STATUS;
    h.lBadGuardCode = -99;
    h.stop = std::move(fnStop);
    return h;
}

}  // namespace saltrune::automation
