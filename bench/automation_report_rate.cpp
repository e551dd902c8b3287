// Report writer and main-loop rates of the automation processor against a
// real point database, beside bare typed reads of the same points:
//
//   automation_report_rate --dbm Q --folder DIR --rtu R --base A --points N
//                          --reports N --passes N [--slices K] [--proto-points M]
//
// The RTU's points A .. A+N-1 must exist. Writes a JSON (mode 3) and a
// binary (mode 0) report definition of one field per point into DIR/defs,
// then, interleaved in K slices: --reports rounds of N one-point
// CMD_READ_TYPED round trips of type 2141 (the writer's own request),
// --reports reports of each form, and --passes passes of the row phase
// over four generic rows of mode 10 (a report every pass, two of each
// form). With --proto-points M also a protobuf (mode 10) report of M
// fields over A .. A+M-1, field numbers 1 .. M, --reports times, beside
// --reports rounds of M bare reads. Reports go to DIR/reports, the
// publisher is NONE. Prints one line per figure:
//
//   reads rounds N seconds S rate X
//   reports json N seconds S rate X
//   reports binary N seconds S rate X
//   proto reads rounds N seconds S rate X / reports protobuf N seconds S rate X
//   loop passes N rows 4 seconds S rate X
//   last json PATH / last binary PATH / last protobuf PATH
//   failed N
//
// Exits 1 when a request failed, a report was not written or a pass made
// fewer reports than it has rows. Counts bound every loop; each wait is the
// exchange's own 6 s bound.
#include <sys/ipc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "handlers/generic_data.hpp"
#include "report_delivery.hpp"
#include "report_forms.hpp"
#include "load_clock.h"
#include "report_proc.hpp"
#include "report_writer.hpp"
#include "rtu/rtu_requests.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/wire.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

using namespace saltrune::automation;
using saltrune::AskOptions;
using saltrune::FullQueue;

namespace {

constexpr int kChannel = 1;
constexpr int32_t kGenericRow = 51;
constexpr uint16_t kJson = 1, kBinary = 2, kProto = 3;

struct Options {
    int32_t lDbm = -1;
    std::string sFolder;
    int iRtu = 0;
    int32_t lBase = 0;
    int iPoints = 0;
    long lReports = 0, lPasses = 0;
    int iSlices = 5;
    int iProtoPoints = 0;
};

bool bParse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--dbm") o.lDbm = std::atoi(v);
        else if (k == "--folder") o.sFolder = v;
        else if (k == "--rtu") o.iRtu = std::atoi(v);
        else if (k == "--base") o.lBase = std::atoi(v);
        else if (k == "--points") o.iPoints = std::atoi(v);
        else if (k == "--reports") o.lReports = std::atol(v);
        else if (k == "--passes") o.lPasses = std::atol(v);
        else if (k == "--slices") o.iSlices = std::atoi(v);
        else if (k == "--proto-points") o.iProtoPoints = std::atoi(v);
        else return false;
    }
    return argc % 2 == 1 && o.lDbm > 0 && !o.sFolder.empty() && o.iRtu > 0 && o.lBase > 0 && o.iPoints > 0 &&
           o.iPoints <= 1000 && o.lReports > 0 && o.lPasses > 0 && o.iSlices > 0 &&
           o.iProtoPoints >= 0 && o.iProtoPoints <= 1000;
}

bool bWriteDefinition(const std::string& sDir, uint16_t wReport, uint16_t wMode, const char* sName, const Options& o,
                      int iPoints = 0) {
    ReportDefinition d;
    std::snprintf(d.head.acName, sizeof d.head.acName, "%s", sName);
    std::snprintf(d.head.acPublisher, sizeof d.head.acPublisher, "NONE");
    d.head.wOutputMode = wMode;
    // Enough stored files that each report prunes the folder, as in the field.
    d.head.wArchives = 4;
    for (int k = 0; k < (iPoints ? iPoints : o.iPoints); ++k) {
        ReportField f;
        f.lOffset = o.lBase + k;
        f.wCount = 1;
        f.wFormat = FMT_SINT;
        std::snprintf(f.acName, sizeof f.acName, "f%03d", k);
        if (wMode == 10) std::snprintf(f.acUnits, sizeof f.acUnits, "%d", k + 1);  // the field number
        d.fields.push_back(f);
    }
    std::vector<uint8_t> b(d.uSize());
    saltrune::ByteWriter w(b.data(), b.size());
    if (!d.bWrite(w)) return false;
    std::FILE* fp = std::fopen(sReportFilePath(sDir, wReport).c_str(), "wb");
    if (!fp) return false;
    const bool bOk = std::fwrite(b.data(), 1, b.size(), fp) == b.size();
    return std::fclose(fp) == 0 && bOk;
}

