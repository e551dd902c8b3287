// Pod functions: names.
#include "fn_names.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "saltrune/files/config_header.hpp"
#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/files/module_files.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/text_edit.hpp"

namespace saltrune::pod {

// Finds names for a pod and leaves them as text in stack slot 0: the unit's host name or serial,
// an RTU's name or a channel's name, with the RTU's address as an integer beside them. The file
// readers come first and use no pod state, so the report writer can share them. The pod functions
// work on the shared _xStack, overwrite slot 0 with the answer and return PodEnd::Store. A failed
// look-up does not end the run: it leaves a substitute text or the slot as it stood.
bool bChannelName(int32_t iChannel, std::string& sName) {
    char sPath[64];
    std::snprintf(sPath, sizeof sPath, CHANNEL_FILE_FORMAT, "/usr/saltrune/config", iChannel);
    std::FILE* fp = std::fopen(sSysPath(sPath).c_str(), "rb");
    if (!fp) return false;
    // A file cut short reads as NUL bytes past its end.
    uint8_t ab[ModuleConfigHeader::SIZE + ChannelRecord::SIZE] = {};
    (void)!std::fread(ab, 1, sizeof ab, fp);
    std::fclose(fp);
    ByteReader r(ab + ModuleConfigHeader::SIZE, ChannelRecord::SIZE);
    ChannelRecord rec;
    rec.bRead(r);
    // A name may fill acName with no closing NUL, so strnlen stops at the array's end.
    sName.assign(rec.acName, strnlen(rec.acName, sizeof rec.acName));
    return true;
}

bool bFirstLine(const std::string& sPath, std::string& sLine) {
    std::ifstream in(sPath, std::ios::binary);
    if (!in) return false;
    char ab[128] = {};
    in.read(ab, sizeof ab - 1);
    // Bytes of 128 and up count as text through the unsigned cast; a tab or carriage return ends
    // the line, so "AB\r\n" gives n = 2.
    size_t n = 0;
    while (n < static_cast<size_t>(in.gcount()) && static_cast<unsigned char>(ab[n]) >= 32) ++n;
    sLine.assign(ab, n);
    return true;
}

bool bHostName(const char* sFile, std::string& sName) {
    const std::string sPath = sSysPath(sFile);
    (void)iRunShell("hostname > " + sShellQuote(sPath));
    std::string w;
    if (!bFirstWord(sPath, w)) return false;
    sName = w.substr(0, TEXT_SIZE - 1);
    return true;
}

namespace {

using namespace dbm;

constexpr char RTU_NOT_FOUND[] = "?RTU NOT FOUND?";

PodEnd eUnitName(PodRun&) {
    _xStack.fLastType = PT_STRING256;
    std::string s;
    if (bHostName("/tmp/saltrune/hostname", s)) vPutText(0, s.c_str());
    if (std::strstr(_xStack.aSStack[SLOT_OPERAND], "SERIAL")) {
        std::string w;
        if (bFirstWord(sSysPath("/usr/saltrune/bin/.serial"), w)) vPutText(0, w.substr(0, TEXT_SIZE - 1).c_str());
        _xStack.aSStack[SLOT_OPERAND][0] = '\0';
    }
    return PodEnd::Store;
}

PodEnd eRtuName(PodRun& run) {
    // The look-up reports the type of its answer through this local; the slot's text is compared
    // below only when that type is a string.
    uint8_t uType = _xStack.fLastType;
    vGetRtuName(run.pMsg, _xStack.alStack[0], _xStack.alStack[SLOT_OPERAND], _xStack.aSStack[0], &uType,
                static_cast<int16_t>(run.uRow));
    _xStack.fLastType = uType;
    // The shared look-up's own text for "none" (a send, a bounded wait or
    // the protocol failed) reads as this function's.
    if (uType == PT_STRING256 && std::strcmp(_xStack.aSStack[0], "?RTU_NOT_FOUND?") == 0)
        vPutText(0, RTU_NOT_FOUND);
    return PodEnd::Store;
}

PodEnd eMyRtuAddress(PodRun& run) {
    vPutInt(0, run.pRtu ? run.pRtu->lAddress : 0);
    return PodEnd::Store;
}

PodEnd eChannelName(PodRun&) {
    if (_xStack.fLastType == PT_SINT32 && _xStack.alStack[0] != 0) {
        // Six bits keep the channel within 0 to 63, so 65 reads channel 1 and the fallback name
        // has two digits.
        const int32_t iChannel = _xStack.alStack[SLOT_OPERAND] & 0x3F;
        std::string s;
        if (!bChannelName(iChannel, s)) {
            char t[16];
            std::snprintf(t, sizeof t, "Channel%02d", iChannel);
            s = t;
        }
        vPutText(0, s.c_str());
    } else {
        vPutText(0, "NOT-READ");
    }
    return PodEnd::Store;
}

}  // namespace

// The indexes are the function numbers, so the table must reach at least entry 127.
void vAddNameFunctions(PodFunction* t) {
    t[29] = eUnitName;
    t[30] = eRtuName;
    t[75] = eMyRtuAddress;
    t[127] = eChannelName;
}

}  // namespace saltrune::pod
