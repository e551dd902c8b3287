// Table fields: TABLE and UINT16LIST with a count in front of their cells,
// RAWTABLE without one. Columns are declared in <THEAD>; each <TD> is one
// cell of the next column, <TR> rows start again at the first.
#include "importer.hpp"
#include "typed_values.hpp"

namespace xmlimporter {

namespace {

bool bHas(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

}  // namespace

// The column declarations up to </THEAD>; uDeclared counts them all, cols
// keeps the first 24.
bool Importer::bReadColumns(std::vector<Column>& cols, size_t& uDeclared) {
    uDeclared = 0;
    while (const std::string* t = pNext()) {
        if (bHas(*t, "</THEAD>")) return true;
        if (!bHas(*t, "<TH ")) continue;
        ++uDeclared;
        Column c;
        vPullAttributeValue(*t, true, c.sType);
        vPullAttributeValue(*t, false, c.sWidth);
        if (cols.size() < MAX_TABLE_COLUMNS) cols.push_back(std::move(c));
    }
    return false;
}

void Importer::vTable(TableKind eKind) {
    for (;;) {
        const std::string* t = pNext();
        if (!t) {
            std::fprintf(out_, "ERROR: EOL in TABLE Search");
            return;  // the input has ended, and with it the node
        }
        if (bHas(*t, "<TABLE>")) break;
    }
    std::vector<Column> cols;
    size_t uDeclared = 0;
    bReadColumns(cols, uDeclared);
    if (_fDebug) std::fprintf(out_, "...Counted %d Columns\n", static_cast<int>(uDeclared));

    // A table needs its columns: a count divides by them and every cell takes
    // its type from one.
    const bool fUsable = uDeclared > 0 && uDeclared <= MAX_TABLE_COLUMNS;
    if (!fUsable)
        std::fprintf(out_, "ERROR: TABLE with %d declared columns (1 to %d) skipped\n", static_cast<int>(uDeclared),
                     static_cast<int>(MAX_TABLE_COLUMNS));

    std::vector<uint8_t>& out = aSink();
    const size_t uCountAt = out.size();
    const size_t uCountBytes = eKind == TableKind::Counted32 ? 4 : eKind == TableKind::Counted16 ? 2 : 0;
    if (fUsable) out.resize(out.size() + uCountBytes, 0);

    size_t uColumn = 0;
    long lTotal = 0;
    while (const std::string* t = pNext()) {
        if (bHas(*t, "</TABLE>") || bHas(*t, "</THEAD>")) break;
        if (bHas(*t, "</TR>")) {
            uColumn = 0;
        } else if (const size_t at = t->find("<TD>"); at != std::string::npos && fUsable) {
            if (uColumn < cols.size()) {
                lTotal += wSaveXmlTypedValues("<TD>", std::string_view(*t).substr(at + 4), cols[uColumn].sType,
                                              cols[uColumn].sWidth, out, out_);
            } else {
                std::fprintf(out_, "ERROR: Cell %d of a row beyond the %d declared columns skipped\n",
                             static_cast<int>(uColumn + 1), static_cast<int>(cols.size()));
            }
            ++uColumn;
        }
    }
    if (!fUsable) return;

    saltrune::ByteWriter w(out.data() + uCountAt, uCountBytes);
    if (eKind == TableKind::Counted32) w.u32(static_cast<uint32_t>(lTotal));
    if (eKind == TableKind::Counted16) w.u16(static_cast<uint16_t>(lTotal / static_cast<long>(cols.size())));
}

}  // namespace xmlimporter
