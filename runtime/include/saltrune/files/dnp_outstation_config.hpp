// DnpOutstationConfig: the configuration file of one DNP3 outstation,
// "DnpOutstation%d.1.cfg" ("DnpOutstation%02d.1.cfg" once a unit has ten or
// more outstations), as the configuration compiler writes it. Header-only.
//
//   0  ModuleConfigHeader: version 1; revision 10 with the extended
//      attachment blocks (string points), else 1
//   4  uint32 master address, link time-out (ms), link retries, application
//      time-out (ms), event pacing (ms), RBE retries, flags (bits 0-2 the
//      point database's RBE class, FLAG_* below)
//  32  uint32 link kind: 1 serial, 3 network
//  36  uint32 kind word (0 network, 1 serial)
//  40  uint32 port: COM number or TCP port
//  44  SerialSettings of the COM port (serial only)
//   .  uint32 attachment count, then the attachments
//
// Attachment: its block (compact, 136 bytes; extended, 160), three uint32
// class-table sizes in bytes, then the three tables of 8-byte entries
// (uint16 start, uint16 object kind, uint32 count).
//
// Compact block: uint32 DNP3 address, uint16 channel, uint16 RTU, uint32
// freeze method, uint32 unsolicited classes; ten uint32 variations (events:
// binary input, analog input, counter, frozen counter; then static: binary
// input, analog input, binary counter, frozen counter, binary output, analog
// output); four event counts; four event addresses; six static addresses;
// six static counts. The extended block gives the string points a slot in
// each group, after the four input kinds: a reserved 0 after the event
// variations and after the first four static variations, the string event
// queue size after the event counts, a reserved 0 after the event addresses,
// the string address after the first four static addresses and the number of
// strings after the first four static counts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "saltrune/files/config_header.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/record.hpp"
#include "saltrune/serial/serial_settings.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

struct DnpClassEntry {
    uint16_t wStart = 0;
    uint16_t wKind = 0;  // 0 binary, 1 analog, 2 counter, 3 frozen counter inputs
    uint32_t uCount = 0;
    static constexpr auto FIELDS = fields(&DnpClassEntry::wStart, &DnpClassEntry::wKind, &DnpClassEntry::uCount);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 8);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
    bool operator==(const DnpClassEntry&) const = default;
};

struct DnpOutstationAttach {
    static constexpr size_t EVENT_KINDS = 4;
    static constexpr size_t STATIC_KINDS = 6;
    static constexpr size_t CLASSES = 3;
    static constexpr size_t COMPACT_BLOCK = 136;
    static constexpr size_t EXTENDED_BLOCK = 160;

    uint32_t uAddress = 0;
    uint16_t wChannel = 0;
    uint16_t wRtu = 0;
    uint32_t uFreeze = 0;
    uint32_t uUnsolicited = 0;
    std::array<uint32_t, EVENT_KINDS + STATIC_KINDS> auVariation{};
    std::array<uint32_t, EVENT_KINDS> auEventCount{};
    std::array<uint32_t, EVENT_KINDS> auEventAddress{};
    std::array<uint32_t, STATIC_KINDS> auStaticAddress{};
    std::array<uint32_t, STATIC_KINDS> auStaticCount{};
    // Extended block only.
    uint32_t uStringAddress = 0;
    uint32_t uStringCount = 0;
    uint32_t uStringQueue = 0;
    std::array<std::vector<DnpClassEntry>, CLASSES> classes;

    bool operator==(const DnpOutstationAttach&) const = default;

    using A = DnpOutstationAttach;
    // The compact block.
    static constexpr auto COMPACT_FIELDS =
        fields(&A::uAddress, &A::wChannel, &A::wRtu, &A::uFreeze, &A::uUnsolicited, &A::auVariation, &A::auEventCount,
               &A::auEventAddress, &A::auStaticAddress, &A::auStaticCount);
    static_assert(uFieldsSize(COMPACT_FIELDS) == COMPACT_BLOCK);
    // The extended block: the string points' words after the four input kinds
    // of each group (reserved words are 0).
    static constexpr auto EXTENDED_FIELDS =
        fields(&A::uAddress, &A::wChannel, &A::wRtu, &A::uFreeze, &A::uUnsolicited, slice<0, 4>(&A::auVariation),
               pad<4>, slice<4, 4>(&A::auVariation), pad<4>, slice<8, 2>(&A::auVariation), &A::auEventCount,
               &A::uStringQueue, &A::auEventAddress, pad<4>, slice<0, 4>(&A::auStaticAddress), &A::uStringAddress,
               slice<4, 2>(&A::auStaticAddress), slice<0, 4>(&A::auStaticCount), &A::uStringCount,
               slice<4, 2>(&A::auStaticCount));
    static_assert(uFieldsSize(EXTENDED_FIELDS) == EXTENDED_BLOCK);

