// libFuzzer target: the input as the serial slave's "ModbusSlave%02d.1.cfg"
// and as the TCP slave daemon's configuration file, each read the way its
// program reads it (after the header, after the listening port), turned into
// the engine's attachment table and looked up for every unit address. A file
// that reads must write back to bytes that read the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "saltrune/files/slave_config.hpp"
#include "saltrune/slave_engine.hpp"
#include "saltrune/files/slave_tcp_config.hpp"

using saltrune::ByteReader;
using saltrune::ByteWriter;

namespace {

// Every unit address finds the first attachment that names it, or none.
template <class Rec>
void vCheckTable(const std::vector<Rec>& recs) {
    const std::vector<SlaveAttach> t = vAttachTable(recs);
    if (t.size() != recs.size() + 1 || t.back().lSlaveAddr != -1) std::abort();
    for (int a = 0; a < 256; ++a) {
        const int k = iAttGetAdr(t.data(), static_cast<uint8_t>(a));
        if (k >= 0 && t[static_cast<size_t>(k)].lSlaveAddr != a) std::abort();
    }
}

std::vector<uint8_t> vWritten(const ModbusSlaveConfig& c) {
    std::vector<uint8_t> b(c.uSize());
    ByteWriter w(b.data(), b.size());
    if (!c.bWrite(w) || !w.bOk() || w.uPos() != b.size()) std::abort();
    return b;
}

void vSerial(const uint8_t* p, size_t n) {
    ModbusSlaveConfig c;
    ByteReader r(p, n);
    if (c.bRead(r)) {
        const std::vector<uint8_t> once = vWritten(c);
        ModbusSlaveConfig again;
        ByteReader r2(once.data(), once.size());
        if (!again.bRead(r2) || vWritten(again) != once || again.atts != c.atts) std::abort();
    }
    if (n < ModuleConfigHeader::SIZE) return;
    ModbusSlaveConfig body;  // where the module start-up leaves the file
    ByteReader rb(p + ModuleConfigHeader::SIZE, n - ModuleConfigHeader::SIZE);
    if (body.bReadBody(rb)) vCheckTable(body.atts);
    if (n >= ModuleConfigHeader::SIZE + ModbusSlaveConfig::BODY_FIXED - 4) {
        std::vector<SlaveAttach> t;
        ByteReader ra(p + ModuleConfigHeader::SIZE + ModbusSlaveConfig::BODY_FIXED - 4,
                      n - ModuleConfigHeader::SIZE - ModbusSlaveConfig::BODY_FIXED + 4);
        bReadAttachList(ra, t);
        if (t.empty() || t.back().lSlaveAddr != -1) std::abort();
    }
}

void vTcp(const uint8_t* p, size_t n) {
    using saltrune::ModbusTcpSlaveConfig;
    ModbusTcpSlaveConfig c;
    ByteReader r(p, n);
    if (c.bReadFile(r)) {
        const std::vector<uint8_t> f = c.vFile();
        ModbusTcpSlaveConfig again;
        ByteReader r2(f.data(), f.size());
        if (f.size() != c.uFileSize() || !again.bReadFile(r2) || !(again == c)) std::abort();
    }
    if (n < 8) return;
    ModbusTcpSlaveConfig child;  // the daemon has taken header and port
    ByteReader rc(p + 8, n - 8);
    if (child.bReadAfterPort(rc)) vCheckTable(child.atts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vSerial(data, size);
    vTcp(data, size);
    return 0;
}
