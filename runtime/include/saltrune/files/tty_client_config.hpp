// TtyClientConfig: the terminal client's file "TtyClient%02d.1.cfg" (or
// "TtyClientAes%02d.1.cfg" for the Dorvaxe AES scheme). Little-endian:
//   0  ModuleConfigHeader (1, 1)
//   4  int32 instance   8  int32 COM port   12  int32 reserved
//  16  int32 buffer size  20  int32 demarcation, ms
//  24  int32 reconnect delay, s (with MODE_TTL: low 16 bits the delay, high 16 the TTL)
//  28  uint32 answer OK to AT commands  32  uint32 DTR follows the link
//  36  uint32 mode flags  40  int32 resource key of the COM port
//  44  SerialSettings (36 bytes)
//  80  int32 host-table count n
//  84  n x TtyClientHostConn (224 bytes): int32 table number, char[32] dial
//      string, char[32] connect message, char[32] failure message, uint32 drop
//      mode, uint32 message mode, uint32 adaptor delay, s, int32 host TCP port,
//      int32 host count, 8 x {4-byte IPv4 address, char[9] adaptor name}
//  then, with MODE_DORVAXE only: the Dorvaxe entry (76 bytes: uint32 type,
//  tries, time-out, char[32] master key, char[32] unit identifier) and the AES
//  entry (78 bytes: the same with 33-byte texts), each when the client has one.
//  The client program does not read them; their sizes tell them apart.
// Header-only and free of the runtime library: the compiler uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "saltrune/files/config_header.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/record.hpp"
#include "saltrune/serial/serial_settings.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

struct TtyClientHost {
    uint8_t abIp[4] = {};
    char acAdaptor[9] = {};
    static constexpr auto FIELDS = fields(&TtyClientHost::abIp, &TtyClientHost::acAdaptor);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 13);
};

struct TtyClientHostConn {
    static constexpr size_t HOSTS = 8;
    int32_t lTable = 0;
    char acDial[32] = {}, acConnect[32] = {}, acFailure[32] = {};
    uint32_t uDropMode = 0, uMsgMode = 0, uAdaptorDelay = 0;
    int32_t lHostPort = 0;
    int32_t lHostCount = 0;
    std::array<TtyClientHost, HOSTS> hosts{};

    static constexpr auto FIELDS =
        fields(&TtyClientHostConn::lTable, &TtyClientHostConn::acDial, &TtyClientHostConn::acConnect,
               &TtyClientHostConn::acFailure, &TtyClientHostConn::uDropMode, &TtyClientHostConn::uMsgMode,
               &TtyClientHostConn::uAdaptorDelay, &TtyClientHostConn::lHostPort, &TtyClientHostConn::lHostCount,
               &TtyClientHostConn::hosts);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 224);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

// The Dorvaxe entry of a client (N 32) and its AES entry (N 33).
template <size_t N>
struct TtyClientDorvaxe {
    uint32_t uType = 0, uTries = 0, uTimeout = 0;
    char acKey[N] = {};
    char acUnit[N] = {};
    static constexpr auto FIELDS = fields(&TtyClientDorvaxe::uType, &TtyClientDorvaxe::uTries,
                                          &TtyClientDorvaxe::uTimeout, &TtyClientDorvaxe::acKey,
                                          &TtyClientDorvaxe::acUnit);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};
using TtyClientDorvaxePlain = TtyClientDorvaxe<32>;
using TtyClientDorvaxeAes = TtyClientDorvaxe<33>;
static_assert(TtyClientDorvaxePlain::SIZE == 76 && TtyClientDorvaxeAes::SIZE == 78);

struct TtyClientConfig {
    static constexpr uint16_t VERSION = 1;
    static constexpr uint16_t REVISION = 1;
    static constexpr uint32_t MODE_TTYS = 0x80;
    static constexpr uint32_t MODE_DORVAXE = 0x100;
    static constexpr uint32_t MODE_TTL = 0x200;
    static constexpr uint32_t MODE_LINUX_3X = 0x800000;
    static constexpr size_t TABLES_MAX = 64;

