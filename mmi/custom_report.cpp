// Selection 535: the report list, the live page and its commands, the
// password and the edits.
#include "custom_report.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "console_state.hpp"
#include "diagnostics.hpp"
#include "displays.hpp"
#include "entries.hpp"
#include "menu.hpp"
#include "request.hpp"
#include "saltrune/files/automation_config.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/sys_path.hpp"
#include "serial_port.hpp"

using namespace saltrune::dbm;

namespace {

// bReadFile cuts longer files here without reporting it. The size is tested before each append, so
// with full blocks of 4096 the text ends at exactly 1048576 bytes.
constexpr size_t REPORT_FILE_MAX = 1 << 20;
constexpr int WINDOW_LINES = 21;
// Bounds the walk in sRtuName, where a request without an answer also uses up one turn.
constexpr int CHILD_WALK_MAX = 200;

// Shared by the prompts here, each of which overwrites it, so an entry must be used or copied
// before the next prompt.
char g_sEntry[257];

std::string sConfigDir() { return saltrune::sSysPath("/usr/saltrune/config"); }

// The numbers of the css.NNN files, in order.
std::vector<int> vReportNumbers() {
    // A name counts only with the four-character stem and exactly three digits, so css.007 gives 7
    // while css.7 and css.0070 are passed over. A folder that cannot be opened gives an empty
    // list. readdir has no fixed order, hence the sort.
    std::vector<int> v;
    DIR* d = opendir(sConfigDir().c_str());
    if (!d) return v;
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (std::strncmp(n, saltrune::CUSTOM_REPORT_FILE_STEM, 4) != 0 || std::strlen(n) != 7) continue;
        if (!std::isdigit(static_cast<unsigned char>(n[4])) || !std::isdigit(static_cast<unsigned char>(n[5])) ||
            !std::isdigit(static_cast<unsigned char>(n[6])))
            continue;
        v.push_back(std::atoi(n + 4));
    }
    closedir(d);
    std::sort(v.begin(), v.end());
    return v;
}

std::string sReportPath(int n) { return saltrune::sNumberedFile(sConfigDir(), saltrune::CUSTOM_REPORT_FILE_STEM, 3, n); }

// False only when the file cannot be opened; an empty file gives true and an empty text.
bool bReadFile(const std::string& sPath, std::string* pOut) {
    FILE* fp = std::fopen(sPath.c_str(), "r");
    if (!fp) return false;
    pOut->clear();
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, fp)) > 0 && pOut->size() < REPORT_FILE_MAX) pOut->append(b, n);
    std::fclose(fp);
    return true;
}

// Each file's title line, as the technician chooses by it.
void vListTitles(const std::vector<int>& numbers) {
    // A file that cannot be read or has no title is left out of the list, yet its number still
    // counts in vCustomReport and can be entered.
    for (int n : numbers) {
        std::string s, t;
        if (!bReadFile(sReportPath(n), &s)) continue;
        if (saltrune::bCssValue(s, saltrune::CSS_TITLE_KEY, saltrune::CSS_TITLE_MAX, &t))
            std::printf("css.%03d:%s%s\n", n, saltrune::CSS_TITLE_KEY, t.c_str());
    }
}

// The flush comes first, because a message without a final newline could otherwise stay in the
// buffer until the pause is over.
void vPauseMs(int ms) {
    std::fflush(stdout);
    usleep(static_cast<useconds_t>(ms) * 1000);
}

// The password entry: the terminal echoes nothing while it is typed.
void vReadSecret(char* pBuf, int iMax) { wGetSecretEntry(pBuf, iMax, _lEntryTime, 0); }

