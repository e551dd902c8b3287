// What the export says about the UFF file itself: its name (which sets up
// the header), its save date and its version number.
#include <chrono>
#include <thread>

#include "importer.hpp"
#include "names.hpp"

namespace xmlimporter {

// Pads each part except the seconds to two digits: 2024, March 5, 07:08:09 becomes "24/03/05
// 07:08:9". The buffer bounds the text through snprintf, whatever the numbers are.
std::string sSaveDateText(const SaveDate& d) {
    char s[80];
    std::snprintf(s, sizeof s, "%02d/%02d/%02d %02d:%02d:%d", d.iYear % 100, d.iMonth, d.iDay, d.iHour, d.iMinute,
                  d.iSecond);
    return s;
}

// Reads the text left to right with one shared position that the three lambdas move. For example
// "3-5-2024 1:07 PM" gives month 3, day 5, year 2024, hour 13, minute 7, and second 0, since no
// seconds are read.
bool bParseTimeStamp(std::string_view sText, SaveDate& d) {
    size_t i = 0;
    auto blanks = [&] {
        while (i < sText.size() && (sText[i] == ' ' || sText[i] == '\t' || sText[i] == '\r' || sText[i] == '\n')) ++i;
    };
    auto number = [&](int& v) {
        blanks();
        const size_t from = i;
        // At most nine digits are taken, so the value stays below 1,000,000,000 and fits an int.
        long n = 0;
        while (i < sText.size() && sText[i] >= '0' && sText[i] <= '9' && i - from < 9) n = n * 10 + (sText[i++] - '0');
        v = static_cast<int>(n);
        return i > from;
    };
    auto sep = [&](char c) {
        blanks();
        if (i >= sText.size() || sText[i] != c) return false;
        ++i;
        return true;
    };
    const char cDate = sText.find('-') != std::string_view::npos ? '-' : '/';
    // The parts go into a local copy, so a text that fails halfway leaves the caller's date
    // untouched; vTakeSaveDate relies on this to keep the old date.
    SaveDate x;
    if (!(number(x.iMonth) && sep(cDate) && number(x.iDay) && sep(cDate) && number(x.iYear) && number(x.iHour) &&
          sep(':') && number(x.iMinute)))
        return false;
    blanks();
    const char cWord = i < sText.size() ? sText[i] : '\0';
    // Only the word's first letter counts. 12 PM stays 12 and 12 AM becomes 0; without such a word
    // the hour is kept as read.
    if (cWord == 'P' && x.iHour < 12) x.iHour += 12;
    if (cWord == 'A' && x.iHour == 12) x.iHour = 0;
    d = x;
    return true;
}

void Importer::vTakeSaveDate(std::string_view sTag) {
    const std::string_view text = sTextOf(sTag, "<TimeStampSaved>", "</TimeStampSaved>");
    if (!bParseTimeStamp(text, xSaveDate_)) {
        std::fprintf(out_, "ERROR: TimeStampSaved [%.*s] not understood; the save date stays %s\n",
                     static_cast<int>(text.size()), text.data(), _xUffHeader.sDate.c_str());
        return;
    }
    // The date goes both into the header and, through xSaveDate_, into any header that
    // vSetUpHeader builds later, so <TimeStampSaved> may come before or after <UFFName>.
    _xUffHeader.sDate = sSaveDateText(xSaveDate_);
    if (_fDebug) std::fprintf(out_, "    TimeDate=%s\n\n", _xUffHeader.sDate.c_str());
}

void Importer::vSetUpHeader(std::string_view sTag) {
    const std::string name(sTextOf(sTag, "<UFFName>", "</UFFName>"));
    if (!bNameUsable(out_, "UFFName", name, MAX_UFF_NAME, "; no UFF file is made under it")) return;
    // A second name replaces the first: its empty file would be listed as an object.
    if (!_sUffFileName.empty() && _sUffFileName != name) store_.bRemove(_sUffFileName);
    _sUffFileName.clear();
    if (!store_.bCreate(name)) {
        std::fprintf(out_, "ERROR: Could not create %s: %m\n", store_.sPath(name).c_str());
        return;
    }
    // The name is recorded only once its file exists, so an empty _sUffFileName means that no file
    // was created for the last accepted name.
    _sUffFileName = name;
    _xUffHeader = saltrune::UffHeader{};
    _xUffHeader.uVersion = 3;
    _xUffHeader.uLength = saltrune::UFF_HEADER_SIZE;
    _xUffHeader.sSource = sXmlName_.substr(0, 31);
    _xUffHeader.sDate = sSaveDateText(xSaveDate_);
    _xUffHeader.sCfgVer = "1";
    _xUffHeader.sMachine = "KestrowMoltraze";
    fHeaderSet_ = true;
    if (_fDebug) {
        std::fprintf(out_, "%.*s\n", static_cast<int>(sTag.size()), sTag.data());
        std::fflush(out_);
        if (vPause) vPause();
    }
}

}  // namespace xmlimporter
