// What the console asks of the pod master's RTU task, and the alias
// listings the configuration compiler writes for pods with named
// registers (AliasNames.txt in the configured order, AliasRegs.txt sorted
// by register).
//
//   FakePollRecord (CMD_LOCK_DB, run a pod), 32 bytes, int32 each:
//     0 RTU   4 pod   8 source channel   12 source RTU   16 source register
//     20 poll type (770)   24 pod | 0x4000   28 destination register
//   BreakpointRequest (CMD_UNLOCK_DB): int32 command, channel, pod, row,
//     and for a set the words 1 and 0 (list: the first three only)
//   ScratchPadRequest (CMD_READ_TYPED, a pass of the pod's scratch pad into
//     a file): int32 RTU, pod | 0x8000, the file's path NUL-ended (the pod
//     master places it under its root)
//
//   Alias listing, per pod:
//     "\n  << Channel %d / POD %d / %s >>\nRTDB Reg / Alias Name\n"
//     "<%s::%s>\n"                  block name, password (at most 8, may be empty)
//     "  %05d : %c%s\n"             register, marker, alias name, per alias
//   Marker '*': written to the point database, '#': to the RTU's protocol
//   task, ' ': not writable. Registers 1..99999 are point addresses, -1..-40
//   the pod's scratch-pad slots. The listings are readable by all and show
//   "?Hidden?" in place of every password.
//
//   Block passwords, AliasPass.dat beside the listings, owner only: one
//   PodPassword per block, 16 bytes
//     0 int32 channel   4 int32 pod number   8 char[8] password (NUL-padded,
//     empty for a block without one)
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <vector>

#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::podcon {

inline constexpr int32_t POLL_TYPE_RUN_POD = 770;
inline constexpr int32_t POD_RUN_BIT = 0x4000;    // the pod number of a console run or breakpoint
inline constexpr int32_t POD_DUMP_BIT = 0x8000;   // the pod number of a scratch-pad request
inline constexpr int32_t POD_NUMBER_MASK = 0x3FFF;

struct FakePollRecord {
    static constexpr size_t SIZE = 32;
    int32_t iRtu = 0;
    int32_t iPod = 0;
    int32_t iSrcChannel = 0;
    int32_t iSrcRtu = 0;
    int32_t iSrcRegister = 0;
    int32_t iPollType = POLL_TYPE_RUN_POD;
    int32_t iRunPod = 0;  // the pod number with POD_RUN_BIT
    int32_t iDstRegister = 0;

    bool bWrite(ByteWriter& w) const {
        for (int32_t v : {iRtu, iPod, iSrcChannel, iSrcRtu, iSrcRegister, iPollType, iRunPod, iDstRegister}) w.i32(v);
        return w.bOk();
    }
    bool bRead(ByteReader& r) {
        for (int32_t* p : {&iRtu, &iPod, &iSrcChannel, &iSrcRtu, &iSrcRegister, &iPollType, &iRunPod, &iDstRegister})
            *p = r.i32();
        return r.bOk();
    }
};

enum BreakpointCommand : int32_t {
    BP_LIST = 1,
    BP_SET = 2,
    BP_CLEAR = 3,
    BP_CLEAR_REARM = 33,  // cleared, armed again on the console's next run of the pod
};

struct BreakpointRequest {
    int32_t iCommand = BP_LIST;
    int32_t iChannel = 0;
    int32_t iPod = 0;
    int32_t iRow = 0;
    // The payload bytes the command goes out with: 12 for a list, 16 for a
    // clear, 24 for a set (its two trailing words 1 and 0).
    size_t uSize() const { return iCommand == BP_LIST ? 12 : iCommand == BP_SET ? 24 : 16; }
    bool bWrite(ByteWriter& w) const {
        w.i32(iCommand);
        w.i32(iChannel);
        w.i32(iPod);
        if (iCommand != BP_LIST) w.i32(iRow);
        if (iCommand == BP_SET) {
            w.i32(1);
            w.i32(0);
        }
        return w.bOk();
    }
};

struct ScratchPadRequest {
    int32_t iRtu = 0;
    int32_t iPodWord = 0;  // the pod number with POD_DUMP_BIT
    std::string_view sPath;

    bool bWrite(ByteWriter& w) const {
        w.i32(iRtu);
        w.i32(iPodWord);
        w.bBytes(sPath.data(), sPath.size());
        w.u8(0);
        return w.bOk();
    }
    // The payload into pPayload (uRoom bytes): its size, 0 when it does not fit.
    size_t uPut(uint8_t* pPayload, size_t uRoom) const {
        ByteWriter w(pPayload, uRoom);
        return bWrite(w) ? w.uPos() : 0;
    }
    // What came: a word missing reads 0; the path runs to its NUL or to the
    // end of what came (sPath views r's bytes).
    void vRead(ByteReader& r) {
        iRtu = r.uLeft() >= 4 ? r.i32() : 0;
        iPodWord = r.uLeft() >= 4 ? r.i32() : 0;
        const size_t k = r.uLeft();
        const std::span<const uint8_t> b = r.sView(k);
        const char* p = reinterpret_cast<const char*>(b.data());
        sPath = k ? std::string_view(p, strnlen(p, k)) : std::string_view();
    }
};

