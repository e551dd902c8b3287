// Reports against a real point database, for the process tests:
//
//   automation_writer_driver <dbm qid> <folder> <rtu> <mode>...
//
// writes 7 and -3 to the points 40001 and 40002, then one report per mode
// over the fields a (40001), nopoint (an address without a point) and b
// (40002), and prints each report's path on its own line.
#include <sys/ipc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "report_writer.hpp"
#include "rtu/rtu_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/wire.hpp"

using namespace saltrune::automation;

namespace {

// Names longer than the array less one are cut. strncpy never touches the last byte here, so a
// name of full length relies on ReportField starting out zeroed.
ReportField xField(const char* sName, int32_t lOffset, uint16_t wFormat) {
    ReportField f;
    f.lOffset = lOffset;
    f.wCount = 1;
    f.wFormat = wFormat;
    std::strncpy(f.acName, sName, sizeof f.acName - 1);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    // Program name, three fixed arguments and at least one mode make five.
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <dbm qid> <folder> <rtu> <mode>...\n", argv[0]);
        return 2;
    }
    const int32_t lDbm = std::atoi(argv[1]);
    const std::string sDir = argv[2];
    const uint16_t wRtu = static_cast<uint16_t>(std::atoi(argv[3]));
    vVxDiagInit("RPTDRV");
    vVxDiagSet(DIAG_DUMP);
    _iMyMSQID = saltrune::iQueueCreate(IPC_PRIVATE);
    if (_iMyMSQID < 0) {
        std::perror("queue");
        return 1;
    }
    AutomationContext ctx;
    ctx.uRowNum = 1;
    ctx.uRowNdx = 16;
    int32_t alValues[2] = {7, -3};
    // 7 goes to 40001 and -3 to 40002; any result but 2 ends the run before a report is made.
    if (lWriteValuesToRtu(ctx, 40001, 2, wRtu, alValues, lDbm) != 2) {
        std::fprintf(stderr, "write failed\n");
        return 1;
    }
    RtuEntry entry;
    entry.wChan = 1;
    entry.wRtu = wRtu;
    entry.dbm.vKnow(lDbm);
    std::strcpy(entry.sRtuName, "Meter\"1\\");
    ReportIdentity id;
    id.sGateName = "GW";
    id.sDirectory = sDir;
    for (int i = 4; i < argc; ++i) {
        const uint16_t wMode = static_cast<uint16_t>(std::atoi(argv[i]));
        ReportDefinition d;
        std::snprintf(d.head.acName, sizeof d.head.acName, "report%u", wMode);
        d.head.wOutputMode = wMode;
        // The missing point sits between the two real ones, so b also shows what follows a failed
        // field.
        d.fields = {xField("a", 40001, 4), xField("nopoint", 59999, 4), xField("b", 40002, 4)};
        std::vector<uint8_t> b(d.uSize());
        saltrune::ByteWriter w(b.data(), b.size());
        d.bWrite(w);
        // Each mode overwrites the definition of report 1, the number that the lookup and the row
        // below must share.
        std::FILE* fp = std::fopen(sReportFilePath(sDir, 1).c_str(), "wb");
        if (!fp) return 1;
        std::fwrite(b.data(), 1, b.size(), fp);
        // Closing flushes the definition to disk before the new list looks for it.
        std::fclose(fp);
        ReportList list(sDir);
        list.vFindOpenReports(1, 1);
        ReportWriter writer(list, id);
        AutomationRow row;
        row.lChannel = 1;
        row.lRtu = wRtu;
        row.lReport = 1;
        // An empty path still prints a line, keeping output lines in step with the modes.
        std::printf("%s\n", writer.vGenerateReport(ctx, row, entry).c_str());
    }
    // The context outlives the loop, so this total spans all modes; it does not alter the exit
    // code.
    std::printf("failed %u\n", ctx.uFailedRequests);
    return 0;
}
