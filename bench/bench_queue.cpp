// Request/reply round trip to a forked server process over System V queues
// (ping_pong.hpp): once through the library's message helpers, once with
// bare msgsnd/msgrcv on a plain struct of the same 16 bytes, so the
// difference is the helpers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <system_error>
#include <thread>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ping_pong.hpp"
#include "saltrune/message.hpp"

// Every program linking ModRuntime defines these; this binary does it here.
uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

namespace {

using namespace std::chrono_literals;

using namespace bench_ping;

// The reply taken by a plain blocking receive, or by the bounded one that
// modules wait for answers with (its watchdog must add nothing per trip).
void vLibraryTrips(benchmark::State& state, bool bBounded) {
    PingPong pp(false, vServeLibrary);
    if (pp.error()) {
        state.SkipWithError(pp.error());
        return;
    }
    ModuleMessage req = {};
    ModuleMessage rep = {};
    req.lType = kType;
    req.uCmd = kCmdPing;
    req.iReplyId = pp.iRep;
    uint64_t n = 0;

    for (auto _ : state) {
        const auto iWord = static_cast<int32_t>(static_cast<uint32_t>(++n));
        req.vSetWord0(iWord);
        if (saltrune::iMsgSend(pp.iReq, &req, uSendLen(4)) != 0) {
            state.SkipWithError("request send failed");
            break;
        }
        ssize_t got;
        do {
            got = bBounded ? saltrune::lMsgRecvWithin(pp.iRep, &rep, MSG_TEXT_MAX, kType, 5000)
                           : saltrune::lMsgRecv(pp.iRep, &rep, MSG_TEXT_MAX, kType);
        } while (got < 0 && errno == EINTR);
        if (got != static_cast<ssize_t>(uSendLen(4)) || rep.uCmd != (kCmdPing | MSG_REPLY) ||
            rep.iWord0() != iWord) {
            state.SkipWithError(rep.uCmd == kCmdServerGone ? "server ended" : "bad reply");
            break;
        }
        pp.vProgress(n);
    }
}

void BM_RoundTripLibrary(benchmark::State& state) { vLibraryTrips(state, false); }
void BM_RoundTripBounded(benchmark::State& state) { vLibraryTrips(state, true); }
// CPU time would leave out the wait for the server; the round trip is wall time.
BENCHMARK(BM_RoundTripLibrary)->UseRealTime();
BENCHMARK(BM_RoundTripBounded)->UseRealTime();

void BM_RoundTripBare(benchmark::State& state) {
    PingPong pp(true, vServeBare);
    if (pp.error()) {
        state.SkipWithError(pp.error());
        return;
    }
    BareMsg req = {kType, kCmdPing, pp.iRep, 0, 0};
    BareMsg rep = {};
    uint64_t n = 0;

    for (auto _ : state) {
        req.iWord = static_cast<int32_t>(static_cast<uint32_t>(++n));
        if (msgsnd(pp.iReq, &req, kBareLen, IPC_NOWAIT) != 0) {
            state.SkipWithError("request send failed");
            break;
        }
        ssize_t got;
        do {
            got = msgrcv(pp.iRep, &rep, kBareLen, kType, 0);
        } while (got < 0 && errno == EINTR);
        if (got != static_cast<ssize_t>(kBareLen) || rep.uCmd != (kCmdPing | MSG_REPLY) ||
            rep.iWord != req.iWord) {
            state.SkipWithError(rep.uCmd == kCmdServerGone ? "server ended" : "bad reply");
            break;
        }
        pp.vProgress(n);
    }
}
BENCHMARK(BM_RoundTripBare)->UseRealTime();

}  // namespace
