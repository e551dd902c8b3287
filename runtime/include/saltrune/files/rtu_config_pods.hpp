// The RTU files of PodMaster: the internal master's "IntPollerNNNNN.1.cfg"
// (protocols 990 to 992), which carries the channel's pods and the unit's
// serial ports after its tables, and the null master's "PodMasterNNNNN.1.cfg"
// (996 to 998). Written by the configuration compiler, read by PodMaster.
//
// Internal-master file (little-endian, packed):
//   ModuleConfigHeader 1.1, RtuFrame, u32 flags (IM_*)
//   circuit section: a null circuit, u32 L = 4, u32 P, u32 path count 0
//   P bytes: IntPollRecord x P / 20
//   [S bytes command table, only where the circuit section carries S]
//   pod section, only when the unit has pods at all:
//     per pod of the channel: u32 B, u32 pod number, B bytes of the pod
//       (PodHead, then PodHead::uRowBytes bytes of PodRow)
//     u32 POD_END_WORD, u32 N, N x PodSerialPort
//
// Null-master file: ModuleConfigHeader 1.1, RtuFrame, u32 flags (0 or
// RTUF_COPY_SCAN), circuit section, then the poll table only when
// 0 < P < NULL_MASTER_MAX_POLL: a larger P has no table behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "saltrune/files/plc_config.hpp"
#include "saltrune/record.hpp"
#include "saltrune/files/rtu_config.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::rtucfg::pods {

inline constexpr char PROGRAM[] = "IntPoller";
inline constexpr char PROGRAM_NULL[] = "PodMaster";

// Flags word of the internal master, bit by bit as PodMaster reads it.
inline constexpr uint32_t IM_READ_ONLY = 1u << 0;         // writes, freezes and pulses refused
inline constexpr uint32_t IM_REFUSE_UNCOVERED = 1u << 1;  // a command no poll record covers is refused,
                                                          // not stored in the channel's database
inline constexpr uint32_t IM_MODE_MASK = IM_READ_ONLY | IM_REFUSE_UNCOVERED;
// The protocols' modes: 990 read/write, uncovered commands to the database (0).
inline constexpr uint32_t IM_MODE_READ_ONLY = IM_READ_ONLY | IM_REFUSE_UNCOVERED;  // 991
inline constexpr uint32_t IM_MODE_READ_WRITE_ONLY = IM_REFUSE_UNCOVERED;           // 992
inline constexpr uint32_t IM_WRITE_WO_TRIGGER = 1u << 2;  // triggered moves also with the trigger 0, never reset
inline constexpr uint32_t IM_COMPILED = 1u << 3;          // operands converted by the compiler
inline constexpr uint32_t IM_POLL_OVERRIDE = 1u << 4;     // DEAD_INTERN_MAST: polls answer the result a pod set
inline constexpr uint32_t IM_IGNORE_QUALITY = 1u << 5;
inline constexpr uint32_t IM_LINUX_3XX = 1u << 6;
inline constexpr uint32_t IM_COPY_SCAN = RTUF_COPY_SCAN;  // bit 31, always set

inline constexpr size_t NULL_MASTER_MAX_POLL = 4096;

// Poll record: the six UFF fields (their meaning is PodMaster's) and the
// run-time word.
struct IntPollRecord {
    uint16_t w0 = 0, w1 = 0;
    uint32_t u2 = 0;
    uint16_t w3 = 0, w4 = 0;
    uint32_t u5 = 0;
    uint32_t uRunTime = POLL_RUNTIME_INIT;
    using R = IntPollRecord;
    static constexpr auto FIELDS = fields(&R::w0, &R::w1, &R::u2, &R::w3, &R::w4, &R::u5, &R::uRunTime);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 20);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

// Operand types of a pod row. A compiled numeric operand holds its value
// in the first four operand bytes.
inline constexpr uint8_t OPER_CONST = 0;
inline constexpr uint8_t OPER_RTDB = 1;      // the operand may name a register
inline constexpr uint8_t OPER_TEXT = 2;
inline constexpr uint8_t OPER_FLOAT = 8;     // added: 32-bit float
inline constexpr uint8_t OPER_INTEGER = 16;  // added: 32-bit integer
inline constexpr uint8_t OPER_MARKED = 10;   // text with its "$" marks converted

inline constexpr size_t OPERAND_SIZE = 12;

