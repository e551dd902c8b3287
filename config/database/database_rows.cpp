// The database family's rows of the object dispatch.
#include "database/database_rows.hpp"

namespace uff {

namespace {

constexpr ObjectRow kRows[] = {
    {"sos", vBodySos},
    {"rt", vBodyRtdb},
    {"db", vBodyDbnd},
    {"ts", vBodyTs},
    {"init", vBodyInit},
    {"vnames", vBodyVnames},
    {"tags", vBodyTags},
    {"bt", vBodyBlocking},
    {"ls", vBodyLoadStore},
    {"hc", vBodyTCHost},
    {"s", vBodySegment},
};

}  // namespace

std::span<const ObjectRow> databaseObjectRows() { return kRows; }

}  // namespace uff