// One report on the screen, from its parsed text to the end of the technician's work with it. vRun
// alternates vDraw with one command entry. Values are read through _pMsg, while edits gather in
// writes_ on the second buffer until vOfferWrites sends or skips them, so reads between two edits
// do not disturb the collected data.
class ReportPage {
public:
    // _pMsg2 must already point to a buffer, as writes_ keeps working in it for the life of the
    // page.
    ReportPage(ReportText text, int iInterval)
        : text_(std::move(text)), iInterval_(iInterval), writes_(*reinterpret_cast<ModuleMessage*>(_pMsg2)) {
        bOpen_ = bReportOpenAtStart(text_);
        // A field that fails to parse is stored as well, so fields_ and eParse_ share one index.
        for (const std::string& s : text_.fields) {
            saltrune::CssField f;
            eParse_.push_back(saltrune::eParseCssField(s, &f));
            fields_.push_back(f);
        }
        view_.nFields = static_cast<int>(fields_.size());
    }
    void vRun();

private:
    // While an altered source is set it replaces the channel and RTU of every field. lRtu tests
    // lAltChan_ too, so both halves switch together and the report's own addresses return once it
    // is -1.
    int32_t lChan(const saltrune::CssField& f) const { return lAltChan_ >= 0 ? lAltChan_ : f.lChannel; }
    int32_t lRtu(const saltrune::CssField& f) const { return lAltChan_ >= 0 ? lAltRtu_ : f.lRtu; }
    int32_t lDbm(int32_t lChannel);
    int32_t lTarget(const saltrune::CssField& f);
    ReportRead xRead(int32_t lQueue, int32_t lRtu, int32_t lAddress, int iWords);
    void vDraw();
    std::string sField(const saltrune::CssField& f, bool bSelected);
    std::string sRtuName(int32_t lChannel, int32_t lRtu);
    void vOfferWrites(const char* sSkipped, int iPauseMs);
    bool bCommand(char c);
    void vAlter();
    void vFind();
    bool bChange();
    void vEdit();

    ReportText text_;
    std::vector<saltrune::CssField> fields_;
    std::vector<saltrune::CssParse> eParse_;
    int iInterval_;
    ReportView view_;
    // bOpen_ lets edits pass without the password. bToRtu_ belongs to the pending write, not to
    // the selected field, since the selection may have moved on when the write is sent.
    bool bSwap_ = false, bOpen_ = false, bToRtu_ = false;
    int32_t lAltChan_ = -1, lAltRtu_ = -1;
    ReportWrites writes_;
    std::map<int32_t, int32_t> dbm_;  // per draw: channel -> point database
};

// Remembers the queue per channel for one draw, a failed lookup of -1 included, so a report with
// many fields on one channel looks it up once. vDraw empties the map, so a database that comes or
// goes is noticed at the next refresh.
int32_t ReportPage::lDbm(int32_t lChannel) {
    if (lChannel < 0 || lChannel >= iChannelCount()) return -1;
    auto it = dbm_.find(lChannel);
    if (it != dbm_.end()) return it->second;
    const int32_t q = lChannelChildQueue(lChannel, "DBM");
    dbm_[lChannel] = q;
    return q;
}

// Chooses where an edit goes: to the RTU's own task or to the channel's point database. The task
// name carries five digits, so RTU 12 becomes Rtu00012; the mask keeps the number at 65535 or
// below. -1 means there is nothing to write to.
int32_t ReportPage::lTarget(const saltrune::CssField& f) {
    if (f.uWriteMode() == saltrune::CSS_TO_RTU) {
        char s[16];
        std::snprintf(s, sizeof s, "Rtu%05d", static_cast<int>(lRtu(f) & 0xFFFF));
        return lChan(f) >= 0 && lChan(f) < iChannelCount() ? lChannelChildQueue(lChan(f), s) : -1;
    }
    return lDbm(lChan(f));
}

// Asks for iWords first and, when the reply is an error, once more for a single word, so a point
// that allows no longer read can still be shown. A missing answer ends the read at once with bOk
// false. The values are copied out of _pMsg, so the result outlives the next request.
ReportRead ReportPage::xRead(int32_t lQueue, int32_t lRtu, int32_t lAddress, int iWords) {
    ReportRead r;
    for (int iTry = 0; iTry < 2 && !r.bOk; ++iTry) {
        const DbmReadRequest q{lRtu, lAddress, iTry == 0 ? iWords : 1};
        uReadRequest(*_pMsg, MT_CONSOLE_NAME, _iMyMSQID, q, true);
        const int16_t n = wHandleMsgQ(lQueue, CMD_READ_TYPED, DbmReadRequest::SIZE);
        if (n < 0) return r;
        // Drops points that a failed first try may have left, so that only one answer's values
        // remain.
        r.points.clear();
        const int k = iTypedAnswer(*_pMsg, n, q, [&](const TypedItem& it) {
            ReportPoint p;
            p.uType = it.uType();
            p.bGood = (it.uDescriptor & DESC_QUALITY) != 0;
            p.value.assign(it.value.begin(), it.value.end());
            r.points.push_back(std::move(p));
            return true;
        }, true);
        r.bOk = k > 0;
        // Only an error reply to a read of several words earns the second try; a one-word read
        // would just be repeated.
        if (!bReplyError() || iWords <= 1) break;
    }
    return r;
}

