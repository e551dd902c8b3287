// GENRPT on any template and system.xml, with the shared point database
// answering every typed read with points of the input's types and values:
// the call ends with 0 or 1, writes nothing outside its report directory
// and leaves no file open; an XML report it calls good is one an outside
// reader takes (no markup character unescaped in its texts).
// Input: u16 template length, the template, u16 system.xml length,
// system.xml, then 5 bytes a point (type, value) for the answers.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib_exchange.hpp"
#include "messaging.hpp"
#include "report_gen.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/wire.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "saltrune_test/fake_port.hpp"
#include "shell.hpp"

using namespace saltrune;
using namespace saltrune::plc;

namespace {

constexpr int OWN = 1, DBM3 = 2;

// The point database, the shared one: the points of each typed read made
// from the input's points, taken in turn, as the read comes.
void vAnswerFromPoints(saltrune_test::FakePort& port, saltrune_test::FakeDbmCore& db, const uint8_t* pPoints,
                       size_t uPoints) {
    port.onSend = [](const saltrune_test::FakePort::Sent& s) {
        if (s.uLen > MSG_TEXT_MAX) std::abort();
    };
    db.vBeforeRead([pPoints, uPoints, uAt = size_t{0}](saltrune_test::FakeDbmCore& d, int32_t lAddr, int32_t lCount) mutable {
        d.vClearPoints();
        for (int32_t k = 0; k < lCount && uAt + 5 <= uPoints; ++k, uAt += 5) {
            const uint32_t t = pPoints[uAt] % (dbm::PT_LAST + 1);
            // The wider stores: their bytes repeat the value.
            saltrune_test::Bytes v;
            for (size_t b = 0; b < dbm::PointSlot::uSize(t) - 4; ++b) v.push_back(pPoints[uAt + 1 + b % 4]);
            d.vSetPoint(lAddr + k, t, v);
        }
    });
    port.vPeer(DBM3, [&port, &db](const saltrune_test::FakePort::Sent& s) {
        ModuleMessage m;
        const size_t n = db.uAnswerRecorded(m, s.lType, s.uCmd, s.iReplyId, s.payload, DBM3);
        if (n) port.vDeliver(s.lType, m.uCmd, DBM3, std::vector<uint8_t>(m.abData, m.abData + ModuleMessage::uHave(n)), n);
    });
}

uint16_t u16(const uint8_t*& p, size_t& n) {
    if (n < 2) return 0;
    const uint16_t v = static_cast<uint16_t>(p[0] | (p[1] << 8));
    p += 2, n -= 2;
    return v;
}

std::string sTake(const uint8_t*& p, size_t& n, size_t uWant) {
    const size_t k = uWant < n ? uWant : n;
    std::string s(reinterpret_cast<const char*>(p), k);
    p += k, n -= k;
    return s;
}

struct Scratch {
    std::string sDir;
    Scratch() {
        char t[] = "/tmp/fuzzrptXXXXXX";
        if (!mkdtemp(t)) std::abort();
        sDir = t;
        std::filesystem::create_directories(sDir + "/rep");
        pRtdbQ = MSQID_Table_Init(4);
        MSQID_Store_Entry(pRtdbQ, "DBM03", DBM3);
        xMsgSettings().lWaitMs = 5;
    }
};

size_t uOpenFds() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scratch s;
    saltrune_test::FakePort port(OWN);
    saltrune_test::FakeDbmCore db;
    xMsgSettings().pPort = &port;
    lRootMSQID() = -1;
    const uint8_t* p = data;
    size_t n = size;
    const std::string sTemplate = sTake(p, n, u16(p, n));
    const std::string sSystem = sTake(p, n, u16(p, n));
    vAnswerFromPoints(port, db, p, n);
    std::ofstream(s.sDir + "/t.xml", std::ios::binary) << sTemplate;
    std::ofstream(s.sDir + "/system.xml", std::ios::binary) << sSystem;

    const size_t uFds = uOpenFds();
    const std::string sTpl = s.sDir + "/", sRep = s.sDir + "/rep/";
    ArgWord frame[GENRPT_ARGS + 1] = {reinterpret_cast<ArgWord>(sTpl.c_str()), reinterpret_cast<ArgWord>(sRep.c_str()),
                                      reinterpret_cast<ArgWord>("t"), 3, 4, reinterpret_cast<ArgWord>("dev"), 77};
    USP_genreport(frame);
    if (frame[GENRPT_ARGS] != 0 && frame[GENRPT_ARGS] != 1) std::abort();
    if (uOpenFds() != uFds) std::abort();
    // Only the two inputs beside the report directory.
    size_t uBeside = 0;
    for (const auto& e : std::filesystem::directory_iterator(s.sDir)) (void)e, ++uBeside;
    if (uBeside != 3) std::abort();
    for (const auto& e : std::filesystem::directory_iterator(sRep)) {
        const std::string sName = e.path().filename();
        // Never left as being written.
        if (sName.size() >= 4 && sName.compare(sName.size() - 4, 4, ".tmp") == 0) std::abort();
        if (frame[GENRPT_ARGS] == 0 && sName.rfind("t-3-4-", 0) == 0) {
            // A good XML report's texts: no markup character left bare.
            std::ifstream f(e.path(), std::ios::binary);
            const std::string b{std::istreambuf_iterator<char>(f), {}};
            for (size_t at = 0; (at = b.find("\t<tns:", at)) != std::string::npos; ++at) {
                const size_t gt = b.find('>', at), end = b.find("</tns:", at);
                if (gt == std::string::npos || end == std::string::npos || end < gt) std::abort();
                const std::string_view text(b.data() + gt + 1, end - gt - 1);
                if (text.find_first_of("<>\"") != std::string_view::npos) std::abort();
            }
        }
        std::filesystem::remove(e.path());
    }
    xMsgSettings().pPort = nullptr;
    return 0;
}
