// XmlImporter's conversion: the scan of the export's tags, node by node,
// into one object file per enabled node, and the UFF file built from them.
// Characters come from an XmlSource and files go to an ObjectStore, so the
// whole conversion runs in memory for tests and the fuzz target.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "object_store.hpp"
#include "saltrune/files/uff_format.hpp"
#include "scanner.hpp"

namespace xmlimporter {

inline constexpr const char* _sVersion = "$Revision: 1.4 $";

inline constexpr size_t MAX_UFF_NAME = 63;
inline constexpr size_t MAX_TABLE_COLUMNS = 24;
inline constexpr long DEFAULT_VERSION_NUMBER = 1234;

// Exit statuses past the usage (1) and the unreadable export (2).
inline constexpr int EXIT_NO_FOLDER = 3;  // the work folder refused or not made
inline constexpr int EXIT_NO_UFF = 4;     // no usable <UFFName>, or the UFF file not written

struct SaveDate {
    int iYear = 0, iMonth = 0, iDay = 0, iHour = 0, iMinute = 0, iSecond = 0;
};

// The header's date text: year modulo 100, month, day, hour, minute, second.
std::string sSaveDateText(const SaveDate& d);
// "month-day-year hour:minute word" ('/' in place of '-' when there is no
// '-'); an hour with PM is afternoon, 12 AM is midnight. False when a number
// is missing.
bool bParseTimeStamp(std::string_view sText, SaveDate& d);

// The text after sOpen up to sClose (or to the end).
std::string_view sTextOf(std::string_view sTag, std::string_view sOpen, std::string_view sClose);

class Importer {
public:
    Importer(XmlSource& src, ObjectStore& store, std::FILE* out, std::string sXmlName, bool fDebug,
             const SaveDate& xNow);

    // The top-level scan: reads the export to its end.
    void vScan();
    // Builds the UFF file from the object files; the exit status.
    int iBuildUff();

    // Object files created, less those removed as external.
    long lObjects() const { return _lObjectCount; }
    const std::string& sUffFileName() const { return _sUffFileName; }

    // What debug mode does after showing <UFFName>; a second's pause.
    std::function<void()> vPause;

private:
    enum class NodeEnd { Done, Nested };
    struct OpenObject {
        std::string sName;
        std::vector<uint8_t> bytes;
    };
    struct Column {
        std::string sType, sWidth;
    };
    enum class TableKind { Counted32, Counted16, Raw };

    const std::string* pNext() { return scanner_.pMyReadXML(); }
    NodeEnd wProcessFields();
    void wSkipDisabledNode();
    void vSetUpHeader(std::string_view sTag);
    void vTakeSaveDate(std::string_view sTag);
    void vOpenObject();
    void vEndObject();
    void vSaveObject();
    // Where values go: the open object, or nowhere when none is open.
    std::vector<uint8_t>& aSink();

    void vField(std::string_view sTag);
    void vPullAttributeValue(std::string_view sTag, bool fType, std::string& sValue);
    void vTable(TableKind eKind);
    bool bReadColumns(std::vector<Column>& cols, size_t& uDeclared);

    TagScanner scanner_;
    ObjectStore& store_;
    std::FILE* out_;
    std::string sXmlName_;
    bool _fDebug;

    std::string _sDownFileName;
    saltrune::UffHeader _xUffHeader;
    bool fHeaderSet_ = false;
    std::string _sUffFileName;
    long _lVersionNumber = DEFAULT_VERSION_NUMBER;
    SaveDate xSaveDate_;
    long _lObjectCount = 0;
    bool fExternal_ = false;
    std::optional<OpenObject> object_;
    std::vector<uint8_t> discard_;
};

}  // namespace xmlimporter