std::string ReportPage::sRtuName(int32_t lChannel, int32_t lRtu) {
    char s[64];
    std::snprintf(s, sizeof s, "?RTU-%d/%d?", lChannel, lRtu);
    if (lChannel < 0 || lChannel >= iChannelCount() || _alChans[lChannel] == -1) return s;
    for (int i = 0; i < CHILD_WALK_MAX; ++i) {
        // Type and index are filled in on each turn, because the previous reply has overwritten
        // _pMsg.
        _pMsg->lType = MT_CONSOLE_NODE;
        std::memcpy(_pMsg->abData, &i, 4);
        const int16_t n = wHandleMsgQ(_alChans[lChannel], CMD_LIST_CHILD, 4);
        if (n < 0) continue;
        if (bReplyError()) {
            std::snprintf(s, sizeof s, "??RTU-%d/%d", lChannel, lRtu);
            // Past the last child the walk has nothing more to find.
            if (lReplyWord(0) == ERR_NOT_FOUND) return s;
            continue;
        }
        const int32_t q = lReplyWord(0);
        if (q == 0) {
            std::snprintf(s, sizeof s, "?RTU-%d/%d?", lChannel, lRtu);
            return s;
        }
        // The reply holds the child's queue in its first four bytes and the name in the next 32;
        // the 33rd byte here stays zero and ends the string.
        char name[33] = {};
        std::memcpy(name, _pMsg->abData + 4, 32);
        int r = -1;
        if (!std::strstr(name, "Rtu") || std::sscanf(std::strstr(name, "Rtu"), "Rtu%05d", &r) != 1 || r != lRtu) continue;
        _pMsg->lType = MT_CONSOLE_NODE;
        std::memcpy(_pMsg->abData, &lRtu, 4);
        const int16_t m = wHandleMsgQ(q, CMD_GET_CFG_NAME, 4);
        if (m < 0) continue;
        if (bReplyError()) {
            std::snprintf(s, sizeof s, "???RTU-%d/%d ", lChannel, lRtu);
            return s;
        }
        char cfg[33] = {};
        std::memcpy(cfg, _pMsg->abData, 32);
        std::snprintf(s, sizeof s, "%-16s", cfg);
        return s;
    }
    return s;
}

std::string ReportPage::sField(const saltrune::CssField& f, bool bSelected) {
    // The codes 'm' and 'v' show the source of the selected field and not of their own, so their
    // text changes as the cursor moves. There must be at least one field, which holds because
    // vDraw calls this from its field loop.
    const saltrune::CssField& sel = fields_[static_cast<size_t>(view_.iSel)];
    char s[160];
    switch (f.cCode) {
    case 'T': return "";
    case 'm': std::snprintf(s, sizeof s, "CHAN-%d", lChan(sel)); return s;
    case 'r': return sRtuName(lChan(f), lRtu(f));
    case 'v':
        // A text that starts with 0x1b is only the hint from vDefaultSerial. The number is then
        // built from system, channel and RTU: 12, 3 and 7 give 12-03-00007.
        if (_sSerialNumb[0] && _sSerialNumb[0] != 0x1b)
            std::snprintf(s, sizeof s, "%-10s", _sSerialNumb);
        else
            std::snprintf(s, sizeof s, "%d-%02d-%05d", _DirID, lChan(sel), lRtu(sel));
        return s;
    case 'y': std::snprintf(s, sizeof s, "%-32s", _sHostName); return s;
    default: break;
    }
    const int32_t q = lDbm(lChan(f));
    if (q == -1) return "...ERROR---" + sReportError(f.cCode);
    // The string question is put for code 's' alone, as the other codes do not depend on it.
    const bool bString = f.cCode == 's' && wIsStr256(q, lRtu(f), f.lAddress);
    const int iWords = iReportWords(f.cCode, f.sLabel, bString);
    // No words to read means the label is all there is to show, so no request is sent.
    if (iWords == 0) return "";
    return sReportValue(f.cCode, xRead(q, lRtu(f), f.lAddress, iWords), bSwap_, bSelected);
}

