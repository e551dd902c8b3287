// Every fixed record of the shared headers, from its field list: filled with
// a distinct pattern it writes exactly its size, reads back into a fresh
// record that writes the same bytes again, and a read one byte short fails.
// A new record needs only its line in kRecords.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "hex_bytes.hpp"
#include "saltrune/files/automation_config.hpp"
#include "saltrune/files/config_header.hpp"
#include "saltrune/files/core_config.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/files/dnp_outstation_config.hpp"
#include "saltrune/files/json_publisher_config.hpp"
#include "saltrune/files/module_files.hpp"
#include "saltrune/files/mqtt_client_config.hpp"
#include "saltrune/files/mqtt_rbe_config.hpp"
#include "saltrune/files/plc_config.hpp"
#include "saltrune/files/rbe_refresher_config.hpp"
#include "saltrune/record.hpp"
#include "saltrune/clients/request_deadline.hpp"
#include "saltrune/files/rtu_circuit.hpp"
#include "saltrune/files/rtu_config.hpp"
#include "saltrune/files/rtu_config_families.hpp"
#include "saltrune/clients/scan_records.hpp"
#include "saltrune/serial/serial_settings.hpp"
#include "saltrune/files/slave_config.hpp"
#include "saltrune/files/solvane_config.hpp"
#include "saltrune/files/sparkplug_config.hpp"
#include "saltrune/files/store_forward_config.hpp"
#include "saltrune/files/uff_format.hpp"
#include "saltrune/files/web_poster_config.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
namespace rc = saltrune::rtucfg;

// Gives every field a value of its own: the bytes of each number count up
// from where the last field stopped, texts take their longest form.
class Filler {
public:
    template <class R>
    void vFill(R& rec) {
        std::apply([&](const auto&... f) { (vField(rec, f), ...); }, R::FIELDS);
    }
    template <class R, class Tuple>
    void vFill(R& rec, const Tuple& list) {
        std::apply([&](const auto&... f) { (vField(rec, f), ...); }, list);
    }

private:
    template <class V>
    void vValue(V& v) {
        if constexpr (std::is_array_v<V> || requires { std::tuple_size<V>::value; }) {
            for (auto& e : v) vValue(e);
        } else if constexpr (saltrune::rec::Record<V>) {
            vFill(v);
        } else {
            uint8_t b[sizeof(V)];
            for (auto& x : b) x = next_++;
            std::memcpy(&v, b, sizeof b);
        }
    }
    template <class R, class T, class V>
    void vField(R& rec, V T::*p) {
        vValue(rec.*p);
    }
    template <class R, size_t N>
    void vField(R&, saltrune::Pad<N>) {}
    template <class R, class V, V K>
    void vField(R&, saltrune::Constant<V, K>) {}
    template <class R, size_t N, size_t L, class T>
    void vField(R& rec, saltrune::Text<N, L, T> t) {
        std::string s;
        for (size_t i = 0; i < L; ++i) s.push_back(static_cast<char>('A' + (next_++ % 26)));
        rec.*t.p = s;
    }
    template <class R, size_t From, size_t N, class T, class A>
    void vField(R& rec, saltrune::Slice<From, N, T, A> s) {
        for (size_t i = From; i < From + N; ++i) vValue((rec.*s.p)[i]);
    }

    uint8_t next_ = 1;
};

// The record's own read and write where it has them, else the generic ones.
template <class R>
bool bRead(saltrune::ByteReader& r, R& v) {
    if constexpr (requires { v.bRead(r); }) return v.bRead(r);
    else return saltrune::bReadFields(r, v);
}
template <class R>
bool bWrite(saltrune::ByteWriter& w, const R& v) {
    if constexpr (requires { v.bWrite(w); }) return v.bWrite(w);
    else return saltrune::bWriteFields(w, v);
}

template <class R>
Bytes vWritten(const R& v, size_t room) {
    Bytes b(room, 0xEE);
    saltrune::ByteWriter w(b.data(), b.size());
    if (!bWrite(w, v)) return {};
    b.resize(w.uPos());
    return b;
}

template <class R>
class RecordRoundTrip : public ::testing::Test {};

