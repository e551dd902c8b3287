// The task statistics over arbitrary configuration files and answers:
// byte 0 picks the module's name, bytes 1 and 2 the file's length (little
// endian), then the file's bytes and the answer's.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "tasks_stats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const names[] = {"REPTPROC", "KALVET1",  "MQttCLNT", "MQ2tCLN1", "MBNSL01d", "MBNSL013",
                                        "MBCSLV02", "TTYSV01d", "TTYSV013", "TTY1SV02", "DNPOUTS1", "HCPRBSV1",
                                        "MBPOLL01"};
    if (size < 3) return 0;
    const std::string name = names[data[0] % (sizeof names / sizeof names[0])];
    const size_t uFile = std::min<size_t>(static_cast<size_t>(data[1] | (data[2] << 8)), size - 3);
    const std::span<const uint8_t> file(data + 3, uFile);
    const std::span<const uint8_t> reply(data + 3 + uFile, size - 3 - uFile);
    const StatKind k = eStatKind(name);
    eLevelKind(name);
    vStatFiles(k, name);
    sTaskStatsText(k, name, file, reply, true);
    sTaskStatsText(k, name, file, reply, false);
    return 0;
}
