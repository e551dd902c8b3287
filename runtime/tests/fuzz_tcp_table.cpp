// The kernel TCP table parser on arbitrary text; the first byte picks the layout.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "saltrune/tcp_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<saltrune::TcpEntry> v;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    saltrune::bParseTcpTable(text, data[0] & 1, v);
    saltrune::IpAddr a;
    saltrune::iCountEstablishedTo(v, a, 1883);
    saltrune::iCountOnPort(v, 1883);
    return 0;
}