void ReportPage::vDraw() {
    saltrune::iRunShell("clear");
    // Must happen before the first sField call, or this draw would use the queues of the previous
    // one.
    dbm_.clear();
    const time_t t = time(nullptr);
    tm lt{};
    localtime_r(&t, &lt);
    std::printf("%d/%02d/%d %02d:%02d:%02d <%s : Changes-%s>", lt.tm_mon + 1, lt.tm_mday, lt.tm_year % 100,
                lt.tm_hour, lt.tm_min, lt.tm_sec, text_.sTitle.c_str(), bOpen_ ? "Yes" : "No");
    if (lAltChan_ >= 0) std::printf(" %c[7mAlter %d/%d%c[0m", 27, lAltChan_, lAltRtu_, 27);
    std::printf("\n");
    // A text field cannot stay selected.
    for (int k = 0; k < view_.nFields && fields_[static_cast<size_t>(view_.iSel)].cCode == 'T'; ++k) {
        // Steps on at most once per field, wrapping at the end, so a report made of text fields
        // alone does not loop forever.
        view_.iSel = (view_.iSel + 1) % view_.nFields;
        if (view_.iSel >= 21) view_.iW = std::max(1, view_.iSel - 16);
    }
    // Lines count from 1 and advance only at a field that ends its line, so several fields can
    // share one. Fields outside the window are still counted for iS and iL, but sField is not
    // called for them, which saves their requests.
    int line = 1;
    for (int i = 0; i < view_.nFields; ++i) {
        const size_t u = static_cast<size_t>(i);
        // Drawing stops at the first field that did not parse; the message takes its place and the
        // later fields are not shown.
        if (eParse_[u] != saltrune::CssParse::Ok) {
            std::printf(eParse_[u] == saltrune::CssParse::NoEqual ? "!No equal!" : "!No colon!");
            break;
        }
        const saltrune::CssField& f = fields_[u];
        const bool bSel = i == view_.iSel;
        if (bSel) view_.iS = line;
        if (line >= view_.iW && line < view_.iW + WINDOW_LINES) {
            std::printf("%s%s", sReportLabel(f.sLabel, bSel, f.cCode).c_str(), sField(f, bSel).c_str());
            if (f.bLineEnd) std::printf("\n");
        }
        if (f.bLineEnd) ++line;
    }
    view_.iL = line;
    const bool bEdit = view_.nFields > 0 && fields_[static_cast<size_t>(view_.iSel)].uWriteMode() != 0;
    // Gives the footer something to print when the report has no fields and indexing fields_ would
    // be invalid.
    const saltrune::CssField none;
    const saltrune::CssField& s = view_.nFields > 0 ? fields_[static_cast<size_t>(view_.iSel)] : none;
    std::printf("\nE'xit N'ext P'rev T'op B'ottom H'elp A'lter %s(Ch%d/Rtu%d/@%d) %d/%d ", bEdit ? "C'hange>" : " ",
                lChan(s), lRtu(s), s.lAddress, view_.iSel + 1, view_.nFields);
}

void ReportPage::vOfferWrites(const char* sSkipped, int iPauseMs) {
    const int32_t q = writes_.lQueue();
    const size_t uPayload = writes_.uClose();
    // Nothing collected, so the technician is not asked.
    if (uPayload == 0) return;
    std::printf("\n\r%cOkay to write current entries? (y/n) ", 7);
    wGetAlphaEntry(g_sEntry, 63, _lEntryTime, 1);
    // Any other reply, an empty one included, skips the entries.
    if (g_sEntry[0] == 'y' || g_sEntry[0] == 'Y') {
        // Requests go out from _pMsg, so the collected block is copied there only now, after the
        // reads that used that buffer are done.
        std::memcpy(_pMsg, _pMsg2, sizeof(ModuleMessage));
        _pMsg->lType = MT_CONSOLE_NAME;
        // An RTU task answers after its device did.
        _lWaitRtuCmd = bToRtu_ ? 1 : 0;
        wHandleMsgQ(q, CMD_WRITE_DATA, static_cast<int32_t>(uPayload));
    } else {
        std::printf("%s", sSkipped);
        vPauseMs(iPauseMs);
    }
}

