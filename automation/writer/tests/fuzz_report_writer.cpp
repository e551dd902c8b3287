// A report of any mode over any field table, the point database answering
// every read with the same bytes: the writer never reads past an answer and
// never writes outside its folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "report_writer.hpp"
#include "rtu_test_port.hpp"
#include "saltrune/commands.hpp"

using namespace saltrune::automation;
using rtu_test::operator+;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string sRoot = [] {
        char t[] = "/tmp/fuzzwriterXXXXXX";
        return std::string(mkdtemp(t) ? t : "/tmp");
    }();
    if (size < 4) return 0;
    // Head: mode (2 bytes), field count (1), answer length (1); then the
    // fields (106 bytes each) and the answer bytes.
    const uint16_t wMode = static_cast<uint16_t>(data[0] | (data[1] << 8)) % 1100;
    const size_t uFields = std::min<size_t>(data[2] % 16, (size - 4) / ReportField::SIZE);
    size_t uAt = 4;
    std::vector<uint8_t> def(ReportDefinitionHead::SIZE + 4 + uFields * ReportField::SIZE, 0);
    std::memcpy(def.data(), "r${RTU}", 7);
    def[128] = static_cast<uint8_t>(wMode);
    def[129] = static_cast<uint8_t>(wMode >> 8);
    const uint32_t uBytes = static_cast<uint32_t>(uFields * ReportField::SIZE);
    std::memcpy(def.data() + ReportDefinitionHead::SIZE, &uBytes, 4);
    std::memcpy(def.data() + ReportDefinitionHead::SIZE + 4, data + uAt, uBytes);
    uAt += uBytes;
    const std::vector<uint8_t> answer(data + uAt, data + size);

    std::FILE* fp = std::fopen(sReportFilePath(sRoot, 1).c_str(), "wb");
    if (!fp) return 0;
    std::fwrite(def.data(), 1, def.size(), fp);
    std::fclose(fp);
    ReportList list(sRoot);
    list.vFindOpenReports(1, 1);

    rtu_test::RtuTestPort port;
    port.onSend = [&](const rtu_test::RtuTestPort::Sent& s) {
        port.vRaw(s.lType, rtu_test::words({static_cast<int32_t>(s.uCmd | ::MSG_REPLY), 1}) + answer);
    };
    AutomationContext ctx;
    ctx.xExchange.vSetPort(&port);
    RtuEntry entry;
    entry.dbm.vKnow(3);
    std::strcpy(entry.sRtuName, "../x");
    AutomationRow row;
    row.lReport = 1;
    ReportIdentity id;
    id.sDirectory = sRoot + "/out";
    std::filesystem::create_directory(id.sDirectory);
    ReportWriter w(list, id);
    w.vGenerateReport(ctx, row, entry);
    return 0;
}
