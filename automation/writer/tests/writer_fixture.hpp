// A report writer over a test port with the shared point database on it,
// answering the typed reads from a table of points, a temporary report
// folder and a loaded definition.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "diag_capture.hpp"
#include "report_items.hpp"
#include "report_writer.hpp"
#include "rtu_test_port.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/wire.hpp"
#include "saltrune_test/fake_dbm.hpp"

namespace writer_test {

using namespace saltrune::automation;
using rtu_test::Bytes;
using rtu_test::operator+;

constexpr int kDbm = 5;

inline std::string sReadFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline ReportField xNamed(const char* sName, uint16_t wFormat, int32_t lOffset, int iCount = 1, const char* m1 = "") {
    ReportField f = report_test::xField(wFormat, iCount, 0, m1);
    f.lOffset = lOffset;
    std::strncpy(f.acName, sName, sizeof f.acName - 1);
    return f;
}

class WriterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/rptwriterXXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        sRoot = t;
        sDir = sRoot + "/reports";
        std::filesystem::create_directory(sDir);
        vOpenCapturedDiagAll("ReportProc");
        ctx.xExchange.vSetPort(&port);
        ctx.uRowNum = 2;
        ctx.uRowNdx = 32;
        entry.wChan = 1;
        entry.wRtu = 12;
        entry.dbm.vKnow(kDbm);
        std::strcpy(entry.sRtuName, "Meter_A");
        row.lChannel = 1;
        row.lRtu = 12;
        row.lReport = 7;
        port.onSend = [this](const rtu_test::RtuTestPort::Sent& s) { vServe(s); };
        db.vQuietRuns();
        db.vServeOn(port, kDbm);
        vDefine(0, "rep_${TIME}.out");
    }
    void TearDown() override { std::filesystem::remove_all(sRoot); }

    // A definition file of report 7, loaded.
    void vDefine(uint16_t wMode, const char* sName, uint16_t wArchives = 3) {
        ReportDefinition d;
        std::strncpy(d.head.acName, sName, sizeof d.head.acName - 1);
        d.head.wOutputMode = wMode;
        std::strcpy(d.head.acHeader, "xml version=\"1.0\"");
        d.head.wArchives = wArchives;
        std::vector<uint8_t> b(d.uSize());
        saltrune::ByteWriter w(b.data(), b.size());
        ASSERT_TRUE(d.bWrite(w));
        std::FILE* fp = std::fopen(sReportFilePath(sRoot, 7).c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        std::fwrite(b.data(), 1, b.size(), fp);
        std::fclose(fp);
        list = std::make_unique<ReportList>(sRoot);
        list->vFindOpenReports(7, 2);
        ASSERT_NE(list->pFind(7), nullptr);
        ReportIdentity id;
        id.sGateName = "GW1";
        id.sSerial = "SN42";
        id.sGroup = "grp";
        id.sDirectory = sDir;
        id.fnChannelName = [](int c) { return "Chan" + std::to_string(c); };
        writer = std::make_unique<ReportWriter>(*list, id);
    }
    ReportRecord& rec() { return *list->pFind(7); }

    // The database's side of a typed read: the points table loaded into
    // the shared point database, which answers from the first address on
    // (an address without a point refused). A silent address's read is held unanswered; with late
    // answers it is answered at the next read, before that one.
    void vServe(const rtu_test::RtuTestPort::Sent& s) {
        if (s.uCmd == ::CMD_READ_DATA) vLoadPoints();
        if (s.uCmd != ::CMD_READ_TYPED) return;
        saltrune::ByteReader r(s.payload.data(), s.payload.size());
        r.i32();
        const int32_t iAddr = r.i32(), iCnt = r.i32();
        reads.push_back({s.lType, iAddr, iCnt});
        vLoadPoints();
        if (silent.count(iAddr)) {
            port.vHold(kDbm);
            return;
        }
        port.vHold(kDbm, false);
        if (bLateArrives) port.uRelease(kDbm);
    }
    // Every item of the points table as a point of the database.
    void vLoadPoints() {
        namespace dbm = saltrune::dbm;
        db.vClearPoints();
        for (const auto& [a, items] : points) {
            saltrune::ByteReader r(items.b.data(), items.b.size());
            for (uint32_t d = r.u32(); r.bOk() && d != 0; d = r.u32()) {
                const uint32_t t = dbm::PointDescriptor::uType(d);
                Bytes v(dbm::uValueWidth(t) ? dbm::uValueWidth(t) : 4);
                if (!r.bBytes(v.data(), v.size())) break;
                db.vSetPoint(static_cast<int32_t>(dbm::PointDescriptor::uAddress(d)), t, v);
            }
        }
    }
    report_test::Items& point(int32_t a) {
        auto& it = points[a];
        it.uAddr = static_cast<uint32_t>(a);
        return it;
    }
    std::string sRun() {
        const std::string p = writer->vGenerateReport(ctx, row, entry);
        return p.empty() ? std::string() : sReadFile(p);
    }

    struct Read {
        long lType;
        int32_t iAddr, iCnt;
    };
    rtu_test::RtuTestPort port;
    AutomationContext ctx;
    RtuEntry entry;
    AutomationRow row;
    std::string sRoot, sDir;
    std::unique_ptr<ReportList> list;
    std::unique_ptr<ReportWriter> writer;
    std::map<int32_t, report_test::Items> points;
    saltrune_test::FakeDbmCore db;
    std::set<int32_t> silent;  // addresses whose read is never answered
    bool bLateArrives = false; // ... until the next read
    std::vector<Read> reads;
};

}  // namespace writer_test