using kRecords = ::testing::Types<
    ModuleConfigHeader, SerialSettings, CoreConfig, SlaveAttachRecord, saltrune::ChannelRecord,
    rc::RtuFrame, rc::ModbusPollRecord, rc::ModbusParams, rc::SosParams,
    saltrune::CirTcpAddress, saltrune::CirSerial, saltrune::CirRedundant, saltrune::CirVirtual,
    saltrune::CirBell202, saltrune::CirMbPlus, saltrune::CirDhPlus, saltrune::CirDh232,
    saltrune::scan::ScanRtuRecord, saltrune::scan::ScanRecord, saltrune::scan::SeqRtuRecord,
    saltrune::scan::PollRequest, saltrune::scan::ScanRtuStatus,
    saltrune::dbm::DbmWriteBlock, saltrune::dbm::DbmReadRequest, saltrune::dbm::QualityWrite,
    saltrune::dbm::RbeCheckRequest, saltrune::dbm::RbeReadRequest, saltrune::dbm::RbeCtrlRequest,
    saltrune::dbm::DbmCfgNodeHead,
    saltrune::RequestDeadline, saltrune::UffHeader, saltrune::UffEntry, saltrune::DnpClassEntry,
    rc::df1::Params, rc::df1::PollRecordNew, rc::df1::PollRecordOld, rc::df1::ModelRecord,
    rc::cip::Extension, rc::cip::Params, rc::cip::PollRecord,
    rc::prot::PollRecord, rc::prot::SosRecord, rc::prot::Extension, rc::prot::Params, rc::prot::ShortParams,
    rc::roc::PollRecord, rc::tano::PollRecord,
    rc::totalflow::Station, rc::totalflow::ExtendedStation, rc::totalflow::Params, rc::totalflow::ExtendedParams,
    rc::totalflow::PollRecord,
    rc::melsec::Extension, rc::melsec::Params, rc::melsec::PollRecord,
    rc::valmet::Extension, rc::valmet::Params, rc::valmet::PollRecord,
    rc::bacnet::Extension, rc::bacnet::Params, rc::bacnet::PollRecord,
    rc::dnp::Extension, rc::dnp::Params, rc::dnp::PollRecord,
    rc::s7::Extension, rc::s7::Params, rc::s7::PollRecord,
    RbeRtuPair, JsonPublisherOptions, JsonTopicEntry, SparkplugEzRecord, SparkplugEzConfig, SparkplugRbeRecord,
    SparkplugBrokerEntry, StoreForwardRecord,
    AutomationSettings, AutomationRow, MdSystemSettings, MdBroker, MeasurementSettings, MeasurementRow,
    ReportDefinitionHead, ReportField, MeterGroupFile, MeterFile,
    saltrune::WebPosterUrl, saltrune::WebPosterHead, saltrune::RefreshRecord, saltrune::PlcSerialPort,
    saltrune::PlcModuleHead,
    saltrune::MqttRbeHeader,
    MqttClientConfig, MqttHostRecord, MqttLoginBlock, SolvanePublish, SolvanePublisherConfig>;
TYPED_TEST_SUITE(RecordRoundTrip, kRecords);

TYPED_TEST(RecordRoundTrip, WritesItsSizeAndReadsBackWhatItWrote) {
    using R = TypeParam;
    constexpr size_t kSize = saltrune::uFieldsSize(R::FIELDS);
    if constexpr (requires { R::SIZE; }) static_assert(R::SIZE == kSize);
    ASSERT_GT(kSize, 0u);

    R a;
    Filler().vFill(a);
    const Bytes once = vWritten(a, kSize + 8);
    ASSERT_EQ(once.size(), kSize) << "written length";
    EXPECT_TRUE(vWritten(a, kSize - 1).empty()) << "a write into one byte less fails";

    R b;
    saltrune::ByteReader r(once.data(), once.size());
    ASSERT_TRUE(bRead(r, b));
    EXPECT_EQ(r.uLeft(), 0u) << "the read takes the whole record";
    EXPECT_EQ(vWritten(b, kSize), once) << "read back, the record writes the same bytes";

    R c;
    saltrune::ByteReader shortReader(once.data(), once.size() - 1);
    EXPECT_FALSE(bRead(shortReader, c)) << "a read from one byte less fails";
}

// ------------------------------------------------------ layouts, as bytes

