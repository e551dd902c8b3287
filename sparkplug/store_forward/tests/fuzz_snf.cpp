// The store-and-forward module fed arbitrary bytes where it reads outside
// input: its configuration body, typed RBE read replies, the tail of a
// daily file it goes on appending to, the log channel and a watched
// process's status answer. The first byte picks the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "snf_world.hpp"

using namespace snftest;

namespace {

std::vector<uint8_t> vConfig(const char* sMonitor, uint32_t uPace) {
    StoreForwardConfig c;
    std::strncpy(c.rec.acProcess, sMonitor, sizeof c.rec.acProcess);
    c.rec.wRbeFlags = 1;
    c.rec.uPacingSec = uPace;
    std::strncpy(c.rec.acStorage, "/tmp/sdcard1/", sizeof c.rec.acStorage);
    c.rec.wDaysToRetain = 3;
    c.rec.wDeliveryMode = 2;
    c.rtus = {{1, 5}};
    std::vector<uint8_t> f = c.vFile();
    return std::vector<uint8_t>(f.begin() + 4, f.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        ::unsetenv("SALTRUNE_ROOT");
        return true;
    }();
    (void)once;
    if (size < 1) return 0;
    const uint8_t pick = data[0] % 5;
    const std::vector<uint8_t> in(data + 1, data + size);
    World w;
    w.rootNames["SparkplugPublisher0"] = WATCHED;
    w.rootNames["HcpRbeServer0"] = WATCHED;
    w.vPoint(40001, saltrune::dbm::PT_UINT16, vLe(1, 4));
    snf::StoreAndForward s{w, w, OWN};
    switch (pick) {
    case 0:  // the configuration body after the module header
        if (s.iConfigure(in) == 0) {
            s.vSetUp({"StoreAndForward0", "SNFWD0"});
            s.vCycle();
        }
        break;
    case 1:  // a typed RBE read reply
        if (s.iConfigure(vConfig("none", 5)) == 0) {
            s.vSetUp({"StoreAndForward0", "SNFWD0"});
            w.rawRead = in;
            w.bRawRead = true;
            s.vCycle();
        }
        break;
    case 2:  // the day's file as the module finds it at its start
        w.dirs.insert("/tmp/sdcard1/SNF01_00005");
        w.files["/tmp/sdcard1/SNF01_00005/North_Field~Pump_5~20261210.csv"].assign(in.begin(), in.end());
        if (s.iConfigure(vConfig("none", 0)) == 0) {
            s.vSetUp({"StoreAndForward0", "SNFWD0"});
            s.vCycle();
            snf::bTailNeedsLineEnd(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
        }
        break;
    case 3:  // log-channel messages: a command word, then the bytes
        if (s.iConfigure(vConfig("none", 5)) == 0 && in.size() >= 4) {
            uint32_t cmd;
            std::memcpy(&cmd, in.data(), 4);
            const std::vector<uint8_t> body(in.begin() + 4, in.end());
            w.vDeliver(MT_SPB_PARENT, cmd, 77, body, 8 + (body.size() < 4040 ? body.size() : 4040));
            s.bTick();
        }
        break;
    default:  // a watched process's CMD_MOD_STAT answer
        if (s.iConfigure(vConfig("HcpRbeServer0", 5)) == 0) {
            s.vSetUp({"StoreAndForward0", "SNFWD0"});
            w.watchedReply = in;
            s.vCycle();
        }
        break;
    }
    return 0;
}