const char HELP[] =
    "\n...REPORT HELP...\n\n'S'wap 16 bit words of REAL32 or bytes of STRING display\n'F'ind a matching string segment "
    "in next TagNames\n'N'ext lower case 'n' move down one, upper case 'N' by 5\n'P'revious lower case 'p' move up one, "
    "upper 'P' case by 5\n'T'op lower case of screen, upper case 'T' top of report\n'B'ottom lower case of screen, upper "
    "case 'B' bottom of report\n'C'hange after successful Password, Modify value(s)\n         where ChXX    =Channel "
    "Number\n               RtuXXXX =Rtu Number\n               @XXXXX  =Register Address\n               if a space ' ' "
    "preceeds TAG_NAME then display only\n               if an asterisk '*' preceeds then write to DBM\n               "
    "if a hash mark '#' preceeds then write to RTU\n'A'lter SrcChan,SrcRtu of this report temporarily\n Single Up-Arrow "
    "or Down-Arrow moves by one field\n Two Up-Arrows or Down-Arrows moves by five fields\n All commands must be followed "
    "by ENTER keystroke";

// The new source takes effect only when both channel and RTU are accepted. A bad channel or a
// negative RTU clears an earlier alteration as well, so the report goes back to its own addresses.
void ReportPage::vAlter() {
    vInitChannels();
    vDisplayChannels();
    std::printf("\n...Alter Source-Channel ");
    const int ch = wGetNumericEntry(g_sEntry, 63, _lEntryTime, 1);
    const bool bRange = ch < 0 || ch >= iChannelCount();
    // The range test stands first and keeps a number outside the table from being used as an
    // index.
    if (bRange || _alChans[ch] == -1) {
        std::printf(bRange ? "\nChannel %d Range Error. Press ENTER " : "\nChannel %d Not Found. Press ENTER ", ch);
        wGetAlphaEntry(g_sEntry, 63, _lEntryTime, 1);
        lAltChan_ = lAltRtu_ = -1;
        return;
    }
    wDisplayRtuStatus(ch);
    std::printf("\n...Alter Source-RTU ");
    const int rtu = wGetNumericEntry(g_sEntry, 63, _lEntryTime, 1);
    if (rtu < 0) {
        lAltChan_ = lAltRtu_ = -1;
        return;
    }
    lAltChan_ = ch;
    lAltRtu_ = rtu;
}

void ReportPage::vFind() {
    std::printf("Enter a string to FIND (20 chars) ");
    wGetAlphaEntry(g_sEntry, 20, _lEntryTime, 1);
    if (!g_sEntry[0]) return;
    int k = 0;
    const int i = iReportFind(fields_, view_.iSel, g_sEntry, &k);
    // No match leaves selection and window where they were.
    if (i < 0) return;
    std::printf("\nFound %s at %d\n", fields_[static_cast<size_t>(i)].sLabel.c_str(), i);
    view_.iSel = i;
    // Window top and selected line move by the same amount, so the match appears at the same
    // height on the screen as the former selection.
    view_.iW += k;
    view_.iS += k;
}

// False when the technician leaves the report at the password.
bool ReportPage::bChange() {
    // The password is asked once per page: bOpen_ then stays set until the page is left, and the
    // heading changes to Changes-Yes. An empty entry returns false, which ends the report; a wrong
    // one returns true, so the page is drawn again without an edit.
    if (!bOpen_) {
        std::printf("\nEnter Password (characters not echoed) ");
        char s[64] = {};
        vReadSecret(s, 63);
        const std::string sEntered = s;
        std::memset(s, 0, sizeof s);
        if (sEntered.empty()) return false;
        if (!bReportPasswordOk(sEntered, text_.sPassword)) {
            vPasswordWrong();
            std::printf("\nIncorrect password, nothing changed. Press ENTER ");
            wGetAlphaEntry(g_sEntry, 63, _lEntryTime, 1);
            return true;
        }
        vPasswordRight();
        bOpen_ = true;
    }
    vEdit();
    return true;
}

