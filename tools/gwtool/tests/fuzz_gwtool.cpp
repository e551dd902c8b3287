// The bytes gwtool decodes from outside: reply slots (lines and PR's
// packing), module configuration files and statistics replies, tag files,
// UFF images, value texts and the JSON escaping. The first byte chooses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "point_text.hpp"
#include "publish_pack.hpp"
#include "saltrune/files/tag_names.hpp"
#include "slave_info.hpp"
#include "uff_check.hpp"
#include "write_values.hpp"

namespace {

// The stream is opened on the first call and kept for the life of the process, so the printing
// functions format their full text, nothing piles up on disk, and a long run does not use up one
// handle per input.
std::FILE* sink() {
    static std::FILE* f = std::fopen("/dev/null", "w");
    return f;
}

// One queue name for each SlaveKind, in the order of kKinds.
constexpr const char* kQueues[] = {"ModbusSlave01", "MbTcpSlave001", "DnpOutstation0", "MqttLegacyClient",
                                   "SparkplugPublisher1", "BacnetServer01", "TtyServer001", "HcpRbeServer1",
                                   "Other01"};
constexpr gwtool::SlaveKind kKinds[] = {
    gwtool::SlaveKind::ModbusSlave, gwtool::SlaveKind::MbTcpSlave, gwtool::SlaveKind::DnpOutstation,
    gwtool::SlaveKind::MqttClient,  gwtool::SlaveKind::Sparkplug,  gwtool::SlaveKind::Bacnet,
    gwtool::SlaveKind::TtyServer,   gwtool::SlaveKind::HcpRbe,     gwtool::SlaveKind::Other};
constexpr const char* kTypes[] = {"BOOLEAN", "UINT8",   "SINT8",  "UINT16", "SINT16", "UINT32", "SINT32",
                                  "REAL32",  "TEXT32", "TEXT256", "REAL64", "SINT64", "UINT64"};

}  // namespace

// The first byte modulo 7 picks the decoder, the second is that decoder's parameter, and the bytes
// after them are its input. For example 0x08 0x0A gives 8 % 7 = 1 and 10 % 9 = 1, so the rest is
// printed as the configuration of MbTcpSlave001. Inputs under two bytes have no parameter and are
// dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    std::FILE* out = sink();
    const uint8_t sel = data[0], arg = data[1];
    // A view into the fuzzer's buffer, not a copy; it is empty when the input is exactly two
    // bytes.
    const std::span<const uint8_t> rest(data + 2, size - 2);
    switch (sel % 7) {
        case 0: {
            gwtool::SlotReader r(rest);
            gwtool::PointItem p;
            while (r.bNext(p)) {
                gwtool::vWalkCsv(out, p, "t");
                gwtool::vWalkJson(out, p, "");
                gwtool::vListCsv(out, p, "");
                gwtool::vListJson(out, p, "t");
                (void)p.bNonZero();
            }
            // The same bytes go through the packer. The parameter is the slot count, and its
            // lowest bit is also the byte order, so odd counts pack big endian and even ones, 0
            // included, little endian.
            gwtool::xPackSlots(out, rest, arg, arg & 1);
            break;
        }
        case 1: gwtool::vPrintSlaveConfig(out, kQueues[arg % std::size(kQueues)], rest); break;
        case 2: gwtool::vPrintSlaveStats(out, kKinds[arg % std::size(kKinds)], rest); break;
        case 3: {
            saltrune::TagNames t;
            t.vSetText(std::string(rest.begin(), rest.end()));
            for (int32_t a : {0, 1, 7, 40001, 99999, 123456}) (void)t.sFind(a);
            break;
        }
        case 4:
            gwtool::iCheckUffImage(out, "f", rest, arg & 1 ? gwtool::UffCrcForm::Sealed : gwtool::UffCrcForm::TagInclusive);
            break;
        case 5: {
            // The copy supplies the terminating zero that c_str() needs and the raw input lacks. A
            // zero byte within the input ends the C string early.
            const std::string text(rest.begin(), rest.end());
            const gwtool::WriteType* t = gwtool::pWriteType(kTypes[arg % std::size(kTypes)]);
            // Larger than the widest value written, a 256-byte text; the writer is told the real
            // size.
            uint8_t b[300];
            saltrune::ByteWriter w(b, sizeof b);
            if (t) gwtool::bPutValue(*t, text.c_str(), arg & 0x80, w);
            break;
        }
        // Only the remainder 6 gets here.
        default: {
            const std::string s = gwtool::sJsonEscaped(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
            // No raw control byte may come out.
            for (unsigned char c : s)
                if (c < 0x20) __builtin_trap();
            break;
        }
    }
    return 0;
}
