// Bytes from the serial device: AT lines, dial look-up and the override.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dial.hpp"

// Collects the input into AT lines of up to 64 characters and sends each finished one down the
// dial or override path. An override stays in the tables for later lines of the same input; the
// next call builds new ones.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<saltrune::TtyClientHostConn> tables(2);
    std::strcpy(tables[0].acDial, "ATDT555-1234");
    ttycli::AtLine line(64);
    for (size_t k = 0; k < size; ++k) {
        if (!line.bFeed(data[k])) continue;
        std::string arg;
        const ttycli::AtCmd c = ttycli::eClassify(line.sText(), arg);
        if (c == ttycli::AtCmd::Dial) ttycli::iHostConnLookup(tables, arg.c_str());
        if (c == ttycli::AtCmd::Direct && ttycli::bHostConnOveride(tables, arg.c_str()))
            ttycli::iHostConnLookup(tables, "atdi");
        line.vClear();
    }
    ttycli::bIsEscape(data, size);
    return 0;
}