    int32_t lInstance = 0;
    int32_t lPort = 0;
    int32_t lReserved = 0;
    int32_t lBufferSize = 0, lDemark = 0, lDelay = 0;
    uint32_t uOkAtCmds = 0, uDtrOnline = 0, uMode = 0;
    int32_t lResourceKey = 0;
    SerialSettings settings;
    std::vector<TtyClientHostConn> tables;
    std::optional<TtyClientDorvaxePlain> dorvaxe;
    std::optional<TtyClientDorvaxeAes> dorvaxeAes;

    static constexpr auto HEAD_FIELDS =
        fields(&TtyClientConfig::lInstance, &TtyClientConfig::lPort, &TtyClientConfig::lReserved,
               &TtyClientConfig::lBufferSize, &TtyClientConfig::lDemark, &TtyClientConfig::lDelay,
               &TtyClientConfig::uOkAtCmds, &TtyClientConfig::uDtrOnline, &TtyClientConfig::uMode,
               &TtyClientConfig::lResourceKey, &TtyClientConfig::settings);
    static constexpr size_t HEAD_SIZE = uFieldsSize(HEAD_FIELDS);
    static_assert(HEAD_SIZE + 4 == 80);

    size_t uFileSize() const {
        size_t n = ModuleConfigHeader::SIZE + HEAD_SIZE + 4 + TtyClientHostConn::SIZE * tables.size();
        if (uMode & MODE_DORVAXE) {
            if (dorvaxe) n += TtyClientDorvaxePlain::SIZE;
            if (dorvaxeAes) n += TtyClientDorvaxeAes::SIZE;
        }
        return n;
    }

    bool bRead(ByteReader& r) {
        ModuleConfigHeader h;
        return h.bRead(r) && h.bAccepts(VERSION, REVISION) && bReadBody(r);
    }

    // What follows the header (a module gets the file positioned there).
    bool bReadBody(ByteReader& r) {
        if (!bReadFields(r, *this, HEAD_FIELDS)) return false;
        const int32_t n = r.i32();
        if (!r.bOk() || n < 0 || static_cast<size_t>(n) > TABLES_MAX ||
            static_cast<size_t>(n) * TtyClientHostConn::SIZE > r.uLeft())
            return false;
        tables.assign(static_cast<size_t>(n), {});
        for (auto& t : tables) t.bRead(r);
        dorvaxe.reset();
        dorvaxeAes.reset();
        if (uMode & MODE_DORVAXE) {
            const size_t left = r.uLeft();
            if (left == TtyClientDorvaxePlain::SIZE || left == TtyClientDorvaxePlain::SIZE + TtyClientDorvaxeAes::SIZE)
                dorvaxe.emplace().bRead(r);
            if (r.uLeft() == TtyClientDorvaxeAes::SIZE) dorvaxeAes.emplace().bRead(r);
        }
        return r.bOk() && r.uLeft() == 0;
    }

    bool bWrite(ByteWriter& w) const {
        if (tables.size() > TABLES_MAX) return false;
        bool ok = ModuleConfigHeader{VERSION, REVISION}.bWrite(w) && bWriteFields(w, *this, HEAD_FIELDS) &&
                  w.u32(static_cast<uint32_t>(tables.size()));
        for (const auto& t : tables) ok = ok && t.bWrite(w);
        if (uMode & MODE_DORVAXE) {
            if (dorvaxe) ok = ok && dorvaxe->bWrite(w);
            if (dorvaxeAes) ok = ok && dorvaxeAes->bWrite(w);
        }
        return ok;
    }

    std::vector<uint8_t> vFile() const { return vRecordFile(*this, uFileSize()); }
};

}  // namespace saltrune
