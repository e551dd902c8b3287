// The XML and protobuf forms, IF THEN blocks, hidden fields and copies over
// any field table, the point database answering every request with the
// same bytes: nothing is read past an answer, arrays and nests of any
// shape end, and the XML stays inside its elements.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "report_forms.hpp"
#include "rtu_test_port.hpp"
#include "saltrune/commands.hpp"

using namespace saltrune::automation;
using rtu_test::operator+;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string sRoot = [] {
        char t[] = "/tmp/fuzzformsXXXXXX";
        return std::string(mkdtemp(t) ? t : "/tmp");
    }();
    if (size < 4) return 0;
    // Head: mode (1 byte: 1, 2, 10 or 5), field count (1), two spare; then
    // the fields (106 bytes each) and the answer bytes.
    static const uint16_t kModes[] = {1, 2, 10, 5};
    const uint16_t wMode = kModes[data[0] % 4];
    const size_t uFields = std::min<size_t>(data[1] % 24, (size - 4) / ReportField::SIZE);
    size_t uAt = 4;
    std::vector<uint8_t> def(ReportDefinitionHead::SIZE + 4 + uFields * ReportField::SIZE, 0);
    std::memcpy(def.data(), "r${RTU}", 7);
    def[128] = static_cast<uint8_t>(wMode);
    def[129] = 0;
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
        // The read's own echo first, so the writer takes the answer.
        port.vRaw(s.lType, rtu_test::words({static_cast<int32_t>(s.uCmd | ::MSG_REPLY), 1}) +
                               rtu_test::Bytes(s.payload.begin(), s.payload.begin() + std::min<size_t>(12, s.payload.size())) +
                               answer);
    };
    AutomationContext ctx;
    ctx.xExchange.vSetPort(&port);
    RtuEntry entry;
    entry.dbm.vKnow(3);
    entry.prot.vKnow(4);
    std::strcpy(entry.sRtuName, "<&\"x");
    AutomationRow row;
    row.lReport = 1;
    ReportIdentity id;
    id.sDirectory = sRoot + "/out";
    std::filesystem::create_directory(id.sDirectory);
    static FormHooks hooks;
    hooks.fnSleepUs = [](uint64_t) {};
    ReportWriter w(list, id, &hooks);
    w.vGenerateReport(ctx, row, entry);
    return 0;
}
