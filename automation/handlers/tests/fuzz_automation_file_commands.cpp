// MQTT file commands from any bytes: the first byte picks the form. Even:
// the bytes as hexadecimal text, as a queue file's name (its address and
// the name it is queued again under). Odd: a queue file whose name and
// content come from the bytes, taken by the handler against rows of every
// kind it serves, the pending point read as the input says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "handlers/mqtt_files.hpp"
#include "rtu_test_port.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"

namespace sa = saltrune::automation;
namespace fs = std::filesystem;

namespace {

const fs::path& rootDir() {
    static const fs::path* p = [] {
        char tmpl[] = "/tmp/fuzzqfileXXXXXX";
        auto* r = new fs::path(mkdtemp(tmpl));
        fs::create_directories(*r / "usr/saltrune/config/Channel01");
        fs::create_directories(*r / "tmp/saltrune");
        setenv("SALTRUNE_ROOT", r->c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(rootDir(), ec);
        });
        return r;
    }();
    return *p;
}

void vText(const uint8_t* p, size_t n) {
    std::vector<uint8_t> b(p, p + std::min(n, sa::COMMAND_RECORD_MAX));
    b.push_back(0);
    size_t uMade = 0;
    sa::vAsciiToBinary(b, &uMade);
    if (uMade > sa::HEX_PAIRS_MAX || uMade * 2 > n) std::abort();
    for (size_t k = uMade; k < b.size(); ++k)
        if (b[k] != 0) std::abort();
    const std::string s(reinterpret_cast<const char*>(p), n);
    (void)sa::oxAddressOf(s);
    (void)sa::bQueueName(s);
    std::tm tm{};
    (void)sa::sRequeueName(s, tm, 9);
}

AutomationRow xRow(int32_t lType, int32_t lData, int32_t lTrgR, int32_t lTrVal, int32_t lRun, int32_t lParm1) {
    AutomationRow r;
    r.lChannel = 1;
    r.lRtu = 7;
    r.lType = lType;
    r.lComms = -1;
    r.lData = lData;
    r.lTrigReg = lTrgR;
    r.lTrigVal = lTrVal;
    r.lRun = lRun;
    r.lParam1 = lParm1;
    return r;
}

void vQueueFile(const uint8_t* p, size_t n, bool bPrefix) {
    const fs::path q = rootDir() / "tmp/q_file";
    std::error_code ec;
    fs::remove_all(q, ec);
    fs::create_directories(q);
    const size_t uName = n > 0 ? std::min<size_t>(p[0], n - 1) : 0;
    std::string name = bPrefix ? "2021" : "";
    for (size_t k = 0; k < uName; ++k) {
        const char c = static_cast<char>(p[1 + k]);
        name.push_back(c == '/' || c == 0 ? '_' : c);
    }
    if (name.empty() || name == "." || name == "..") name = "2021~~1_7";
    if (name.size() > 200) name.resize(200);
    const size_t uAt = n > 0 ? 1 + uName : 0;
    {
        std::ofstream out(q / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(p + uAt), static_cast<std::streamsize>(n - uAt));
    }
    rtu_test::RtuTestPort port;
    sa::AutomationContext ctx;
    ctx.xExchange.vSetPort(&port);
    ctx.alChanQid[1] = 3;
    ctx.fnFindChannel = [](int ch, const char* s) {
        if (ch != 1) return -1;
        return std::string(s) == "DBM" ? 5 : 6;
    };
    const int32_t lPending = n > 1 ? p[n - 1] & 1 : 0;
    port.onSend = [&](const rtu_test::RtuTestPort::Sent& s) {
        if (s.uCmd != CMD_READ_TYPED) return;
        port.vAnswer(s.lType, s.uCmd | MSG_REPLY, 5,
                     rtu_test::words({7, 300, 1, static_cast<int32_t>(saltrune::dbm::PT_SINT32), lPending}));
    };
    ctx.aRows = {xRow(41, 500, 0, 0, 0, 0), xRow(42, 500, 0, 0, 0, 0), xRow(43, 500, 0, 0, 0, 0),
                xRow(4, 0, 0, 300, 1, 7),  xRow(0, 0, 1000, 0, 2, 0),  xRow(0, 0, 65534, 0, 0, 0)};
    AutomationRow own = xRow(201, 0, 0, 0, 0, 0);
    sa::RowState st;
    ctx.pRow = &own;
    ctx.pState = &st;
    ctx.uRowNum = 1;
    // A record queued again is taken again on the next call.
    for (int k = 0; k < 3; ++k) sa::vMQTT_Files(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    (void)rootDir();
    if (data[0] & 1)
        vQueueFile(data + 1, size - 1, (data[0] & 2) == 0);
    else
        vText(data + 1, size - 1);
    return 0;
}
