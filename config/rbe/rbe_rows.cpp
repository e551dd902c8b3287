// The rbe family's rows of the object dispatch.
#include "rbe/rbe_rows.hpp"

namespace uff {

namespace {

// "mqttrbepr0" and "mqsubscribe" are alias rows of the front's table: they
// reach the bodies of "mqxpubpr2" and "xsubscribe2".
constexpr ObjectRow kRows[] = {
    {"mqpubpr", vBodyMqPubPr},
    {"mqxpubpr2", vBodyMqXPubPr2},
    {"mqxpubpr", vBodyMqXPubPr},
    {"xsubscribe2", vBodyXSubscribe2},
    {"xsubscribe", vBodyXSubscribe},
    {"subscribe", vBodySubscribe},
};

}  // namespace

std::span<const ObjectRow> rbeObjectRows() { return kRows; }

}  // namespace uff
