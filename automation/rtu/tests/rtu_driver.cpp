// The requests against real programs, for the process tests: one request
// per line on standard input, one result line on standard output.
//
//   automation_rtu_driver <dbm qid> <scan qid>
//
//   typed RTU ADDR            -> "typed <result> <value>"
//   multi RTU ADDR COUNT      -> "multi <result> <hex of the 4*COUNT bytes>"
//   write RTU ADDR V...       -> "write <result>"
//   short RTU ADDR TEXT       -> "short <result>"
//   long RTU ADDR TEXT        -> "long <result>"
//   save RTU ADDR VALUE       -> "save <result>"
//   comms RTU                 -> "comms <result> <CommStatus>"   (Coms 0, channel 1)
//   wait MS                   -> sets the bound of every wait
// Each line also prints the milliseconds it took ("... ms=<n>").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <vector>

#include "rtu/rtu_directory.hpp"
#include "rtu/rtu_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"

using namespace saltrune::automation;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <dbm qid> <scan qid>\n", argv[0]);
        return 2;
    }
    const int32_t lDbm = std::atoi(argv[1]);
    const int32_t lScan = std::atoi(argv[2]);
    vVxDiagInit("RTUDRV");
    vVxDiagSet(DIAG_DUMP);
    _iMyMSQID = saltrune::iQueueCreate(IPC_PRIVATE);
    if (_iMyMSQID < 0) {
        std::perror("queue");
        return 1;
    }
    AutomationContext ctx;
    ctx.axScan[1].vKnow(lScan);
    ctx.uRowNum = 1;
    ctx.uRowNdx = 16;
    std::string line;
    std::printf("ready\n");
    std::fflush(stdout);
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        const auto t0 = std::chrono::steady_clock::now();
        std::ostringstream out;
        int rtu = 0, addr = 0;
        in >> rtu >> addr;
        if (cmd == "typed") {
            int32_t v = 0;
            const int32_t r = lGetDataTyped(ctx, uint16_t(addr), uint16_t(rtu), v, lDbm);
            out << "typed " << r << " " << v;
        } else if (cmd == "multi") {
            int count = 0;
            in >> count;
            std::vector<uint8_t> d(4 * size_t(count), 0xAA);
            const int32_t r = lGetMultiple(ctx, uint16_t(addr), uint16_t(count), uint16_t(rtu), d, lDbm);
            out << "multi " << r << " ";
            for (uint8_t b : d) {
                char h[3];
                std::snprintf(h, sizeof h, "%02x", b);
                out << h;
            }
        } else if (cmd == "write") {
            std::vector<int32_t> v;
            for (int32_t x; in >> x;) v.push_back(x);
            out << "write " << lWriteValuesToRtu(ctx, uint16_t(addr), uint16_t(v.size()), uint16_t(rtu), v, lDbm);
        } else if (cmd == "short" || cmd == "long") {
            std::string t;
            in >> t;
            const int32_t r = cmd == "short" ? lWriteShortStrToRtu(ctx, uint16_t(addr), uint16_t(t.size()), uint16_t(rtu), t, lDbm)
                                             : lWriteLongStrToRtu(ctx, uint16_t(addr), uint16_t(t.size()), uint16_t(rtu), t, lDbm);
            out << cmd << " " << r;
        } else if (cmd == "save") {
            int value = 0;
            in >> value;
            out << "save " << wSaveRtuStatus(ctx, lDbm, _iMyMSQID, rtu, addr, value);
        } else if (cmd == "comms") {
            AutomationRow row;
            row.lChannel = 1;
            row.lRtu = rtu;
            row.lComms = 0;
            RowState st;
            const int32_t r = lGetCommsStatus(ctx, nullptr, row, st);
            out << "comms " << r << " " << st.CommStatus;
        } else if (cmd == "wait") {
            ctx.xExchange.vSetWaitMs(rtu);
            out << "wait " << rtu;
        } else {
            out << "unknown";
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%s ms=%lld\n", out.str().c_str(), static_cast<long long>(ms));
        std::fflush(stdout);
    }
    saltrune::iQueueRemove(_iMyMSQID);
    return 0;
}