// Starts at the selected field and goes on through the writable fields after it, gathering values
// that follow one another into one write. An empty entry, the end of the list or a field without a
// target ends it. Values still pending at an empty entry or at the end of the list are offered by
// vRun before the next draw.
void ReportPage::vEdit() {
    int i = view_.iSel;
    const saltrune::CssField* f = &fields_[static_cast<size_t>(i)];
    if (f->uWriteMode() == 0) {
        std::printf("\nChan%d/Rtu%d/%d not changeable\n", lChan(*f), lRtu(*f), f->lAddress);
        vPauseMs(1000);
        return;
    }
    int32_t q = lTarget(*f);
    if (q == -1) {
        std::printf("\nChan%d/Rtu%d/%d has nothing to write to\n", lChan(*f), lRtu(*f), f->lAddress);
        vPauseMs(1000);
        return;
    }
    // The present value comes from the point database even when the edit goes to the RTU. It
    // supplies both the prompt and the point type for the new value.
    ReportRead cur = xRead(lDbm(lChan(*f)), lRtu(*f), f->lAddress, f->cCode == 'a' ? 8 : 2);
    for (;;) {
        std::printf("\nEDIT Chan%d/Rtu%d/%d (%s) ", lChan(*f), lRtu(*f), f->lAddress, f->sLabel.c_str());
        // Target, start address and bToRtu_ are fixed when a block begins; later fields join it as
        // long as bFollows agrees.
        if (!writes_.bPending()) {
            writes_.vStart(q, lChan(*f), lRtu(*f), f->lAddress);
            bToRtu_ = f->uWriteMode() == saltrune::CSS_TO_RTU;
        }
        const std::string sPrompt = sReportPrompt(f->cCode, cur);
        if (sPrompt.empty()) {
            std::printf("  No data sent to %s", f->sLabel.c_str());
        } else {
            std::printf("%s", sPrompt.c_str());
            wGetAlphaEntry(g_sEntry, 63, _lEntryTime, 1);
            if (!g_sEntry[0]) return;
            ReportValueBytes v;
            // When the read failed there is no type to go by, so the entry is taken as a 16-bit
            // unsigned value.
            const uint32_t uType = cur.bOk && !cur.points.empty() ? cur.points[0].uType : static_cast<uint32_t>(PT_UINT16);
            // An entry that does not convert is reported and not added, and the edit moves on to
            // the next field.
            if (!bReportEditValue(f->cCode, uType, g_sEntry, &v)) {
                std::printf("\n(%s) is no value for %s", g_sEntry, f->sLabel.c_str());
            } else if (!writes_.bAdd(v.bytes.data(), v.bytes.size(), v.iPoints, uType == PT_STRING256)) {
                std::printf("\nNo room for (%s) in this write", g_sEntry);
            } else {
                std::printf("\n(%s) for Chan%d/Rtu%d/%d (%s)....", g_sEntry, lChan(*f), lRtu(*f), f->lAddress,
                            f->sLabel.c_str());
            }
        }
        // The next field that can be written.
        int j = i + 1;
        // Passes over fields that did not parse, are display only or hold plain text.
        while (j < view_.nFields && (eParse_[static_cast<size_t>(j)] != saltrune::CssParse::Ok ||
                                     fields_[static_cast<size_t>(j)].uWriteMode() == 0 ||
                                     fields_[static_cast<size_t>(j)].cCode == 'T'))
            ++j;
        if (j >= view_.nFields || eParse_[static_cast<size_t>(j)] != saltrune::CssParse::Ok) {
            std::printf("\n...End of List...");
            vPauseMs(1000);
            return;
        }
        i = j;
        f = &fields_[static_cast<size_t>(i)];
        // The selection follows the edit, so the next draw marks the field where it stopped.
        view_.iSel = i;
        q = lTarget(*f);
        if (q == -1) {
            // The earlier entries have a valid target of their own, so they are offered before the
            // edit ends here.
            if (writes_.bPending()) vOfferWrites("\n\rCurrent Entries Skipped!!!\n\r", 1000);
            std::printf("\nChan%d/Rtu%d/%d has nothing to write to\n", lChan(*f), lRtu(*f), f->lAddress);
            vPauseMs(1000);
            return;
        }
        // A field that does not continue the pending block forces that block to be offered first;
        // the next turn can then start a new one at this field.
        if (writes_.bPending() && !writes_.bFollows(q, lChan(*f), lRtu(*f), f->lAddress, 256)) {
            vOfferWrites("\n\rCurrent Entries Skipped!!!\n\r", 1000);
        }
        // Read after the offer, so the prompt can show a value that the write just sent has
        // changed.
        cur = xRead(lDbm(lChan(*f)), lRtu(*f), f->lAddress, f->cCode == 'a' ? 8 : 2);
    }
}