// Pads are written as zeros and skipped on reading; a constant is written
// and checked.
TEST(Records, PadsAndConstantsAsStored) {
    saltrune::CirMbPlus mb;
    mb.key = 0x01020304;
    const uint8_t path[] = {1, 2, 3, 4, 5};
    std::memcpy(mb.path, path, sizeof path);
    mb.card = -2;
    EXPECT_EQ(vWritten(mb, 64), modbus_test::hex("04030201 0102030405 000000 FEFFFFFF"));
    Bytes stored = modbus_test::hex("04030201 0102030405 ABCDEF 07000000");
    saltrune::CirMbPlus back;
    saltrune::ByteReader r(stored.data(), stored.size());
    ASSERT_TRUE(back.bRead(r));
    EXPECT_EQ(back.card, 7);

    struct {
        const char* label;
        const char* hex;
        bool ok;
        uint32_t giveUp;
    } const cases[] = {
        {"trailer", "47495645 10000000", true, 16},
        {"wrong magic", "47495646 10000000", false, 0},
        {"short", "47495645 100000", false, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        const Bytes b = modbus_test::hex(k.hex);
        saltrune::ByteReader rd(b.data(), b.size());
        saltrune::RequestDeadline d;
        EXPECT_EQ(d.bRead(rd), k.ok);
        if (k.ok) {
            EXPECT_EQ(d.uGiveUpMs, k.giveUp);
        }
    }
    EXPECT_EQ(vWritten(rc::df1::ModelRecord{30007}, 16), modbus_test::hex("04000000 37750000"));
}

// A text field holds at most L characters in N bytes; a full one has no NUL.
TEST(Records, TextFields) {
    CoreConfig cc;
    cc.header = {1, 1};
    cc.sSystemName = std::string(40, 'x');  // longer than its field: cut
    cc.uSystemNumber = 5;
    cc.uPortResources = 3;
    const Bytes b = vWritten(cc, 64);
    ASSERT_EQ(b.size(), CoreConfig::SIZE);
    EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 36), Bytes(32, 'x'));
    CoreConfig back;
    saltrune::ByteReader r(b.data(), b.size());
    ASSERT_TRUE(back.bRead(r));
    EXPECT_EQ(back.sSystemName, std::string(32, 'x'));
    EXPECT_EQ(back.uPortResources, 3u);

    // A line end ends the name as a NUL does.
    Bytes withNewline = b;
    std::memcpy(&withNewline[4], "PUMP\nSTATION", 12);
    saltrune::ByteReader r2(withNewline.data(), withNewline.size());
    ASSERT_TRUE(back.bRead(r2));
    EXPECT_EQ(back.sSystemName, "PUMP");

    // The UFF source field is 32 bytes of which 31 count.
    Bytes img(saltrune::UFF_HEADER_SIZE, 0);
    std::memset(&img[saltrune::UFF_OFF_SOURCE], 'S', 32);
    saltrune::UffHeader h;
    ASSERT_TRUE(h.bRead(img));
    EXPECT_EQ(h.sSource, std::string(31, 'S'));
    EXPECT_FALSE(h.bRead(std::span<const uint8_t>(img.data(), img.size() - 1)));
}

// The DNP3 outstation's attachment block in both forms: the extended one
// puts the string points' words behind the four input kinds of each group.
TEST(Records, DnpAttachmentBlocks) {
    saltrune::DnpOutstationAttach a;
    a.uAddress = 0x0A;
    a.wChannel = 1;
    a.wRtu = 2;
    a.uFreeze = 3;
    a.uUnsolicited = 4;
    for (size_t i = 0; i < a.auVariation.size(); ++i) a.auVariation[i] = 0x10 + static_cast<uint32_t>(i);
    for (size_t i = 0; i < 4; ++i) {
        a.auEventCount[i] = 0x20 + static_cast<uint32_t>(i);
        a.auEventAddress[i] = 0x30 + static_cast<uint32_t>(i);
    }
    for (size_t i = 0; i < 6; ++i) {
        a.auStaticAddress[i] = 0x40 + static_cast<uint32_t>(i);
        a.auStaticCount[i] = 0x50 + static_cast<uint32_t>(i);
    }
    a.uStringQueue = 0xE1;
    a.uStringAddress = 0xE2;
    a.uStringCount = 0xE3;
    a.classes[1] = {{7, 1, 9}};

    auto words = [](std::initializer_list<uint32_t> w) {
        Bytes b;
        for (uint32_t v : w)
            for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
        return b;
    };
    const Bytes head = words({0x0A, 0x00020001, 3, 4});
    const Bytes tables = modbus_test::hex("00000000 08000000 00000000 0700 0100 09000000");
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Bytes compact =
        cat({head, words({0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19}), words({0x20, 0x21, 0x22, 0x23}),
             words({0x30, 0x31, 0x32, 0x33}), words({0x40, 0x41, 0x42, 0x43, 0x44, 0x45}),
             words({0x50, 0x51, 0x52, 0x53, 0x54, 0x55}), tables});
    const Bytes extended = cat({head, words({0x10, 0x11, 0x12, 0x13, 0, 0x14, 0x15, 0x16, 0x17, 0, 0x18, 0x19}),
                                words({0x20, 0x21, 0x22, 0x23, 0xE1}), words({0x30, 0x31, 0x32, 0x33, 0}),
                                words({0x40, 0x41, 0x42, 0x43, 0xE2, 0x44, 0x45}),
                                words({0x50, 0x51, 0x52, 0x53, 0xE3, 0x54, 0x55}), tables});
    ASSERT_EQ(compact.size(), saltrune::DnpOutstationAttach::COMPACT_BLOCK + 12 + 8);
    ASSERT_EQ(extended.size(), saltrune::DnpOutstationAttach::EXTENDED_BLOCK + 12 + 8);

    for (bool ext : {false, true}) {
        SCOPED_TRACE(ext ? "extended" : "compact");
        const Bytes& want = ext ? extended : compact;
        Bytes b(want.size() + 4);
        saltrune::ByteWriter w(b.data(), b.size());
        ASSERT_TRUE(a.bWrite(w, ext));
        b.resize(w.uPos());
        EXPECT_EQ(b, want);
        saltrune::DnpOutstationAttach back;
        saltrune::ByteReader r(want.data(), want.size());
        ASSERT_TRUE(back.bRead(r, ext));
        if (!ext) {
            // The compact block has no string words.
            back.uStringQueue = a.uStringQueue;
            back.uStringAddress = a.uStringAddress;
            back.uStringCount = a.uStringCount;
        }
        EXPECT_EQ(back, a);
    }
}

