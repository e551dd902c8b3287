// The table file reader and the reply cutting from any bytes: the first
// byte picks the family, the text up to the first NUL is the table file,
// what follows is a reply as the port would give it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "reply_cut.hpp"
#include "table_file.hpp"

using namespace saltrune::cellmon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const Family f = static_cast<Family>(data[0] % 3);
    const std::string all(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t nul = all.find('\0');
    const std::string table = all.substr(0, nul);
    std::string reply = nul == std::string::npos ? all : all.substr(nul + 1);
    if (reply.size() > 510) reply.resize(510);
    for (char& c : reply)
        if (static_cast<unsigned char>(c) < 32) c = ' ';

    const TableFile t = xReadTable(table, f);
    (void)sMultiAts(t);
    const size_t rows = t.rows.size() < 8 ? t.rows.size() : 8;
    for (size_t r = 0; r < rows; ++r) {
        const AtPollRow& row = t.rows[r];
        ValueCutter c(sValueText(reply.c_str(), row.sCmd, f));
        if (row.bGps()) {
            (void)xGpsFix(c, f, row.bDegrees());
            continue;
        }
        for (int k = 0; k < 16 && !c.bDone(); ++k) {
            std::string v;
            switch ((r + k) % 4) {
            case 0: v = c.sComma(); break;
            case 1: v = c.sLast(); break;
            case 2: v = c.sParen(); break;
            default: v = c.sRest(256); break;
            }
            (void)xConvert(row.uCode, v);
        }
    }
    return 0;
}