    bool bWrite(ByteWriter& w, bool extended) const {
        if (extended)
            bWriteFields(w, *this, EXTENDED_FIELDS);
        else
            bWriteFields(w, *this, COMPACT_FIELDS);
        for (const auto& c : classes) w.u32(static_cast<uint32_t>(c.size() * DnpClassEntry::SIZE));
        for (const auto& c : classes)
            for (const auto& e : c) e.bWrite(w);
        return w.bOk();
    }

    bool bRead(ByteReader& r, bool extended) {
        if (extended)
            bReadFields(r, *this, EXTENDED_FIELDS);
        else
            bReadFields(r, *this, COMPACT_FIELDS);
        uint32_t sizes[CLASSES];
        for (auto& s : sizes) s = r.u32();
        if (!r.bOk()) return false;
        for (size_t c = 0; c < CLASSES; ++c) {
            if (sizes[c] % DnpClassEntry::SIZE != 0 || sizes[c] > r.uLeft()) return false;
            classes[c].resize(sizes[c] / DnpClassEntry::SIZE);
            for (auto& e : classes[c]) e.bRead(r);
        }
        return r.bOk();
    }
};

struct DnpOutstationConfig {
    static constexpr uint16_t VERSION = 1;
    static constexpr uint16_t REVISION = 1;
    static constexpr uint16_t REVISION_EXTENDED = 10;
    static constexpr uint32_t LINK_SERIAL = 1;
    static constexpr uint32_t LINK_NETWORK = 3;
    static constexpr uint32_t FLAG_LINUX_3 = 0x08000000;
    static constexpr uint32_t FLAG_RTC_BY_COMMAND = 0x10000000;
    static constexpr uint32_t FLAG_NTP = 0x20000000;
    static constexpr uint32_t FLAG_RBE_CLASS = 0x07;

    bool bExtended = false;
    uint32_t uMasterAddress = 0, uLinkTimeout = 0, uLinkRetries = 0, uApplTimeout = 0;
    uint32_t uEventPacing = 0, uRbeRetries = 0, uFlags = 0;
    uint32_t uLinkKind = LINK_NETWORK;
    uint32_t uKind = 0;
    uint32_t uPort = 0;
    SerialSettings settings;  // serial only
    uint32_t uAttachCount = 0;  // as announced; the attachments that follow
    std::vector<DnpOutstationAttach> atts;

    // The ten words after the header.
    using C = DnpOutstationConfig;
    static constexpr auto HEAD_FIELDS =
        fields(&C::uMasterAddress, &C::uLinkTimeout, &C::uLinkRetries, &C::uApplTimeout, &C::uEventPacing,
               &C::uRbeRetries, &C::uFlags, &C::uLinkKind, &C::uKind, &C::uPort);
    static constexpr size_t HEAD_SIZE = uFieldsSize(HEAD_FIELDS);
    static_assert(HEAD_SIZE == 10 * 4);

    bool bWrite(ByteWriter& w) const {
        const ModuleConfigHeader h{VERSION, bExtended ? REVISION_EXTENDED : REVISION};
        bool ok = h.bWrite(w) && bWriteFields(w, *this, HEAD_FIELDS);
        if (ok && uLinkKind == LINK_SERIAL) ok = settings.bWrite(w);
        ok = ok && w.u32(uAttachCount);
        for (const auto& a : atts) ok = ok && a.bWrite(w, bExtended);
        return ok;
    }

    size_t uSize() const {
        size_t n = ModuleConfigHeader::SIZE + HEAD_SIZE + (uLinkKind == LINK_SERIAL ? SerialSettings::SIZE : 0) + 4;
        for (const auto& a : atts) {
            n += (bExtended ? DnpOutstationAttach::EXTENDED_BLOCK : DnpOutstationAttach::COMPACT_BLOCK) + 3 * 4;
            for (const auto& c : a.classes) n += c.size() * DnpClassEntry::SIZE;
        }
        return n;
    }

    std::vector<uint8_t> vFile() const { return saltrune::vRecordFile(*this, uSize()); }

    // The whole file; false for a wrong header, a short record or
    // attachments that are not all present.
    bool bRead(ByteReader& r) {
        ModuleConfigHeader h;
        if (!h.bRead(r) || h.uVersion != VERSION) return false;
        bExtended = h.uRevision == REVISION_EXTENDED;
        bReadFields(r, *this, HEAD_FIELDS);
        if (uLinkKind == LINK_SERIAL && !settings.bRead(r)) return false;
        uAttachCount = r.u32();
        if (!r.bOk()) return false;
        const size_t block = bExtended ? DnpOutstationAttach::EXTENDED_BLOCK : DnpOutstationAttach::COMPACT_BLOCK;
        if (uAttachCount > r.uLeft() / block) return false;
        atts.assign(uAttachCount, {});
        for (auto& a : atts)
            if (!a.bRead(r, bExtended)) return false;
        return true;
    }
};

}  // namespace saltrune
