// Archive files: runs of registers kept outside the point database, and the
// configuration-block reader the register-block, publish and logger
// functions share with them.
//
// An archive file has no header: the registers back to back in address
// order, each in the width of its point type, multi-byte values
// little-endian. BOOLEAN registers in a row pack eight to a byte, the first
// in bit 0; a byte closes after eight bits and where the row of BOOLEANs
// ends. SINT24 and UINT24 take three bytes. Values read back zero-extended.
//
//   type                      bytes      type                      bytes
//   NULL                      0          SINT32, UINT32, REAL32    4
//   BOOLEAN                   1 bit      STRING-32                 32
//   SINT8, UINT8              1          STRING-256                256
//   SINT16, UINT16            2          REAL-64, LONG-64, ULONG-64 8
//   SINT24, UINT24            3          UTF-STRING, EVENTS        refused
#pragma once

#include <cstdint>
#include <vector>

#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/message.hpp"

namespace saltrune::pod {

// An archive's values written back to the database (typed reads go as
// MT_POD_DBM).
inline constexpr long MT_ARCHIVE_PUT = 103;

// The set-up's values array: word 0 selects the form on entry.
inline constexpr int VAZ_WORDS = 8;
inline constexpr int32_t VAZ_INTEGER_FORM = 0x22446688;
inline constexpr int32_t VAZ_TOPIC_FORM = 0x55aa55aa;
inline constexpr int32_t VAZ_FILE_FORM = 4;  // any other value
inline constexpr int VAZ_HANDLE = 4;         // file form: the open file
inline constexpr int VAZ_CFG_REGS = 8;       // registers a set-up reads
inline constexpr int32_t VAZ_READ_MAX = 1002;  // registers of one typed read

// Reads the configuration block at *plCfgAddr of the RTU's registers:
//   integer form: first+0 .. first+6 into words 0..6;
//   topic form:   first+1 .. first+7 into words 0..6, the text of the
//                 STRING-256 register named by first+0 into sPath;
//   file form:    first+1 .. first+4 into words 0..3, the path as above,
//                 the file opened at offset word 0 (handle in word 4, -1
//                 when it would not open) and word 3 into *plCfgAddr.
// 0; -1 a request not sent; -2 no or error answer, or the file would not
// open; -3 the path register not STRING-256; -4 registers of wrong types.
// pbOpenTried (file form) tells whether the open was reached.
int16_t wVazSetup(PodRtu* pRtu, ModuleMessage* m, int32_t* plCfgAddr, char (&sPath)[256],
                  int32_t (&alValues)[VAZ_WORDS], bool* pbOpenTried = nullptr);

// Typed read of lCount registers of RTU iRtu from the database on iQid,
// the reply left in m: 0, -3 more than VAZ_READ_MAX registers (nothing
// sent), -9 no queue, or PodMsgExchange's code.
int16_t wReadPodRtdb(int32_t iQid, int32_t iRtu, int32_t lAddress, int32_t lCount, ModuleMessage* m);

// The archive a pod names (mapped under SALTRUNE_ROOT), opened read-write
// and created 0644 when missing, at lOffset: the handle, -1 not opened,
// -2 not positioned (closed).
int PodOpenAndSeek(const char* sPath, int32_t lOffset);

// One register of an archived run: its type and its value as a typed
// read carries it.
struct ArcPoint {
    uint32_t uType = 0;
    uint32_t uAddress = 0;  // as its descriptor gives it
    uint8_t abValue[256] = {};
};
using ArcRun = std::vector<ArcPoint>;

// The run of word 2's register on, word 3 of them, of RTU word 1, read
// from the database on iQid in as many typed reads as it cuts the run
// into: 0; -3 more than VAZ_READ_MAX registers, -9 no queue (nothing
// sent); -4 a type archives do not hold; or the failing read's code.
int32_t lReadArcRun(int32_t iQid, ModuleMessage* m, const int32_t (&alValues)[VAZ_WORDS], ArcRun& run,
                    bool bForRead);

// The run of lCount registers from lAddress of RTU lRtu (at most
// VAZ_READ_MAX), in as many typed reads as the database cuts it into,
// whatever their types: 0, or the failing read's code (logged).
int32_t lReadTypedRun(int32_t iQid, ModuleMessage* m, int32_t lRtu, int32_t lAddress, int32_t lCount, ArcRun& run);

// Each closing the handle in word 4: PodRead loads the run's registers
// from the file and writes them to the database on iQid (0, -2 file
// error, or the write's code), nothing written unless all were read;
// PodWrite stores them into the file (0 or -2).
int32_t PodRead(int32_t iQid, ModuleMessage* m, int32_t (&alValues)[VAZ_WORDS], const ArcRun& run);
int32_t PodWrite(int32_t (&alValues)[VAZ_WORDS], const ArcRun& run);
// Word 1 bytes from the position of handle word 4: zeroed (0, -1 no file,
// -2 a write failed), or folded into a Modbus CRC-16 from 0xFFFF.
int32_t PodZero(const char* sPath, int32_t (&alValues)[VAZ_WORDS]);
int32_t PodChkSum(int32_t (&alValues)[VAZ_WORDS]);

}  // namespace saltrune::pod
