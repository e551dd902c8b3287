// The table file reader and the reply cutting from any bytes: the first
// byte picks the family, the text up to the first NUL is the table file,
// what follows is a reply as the port would give it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "cellular/monitor/value_table.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "reply_cut.hpp"
#include "table_file.hpp"

using namespace saltrune::cellmon;

namespace {

// Every table command answered with the input's reply; every channel has
// a database, the type query answers REAL-64 for even addresses.
class ReplyIo : public MonitorIo {
public:
    std::string reply;
    size_t at = 0;
    bool bDbm = true;
    bool bPortOpen() const override { return true; }
    void vFlush() override {}
    int iWrite(const char*, size_t n) override {
        at = 0;
        return static_cast<int>(n);
    }
    ssize_t lRead(char* p, size_t n) override {
        const size_t k = std::min(n, reply.size() - at);
        std::memcpy(p, reply.data() + at, k);
        at += k;
        return static_cast<ssize_t>(k);
    }
    void vSleepUs(long us) override { clock.tv_usec = (clock.tv_usec + us) % 1000000; }
    int iGetClock(timeval* tv) override {
        *tv = clock;
        return 0;
    }
    int iSetClock(const timeval& tv) override {
        clock = tv;
        return 0;
    }
    int32_t iDbmQueue(int) const override { return bDbm ? 5 : 0; }
    bool bRootKnown() const override { return true; }
    int iSendNoWait(int32_t, const ModuleMessage&, size_t uLen) override { return uLen <= sizeof(ModuleMessage) ? 0 : -1; }
    ssize_t lExchange(int32_t, ModuleMessage& m, size_t uLen) override {
        saltrune::ByteReader r(m.abData, 8);
        r.i32();
        const int32_t a = r.i32();
        db.vSetType(a, (a & 1) ? saltrune::dbm::PT_UINT8 : saltrune::dbm::PT_REAL64);
        return static_cast<ssize_t>(db.uAnswer(m, uLen, 5));
    }
    int32_t iOwnQueue() const override { return 6; }
    int iRunProgram(const std::vector<std::string>&) override { return 0; }
    int iRunShell(const std::string&) override { return 0; }
    timeval clock{1800000000, 0};
    saltrune_test::FakeDbmCore db;
};

std::string sScratch;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The table's files land in a scratch root, never in the real /tmp.
    char t[] = "/tmp/fuzz_cell_values.XXXXXX";
    sScratch = mkdtemp(t);
    setenv("SALTRUNE_ROOT", sScratch.c_str(), 1);
    mkdir((sScratch + "/tmp").c_str(), 0700);
    mkdir((sScratch + "/tmp/saltrune").c_str(), 0700);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(sScratch, ec);
    });
    return 0;
}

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

    // A few whole cycles over the same table and reply.
    if (t.uRows > 64) return 0;
    const std::string sTable = sScratch + "/CellMonitor.conf";
    if (FILE* out = std::fopen(sTable.c_str(), "w")) {
        std::fwrite(table.data(), 1, table.size(), out);
        std::fclose(out);
    }
    ReplyIo io;
    io.reply = nul == std::string::npos ? all : all.substr(nul + 1);
    io.bDbm = (data[0] & 4) == 0;
    ValueTable vt(f, io);
    vt.bLoad(sTable, sScratch + "/MultiAts.txt");
    for (int k = 0; k < 3; ++k) vt.bTableCycle();
    return 0;
}