// One CMD_READ_TYPED of one point on the writer's message type, answered.
bool bBareRead(AutomationContext& ctx, int32_t lDbm, int iRtu, int32_t lAddr) {
    ModuleMessage& m = ctx.msg();
    const size_t uSend = saltrune::dbm::uReadRequest(m, MT_REPORT_READ, ctx.port().iOwnQid(),
                                                     saltrune::dbm::DbmReadRequest{iRtu, lAddr, 1}, true);
    AskOptions ao;
    ao.eFull = FullQueue::Retry;
    const ssize_t n = ctx.xExchange.lAsk(m, lDbm, uSend, MSG_TEXT_MAX, ao);
    return saltrune::bGood(m, n, 8, false) && (m.uCmd & ~MSG_REPLY) == CMD_READ_TYPED;
}

struct Figure {
    long lCount = 0;
    double dSeconds = 0;
    double rate() const { return dSeconds > 0 ? static_cast<double>(lCount) / dSeconds : 0.0; }
};

// The newest file of the folder whose name ends with sSuffix.
std::string sNewest(const std::string& sDir, const std::string& sSuffix) {
    std::string best;
    std::error_code ec;
    for (const auto& de : std::filesystem::directory_iterator(sDir, ec)) {
        const std::string s = de.path().filename().string();
        if (s.size() > sSuffix.size() && s.compare(s.size() - sSuffix.size(), sSuffix.size(), sSuffix) == 0 &&
            s > best)
            best = s;
    }
    return best.empty() ? std::string() : sDir + "/" + best;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!bParse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s --dbm Q --folder DIR --rtu R --base A --points N --reports N --passes N [--slices K]\n",
                     argv[0]);
        return 2;
    }
    vVxDiagInit("RPTRATE");
    // Errors only: the per-report lines are not what is measured.
    vVxDiagSet(DIAG_STATUS);
    const std::string sDefs = o.sFolder + "/defs", sReports = o.sFolder + "/reports";
    std::error_code ec;
    std::filesystem::create_directories(sDefs, ec);
    std::filesystem::create_directories(sReports, ec);
    if (!bWriteDefinition(sDefs, kJson, 3, "load_${RTU}_${TIME}.json", o) ||
        !bWriteDefinition(sDefs, kBinary, 0, "load_${RTU}_${TIME}.bin", o) ||
        (o.iProtoPoints && !bWriteDefinition(sDefs, kProto, 10, "load_${RTU}_${TIME}.pb", o, o.iProtoPoints))) {
        std::fprintf(stderr, "definitions not written in %s\n", sDefs.c_str());
        return 1;
    }
    _iMyMSQID = saltrune::iQueueCreate(IPC_PRIVATE);
    if (_iMyMSQID < 0) {
        std::perror("queue");
        return 1;
    }
    int iRc = 0;
    {
        AutomationContext ctx;
        ctx.alChanQid[kChannel] = o.lDbm;
        // The rows never write to the device: the task's queue is only looked up.
        ctx.fnFindChannel = [&o](int iChannel, const char* sName) -> int32_t {
            if (iChannel != kChannel) return -1;
            if (std::strcmp(sName, "DBM") == 0) return o.lDbm;
            if (std::strncmp(sName, "Rtu", 3) == 0) return _iMyMSQID;
            return -1;
        };
        ReportList reports(sDefs);
        ctx.pReports = &reports;
        ReportIdentity id;
        id.sGateName = "LoadGW";
        id.sDirectory = sReports;
        // The module's own delivery: with publisher NONE and Pace 0 it sends and sleeps nothing.
        FormHooks delivery;
        ReportWriter writer(reports, id, &delivery);
        // Counted, so a pass that makes fewer than its four reports shows.
        long lRowReports = 0;
        ctx.fnGenerateReport = [&writer, &lRowReports](AutomationContext& c, ::AutomationRow& row, RtuEntry& e) {
            std::string p = writer.vGenerateReport(c, row, e);
            if (!p.empty()) ++lRowReports;
            return p;
        };
        for (uint16_t wReport : {kJson, kBinary, kJson, kBinary}) {
            AutomationRow row;
            row.lChannel = kChannel;
            row.lRtu = o.iRtu;
            row.lType = kGenericRow;
            row.lComms = -1;  // no status check: the RTU counts as talking
            row.lReport = wReport;
            // A report every pass; no trigger register and no action, so
            // the pass is the report and nothing is written back.
            row.lMode = 10;
            row.lTrigReg = 0;
            row.lAdjust = 100;
            ctx.aRows.push_back(row);
        }
        ctx.aRowStates.resize(ctx.aRows.size());
        ctx.wRowCount = static_cast<uint16_t>(ctx.aRows.size());
        ModuleHooks hooks;
        hooks.findRoot = [](const char*) { return -1; };
        vSetupRows(ctx, hooks);
        hooks.handlers[kGenericRow] = vGeneric_Data;
        RtuEntry* pEntry = ctx.pRtuHead;
        if (!pEntry || ctx.aRows[0].lType != kGenericRow) {
            std::fprintf(stderr, "rows not set up (RTU entry %p)\n", static_cast<void*>(pEntry));
            iRc = 1;
        }

        // Not a row of the phase: its definition is loaded here.
        if (o.iProtoPoints) reports.vFindOpenReports(kProto, 5);
        AutomationRow protoRow = ctx.aRows[0];
        protoRow.lReport = kProto;
        Figure reads, json, binary, loop, protoReads, proto;
        long lBadReads = 0;
        for (int s = 0; iRc == 0 && s < o.iSlices; ++s) {
            // The slice's share of each count, the rest in the last slice.
            const auto share = [&](long n) { return n / o.iSlices + (s == o.iSlices - 1 ? n % o.iSlices : 0); };
            // As many rounds of bare reads as reports of each form.
            const long lRounds = share(o.lReports);
            double t0 = now_s();
            for (long r = 0; r < lRounds; ++r)
                for (int k = 0; k < o.iPoints; ++k)
                    if (!bBareRead(ctx, o.lDbm, o.iRtu, o.lBase + k)) ++lBadReads;
            reads.dSeconds += now_s() - t0;
            reads.lCount += lRounds;
            for (auto [pFig, uRow] : {std::pair{&json, size_t{0}}, std::pair{&binary, size_t{1}}}) {
                const long n = share(o.lReports);
                t0 = now_s();
                for (long r = 0; r < n; ++r) {
                    vSelectRow(ctx, uRow);
                    writer.vGenerateReport(ctx, ctx.aRows[uRow], *pEntry);
                }
                pFig->dSeconds += now_s() - t0;
                pFig->lCount += n;
            }
            if (o.iProtoPoints) {
                const long nProto = share(o.lReports);
                t0 = now_s();
                for (long r = 0; r < nProto; ++r)
                    for (int k = 0; k < o.iProtoPoints; ++k)
                        if (!bBareRead(ctx, o.lDbm, o.iRtu, o.lBase + k)) ++lBadReads;
                protoReads.dSeconds += now_s() - t0;
                protoReads.lCount += nProto;
                t0 = now_s();
                for (long r = 0; r < nProto; ++r) {
                    vSelectRow(ctx, 0);
                    if (writer.vGenerateReport(ctx, protoRow, *pEntry).empty() || delivery.bProtoFailed()) ++lBadReads;
                }
                proto.dSeconds += now_s() - t0;
                proto.lCount += nProto;
            }
            const long n = share(o.lPasses);
            t0 = now_s();
            for (long p = 0; p < n; ++p) vRowPhase(ctx, hooks);
            loop.dSeconds += now_s() - t0;
            loop.lCount += n;
        }
        if (iRc == 0) {
            std::printf("reads rounds %ld seconds %.6f rate %.3f\n", reads.lCount, reads.dSeconds, reads.rate());
            std::printf("reports json %ld seconds %.6f rate %.3f\n", json.lCount, json.dSeconds, json.rate());
            std::printf("reports binary %ld seconds %.6f rate %.3f\n", binary.lCount, binary.dSeconds, binary.rate());
            std::printf("loop passes %ld rows %zu seconds %.6f rate %.3f\n", loop.lCount, ctx.aRows.size(),
                        loop.dSeconds, loop.rate());
            if (o.iProtoPoints) {
                std::printf("proto reads rounds %ld seconds %.6f rate %.3f\n", protoReads.lCount, protoReads.dSeconds,
                            protoReads.rate());
                std::printf("reports protobuf %ld seconds %.6f rate %.3f\n", proto.lCount, proto.dSeconds, proto.rate());
                std::printf("last protobuf %s\n", sNewest(sReports, ".pb").c_str());
            }
            const std::string sJson = sNewest(sReports, ".json"), sBin = sNewest(sReports, ".bin");
            std::printf("last json %s\nlast binary %s\n", sJson.c_str(), sBin.c_str());
            std::printf("failed %u\n", ctx.uFailedRequests + static_cast<uint32_t>(lBadReads));
            const long lWant = loop.lCount * static_cast<long>(ctx.aRows.size());
            if (lRowReports != lWant) std::fprintf(stderr, "row phase made %ld reports, not %ld\n", lRowReports, lWant);
            if (ctx.uFailedRequests || lBadReads || sJson.empty() || sBin.empty() || lRowReports != lWant) iRc = 1;
        }
    }
    saltrune::iQueueRemove(_iMyMSQID);
    return iRc;
}