// One row of a pod: source, function, operand, result.
struct PodRow {
    int32_t lSource = 0;  // register when 0 or above, stack slot when negative
    uint8_t bFunction = 0;
    uint8_t bOperType = 0;
    uint8_t abOperand[OPERAND_SIZE] = {};
    int32_t lResult = 0;
    uint8_t bResultType = 0;
    using R = PodRow;
    static constexpr auto FIELDS =
        fields(&R::lSource, &R::bFunction, &R::bOperType, &R::abOperand, &R::lResult, &R::bResultType);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 23);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

// The start of a pod object. Pace and loop limit are unsigned: a limit of
// 40000 rows is 40000, not a negative count.
struct PodHead {
    uint16_t wPace = 0;       // ms between steps
    uint16_t wLoopLimit = 0;  // rows a run may take
    uint32_t uRowBytes = 0;   // R
    using R = PodHead;
    static constexpr auto FIELDS = fields(&R::wPace, &R::wLoopLimit, &R::uRowBytes);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 8);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

// What precedes each pod in the section.
struct PodEntryHead {
    uint32_t uBytes = 0;   // B
    uint32_t uNumber = 0;  // pod number word (0x4000 marks a pod made from names)
    using R = PodEntryHead;
    static constexpr auto FIELDS = fields(&R::uBytes, &R::uNumber);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 8);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

inline constexpr uint32_t POD_END_WORD = 0x13579246u;
inline constexpr uint32_t POD_NUMBER_FROM_NAMES = 0x4000u;

// The end of the pod section: the end word and the port count.
struct PodSectionEnd {
    uint32_t uPorts = 0;
    static constexpr auto FIELDS = fields(constant<uint32_t, POD_END_WORD>, &PodSectionEnd::uPorts);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 8);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

// A serial port of the unit: the PLC's 44-byte port record (PodMaster keeps
// the open handle in its last word at run time).
using PodSerialPort = PlcSerialPort;

inline constexpr size_t MAX_SECTION_PODS = 10000;  // a UFF holds no more objects
inline constexpr size_t MAX_SECTION_PORTS = 10000;  // one per "port" object at most

struct PodEntry {
    uint32_t uNumber = 0;
    PodHead head;
    std::vector<PodRow> rows;  // whole rows of uRowBytes
};

struct PodSection {
    std::vector<PodEntry> pods;
    std::vector<PodSerialPort> ports;
};

// Above this a pod's byte-count word is no pod (the section was written by
// something else): reading stops there.
inline constexpr uint32_t POD_BLOCK_MAX = 0x7FFFFu;

enum class PodSectionStop : uint8_t {
    End,        // end word and serial ports read
    ExtraWord,  // a word above POD_BLOCK_MAX: the pods before it kept, no ports
    Refused,    // short or forged: nothing kept
};

// The pod section from the reader's position to its end word and ports.
// Refused on a short section, a pod whose rows run past its B bytes, or too
// many pods or ports; *puWord gets the word an ExtraWord stop found.
inline PodSectionStop eReadPodSection(ByteReader& r, PodSection& out, uint32_t* puWord = nullptr) {
    out = PodSection{};
    auto refuse = [&out] {
        out = PodSection{};
        return PodSectionStop::Refused;
    };
    for (;;) {
        const size_t at = r.uPos();
        const uint32_t word = r.u32();
        if (!r.bOk()) return refuse();
        if (word == POD_END_WORD) {
            r.bSeek(at);
            PodSectionEnd end;
            if (!end.bRead(r) || end.uPorts > MAX_SECTION_PORTS || end.uPorts * PodSerialPort::SIZE > r.uLeft())
                return refuse();
            out.ports.resize(end.uPorts);
            for (PodSerialPort& p : out.ports) p.bRead(r);
            return r.bOk() ? PodSectionStop::End : refuse();
        }
        if (word > POD_BLOCK_MAX) {
            if (puWord) *puWord = word;
            return PodSectionStop::ExtraWord;
        }
        if (out.pods.size() >= MAX_SECTION_PODS) return refuse();
        PodEntry e;
        e.uNumber = r.u32();
        if (!r.bOk() || word < PodHead::SIZE || word > r.uLeft()) return refuse();
        const size_t start = r.uPos();
        if (!e.head.bRead(r) || e.head.uRowBytes > word - PodHead::SIZE) return refuse();
        e.rows.resize(e.head.uRowBytes / PodRow::SIZE);
        for (PodRow& row : e.rows) row.bRead(r);
        if (!r.bSeek(start + word)) return refuse();
        out.pods.push_back(std::move(e));
    }
}

// The whole section, end word and ports included; false otherwise.
inline bool bReadPodSection(ByteReader& r, PodSection& out) {
    return eReadPodSection(r, out) == PodSectionStop::End;
}

}  // namespace saltrune::rtucfg::pods