// The circuit section's framing words with and without the command-table word.
TEST(Records, CircuitHeadForms) {
    struct {
        const char* label;
        bool bCmd;
        const char* hex;
        bool ok;
        uint32_t uCmd, uPaths;
    } const cases[] = {
        {"with the word", true, "30000000 20000000 86000000 01000000", true, 0x86, 1},
        {"without", false, "30000000 20000000 01000000", true, 0, 1},
        {"L below the path-count word", false, "03000000 20000000 01000000", false, 0, 1},
        {"short", true, "30000000 20000000 86000000 0100", false, 0, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        const Bytes b = modbus_test::hex(k.hex);
        saltrune::ByteReader r(b.data(), b.size());
        rc::CircuitHead h;
        h.uCmdBytes = 77;  // a read without the word leaves none behind
        EXPECT_EQ(h.bRead(r, k.bCmd), k.ok);
        if (!k.ok) continue;
        EXPECT_EQ(h.uPollBytes, 0x20u);
        EXPECT_EQ(h.uCmdBytes, k.uCmd);
        EXPECT_EQ(h.uPaths, k.uPaths);
        Bytes out(16);
        saltrune::ByteWriter w(out.data(), out.size());
        ASSERT_TRUE(h.bWrite(w, k.bCmd));
        out.resize(w.uPos());
        EXPECT_EQ(out, b);
    }
}

// Offsets the UFF tools patch by hand agree with the header's field list.
TEST(Records, FieldOffsets) {
    EXPECT_EQ(saltrune::uFieldOffset<7>(saltrune::UffHeader::FIELDS), saltrune::UFF_OFF_COUNT);
    EXPECT_EQ(saltrune::uFieldOffset<4>(rc::dnp::PollRecord::FIELDS), 14u) << "the two zero bytes";
    EXPECT_EQ(saltrune::uFieldOffset<5>(rc::dnp::PollRecord::FIELDS), 16u) << "the run-time word";
    EXPECT_EQ(saltrune::uFieldOffset<4>(rc::cip::Params::FIELDS), 16u) << "the extension block";
    EXPECT_EQ(saltrune::uFieldOffset<5>(rc::totalflow::ExtendedParams::FIELDS), 48u) << "circuit bytes";
}

// The port word is there only when the file gives one.
TEST(Records, WatchdogPortWordIsOptional) {
    struct Case {
        const char* label;
        const char* hex;
        bool ok, bPort;
        uint32_t uWord, uPort;
    } const cases[] = {
        {"period only", "05 00 00 80", true, false, 0x80000005u, 0},
        {"period and port", "0A 00 00 00 78 03 00 00", true, true, 10, 0x378},
        {"port word cut short", "0A 00 00 00 78 03", true, false, 10, 0},
        {"no period word", "0A 00", false, false, 0, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        const Bytes b = modbus_test::hex(k.hex);
        saltrune::ByteReader r(b.data(), b.size());
        saltrune::WatchdogRecord rec;
        ASSERT_EQ(rec.bRead(r), k.ok);
        if (!k.ok) continue;
        EXPECT_EQ(rec.bPortGiven, k.bPort);
        EXPECT_EQ(rec.uWord, k.uWord);
        EXPECT_EQ(rec.uPort, k.uPort);
        Bytes out(saltrune::WatchdogRecord::MAX_SIZE);
        saltrune::ByteWriter w(out.data(), out.size());
        ASSERT_TRUE(rec.bWrite(w));
        out.resize(w.uPos());
        EXPECT_EQ(out, Bytes(b.begin(), b.begin() + (k.bPort ? 8 : 4)));
    }
}

}  // namespace