// False when the command leaves the report.
bool ReportPage::bCommand(char c) {
    // The letter is not folded to one case, because vReportMove treats n and N, or t and T, as
    // different moves. The remaining commands list both forms.
    switch (c) {
    case 'h':
    case 'H':
        std::printf("%s", HELP);
        wGetAlphaEntry(g_sEntry, 63, _lEntryTime, 0);
        return true;
    case 'a':
    case 'A': vAlter(); return true;
    case 's':
    case 'S': bSwap_ = !bSwap_; return true;
    case 'f':
    case 'F': vFind(); return true;
    case 'c':
    // Without fields there is no selected one for vEdit to index, so the command does nothing.
    case 'C': return view_.nFields > 0 ? bChange() : true;
    case 'e':
    case 'E':
    case 'q':
    case 'Q': return false;
    default: vReportMove(view_, c); return true;
    }
}

void ReportPage::vRun() {
    writes_.vClear();
    for (;;) {
        // Offered before the draw, because vDraw clears the screen and its reads reuse _pMsg.
        if (writes_.bPending())
            vOfferWrites("\n\rDid not write current entries\n\r", 1000);
        vDraw();
        // The refresh interval serves as the entry time-out: when nothing is typed the entry is
        // empty and the loop draws again, which keeps the page live. A bare ENTER refreshes at
        // once.
        wGetAlphaEntry(g_sEntry, 63, iInterval_, 0);
        if (!g_sEntry[0]) continue;
        if (!bCommand(cReportKey(g_sEntry))) break;
    }
    writes_.vClear();
}

}  // namespace

// Loops from list to report and back until an entry is left empty or the chosen file cannot be
// read.
void vCustomReport() {
    for (;;) {
        Banner("Custom Screen Shots");
        std::printf("\n");
        const std::vector<int> numbers = vReportNumbers();
        vListTitles(numbers);
        int n = 0;
        if (numbers.size() >= 2) {
            std::printf("\nEnter Custom Screen Shot 0 to 999 ");
            n = wGetNumericEntry(g_sEntry, 63, _lEntryTime, 1);
            if (bNoEntry(g_sEntry)) return;
        } else if (numbers.size() == 1) {
            n = numbers[0];
        }
        std::string sFile;
        if (n < 0 || n > 999 || !bReadFile(sReportPath(n), &sFile)) return;
        // 1800 seconds is the time-out that MMITIMEOUT=30 gives. From there on, intervals of 1 to
        // 600 seconds are allowed instead of 5 to 60.
        const bool bLong = _lEntryTime >= 1800;
        std::printf(bLong ? "\nNumber of seconds to delay between refreshes (1 to 600) "
                          : "\nNumber of seconds to delay between refreshes (5 to 60) ");
        int iInterval = wGetNumericEntry(g_sEntry, 63, _lEntryTime, 1);
        if (bNoEntry(g_sEntry)) return;
        // Values outside the range are pulled to its edge and not refused: with the short range, 2
        // becomes 5 and 90 becomes 60.
        iInterval = bLong ? std::clamp(iInterval, 1, 600) : std::clamp(iInterval, 5, 60);
        ReportPage page(xReadReportText(sFile), iInterval);
        page.vRun();
    }
}
