// Lines caused by outside input (a peer's connection, a bad frame, an
// unasked-for message), limited per kind so that no peer grows the log:
// the first line of a kind is logged, the others of the same interval are
// only counted, and the first one after the interval is logged with that
// count. A shared kind keeps its state in a small file under /tmp/saltrune,
// so the connection processes of one daemon share it; any other kind (and a
// shared one whose file cannot be had) is limited within its process.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace saltrune {

struct DiagRateState {
    int64_t llSinceMs = -1;  // start of the interval of the last logged line; -1 none yet
    uint32_t uHeld = 0;      // lines of the kind dropped since then
};

// The pure step: 0 drops the line; otherwise 1 + the lines held back since
// the last logged one (the state then starts a new interval at llNowMs).
uint32_t uDiagRateStep(DiagRateState& s, int64_t llNowMs, int64_t llIntervalMs);

class DiagRate {
public:
    // sKind: a file-name word naming the kind ("MbTcpSlaved.closing").
    // llIntervalMs < 0: a minute, or SALTRUNE_DIAG_RATE_MS when set (so a
    // whole-process test sees the counts without waiting a minute).
    explicit DiagRate(const char* sKind, bool bShared = false, int64_t llIntervalMs = -1);
    // One line of the kind at llNowMs (monotonic ms; < 0: now).
    uint32_t uTake(int64_t llNowMs = -1);

private:
    std::string sPath_;
    int64_t llIntervalMs_;
    DiagRateState local_;
};

// vVxDiagLog through the limiter; a logged line after held ones ends with
// " (N more)". errno is kept for a %m of the format. True when the line was
// logged (a dump that goes with it follows it or is dropped with it).
bool vDiagLogRated(DiagRate& r, uint16_t uCode, const char* sFormat, ...) __attribute__((format(printf, 3, 4)));

// One kind per format, for a layer whose every check has a line of its own
// (a protocol's reply checks): the format's address names the kind, so call
// sites need no limiter each. Thread-safe; a table of uMaxKinds kinds, the
// formats beyond it sharing one more.
class DiagRateTable {
public:
    explicit DiagRateTable(int64_t llIntervalMs = -1, size_t uMaxKinds = 512);
    uint32_t uTake(const void* pKind, int64_t llNowMs = -1);
    // A kind named by a number (a node, a peer's address) for one line that
    // outside input repeats with many values.
    uint32_t uTakeKey(uint64_t uKey, int64_t llNowMs = -1);
    void vClear();  // every kind as if never logged

private:
    std::mutex mu_;
    int64_t llIntervalMs_;
    size_t uMaxKinds_;
    std::unordered_map<uint64_t, DiagRateState> kinds_;
    DiagRateState overflow_;
};

// vVxDiagLog limited per format through the process's table: the first line
// of a format, then one per interval with " (N more)". Only for formats
// that are literals (their address is the kind).
bool vDiagLogEach(uint16_t uCode, const char* sFormat, ...) __attribute__((format(printf, 2, 3)));
// vDiagLogEach for a format that several rows, nodes or RTUs share: each
// uWho of the format is a kind of its own.
bool vDiagLogEachOf(uint32_t uWho, uint16_t uCode, const char* sFormat, ...) __attribute__((format(printf, 3, 4)));
// vVxDiagLog limited per key through a table of the caller's: the first line
// for each key, then one per interval with " (N more)".
bool vDiagLogKeyed(DiagRateTable& t, uint64_t uKey, uint16_t uCode, const char* sFormat, ...)
    __attribute__((format(printf, 4, 5)));
// The table behind vDiagLogEach (a test whose cases each expect a first line
// clears it between them).
DiagRateTable& xDiagEachTable();

}  // namespace saltrune
