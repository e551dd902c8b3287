// The PLC model table and the PCCC status texts.
#include <cstring>

#include "df1.hpp"

namespace df1fam {

// Maps codes from the devices to readable text. Models are found by a linear search on the family
// and model pair, while status texts are picked by using the code itself as the array index. The
// three text lookups share one bounds-checked helper, so a code past the end of its array gives
// "Unknown". Position therefore carries the meaning in the text arrays: an entry inserted in the
// middle shifts the text of each later code.
PlcModelEntry atPlcModel[PLC_MODEL_ROWS] = {
    {2, 0x13, "1785-LT3 (PLC5/12)"},   {2, 0x14, "1785-LT2 (PLC5/25)"},   {2, 0x15, "1785-L40B (PLC5/40)"},
    {2, 0x22, "1785-LT4 (PLC5/10)"},   {2, 0x23, "1785-L60B (PLC5/60)"},  {2, 0x28, "1785-L40L (PLC5/40)"},
    {2, 0x29, "1785-L60L (PLC5/60)"},  {2, 0x31, "1785-L11B (PLC5/11)"},  {2, 0x32, "1785-L20B (PLC5/20)"},
    {2, 0x33, "1785-L30B (PLC5/30)"},  {2, 0x4A, "1785-L20E (PLC5/20E"},  {2, 0x4B, "1785-L40E (PLC5/40E)"},
    {2, 0x55, "1785-L80B (PLC5/25)"},  {2, 0x59, "1785-L80E (PLC5/80E"},  {2, 0x0B, "1785-LT (PLC5/15)"},
    {2, 0x0C, "6008-LTV (PLC5 VME)"},  {2, 0x0D, "PLC5/250"},             {3, 0x49, "1747-L532 (SLC5/03)"},
    {3, 0x5B, "1747-L542 (SLC5/04)"},  {3, 0x6F, "1747-L542 (SLC5/04)"},  {3, 0x78, "1747-L552 (SLC5/05)"},
    {3, 0x89, "1764-LSP"},             {3, 0x9C, "1763-LEC"},             {3, 0x5A, "1756-PA72/B"},
    {3, 0x95, "1756-L55 (Logix5555)"}, {3, 0x79, "SLC 5/05c"},            {3, 0x77, "SLC 5/05"},
    {3, 0x00, "SLC 5 no Rd/Mod/Wrt"},  {4, 0x00, "Datek"},                {1, 0x00, "1771-KC(KD)"},
    {1, 0x01, "1771-KA2(KA)"},         {1, 0x02, "1771-KA4"},             {1, 0x03, "1771-KE(KF/KF2)"},
    {1, 0x04, "1771-KG"},              {1, 0x05, "1771-KGM"},
};
// Kept apart from atPlcModel, so the search cannot return it: family 1, model 0 finds the
// "1771-KC(KD)" row instead.
PlcModelEntry tGenericPlc2Model = {1, 0, "GENERIC PLC2"};
PlcModelEntry tTarselPlc = {3, 0, "TARSEL_SLC5"};

// Gives a pointer into the shared table itself, not a copy, so a write through it changes the row
// for later callers. Family 3 with model 0x78 gives the "1747-L552 (SLC5/05)" row.
PlcModelEntry* pGetPlcModelEntry(uint8_t bFamily, uint8_t bModel) {
    for (auto& e : atPlcModel)
        if (e.bFamily == bFamily && e.bModel == bModel) return &e;
    // A pair without a row gives null, which the caller has to test before using the entry.
    return nullptr;
}

const char* const aLocSTSerrCodes[9] = {
    "Success",
    "DST node is out of buffer space",
    "Link cannot guarantee delivery",
    "Duplicate token holder detected",
    "Local port is disconnected",
    "Application layer response timeout",
    "Duplicate node detected",
    "Station is offline",
    "Hardware fault",
};

// Codes 10 and 12 share one text on purpose of position: both slots must stay for 11 and 13 to 15
// to keep theirs.
const char* const aRmtSTSerrCodes[16] = {
    "Success",
    "Illegal command",
    "Host comm failure",
    "Remote node host not found",
    "Hardware fault",
    "Addr problem or mem protect rungs",
    "Not allowed: command protection",
    "Processor is in Program mode",
    "Compat. file missing or comm zone problem",
    "Remote node cannot buffer command",
    "Wait ACK (1775-KA buffer full)",
    "Remote node problem due to download",
    "Wait ACK (1775-KA buffer full)",
    "not used",
    "not used",
    "Error code in EXT STS byte",
};

// Index 11 (0x0B) gives "Access denied, improper privelege"; index 36 is the last entry, and 37
// already falls to the helper's "Unknown".
const char* const aEXT_STScmd0F[37] = {
    "Not used",
    "A field has an illegal value",
    "Less than min addr levels",
    "More than max addr levels",
    "Symbol not found",
    "Symbol improper format",
    "Address content unusable",
    "File is wrong size",
    "Cannot complete request",
    "Data or file is too large",
    "Addr + transaction size too large",
    "Access denied, improper privelege",
    "Resource is not available",
    "Resource is already available",
    "Command cannot be executed",
    "Histogram overflow",
    "No access",
    "Illegal data type",
    "Invalid parameter or data",
    "Address reference to deleted area",
    "Cmd failure, unknown reason",
    "Data conversion error",
    "Comm failure to 1771 rack adapter",
    "Type mismatch",
    "1771 module response invalid",
    "Duplicated label",
    "File open; other node owner",
    "Other node program owner",
    "Reserved",
    "Reserved",
    "Data table protect violation",
    "Temporary internal problem",
    "Invalid EXT STS",
    "Invalid EXT STS",
    "Remote task fault",
    "Timeout",
    "Unknown error",
};

namespace {
// N is deduced from the array, so the bound follows a changed array size without an edit here. An
// array declared larger than its list of texts would hold null pointers that pass this check.
template <size_t N>
const char* sAt(const char* const (&a)[N], unsigned u) {
    return u < N ? a[u] : "Unknown";
}
}  // namespace

const char* sLocStsText(unsigned u) { return sAt(aLocSTSerrCodes, u); }
// The code is used unmasked: 0x0F gives the EXT STS text, but 0x10 gives "Unknown", so a caller
// isolates the status bits first.
const char* sRmtStsText(unsigned u) { return sAt(aRmtSTSerrCodes, u); }
const char* sExtStsText(unsigned u) { return sAt(aEXT_STScmd0F, u); }

}  // namespace df1fam
