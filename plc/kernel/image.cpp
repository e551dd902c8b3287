/*
 * Checks an application image once and then answers questions about it straight from its bytes.
 * apl_def_init keeps a view of the caller's buffer, not a copy, so the buffer must stay in place
 * while the image is in use. bCheck reads the header, the sections and the counts first, then
 * tests programs, charts, initial values, I/O and tables against them. One failure refuses the
 * whole image and leaves it empty. Getters such as apl_sfc_code rely on those tests and do little
 * checking themselves.
 */
#include "image.hpp"

#include <cstring>
#include <string_view>

#include "pbc_code.hpp"

namespace saltrune::plc {

// Each call gives a fresh reader, so reading at one place does not move another. A bad offset is
// not reported here: callers test bOk after reading or have tested the range before.
ByteReader ApplicationImage::xAt(uint32_t uOffset) const {
    ByteReader r(image_);
    r.bSeek(uOffset);
    return r;
}

uint8_t ApplicationImage::uRefuse() {
    // The counts go to 0 together with the view, so a later test of a number against 1 to NB_PROG
    // fails whatever the number.
    image_ = {};
    NB_BOO = NB_ANA = NB_TMR = NB_MSG = NB_GRAF = NB_PROG = 0;
    NB_STEP = NB_TRANS = 0;
    // The refusal is the caller's to record: one entry of the error queue.
    return 255;
}

uint8_t ApplicationImage::apl_def_init(std::span<const uint8_t> image) {
    image_ = image;
    return bCheck() ? 0 : uRefuse();
}

bool ApplicationImage::bCheck() {
    ByteReader r(image_);
    if (!header_.bRead(r) || uWord(IMG_FORMAT) != IMAGE_FORMAT) return false;
    ByteReader p = xAt(uWord(IMG_PRODUCT));
    if (!p.bOk() || p.sCString() != std::string_view(IMAGE_PRODUCT)) return false;

    ByteReader a = xAt(uWord(IMG_APPLI));
    ByteReader v = xAt(uWord(IMG_VAR));
    ByteReader i = xAt(uWord(IMG_INIT));
    ByteReader s = xAt(uWord(IMG_IOS));
    ByteReader o = xAt(uWord(IMG_OEM));
    ByteReader h = xAt(uWord(IMG_HIE));
    if (!appli_.bRead(a) || !var_.bRead(v) || !init_.bRead(i) || !ios_.bRead(s) || !oem_.bRead(o) ||
        !hie_.bRead(h))
        return false;
    if (std::memchr(appli_.sName, 0, sizeof appli_.sName) == nullptr) return false;

    // The three group counts are added in 32 bits: in 16 bits 40000 + 30000 would wrap to 4464 and
    // pass the limit below.
    auto sum3 = [](const uint16_t* g) { return uint32_t{g[0]} + g[1] + g[2]; };
    uint32_t uBoo = sum3(var_.aBoo), uAna = sum3(var_.aAna), uMsg = sum3(var_.aMsg);
    if (uBoo > 0xFFFE || uAna > 0xFFFE || uMsg > 0xFFFE || var_.aTmr[0] > 0xFFFE) return false;
    NB_BOO = uint16_t(uBoo);
    NB_ANA = uint16_t(uAna);
    NB_MSG = uint16_t(uMsg);
    NB_TMR = var_.aTmr[0];

    // More programs than the kernel's tables hold are refused, not wrapped.
    uint32_t uProgs = 0;
    for (uint16_t c : hie_.aCount) uProgs += c;
    if (uProgs > IMAGE_MAX_PROGRAMS) return false;
    NB_PROG = uint16_t(uProgs);
    NB_GRAF = uint16_t(hie_.aCount[HieSection::MAIN] + hie_.aCount[HieSection::CHARTS]);
    // There is one flag for each even offset, shared by the bCheckCode calls and released
    // afterwards. The counts above must be set by now, because operands are tested against them.
    aSeen_.assign(image_.size() / 2 + 1, 0);
    // bCheckPrograms has to come first: it sets NB_STEP and NB_TRANS and tests the ranges that
    // bCheckCharts then reads without testing them again.
    bool bGood = bCheckPrograms() && bCheckCharts() && bCheckInit() && bCheckIo() && bCheckTables();
    aSeen_.clear();
    aSeen_.shrink_to_fit();
    return bGood;
}

bool ApplicationImage::bCheckPrograms() {
    // The three tables hold 4 bytes for each program. Their ranges are tested before the loop
    // because apl_sfc_code and apl_sfc_struct read them without a test of their own.
    uint64_t uEntries = 4ull * NB_PROG;
    if (!bInside(uWord(IMG_PROG), uEntries) || !bInside(uWord(IMG_CODE), uEntries) ||
        !bInside(uWord(IMG_LINK), uEntries))
        return false;
    uint32_t uSteps = 0, uTrans = 0, uCharts = 0;
    for (uint16_t n = 1; n <= NB_PROG; ++n) {
        uint32_t uArea = apl_sfc_code(n), uStruct = apl_sfc_struct(n);
        if (uArea == 0 || !bInside(uArea, 2)) return false;
        if (uStruct == 0) {
            // Without a chart structure, the first word of the area is the offset of the code from
            // the area's start, and 0 means there is no code.
            uint16_t uCode = xAt(uArea).u16();
            if (uCode != 0 && !bCheckCode(uArea, uArea + uCode))
                return false;
            ++uSteps;
            continue;
        }
        ChartStructure c;
        ByteReader r = xAt(uStruct);
        // The structure is 8 bytes of head and 4 for each step and transition, so 3 steps and 2
        // transitions need 28 bytes.
        if (!c.bRead(r) || !bInside(uStruct, 8ull + 4ull * c.uSteps + 4ull * c.uTransitions)) return false;
        // Step records of 12 bytes and transition records of 4 in the code area.
        if (!bInside(uArea, 12ull * c.uSteps + 4ull * c.uTransitions)) return false;
        uSteps += c.uSteps;
        uTrans += c.uTransitions;
        ++uCharts;
    }
    if (uSteps > IMAGE_MAX_STEPS || uTrans > IMAGE_MAX_TRANSITIONS) return false;
    NB_STEP = uSteps;
    NB_TRANS = uTrans;

    // The hierarchy names charts by program number, ended by 0.
    ByteReader hr = xAt(apl_def_sfc());
    // The loop makes one turn more than there are charts, to leave room for the end mark: with 3
    // charts, the fourth number must be 0.
    for (uint32_t k = 0; k <= uCharts; ++k) {
        uint16_t uProgram = hr.u16();
        if (!hr.bOk()) return false;
        if (uProgram == 0) return true;
        if (uProgram > NB_PROG || apl_sfc_struct(uProgram) == 0) return false;
        hr.u16();
    }
    return false;  // more entries than charts: no end mark where one belongs
}

bool ApplicationImage::bCheckInit() {
    ByteReader b = xAt(apl_def_initboo());
    for (;;) {
        uint16_t n = b.u16();
        if (!b.bOk() || n > NB_BOO) return false;
        if (n == 0) break;
    }
    for (auto [uList, uCount] : {std::pair{apl_def_initana(), NB_ANA}, std::pair{apl_def_inittmr(), NB_TMR}}) {
        ByteReader r = xAt(uList);
        for (;;) {
            uint16_t n = r.u16();
            if (!r.bOk() || n > uCount) return false;
            if (n == 0) break;
            r.u32();
        }
    }
    uint32_t uAt = apl_def_initmsg();
    for (;;) {
        // Records start at even offsets from the image start.
        if (uAt % 2 != 0) return false;
        ByteReader r = xAt(uAt);
        uint16_t n = r.u16();
        if (!r.bOk() || n > NB_MSG) return false;
        if (n == 0) break;
        uint8_t uLen = r.u8();
        r.bSkip(uLen + 1u);
        if (!r.bOk()) return false;
        // A record is a 2-byte number, a length byte, the text and one more byte, then padding to
        // an even offset. From 100, a length of 4 leads to 108, and a length of 5 to 109 and so to
        // 110.
        uAt += 3u + uLen + 1u;
        uAt += uAt % 2;
    }
    // Each message has one capacity byte, and xCapacities hands out this same range.
    return NB_MSG == 0 || bInside(apl_def_lngmsg(), NB_MSG);
}

bool ApplicationImage::bCheckIo() {
    for (uint8_t uKind : {KIND_BOO, KIND_ANA, KIND_MSG}) {
        uint16_t uIos = apl_def_nb_ios(uKind);
        uint16_t uCount = uKind == KIND_BOO ? NB_BOO : uKind == KIND_ANA ? NB_ANA : NB_MSG;
        if (apl_def_nb_out(uKind) > uIos) return false;
        ByteReader r = xAt(apl_def_df_ios(uKind));
        for (uint16_t k = 0; k < uIos; ++k) {
            // Variable numbers count from 1, so 0 is refused like a number past the kind's count.
            IoVarDef d;
            if (!d.bRead(r) || d.uNumber == 0 || d.uNumber > uCount) return false;
        }
    }
    uint32_t uBoards = uint32_t{ios_.uInputBoards} + ios_.uOutputBoards;
    uint32_t uAt = apl_def_df_ios(0);
    for (uint32_t k = 0; k < uBoards; ++k) {
        // Each board record starts with its own length, which leads to the next record, so a wrong
        // length would misplace those that follow.
        uint16_t uLen = xAt(uAt).u16();
        if (uLen < IOBOARD_HEAD || !bInside(uAt, uLen)) return false;
        uAt += uLen;
    }
    return true;
}

bool ApplicationImage::bCheckTables() {
    for (auto [w, uEntry] : {std::pair{IMG_USF, USF_ENTRY}, std::pair{IMG_FBL, FBL_ENTRY},
                             std::pair{IMG_USC, USC_ENTRY}}) {
        uint16_t uCount = xAt(uWord(w)).u16();
        if (!bInside(uWord(w), TABLE_HEAD + uint64_t{uEntry} * uCount)) return false;
    }
    ByteReader t = xAt(uWord(IMG_TAB));
    uint16_t uTables = t.u16();
    t.bSkip(2);
    for (uint16_t k = 0; k < uTables && t.bOk(); ++k) {
        t.u16();
        uint16_t uPoints = t.u16();
        // A point takes 8 bytes, so 3 points skip 24. The loop ends at the first failed read, and
        // the test after it then refuses the image.
        t.bSkip(8u * uPoints);
    }
    if (!t.bOk()) return false;
    ByteReader res = xAt(uWord(IMG_RES));
    uint32_t uRes = res.u32();
    return res.bOk() && bInside(uWord(IMG_RES) + 4u, uint64_t{ResourceRecord::SIZE} * uRes);
}

// The end mark must lie inside the image, because the chart engine later walks these lists until
// it meets a number out of range, normally the closing 0.
bool ApplicationImage::bCheckList(uint32_t uAt, uint32_t uMax) const {
    ByteReader r = xAt(uAt);
    for (;;) {
        uint16_t n = r.u16();
        if (!r.bOk() || n > uMax) return false;
        if (n == 0) return true;
    }
}

// Chart numbers are global: steps and transitions from 1 over all charts.
bool ApplicationImage::bCheckCharts() {
    for (uint16_t p = 1; p <= NB_PROG; ++p) {
        uint32_t uStruct = apl_sfc_struct(p), uArea = apl_sfc_code(p);
        if (uStruct == 0) continue;
        ChartStructure c;
        ByteReader r = xAt(uStruct);
        // The result needs no test here, since bCheckPrograms has already read this structure
        // successfully.
        c.bRead(r);
        if (c.uInitial == 0 || c.uInitial > NB_TRANS || c.uFirstStep == 0 ||
            uint32_t{c.uFirstStep} + c.uSteps - 1 > NB_STEP)
            return false;
        // Step entries come first and transition entries follow, 4 bytes each. The offsets in them
        // count from the start of the structure, and 0 means no list.
        for (uint32_t k = 0; k < uint32_t{c.uSteps} + c.uTransitions; ++k) {
            ByteReader e = xAt(uStruct + 8u + 4u * k);
            uint16_t uFirst = e.u16(), uSecond = e.u16();
            bool bStep = k < c.uSteps;
            // A step's list names transitions; a transition's lists name steps.
            if (bStep ? (uSecond != 0 && !bCheckList(uStruct + uSecond, NB_TRANS))
                      : ((uFirst != 0 && !bCheckList(uStruct + uFirst, NB_STEP)) ||
                         (uSecond != 0 && !bCheckList(uStruct + uSecond, NB_STEP))))
                return false;
        }
        // Each 12-byte step record has three code words, which Charts::init takes as entry, repeat
        // and exit code.
        for (uint32_t s = 0; s < c.uSteps; ++s)
            for (uint32_t uField : {0u, 4u, 8u}) {
                uint16_t uCode = xAt(uArea + 12u * s + uField).u16();
                if (uCode != 0 && !bCheckCode(uArea, uArea + uCode)) return false;
            }
        for (uint32_t t = 0; t < c.uTransitions; ++t) {
            // Transition records follow the step records: with 3 steps, the second transition's
            // word lies at 12 * 3 + 4 = 40.
            uint16_t uCode = xAt(uArea + 12u * c.uSteps + 4u * t).u16();
            if (uCode != 0 && !bCheckCode(uArea, uArea + uCode)) return false;
        }
    }
    return true;
}

bool ApplicationImage::bCheckOperand(uint8_t uKindOf, uint16_t v, uint16_t uPrevious, uint8_t uPrevKind) const {
    using O = PbcOperand;
    switch (O(uKindOf)) {
    case O::BOO: return v >= 1 && v <= NB_BOO;
    case O::ANA: return v >= 1 && v <= NB_ANA;
    case O::TMR: return v >= 1 && v <= NB_TMR;
    case O::MSG: return v >= 1 && v <= NB_MSG;
    case O::BOO_X: return v <= NB_BOO;
    case O::ANA_X: return v <= NB_ANA;
    case O::TMR_X: return v <= NB_TMR;
    case O::MSG_X: return v <= NB_MSG;
    case O::PROGRAM: return v >= 1 && v <= NB_PROG;
    case O::KIND_E: {
        // A kind outside 1..5 is the interpreter's error 14, not the image's.
        constexpr O kinds[] = {O::BOO, O::ANA, O::ANA, O::TMR, O::MSG};
        // The kind word tells how to test the operand before it: 7 followed by 2 requires 7 to be
        // a valid ANA number. The recursion goes one level deep, because kinds holds no KIND_E.
        if (v < 1 || v > 5 || O(uPrevKind) != O::ANY) return true;
        return bCheckOperand(uint8_t(kinds[v - 1]), uPrevious, 0, uint8_t(O::ANY));
    }
    default: return true;
    }
}

bool ApplicationImage::bCheckCode(uint32_t uLow, uint32_t uStart) {
    std::vector<uint32_t> todo{uStart};
    while (!todo.empty()) {
        uint32_t uAt = todo.back();
        todo.pop_back();
        for (;;) {
            if (uAt % 2 != 0 || uAt < uLow || !bInside(uAt, 2)) return false;
            // Code already walked is not walked again, which ends loops made by backward jumps and
            // keeps the work within the image's size. A failed walk refuses the whole image, so a
            // set flag cannot hide an earlier failure.
            if (aSeen_[uAt / 2]) break;
            aSeen_[uAt / 2] = 1;
            ByteReader r = xAt(uAt);
            const PbcForm& form = xPbcForm(r.u16());
            // An invalid opcode halts the programs when it runs (error 13).
            if (form.flow == PbcFlow::INVALID) break;
            uint16_t aWord[4] = {};
            for (uint8_t k = 0; k < form.uWords; ++k) aWord[k] = r.u16();
            if (!r.bOk()) return false;
            for (uint8_t k = 0; k < form.uWords; ++k)
                if (!bCheckOperand(uint8_t(form.aOperand[k]), aWord[k], k ? aWord[k - 1] : 0,
                                   k ? uint8_t(form.aOperand[k - 1]) : uint8_t(PbcOperand::ANY)))
                    return false;
            uint32_t uNext = uAt + 2u + 2u * form.uWords;
            if (form.flow == PbcFlow::END) break;
            if (form.flow == PbcFlow::JUMP || form.flow == PbcFlow::BRANCH) {
                // The last operand word is a signed distance from the next instruction. An
                // instruction at 100 with one operand word has its next at 104, so 0xFFF8, which
                // is -8, leads to 96. With 64 bits a target below 0 is seen instead of wrapping.
                int64_t lTarget = int64_t{uNext} + int16_t(aWord[form.uWords - 1]);
                if (lTarget < 0 || lTarget > 0xFFFFFFFF) return false;
                if (form.flow == PbcFlow::BRANCH) todo.push_back(uNext);
                uNext = uint32_t(lTarget);
            }
            uAt = uNext;
        }
    }
    return true;
}

void ApplicationImage::apl_def_name(char* pDest) const {
    std::memcpy(pDest, appli_.sName, sizeof appli_.sName);
    // pDest must have room for the whole name field, not just for the text in it.
    pDest[sizeof appli_.sName - 1] = 0;
}

uint16_t ApplicationImage::apl_def_version(uint32_t* pIdent) const {
    if (pIdent) *pIdent = appli_.uIdent;
    return appli_.uVersion;
}

std::span<const uint8_t> ApplicationImage::xCapacities() const {
    if (NB_MSG == 0 || !bInside(apl_def_lngmsg(), NB_MSG)) return {};
    return image_.subspan(apl_def_lngmsg(), NB_MSG);
}

// Counts inputs and outputs together. A kind other than these three gives the number of I/O
// boards, and apl_def_df_ios follows the same rule with the board table.
uint16_t ApplicationImage::apl_def_nb_ios(uint8_t uKind) const {
    switch (uKind) {
    case KIND_BOO: return uint16_t(var_.aBoo[VarSection::INPUT] + var_.aBoo[VarSection::OUTPUT]);
    case KIND_ANA: return uint16_t(var_.aAna[VarSection::INPUT] + var_.aAna[VarSection::OUTPUT]);
    case KIND_MSG: return uint16_t(var_.aMsg[VarSection::INPUT] + var_.aMsg[VarSection::OUTPUT]);
    default: return uint16_t(ios_.uInputBoards + ios_.uOutputBoards);
    }
}

uint16_t ApplicationImage::apl_def_nb_out(uint8_t uKind) const {
    switch (uKind) {
    case KIND_BOO: return var_.aBoo[VarSection::OUTPUT];
    case KIND_ANA: return var_.aAna[VarSection::OUTPUT];
    case KIND_MSG: return var_.aMsg[VarSection::OUTPUT];
    default: return ios_.uOutputBoards;
    }
}

uint32_t ApplicationImage::apl_def_df_ios(uint8_t uKind) const {
    switch (uKind) {
    case KIND_BOO: return oem_.aTable[OemSection::BOO];
    case KIND_ANA: return oem_.aTable[OemSection::ANA];
    case KIND_MSG: return oem_.aTable[OemSection::MSG];
    default: return oem_.aTable[OemSection::BOARDS];
    }
}

uint8_t ApplicationImage::apl_def_nbprog(uint8_t uWhich) const {
    switch (uWhich) {
    case 1: return uint8_t(hie_.aCount[HieSection::BEGIN]);
    case 2: return uint8_t(hie_.aCount[HieSection::END]);
    case 3: return uint8_t(hie_.aCount[HieSection::MAIN]);
    default: return 0;
    }
}

// Entries take 4 bytes and programs count from 1, so program 3 is at offset 8 of the table. Only 0
// is refused here: the caller keeps uProgram within NB_PROG.
uint32_t ApplicationImage::apl_sfc_code(uint16_t uProgram) const {
    if (uProgram == 0) return 0;
    return xAt(uWord(IMG_CODE) + 4u * (uProgram - 1u)).u32();
}

uint32_t ApplicationImage::apl_sfc_struct(uint16_t uProgram) const {
    if (uProgram == 0) return 0;
    return xAt(uWord(IMG_LINK) + 4u * (uProgram - 1u)).u32();
}

uint8_t ApplicationImage::apl_sfc_prio(uint16_t uProgram) const {
    if (uProgram == 0) return 0;
    return xAt(uWord(IMG_PROG) + 4u * (uProgram - 1u) + 2u).u8();
}

// Gives the code address of a program that has no chart. The result is 0 for a chart, a number out
// of range or a program without code.
uint32_t ApplicationImage::uProgramCode(uint16_t uProgram) const {
    if (uProgram == 0 || uProgram > NB_PROG || apl_sfc_struct(uProgram) != 0) return 0;
    uint32_t uArea = apl_sfc_code(uProgram);
    uint16_t uCode = xAt(uArea).u16();
    return uCode == 0 ? 0 : uArea + uCode;
}

uint32_t ApplicationImage::apl_def_resource(uint32_t uNumber) const {
    uint32_t uRes = uWord(IMG_RES);
    if (uNumber > xAt(uRes).u32()) return 0;
    uint64_t uAt = uRes + 4ull + uint64_t{ResourceRecord::SIZE} * uNumber;
    if (uAt > 0xFFFFFFFFu || !bInside(uint32_t(uAt), ResourceRecord::SIZE)) return 0;
    return uint32_t(uAt);
}

}  // namespace saltrune::plc