// The alias listings' lines.
inline constexpr char ALIAS_BLOCK_HEAD[] = "\n  << Channel %d / POD %d / %s >>\nRTDB Reg / Alias Name\n";
inline constexpr char ALIAS_PASS_LINE[] = "<%s::%s>\n";
inline constexpr char ALIAS_LINE[] = "  %05d : %c%s\n";
inline constexpr size_t ALIAS_PASSWORD_MAX = 8;

// What the listings show in place of a block's password.
inline constexpr char ALIAS_PASS_HIDDEN[] = "?Hidden?";
// The passwords' file, in the listings' folder.
inline constexpr char ALIAS_PASS_FILE[] = "AliasPass.dat";
// A larger file is no file of the compiler's.
inline constexpr size_t ALIAS_PASS_FILE_MAX = 1u << 20;

struct PodPassword {
    int32_t lChannel = 0;
    int32_t lPod = 0;
    std::string sPassword;

    static constexpr auto FIELDS = saltrune::fields(&PodPassword::lChannel, &PodPassword::lPod,
                                                    saltrune::text<ALIAS_PASSWORD_MAX>(&PodPassword::sPassword));
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 16);
    bool bRead(ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};

enum class PassLookup { Found, Absent, Malformed };

// The password of the block (channel, pod number masked with
// POD_NUMBER_MASK) in the file's bytes. Malformed: not whole records.
inline PassLookup eFindPodPassword(const std::vector<uint8_t>& bytes, int iChannel, int iPod, std::string& sOut) {
    sOut.clear();
    if (bytes.size() % PodPassword::SIZE != 0) return PassLookup::Malformed;
    ByteReader r(bytes.data(), bytes.size());
    while (r.uLeft() >= PodPassword::SIZE) {
        PodPassword p;
        if (!p.bRead(r)) return PassLookup::Malformed;
        if (p.lChannel == iChannel && (p.lPod & POD_NUMBER_MASK) == (iPod & POD_NUMBER_MASK)) {
            sOut = p.sPassword;
            return PassLookup::Found;
        }
    }
    return PassLookup::Absent;
}

// The text that finds a pod's heading in a listing.
inline std::string sAliasBlockKey(int iChannel, int iPod) {
    char s[64];
    std::snprintf(s, sizeof s, " << Channel %d / POD %d /", iChannel, iPod & POD_NUMBER_MASK);
    return s;
}
// The text every heading of a channel holds.
inline std::string sAliasChannelKey(int iChannel) {
    char s[40];
    std::snprintf(s, sizeof s, " << Channel %d ", iChannel);
    return s;
}
inline bool bAliasHeading(const char* sLine) { return std::strstr(sLine, "<< Channel ") != nullptr; }

// The "<name::password>" line: the leading '<' skipped, the name up to a
// ':', further ':' skipped, the password up to '>' (or the line end).
inline bool bParseAliasPass(const char* sLine, std::string& sName, std::string& sPass) {
    sName.clear();
    sPass.clear();
    const char* p = sLine;
    if (*p == '<') ++p;
    while (*p && *p != ':' && *p != '>' && *p != '\n' && *p != '\r') sName += *p++;
    if (*p != ':') {
        sName.clear();
        return false;
    }
    while (*p == ':') ++p;
    while (*p && *p != '>' && *p != '\n' && *p != '\r') sPass += *p++;
    return true;
}

// An alias line "%d : %s": the register and the word after the colon
// (marker and name; a blank marker is no part of it), false for a line of
// another form.
inline bool bParseAliasLine(const char* sLine, int32_t& lRegister, std::string& sText) {
    char* pEnd = nullptr;
    const long v = std::strtol(sLine, &pEnd, 10);
    if (pEnd == sLine) return false;
    const char* p = pEnd;
    while (*p == ' ') ++p;
    if (*p != ':') return false;
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    sText.clear();
    while (static_cast<unsigned char>(*p) > ' ') sText += *p++;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    lRegister = static_cast<int32_t>(v);
    return !sText.empty();
}

// Where a change of the alias goes: '*' the point database, '#' the RTU
// task (the last marker seen before a control character decides), 0 none.
inline char cAliasTarget(const std::string& sText) {
    char c = 0;
    for (char ch : sText) {
        if (static_cast<unsigned char>(ch) < ' ') break;
        if (ch == '*' || ch == '#') c = ch;
    }
    return c;
}

}  // namespace saltrune::podcon
