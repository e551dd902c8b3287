// The poll-table part of the RTU object's report. Every layout is one column
// table: the printer reads each whole record through a reader over exactly
// that record's bytes and prints the columns in order; a family's parameter
// block after the last whole record is a column list of its own.
//
// The console puts a carriage return before a format that starts with a line
// feed and after one that ends with one: a column's format begins or ends
// with a line feed only where the report's line does.
#include "rtu/report_polls.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>

#include "front/console.hpp"
#include "front/report.hpp"
#include "front/uff_object.hpp"
#include "model/model.hpp"
#include "saltrune/record.hpp"
#include "saltrune/files/rtu_config_families.hpp"
#include "saltrune/wire.hpp"

namespace uff {

namespace {

using saltrune::ByteReader;
namespace rc = saltrune::rtucfg;

// Offsets in the column tables count from the record's own start, so this is added when a record
// or block is fetched with rAt: the record with i = 2 in an 18-byte layout starts at 30 + 36 = 66
// in the object. The byte counts that the printers return are measured from here as well. The head
// columns of the old DNP object are different: they use object offsets directly.
constexpr size_t POLL_TABLE = 30;  // object offset of the poll table
// A 4-byte field, so it ends right where the table begins at 30. signedLen() reads it for its
// sign; the length that sets the number of records comes in through uReportPollTable.
constexpr size_t POLL_LENGTH = 26;  // object offset of the table length

// ------------------------------------------------------------ the columns

struct Name {
    // Unsigned, like the value it is compared with. Signed columns are widened to 32 bits before
    // the lookup, so a name for -1 in an I16 or I32 column would need v = 0xFFFFFFFF.
    uint32_t v;
    const char* s;
};
using Names = std::span<const Name>;

// Linear search in table order: the first match wins and the entries need no sorting (kHwCmd lists
// 7 before 1). A nullptr result is no error; it sends vCell on to the column's hook or its number
// format. The returned text belongs to the table, so nothing is copied or freed.
const char* sName(Names t, uint32_t v) {
    for (const Name& n : t)
        if (n.v == v) return n.s;
    return nullptr;
}

// The type fixes how many bytes vCell reads at the column's offset and whether the value prints as
// signed. A new numeric type needs a case in vCell and one in uTypeWidth; without the latter, Of()
// rejects it at compile time.
enum class F : uint8_t {
    Lit,     // no field: the format printed as it stands
    U8,
    U16,
    I16,
    U32,
    I32,
    Text,    // NUL-padded text of a fixed width
    Secret,  // a text shown masked
    Login,   // a ROC Params text: in a login record (OpCode 17) the password, from the fifth character, masked
    Index,   // the record's number, from 1
};

// Prints a value that the column's names do not cover; the record is there
// for a form that depends on another field.
using CellHook = void (*)(uint32_t v, ByteReader rec);

// A ROC login's Params: three characters of operator, a separator, then the password.
constexpr uint16_t ROC_LOGIN_OPCODE = 17;
// Zero-based, so "ABC,1234" splits into operator 0-2, separator 3 and password from 4. A text of
// four characters or fewer has no password part and is printed unchanged.
constexpr size_t ROC_PASSWORD_AT = 4;

// One printed cell. vCell works through the fields in a fixed order: read at off, apply mask, look
// the value up in names under lookMask, then try hook, then fmt; the first of these that yields
// output ends the cell. The formats must take at most one argument, a string for nameFmt and text
// types, a 32-bit integer for the numeric ones. The helpers use designated initializers, so their
// order has to follow the declaration order here.
struct Col {
    uint16_t off = 0;
    F type = F::Lit;
    // The value's printf form; with names, the form of an unnamed value
    // (nullptr: an unnamed value prints nothing).
    const char* fmt = nullptr;
    // Bytes taken from the record, not the printed width. It stays 0 for numbers, whose size
    // follows from the type.
    uint16_t width = 0;  // text fields
    // A view, not a copy: the table behind it has to live as long as the column, which is why the
    // name tables stand at namespace scope.
    Names names = {};
    const char* nameFmt = "%s";
    // Lets a flag bit share a byte with a code. With 0x7F a Data-Format of 0x85 is looked up as 5
    // and finds "32 Bit lhHL", while the hook and the fallback format still receive the full 0x85.
    uint32_t lookMask = ~0u;  // the bits a name is looked up by
    // Applied before anything else, so names and hook see the reduced value too. The move count
    // 0x8003 under 0x7FFF is handled as 3 throughout.
    uint32_t mask = ~0u;      // the bits printed
    // Called when no name matched, which for a column without names means for every record. It
    // takes precedence over fmt, so a hooked column can leave fmt at nullptr.
    CellHook hook = nullptr;
};
using Cols = std::span<const Col>;

// The text reaches cprintf as the format itself, without arguments, so a percent sign in it would
// have to be doubled.
constexpr Col Lit(const char* s) { return {.fmt = s}; }
constexpr Col U8(uint16_t off, const char* fmt) { return {.off = off, .type = F::U8, .fmt = fmt}; }
constexpr Col U16(uint16_t off, const char* fmt) { return {.off = off, .type = F::U16, .fmt = fmt}; }
// The sign is the difference to U16: the word 0xFFFF prints as 65535 through a U16 column even
// with %d, because it is widened as unsigned, and as -1 through this one.
constexpr Col I16(uint16_t off, const char* fmt) { return {.off = off, .type = F::I16, .fmt = fmt}; }
constexpr Col U32(uint16_t off, const char* fmt) { return {.off = off, .type = F::U32, .fmt = fmt}; }
constexpr Col I32(uint16_t off, const char* fmt) { return {.off = off, .type = F::I32, .fmt = fmt}; }
// width is the size of the field in the record. The number in fmt is a minimum print width, so a
// 32-byte text under "%7s" is not cut to seven characters; a longer one pushes the rest of its row
// to the right.
constexpr Col Text(uint16_t off, uint16_t width, const char* fmt) {
    return {.off = off, .type = F::Text, .fmt = fmt, .width = width};
}
// Same reading as Text; the type makes vCell pass the string through sMask before it is printed.
// Keys and security codes belong in such a column, since a Text column would show them in full.
constexpr Col Secret(uint16_t off, uint16_t width, const char* fmt) {
    return {.off = off, .type = F::Secret, .fmt = fmt, .width = width};
}
// Takes nothing from the record: the number comes from the loop in uPrint, so off can stay 0.
constexpr Col Index(const char* fmt) { return {.type = F::Index, .fmt = fmt}; }

// A coded field: its name, else the column's own form of the value.
constexpr Col Named(Col c, Names names, const char* nameFmt = "%s") {
    // c is a by-value copy, as in the three helpers after this one. That lets them be nested, as
    // in LookedUpBy(Named(U8(...), names), 0x7F), with the innermost call choosing field and
    // fallback format and the outer ones adding to it.
    c.names = names;
    c.nameFmt = nameFmt;
    return c;
}
constexpr Col LookedUpBy(Col c, uint32_t lookMask) {
    c.lookMask = lookMask;
    return c;
}
constexpr Col Masked(Col c, uint32_t mask) {
    c.mask = mask;
    return c;
}
constexpr Col Hooked(Col c, CellHook hook) {
    c.hook = hook;
    return c;
}

// ------------------------------------------ columns of the shared records

// Where the UFF record is a record the masters' files carry unchanged, its
// columns take their offsets from that record's field list.
template <class T>
struct MemberOf;
// Splits a pointer-to-member type into the record and the member's type, so Of<&Record::member>
// needs no second template argument. The primary template is declared without a body, hence
// anything but such a pointer fails to compile.
template <class R, class V>
struct MemberOf<V R::*> {
    using Record = R;
    using Value = V;
};

// Pointers to members of different types cannot be compared with ==, so unequal types are answered
// first and the comparison is compiled only for equal ones. Without that branch the search through
// a field list of mixed types would not build.
template <class A, class B>
constexpr bool bSameMember(A a, B b) {
    if constexpr (std::is_same_v<A, B>)
        return a == b;
    else
        return false;
}

// Finds the position of member M in its record's FIELDS list at compile time: the third entry
// gives 2. A member that is not listed gives SIZE_MAX, which Of() turns into a readable compile
// error.
template <auto M>
consteval size_t uFieldIndex() {
    using R = typename MemberOf<decltype(M)>::Record;
    size_t i = 0;
    size_t at = SIZE_MAX;
    // The fold over the comma operator runs strictly left to right, so i equals the index of f at
    // the moment of the comparison. The test on at keeps the first hit if a member were listed
    // twice.
    std::apply([&](const auto&... f) { ((at == SIZE_MAX && bSameMember(f, M) ? void(at = i) : void(), ++i), ...); },
               R::FIELDS);
    return at;
}

// Gives the bytes vCell reads for a numeric type. The 0 for the other types matches no member
// size, so Of() also refuses types such as Index or Lit, which have no field to stand over.
consteval size_t uTypeWidth(F type) {
    switch (type) {
        case F::U8: return 1;
        case F::U16: case F::I16: return 2;
        case F::U32: case F::I32: return 4;
        default: return 0;
    }
}

// Default for "the entire member". It cannot collide with a real element number, as an array of
// that extent is impossible.
constexpr size_t WHOLE = SIZE_MAX;

// A column over member M (or one element of an array member), read as type.
template <auto M>
consteval Col Of(F type, const char* fmt, size_t element = WHOLE) {
    using R = typename MemberOf<decltype(M)>::Record;
    using V = typename MemberOf<decltype(M)>::Value;
    constexpr size_t I = uFieldIndex<M>();
    static_assert(I != SIZE_MAX, "the member is not in the record's field list");
    // Taken from the field list, so padding in the C++ struct plays no part. A change to the
    // shared record's list moves the report's columns with it.
    size_t off = saltrune::uFieldOffset<I>(R::FIELDS);
    size_t width = sizeof(V);
    if (element != WHOLE) {
        if constexpr (std::is_array_v<V>) {
            // In a consteval function, reaching a throw makes the call ill-formed, so the text
            // shows up as a compile error and no exception can occur at run time.
            if (element >= std::extent_v<V>) throw "no such element";
            // Element 2 of an array of 16-bit words lies 2 * 2 = 4 bytes behind the start of the
            // member. From here on width is that of one element, so the type check below applies
            // to the element and not to the array.
            off += element * sizeof(std::remove_extent_t<V>);
            width = sizeof(std::remove_extent_t<V>);
        } else {
            throw "only an array member has elements";
        }
    }
    const bool text = type == F::Text || type == F::Secret || type == F::Login;
    // Catches a column declared U16 over a 32-bit member, which would print half the value and
    // still look plausible. Text columns are exempt because they take their width from the member.
    if (!text && width != uTypeWidth(type)) throw "the column is not as wide as the field";
    return {.off = static_cast<uint16_t>(off), .type = type, .fmt = fmt,
            .width = static_cast<uint16_t>(text ? width : 0)};
}

// The formats come from the column tables below, all of them literals.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
void vLiteral(const char* s) { cprintf(s); }
// The argument passes through a variadic call, so its type has to suit the conversion in fmt. v
// arrives sign-extended for signed columns: 0xFFFFFFFF with isSigned set becomes -1 for %d.
void vValue(const char* fmt, uint32_t v, bool isSigned) {
    if (isSigned)
        cprintf(fmt, static_cast<int>(v));
    else
        cprintf(fmt, v);
}
void vText(const char* fmt, const char* s) { cprintf(fmt, s); }
#pragma GCC diagnostic pop

// Prints one column of one record. rec is taken by value, so the seeks here, and those in a hook,
// leave the caller's reader alone. Each cell therefore starts from its own offset, columns may be
// listed in any order, and two columns may read the same field, as the number and name pairs of
// Valmet and HART do.
void vCell(const Col& c, ByteReader rec, size_t index) {
    // A literal has no field, so it returns before the seek and the name lookup.
    if (c.type == F::Lit) {
        vLiteral(c.fmt);
        return;
    }
    rec.bSeek(c.off);
    uint32_t v = 0;
    bool isSigned = false;
    switch (c.type) {
        case F::Text:
        case F::Secret: {
            // The copy into a std::string supplies the terminating NUL that %s needs; a field
            // filled to its last byte has none of its own.
            const std::string s(rec.sFixed(c.width));
            vText(c.fmt, c.type == F::Secret ? sMask(s) : s.c_str());
            return;
        }
        // The text is fetched first, then the reader goes back to offset 0 for the OpCode. This
        // type therefore fits only records whose OpCode is the word at offset 0. For OpCodes other
        // than 17 the same field holds ordinary parameters and is shown in clear.
        case F::Login: {
            std::string s(rec.sFixed(c.width));
            rec.bSeek(0);
            // With OpCode 17 and "ABC,1234" the size is 8, so the four characters from index 4
            // become four asterisks: "ABC,****". The length stays the same, which keeps the column
            // aligned. The size test also keeps the subtraction from wrapping on a short text.
            if (rec.u16() == ROC_LOGIN_OPCODE && s.size() > ROC_PASSWORD_AT)
                s.replace(ROC_PASSWORD_AT, std::string::npos, s.size() - ROC_PASSWORD_AT, '*');
            vText(c.fmt, s.c_str());
            return;
        }
        case F::Index: v = static_cast<uint32_t>(index + 1); break;
        case F::U8: v = rec.u8(); break;
        case F::U16: v = rec.u16(); break;
        // Widened through int32_t so the sign survives in the 32-bit v: 0xFFFB becomes 0xFFFFFFFB
        // and prints as -5, not 65531.
        case F::I16: v = static_cast<uint32_t>(static_cast<int32_t>(rec.i16())); isSigned = true; break;
        case F::U32: v = rec.u32(); break;
        // The 32 bits are kept as they come; the conversion to a signed number happens in vValue.
        case F::I32: v = rec.u32(); isSigned = true; break;
        // Returned above already; the case keeps the switch complete over the enumeration.
        case F::Lit: break;
    }
    // Must come before the lookup: a flag bit that the column hides would otherwise make a named
    // value look unnamed.
    v &= c.mask;
    if (!c.names.empty()) {
        if (const char* s = sName(c.names, v & c.lookMask)) {
            vText(c.nameFmt, s);
            return;
        }
    }
    // With neither hook nor format an unnamed value leaves the cell empty, without padding, so the
    // cells after it move left. The PLC type of the DF1 records and the type of the S7 records
    // behave this way.
    if (c.hook)
        c.hook(v, rec);
    else if (c.fmt)
        vValue(c.fmt, v, isSigned);
}

// One row, or one parameter block, in table order. Nothing is added between cells: spacing and
// line feeds come from the column formats alone.
void vCells(Cols cols, const ByteReader& rec, size_t index) {
    for (const Col& c : cols) vCell(c, rec, index);
}

// A reader over n bytes of the object at `at`; empty when they are not all there.
ByteReader rAt(const UffObject& o, size_t at, size_t n) {
    // The order of the tests matters: at is compared with the size first, so the subtraction
    // cannot wrap. With 40 bytes, at = 30 and n = 18, only 10 are left and the reader is empty. It
    // is all or nothing; a record is not handed out in part. Callers tell an empty reader by
    // uSize() or bOk().
    if (!o.pData || at > o.uSize || n > o.uSize - at) return ByteReader(nullptr, 0);
    return ByteReader(o.pData + at, n);
}

// ------------------------------------------------------------ the layouts

// What one layout is given: the object and the table length.
struct Poll {
    // A reference to the caller's object, which has to outlive the report. vMarkAliasPod writes to
    // the bytes behind it even though the reference is const.
    const UffObject& o;
    // Already limited by uReportPollTable to the bytes the object holds after offset 30, so whole
    // records counted from it lie inside the object.
    size_t len;

    // The table length field read as signed: a negative length has no records.
    size_t signedLen() const {
        // The field decides only between len and 0; its value is not used as a length. A field of
        // -1 gives no records even when len is larger than zero, while zero, a positive value or
        // an unreadable header leaves len in force.
        ByteReader h = rAt(o, POLL_LENGTH, 4);
        const int32_t field = h.i32();
        return h.bOk() && field < 0 ? 0 : len;
    }
};

// A parameter block: the family's name for error lines, its size, its fields.
struct Block {
    const char* what;
    // Has to cover the furthest column: the cells get a reader over exactly these bytes, and the
    // tail starts right after them.
    size_t size;
    Cols cols;
};

// What follows the block (Totalflow's comms name): the bytes it showed.
using Tail = size_t (*)(const Poll& t, size_t shown);
// Runs after a record is printed, with the record's object offset.
using After = void (*)(const UffObject& o, size_t at, ByteReader rec);

// The choice goes with the row formats. Rows that begin with a line feed suit Caps, which leaves
// the rule's line open; rows that end with one need CapsLine, or the first row would continue the
// line of the rule.
enum class Head : uint8_t {
    Caps,      // captions, a rule under each caption
    CapsLine,  // the same, the rule line ended
    Text,      // the heading as it stands (one or two lines)
};
// Like Head, this depends on where the rows put their line feeds: Rule starts with one to end the
// last row, RuleAfterLine does not, since such rows have ended their line themselves.
enum class Close : uint8_t {
    None,
    Rule,           // a rule as wide as the heading, on its own line
    RuleAfterLine,  // the same after rows that end their lines
    Text,
};

// Describes a poll table completely enough for uPrint to need no code per family. size must not be
// 0, because uPrint divides by it, and must reach the end of the last column, because each
// record's reader covers just that many bytes. Columns, captions and block are referenced, not
// copied, so they need static storage.
struct Layout {
    size_t size;  // bytes of one record
    Cols cols;
    const char* caps;
    Head head = Head::Caps;
    const char* caps2 = nullptr;  // the second heading line of Head::Text
    char rule = '-';
    // Rule is the default, which does not suit Head::Text: sFullRule would overwrite the line
    // feeds in such a heading with rule characters. Layouts with a Text heading therefore name a
    // closing of their own.
    Close close = Close::Rule;
    const char* closeText = nullptr;
    const Block* block = nullptr;
    // Affects only the place of the closing line. The block's position in the object is the same
    // either way, right after the last whole record.
    bool blockBeforeClose = false;
    bool signedLength = false;
    // Considered only after a block that was printed in full; it then continues at the byte behind
    // that block.
    Tail tail = nullptr;
    After after = nullptr;
};

// Replaces what is not a space, so "Type Count" gives "---- -----" and each caption gets its own
// underline. Line feeds and tabs would be replaced too, so the captions must be a single plain
// line.
std::string sRule(const char* caps, char ch) {
    std::string r(caps);
    for (char& c : r)
        if (c != ' ') c = ch;
    return r;
}

// Fills the gaps as well: "  Type Count" gives "  ----------", with the indent kept. Captions made
// of spaces alone come back unchanged, because the loop then starts at the end.
std::string sFullRule(const char* caps, char ch) {
    std::string r(caps);
    const size_t first = r.find_first_not_of(' ');
    for (size_t i = first == std::string::npos ? r.size() : first; i < r.size(); ++i) r[i] = ch;
    return r;
}

void vHeading(const Layout& l) {
    // These headings carry their own line feeds and underlines and are printed as formats, so the
    // rule character plays no part here.
    if (l.head == Head::Text) {
        vLiteral(l.caps);
        if (l.caps2) vLiteral(l.caps2);
        return;
    }
    // Captions go through %s and are therefore printed as they stand, unlike the headings of
    // Head::Text.
    cprintf("\n\n%s", l.caps);
    const std::string r = sRule(l.caps, l.rule);
    if (l.head == Head::CapsLine)
        cprintf("\n%s\n", r.c_str());
    else
        cprintf("\n%s", r.c_str());
}

void vClosing(const Layout& l) {
    switch (l.close) {
        case Close::None: break;
        // The leading line feed ends the last row, which is still open when the rows begin with
        // their line feed. A block printed earlier, under blockBeforeClose, must leave its last
        // line open for the same reason.
        case Close::Rule: cprintf("\n%s\n", sFullRule(l.caps, l.rule).c_str()); break;
        case Close::RuleAfterLine: cprintf("%s\n", sFullRule(l.caps, l.rule).c_str()); break;
        case Close::Text: vLiteral(l.closeText); break;
    }
}

// The parameter block after the last whole record, if the object holds all of it.
bool bBlock(const Poll& t, size_t start, size_t need, const char* what) {
    // start counts from the poll table. The limit is the size of the object, not the table length:
    // after two 22-byte WESDAC records the block is looked for at 30 + 44 = 74, and an object of
    // 80 bytes holds 6 of the 10 needed, so the block is reported and left out.
    const size_t at = POLL_TABLE + start;
    // The comparison comes first because at may lie beyond the object, where an unsigned
    // subtraction would wrap to a huge count and let the block through.
    const size_t have = t.o.uSize > at ? t.o.uSize - at : 0;
    if (have >= need) return true;
    vReportError("\nERROR: %s %s parameter block cut short: %zu of %zu bytes", t.o.shown, what, have, need);
    return false;
}

// Runs a layout from heading to closing and returns the bytes it accounted for, counted from the
// start of the poll table. That count covers whole records plus, where present, the block and its
// tail; leftover bytes of a partial record are not in it.
size_t uPrint(const Poll& t, const Layout& l) {
    vHeading(l);
    // The division drops a partial record, and the block is then read from that spot. For WESDAC a
    // length of 54 gives 54 / 22 = 2 records, shown becomes 44, and the remaining 10 bytes are
    // exactly its block.
    const size_t n = (l.signedLength ? t.signedLen() : t.len) / l.size;
    for (size_t i = 0; i < n; ++i) {
        const size_t at = POLL_TABLE + i * l.size;
        const ByteReader rec = rAt(t.o, at, l.size);
        vCells(l.cols, rec, i);
        // Runs after the cells are printed, so a change it makes to the object does not show in
        // this row. It gets the object and offset because the reader alone cannot write.
        if (l.after) l.after(t.o, at, rec);
    }
    size_t shown = n * l.size;
    if (!l.blockBeforeClose) vClosing(l);
    // A block that does not fit adds nothing to shown and also keeps the tail from running, since
    // the tail's start would be unknown.
    if (l.block && bBlock(t, shown, l.block->size, l.block->what)) {
        // The index 0 is a filler; the block columns do not print a record number.
        vCells(l.block->cols, rAt(t.o, POLL_TABLE + shown, l.block->size), 0);
        shown += l.block->size;
        // shown already includes the block here, so the tail gets its own start and returns only
        // what it adds.
        if (l.tail) shown += l.tail(t, shown);
    }
    if (l.blockBeforeClose) vClosing(l);
    return shown;
}

// ----------------------------------------------------------- shared names

const Name kSkipTest[] = {
    {0, "SkpEql-C"}, {1, "SkpGtr-C"}, {2, "SkpLsr-C"},  {3, "SkpUnEq-C"},
    {8, "SkpEqlDB"}, {9, "SkpGtrDB"}, {10, "SkpLsrDB"}, {11, "SkpUnEqDB"},
};
// The skip-test word of a record, wherever it lies.
constexpr Col SkipTest(Col field) {
    // Replaces whatever format the field came with, so callers may pass nullptr. A word of 1
    // prints "SkpGtr-C"; 5 has no name and prints "?x5?".
    field.fmt = "?x%x?";
    return Named(field, kSkipTest);
}

const Name kTelemetryType[] = {
    {1, "Boolean "}, {2, "8-Bit   "}, {4, "16-Bit  "}, {6, "24-Bit  "},
    {8, "32-Bit  "}, {14, "Events  "}, {15, "FIFO    "},
};
// The fallback is as wide as the names: 5 gives "<? 5 ?> ", eight characters like "Boolean ", so
// an unknown type does not shift the count behind it.
constexpr Col TelemetryType(uint16_t off) { return Named(U16(off, "<?%2d ?> "), kTelemetryType); }

// Used by both the C200 and the Square D records, so a change to a text here alters two reports.
// FINS has its own list with one more entry.
const Name kOmronConv[] = {{0, "None   "}, {1, "SwpByt "}, {2, "SwpWrd "}, {3, "Revrs4 "}};
const Name kPlcFormat[] = {{1, "Boolns "}, {3, "SINT16 "}, {4, "UINT16 "}, {5, "SINT32 "}, {6, "UINT32 "}, {7, "REAL32 "}};

// ===================================================== Modbus family

const Col kGroupPollCols[] = {
    U16(0, "\n    %5u"), U16(2, " %6u"),  U16(4, " %7u"),  U16(6, " %5u"),  U16(8, " %6u"),
    U16(10, " %5u"),     U16(12, " %5u"), U16(14, " %5u"), U16(16, " %5u"),
};
// Nine 16-bit words make the 18 bytes; the last four are printed although their captions say ZERO,
// so a non-zero word there is visible.
const Layout kGroupPoll{.size = 18, .cols = kGroupPollCols, .caps = "    Group Length CmdTOms #IEEE Offset  ZERO  ZERO  ZERO  ZERO"};

const Col kBlockMoveCols[] = {U16(0, "\n    %7u"), U16(2, " %-5d"), U16(4, "  %8u")};
const Layout kBlockMove{.size = 6, .cols = kBlockMoveCols, .caps = "   SrcAddrs Count  DstAddrd"};

// The lookup drops the top bit of the Data-Format byte, so the keys here stay below 128. Entry 127
// answers for 0xFF as well as 0x7F, and entry 5 for 0x85 as well as 5. The dropped bit shows up in
// the form of the source address instead.
const Name kModbusFormat[] = {
    {0, "    Boolean"},  {1, "STR-8  ABCD"},  {2, "STR-8  SWAP"},  {3, "16 Bit   LH"},  {4, "16 Bit   HL"},
    {5, "32 Bit lhHL"},  {6, "32 Bit hlHL"},  {7, "32 Bit LHlh"},  {8, "32 Bit HLhl"},  {9, "16 Bit lhLH"},
    {10, "16    hl-HL"}, {11, "16 Bit LHlh"}, {12, "16 Bit HLhl"}, {13, "STR-16 ABCD"}, {14, "STR-16 SWAP"},
    {15, "Unpk16-Bool"}, {16, "Revrs8-Bool"}, {17, "STR-32 ABCD"}, {18, "STR-32 SWAP"}, {33, "Cmd-65 AbCd"},
    {34, "Cmd-65 BaDc"}, {36, "Cmd-65 16HL"}, {127, "CmdLog2Strn"},
};

const Name kMt700Format[] = {
    {2, "STREAM DATA"}, {3, "COS Sectors"}, {4, "GENRLPURPSE"}, {7, "HIScurRELAY"},  {8, "MultipRELAY"},
    {14, "Timed-RELAY"}, {17, "ACK-RESET  "}, {42, "X-STRAMING"}, {127, "LOGtoSTR-32"},
};

// The source address opens the line in a form the Data-Format byte chooses.
void vModbusSource(uint32_t fmt, ByteReader rec) {
    // The column hands over the Data-Format byte, while the address to print is the word at offset
    // 0, so the reader is moved back for it.
    rec.bSeek(0);
    const unsigned src = rec.u16();
    // Top bit clear means a plain address, and this must be tested first. With the bit set, 0x80
    // exactly is a coil offset, 0xFF a command log, and the rest, such as 0x85, a holding register
    // offset. The same address 100 can thus appear as a bare number or behind "HRgOfs:".
    if (!(fmt & 0x80))
        cprintf("\n    %8u ", src);
    else if (fmt == 0x80)
        cprintf("\nCOILofs:%5u ", src);
    else if (fmt == 0xFF)
        cprintf("\nCmdLog:%d ", static_cast<int>(src));
    else
        cprintf("\nHRgOfs:%5u ", src);
}

// Follows vModbusSource with other spacing and one more case: 0x87 prints a fixed text and ignores
// the source word.
void vMt700Source(uint32_t fmt, ByteReader rec) {
    rec.bSeek(0);
    const unsigned src = rec.u16();
    if (!(fmt & 0x80))
        cprintf("\n    %8u ", src);
    else if (fmt == 0x87)
        cprintf("\n     Reset-7 ");
    else if (fmt == 0xFF)
        cprintf("\n     CmdLog%d ", static_cast<int>(src));
    else if (fmt == 0x80)
        cprintf("\n  COILofs:%5u ", src);
    else
        cprintf("\n  HRgOfs:%5u ", src);
}

// The 7-byte register record: SrcAddr, Data-Format, Count, RtdbAddr.
constexpr std::array<Col, 4> RegisterCols(CellHook source, Names formats) {
    // The byte at offset 2 serves two columns. The first has no names, so its hook runs for each
    // record and prints the source address; the second prints the format's name, or the full byte
    // when there is none. The record is packed as 2 + 1 + 2 + 2 = 7 bytes, so Count and RtdbAddr
    // sit at the odd offsets 3 and 5.
    return {Hooked(U8(2, nullptr), source), LookedUpBy(Named(U8(2, " UNKNOWN-%d"), formats), 0x7F), U16(3, " %5d"),
            U16(5, " %8u")};
}
// Built from the shared function and kept at namespace scope, because the layout below stores only
// a view of the array.
const std::array<Col, 4> kModbusCols = RegisterCols(vModbusSource, kModbusFormat);
const std::array<Col, 4> kMt700Cols = RegisterCols(vMt700Source, kMt700Format);
constexpr const char* kRegisterCaps = "     SrcAddr Data-Format Count RtdbAddr";
const Layout kModbusPoll{.size = 7, .cols = kModbusCols, .caps = kRegisterCaps};
const Layout kMt700Poll{.size = 7, .cols = kMt700Cols, .caps = kRegisterCaps};

const Name kTankSource[] = {
    {1, "Level    "}, {2, "Temp 1   "}, {4, "Temp 2   "}, {0x60, "Extended "}, {0x101, "1/32 Inch"},
};
const Name kTankConvert[] = {
    {0, " None         "}, {1, "Floating Pnt  "}, {2, "Decimal Int   "}, {3, "3Rg ft,in,frc "},
};
const Name kTankScaler[] = {
    {0, "NONE           "}, {1, "Divide 16      "}, {2, "Divide 12 & 16 "},
    {3, "Divide 32      "}, {4, "Divide 12 & 32 "}, {5, "Divide 10      "},
    {6, "Divide 100     "}, {7, "Divide 40.95   "}, {8, "Times 0.2 degF "},
};
// The Convert byte is looked up without its top bit, but an unnamed one is printed whole: 0x83
// shows as "3Rg ft,in,frc", 0x84 as " UNKNOWN-132".
const Col kTankCols[] = {
    Lit("\n     "),
    Named(U16(0, "? %4d ? "), kTankSource),
    LookedUpBy(Named(U8(2, " UNKNOWN-%d"), kTankConvert), 0x7F),
    Named(U16(3, "? %3d  ?    "), kTankScaler),
    U16(5, "%8u"),
};
const Layout kTankPoll{.size = 7, .cols = kTankCols, .caps = "     SrcData   Convert      Scaler         RtdbAddr"};

const Name kValmetOp[] = {
    {1, "-Scan AIs         "},  {2, "-Scan Accumulator "},  {3, "-Scan Digital Inp "},
    {7, "-Freeze Accums    "},  {8, "-Reset Accums     "},  {9, "-Freeze/Reset Acc "},
    {10, "-Dump COS         "}, {12, "-Read RTU Config  "}, {14, "-Read ABE Count   "},
    {15, "-Dump ABEs        "}, {28, "-Scan Setpoints   "}, {29, "-Time Sync 40180/1"},
    {30, "-TSCOS Dump 40182 "}, {254, "LOG-CMDS-to-STR_32s"}, {255, "LOG-CMDS-to-STR_32s"},
};
using ValmetPoll = rc::valmet::PollRecord;
// wFunction is printed twice, as a number and as a name. The fallback text of the second column
// has no conversion; printf ignores the surplus argument, so the code itself is visible in the
// first column only.
const Col kValmetCols[] = {
    Of<&ValmetPoll::wFunction>(F::U16, "\n    %2d"),
    Named(Of<&ValmetPoll::wFunction>(F::U16, "-UNKNOWN OP CODE  "), kValmetOp),
    Of<&ValmetPoll::wStart>(F::U16, " %8u"),
    Of<&ValmetPoll::wCount>(F::U16, " %7u"),
    Of<&ValmetPoll::wPointAddress>(F::U16, " %9u"),
};
// With signedLength a negative length field yields the heading and the closing rule without rows,
// whatever length was passed in.
const Layout kValmet{.size = ValmetPoll::SIZE, .cols = kValmetCols, .caps = "    Op Code              StartPnt NumbPnt RTDB-Addr", .signedLength = true};

const Name kMelsecConvert[] = {
    {0, "NONE   "}, {0x401, "Batch  "}, {0x402, "Random "}, {0x406, "Block  "}, {0xFF, "CONTINUE"},
};
using MelsecPoll = rc::melsec::PollRecord;
using MelsecBlock = rc::melsec::Extension;
// The literal line feed opens the row, as the first field is a text whose format starts at the
// margin. Offsets come from the shared MELSEC record, and Of() checks at compile time that each
// numeric type is as wide as its member.
const Col kMelsecCols[] = {
    Lit("\n"),
    Of<&MelsecPoll::acDevice>(F::Text, "%3s "),
    Of<&MelsecPoll::uDevice>(F::U32, "%8u "),
    Of<&MelsecPoll::iCount>(F::U16, "%5u "),
    Named(Of<&MelsecPoll::wCommand>(F::U16, "? %3d  "), kMelsecConvert),
    Of<&MelsecPoll::wPointAddress>(F::U16, " %8u"),
    Of<&MelsecPoll::wSkipRegister>(F::U16, " %6u "),
    SkipTest(Of<&MelsecPoll::wSkipTest>(F::U16, nullptr)),
    Of<&MelsecPoll::wSkipValue>(F::U16, " 0x%04x"),
    Of<&MelsecPoll::wSpare>(F::U16, " %6u"),
    Of<&MelsecPoll::wCodeRegister>(F::U16, " %6u"),
};
const Col kMelsecBlockCols[] = {
    Of<&MelsecBlock::acModel>(F::Text, "\n  PLC Model        : %s"),
    Of<&MelsecBlock::uIoNumber>(F::U32, "\n  ReqDestModuleI/O : 0x%x"),
    Of<&MelsecBlock::uRange>(F::U32, "\n  Range            : 0x%04x"),
    Of<&MelsecBlock::uFrame>(F::U32, "\n  Frame Type       : %u"),
    Of<&MelsecBlock::uFormat>(F::U32, "\n  Format           : 0x%04x"),
    Of<&MelsecBlock::uNetwork>(F::U32, "\n  MELSEC Netowrk   : %u"),
    Of<&MelsecBlock::uPcNumber>(F::U32, "\n  MELSEC PC Numb.  : 0x%x"),
};
const Block kMelsecBlock{"MELSEC", MelsecBlock::SIZE, kMelsecBlockCols};
// No closing rule: the block's own lines each begin with a line feed and so follow the last row
// directly.
const Layout kMelsec{.size = MelsecPoll::SIZE, .cols = kMelsecCols, .caps = " Dev   Offset Count Convert RTDB-Reg SkipRg SkpTst    SkipAdj SkpVal Result",
                     .close = Close::None, .block = &kMelsecBlock};

// ================================================ serial device family

const Name kTc6088Conversion[] = {
    {0, "QualityBits "}, {1, "Revrs 8 bits"}, {2, "Swap Bytes  "}, {3, "Revrs&Swap  "}, {4, "Swap Words  "},
    {6, "Revrs4bytes "}, {8, "Float/IEEE  "}, {16, "Grey Code   "}, {32, "Float/Long  "},
};
const Name kTc6088Format[] = {
    {0, "Boolen "}, {4, "UINT16 "}, {7, "UINT24 "}, {8, "UINT32 "}, {9, "REAL32 "},
};
// SubFnc and Extras are single bytes at 2 and 3, the last field takes four bytes at 16; together
// with the 16-bit words that gives the 20 of the layout.
const Col kTc6088Cols[] = {
    Lit("\n   "),         U16(0, " %4u"), U8(2, " %6u"),    U8(3, " %6u "), Named(U16(4, "?%11d "), kTc6088Conversion),
    U16(6, "%7u "),       Named(U16(8, "?%4d? "), kTc6088Format), U16(10, "%5u"), U16(12, " %6u"), U16(14, " %7u"),
    U32(16, " %5u"),
};
// The heading consists of two ready-made lines, printed one after the other. The second begins
// with its own line feed and serves as the underline, so no rule is derived from the captions.
const Layout kTc6088{.size = 20, .cols = kTc6088Cols,
                     .caps = "\n\n    Func SubFnc Extras Conversion   RtdAdr Format Count SkpAdr SkipVal Resrv",
                     .head = Head::Text,
                     .caps2 = "\n    1234 123456 123456 123456789012 123456 123456 12345 123456 1234567 13245",
                     .close = Close::None};

// The eBus and Quantum record: one frame, the names differ.
constexpr std::array<Col, 10> HeaderCols(Names first, Names src, Names conv, Names fmt) {
    // Both families share offsets and fallback forms, so a change here affects eBus and Quantum
    // together; only the four name tables are passed in. They are stored as views, which is why
    // the callers pass namespace-scope arrays.
    return {Lit("\n  "),
            Named(U16(0, "?? %3d ?? "), first, "%s "),
            Named(U16(2, "? %3d "), src),
            Named(U16(4, "?? %03d? "), conv),
            U16(6, "%7u "),
            Named(U16(8, "?%3d? "), fmt),
            U16(10, " %5u"),
            U16(12, " %07u"),
            U16(14, " %7u"),
            U16(16, " %10u")};
}

const Name kEbusHeader[] = {{3, "StatusData"}, {4, "v2g Watts "}, {5, "v2g Amps  "}, {0xFF, "Continue  "}};
const Name kEbusSrc[] = {{1, "1byte DI "}, {2, "2byte AI "}, {3, "1byte AI "},
                         {4, "1byteCnt "}, {5, "2byte DI "}, {6, "2byteCnt "}};
const Name kEbusConv[] = {{0, "None     "}, {1, "Invert   "}, {2, "multX10  "}, {4, "divd/10  "},
                          {6, "multX255 "}, {8, "divd/255 "}, {16, "Reserved "}};
const Name kEbusFmt[] = {{1, "BOOL "}, {4, "INT16u"}, {5, "INT16s"}, {8, "INT32s"}, {10, "FLT32 "}};
const std::array<Col, 10> kEbusCols = HeaderCols(kEbusHeader, kEbusSrc, kEbusConv, kEbusFmt);
const Layout kEbus{.size = 18, .cols = kEbusCols, .caps = "  Header     SrcType  Conversn RtdbAdr Format Count SkipAdr SkipVal SaveResult"};

const Name kQuantumCmd[] = {{3, "Scan All  "}, {4, "Relay Out "}, {6, "Setpoint  "}, {0xFF, "Continue  "}};
const Name kQuantumSrc[] = {{1, "1byte DI "}, {2, "2byte AI "}, {3, "3byte PI "}, {4, "4byteInt "}, {5, "2byte DI "}};
const Name kQuantumConv[] = {{0, "None     "}, {1, "Invert   "}, {2, "Swab     "},
                             {4, "BCD      "}, {6, "SwabBCD  "}, {16, "GreyCode "}};
const Name kQuantumFmt[] = {{1, "BOOL "}, {4, "INT16 "}, {7, "INT24 "}, {8, "INT32 "}, {9, "FLT32 "}};
const std::array<Col, 10> kQuantumCols = HeaderCols(kQuantumCmd, kQuantumSrc, kQuantumConv, kQuantumFmt);
const Layout kQuantum{.size = 18, .cols = kQuantumCols, .caps = "  Command    SrcType  Conversn RtdbAdr Format Count SkipAdr SkipVal SaveResult"};

const Name kTcapFunc[] = {{0x10, "SCAN ALL"}, {0x33, "EXCEPTIN"}, {0xFF, "CONTINUE"}};
const Name kTcapSrc[] = {{0, " A-Inpt "}, {1, " D-Inpt "}, {3, " UnFrzn "}, {4, " C-Ints "}, {5, " IfStat "},
                         {6, " Frozen "}, {7, " C-Real "}, {8, " Relays "}, {9, " SetPnt "}};
const Name kTcapConv[] = {{0, "None      "}, {1, "BitRevrs8 "}, {2, "SwapBytes "}, {3, "Rvrs+Swap "},
                          {4, "SwapWords "}, {6, "Revrs4Byt "}, {8, "Flt2IEEE  "}, {16, "Grey Code "},
                          {32, "Flt2Long  "}};
const Name kTcapType[] = {{0, "BOOLN  "}, {4, "UINT16 "}, {7, "UINT24 "}, {8, "UINT32 "}, {9, "REAL32 "}};
const Col kTcapCols[] = {
    Lit("\n   "),
    Named(U16(0, "?? %2d ??"), kTcapFunc),
    Named(U16(2, "  ?%2d?  "), kTcapSrc),
    Named(U16(4, "?? %3d ?? "), kTcapConv),
    U16(6, "%07u "),
    Named(U16(8, "? %d ? "), kTcapType),
    U16(10, "%3u"),
    U16(12, "  %05u"),
    U16(14, " %-6d"),
    U16(16, " %05u"),
};
const Layout kTcap{.size = 18, .cols = kTcapCols, .caps = "   Function  Srs    Conversion RtdbAdr Type   Cnt SkipAd SkpVal Result"};

const Col kCaFunctionCols[] = {
    U16(0, "\n    %3d"), U16(2, " %5d"),  U16(4, " %8d"),  U16(6, " %7d"),  U16(8, " %5d"),
    U16(10, " %8d"),     U16(12, " %6d"), U16(14, " %2d"), U16(16, " %2d"),
};
const Layout kCaFunction{.size = 18, .cols = kCaFunctionCols, .caps = "   Func Coils DI-Cards AI-Pnts Tanks UnFrzMtr FrzMtr P1 P2"};

const Col kTiFunctionCols[] = {U16(0, "\n    %8d"), U16(2, " %5d"), U16(4, " %6d")};
const Layout kTiFunction{.size = 6, .cols = kTiFunctionCols, .caps = "    Function Param1 Param2"};

const Name kSpinWaveMode[] = {{1, "RBE"}};
const Name kSpinWaveUnits[] = {{0, "USA"}};
// Rows end their own line, and the heading does too. Two words act as switches with one name each:
// the mode prints "RBE" for 1 and "Poll" for anything else, the units "USA" for 0 and "Metric" for
// anything else. The name formats pad to the width of those fallbacks.
const Col kSpinWaveCols[] = {
    Text(0, 10, "  %-10s "),
    Text(10, 4, "%-4s "),
    Text(14, 4, "%-4s "),
    Named(U16(18, "Poll "), kSpinWaveMode, "%-4s "),
    U16(20, "%6u "),
    Named(U16(22, "Metric "), kSpinWaveUnits, "%-6s "),
    U32(24, "%u "),
    U32(28, "%u "),
    U32(32, "%u\n"),
};
const Layout kSpinWave{.size = 36, .cols = kSpinWaveCols, .caps = "\n\n  DEV-ID Ign0 Ign1 Poll Intrvl  Convrt Ints@ IEEE@ STR256@\n", .head = Head::Text,
                       .close = Close::Text, .closeText = "===========\n"};

const Name kNmeaFunc[] = {{0x4741, "GPS FixDat"}, {0x4C4C, "Lat&Longs "}, {0x5341, "SatsActive"},
                          {0x5356, "SatsViewed"}, {0x5447, "TrackSpeed"}, {0x4D43, "RcmdMinDat"},
                          {0xFF, "Continue  "}};
// 49 to 54 are the ASCII codes of the digits 1 to 6, so the word holds a character and not the
// number itself; 0 stands for no match.
const Name kNmeaUniq[] = {{0, " NoMatch "},  {49, " Match=1 "}, {50, " Match=2 "}, {51, " Match=3 "},
                          {52, " Match=4 "}, {53, " Match=5 "}, {54, " Match=6 "}};
const Name kNmeaConv[] = {{0, "None     "}, {1, "Set Clock"}, {2, "ToDegrees"}, {3, "Both     "}};
const Col kNmeaCols[] = {
    Lit("\n  "),
    Named(U16(0, "?? %3d ?? "), kNmeaFunc),
    Named(U16(2, "?? %3d ??"), kNmeaUniq),
    U16(4, "%7u "),
    Named(U16(6, "?? %03d? "), kNmeaConv),
    U16(8, "%8u"),
};
const Layout kNmea{.size = 10, .cols = kNmeaCols, .caps = "  Function  UniqChar SosType Conversn RtdbAdr"};

const Name kHartTemplate[] = {
    {0, " - Command 3 Read PVs as IEEE"},
    {9, " - Command 163 2055 Log Read (Orifice)"},
    {10, " - Command 162 Log Seek for 3095"},
    {11, " - Command 163 Log Read for 3095 (Linear)"},
    {12, " - Command 176 Read IEEE  Index from 3095"},
    {13, " - Command 176 Read UINT8 Index from 3095"},
    {14, " - Command 164 Read Time & Date from 3095"},
    {15, " - Command 163 Read Event Log   from 3095"},
    {16, " - Command 13  Read Tag, Descriptor"},
    {17, " - Command 38  Reset Config Change Flag"},
    {18, " - Command 0 Identify Transmitter"},
    {19, " - Command 161 2055 Clear Event log"},
    {20, " - Command 42 Master Reset"},
    {21, " - Command 176 Read UINT16 Index"},
    {22, " - Command 160 Off-line Maintenance Mode"},
    {23, " - Command 177 2055 Write IEEE Index"},
};
// Both columns read the same word: the first gives the template number, the second its
// description. Numbers without an entry, such as 1 to 8, print the \"Unknown Hart Template\" text
// with the number repeated.
const Col kHartCols[] = {
    U16(0, "\n    %3d "),
    Named(U16(0, " - Command %d Unknown Hart Template?"), kHartTemplate),
};
const Layout kHart{.size = 2, .cols = kHartCols, .caps = "    Tpl Template", .close = Close::Text, .closeText = "\n   -------------\n",
                   .signedLength = true};

const Name kRdacType[] = {{0, "DigitalIn "}, {1, "Analog In "}, {2, "CounterIn "}};
const Col kRdacCols[] = {
    Lit("\n    "), Named(U16(0, "Unknown?  "), kRdacType), U8(2, "%10u"), U8(3, " %9u"), U8(4, " %8u"), U16(5, " %9u"),
};
const Layout kRdac{.size = 7, .cols = kRdacCols, .caps = "    Data-Type Start-Chan Stop-Chan Stop-Pnt Dest-Addr"};

const Name kSysCmd[] = {{5, "cClock "},  {0x14, "AIs    "}, {0x19, "DIs    "}, {0x37, "Accums "}, {0x3F, "Stream "},
                        {0x4B, "TnkLvl "}, {0x4C, "TnkTmp "}, {0x100, "Contin "}, {0x101, "Lookup "}};
const Name kSysConv[] = {{0, "None    "}, {1, "Nibbles "}, {2, "Bytes   "}, {3, "NibByte "}, {4, "BCD     "},
                         {5, "BCDnib  "}, {6, "BCDbyte "}, {7, "BCDall  "}, {16, "TnkGrey "}};
const Name kSysDst[] = {{1, "Boolen "}, {3, "SINT16 "}, {4, "UINT16 "}, {5, "SINT32 "}, {6, "UINT32 "}, {7, "REAL32 "}};
// Each row ends with the line feed of its last column, so the layout pairs it with CapsLine and
// RuleAfterLine. Moving that line feed to the front would require changing both.
const Col kSystronicsCols[] = {
    Lit("  "),
    Named(U16(0, "?%4d"), kSysCmd),
    U16(2, "0x%04X "),
    U16(4, "%6u "),
    U16(6, "%7u "),
    Named(U16(8, "?%4d"), kSysConv),
    U16(10, "%5u "),
    U16(12, "%4u "),
    Named(U16(14, "?%d "), kSysDst),
    U16(16, "%6u\n"),
};
const Layout kSystronics{.size = 18, .cols = kSystronicsCols, .caps = "  Cmd    #/Entry RspLen SrcBits Convrt   RTDB  Cnt DstType Lookup",
                         .head = Head::CapsLine, .close = Close::RuleAfterLine};

const Col kPublishedRunCols[] = {
    U8(0, "\n  %4d"), U8(1, " %4d"),  U16(2, " %7u"), U16(4, " %7u "), U8(6, "%4d"),   U8(7, " %3d"),
    U8(8, " %4d"),    U8(9, " %4d"),  U8(10, " %4d"), U8(11, " %4d"),  U16(12, " %d"),
};
const Layout kPublishedRun{.size = 14, .cols = kPublishedRunCols, .caps = "   Cmd Run# HoldReg StatReg Mon. Day Year Hour Min. Sec. IEEE@"};

// ================================================= PLC and flow computers

const Name kDf1PlcType[] = {{0, "2 Logicl "}, {1, "2 Physic "}, {2, "5 LogBin "}, {3, "5 LogASC "}};
const Name kDf1TypeNew[] = {{0, "INT-16it "},       {1, "FLOATS   "},  {2, "BITS-auto"},
                            {0x80, "16Pair->32-LEW"}, {0xC0, "16Pair->32-BEW"}, {0x82, "BitForcRMW"},
                            {0xAB, "Bit-MskWrt"},   {0xFE, "ENQuiryRBE"}, {0xFF, "LOG->STR32"}};
const Name kDf1TypeOld[] = {{0, "INTEGER  "}, {1, "FLOATS   "}, {2, "BITS     "}};
// The 28-byte record (DF1_NEWPOLLTBL) has separate read and write counts.
const Col kDf1NewCols[] = {
    Text(0, 20, "\n    %-19s"), Named(U8(20, nullptr), kDf1PlcType), Named(U8(21, "? %3d ? "), kDf1TypeNew),
    U16(22, "%5d"),              U16(24, "  %5d"),                    U16(26, " %6u"),
};
// Differs from the new record from offset 24 on: one count at 22 and the address at 24, where the
// new form has the write count at 24 and the address at 26. That accounts for 26 against 28 bytes.
const Col kDf1OldCols[] = {
    Text(0, 20, "\n    %-19s"), Named(U8(20, nullptr), kDf1PlcType), Named(U8(21, nullptr), kDf1TypeOld),
    U16(22, "%5d"),              U16(24, "  %6u"),
};
const Layout kDf1New{.size = 28, .cols = kDf1NewCols, .caps = "    DF-1 Address       PLC TYPE DataType  RdCnt  WrCnt RTDB-Addr"};
const Layout kDf1Old{.size = 26, .cols = kDf1OldCols, .caps = "    DF-1 Address       PLC TYPE DataType  Count RTDB-Addr"};

const Name kCipType[] = {{0xC1, "Boolean "}, {0xC2, "Sint8   "}, {0xC3, "Sint16  "},  {0xC4, "Sint32  "},
                         {0xC5, "Sint64  "}, {0xC6, "Uint8   "}, {0xC7, "Uint16  "},  {0xC8, "Uint32  "},
                         {0xC9, "Uint64  "}, {0xCA, "Real32  "}, {0xCB, "String  "},  {0xD0, "String  "},
                         {0x2A0, "STRUCT  "}, {0xFE, "NoSavByt "}, {0xFF, "CmdLogs "}};
using LogixPoll = rc::cip::PollRecord;
using LogixBlock = rc::cip::Extension;
// Named tags replace numeric addresses here. The four extra words are printed as one cell,
// a/b/c/d, by giving the later three a slash in place of a space.
const Col kLogixCols[] = {
    Lit("\n  "),
    Of<&LogixPoll::acTag>(F::Text, "%40s "),
    Named(Of<&LogixPoll::wType>(F::U16, "0x%x? "), kCipType),
    Of<&LogixPoll::wRead>(F::U16, "%4u"),
    Of<&LogixPoll::wWrite>(F::U16, " %4u"),
    Of<&LogixPoll::uDest>(F::U32, " %9u"),
    Of<&LogixPoll::awExtra>(F::U16, " %d", 0),
    Of<&LogixPoll::awExtra>(F::U16, "/%d", 1),
    Of<&LogixPoll::awExtra>(F::U16, "/%d", 2),
    Of<&LogixPoll::awExtra>(F::U16, "/%d", 3),
};
// The closing line is a literal inside the block because the layout prints its closeText before
// the block. If the block is cut short, this last line is therefore missing as well.
const Col kLogixBlockCols[] = {
    Of<&LogixBlock::acType>(F::Text, "\n  PLC Type     : %s"),
    Of<&LogixBlock::wPath>(F::U16, "\n  Path Info    : %u"),
    Of<&LogixBlock::wInFlight>(F::U16, "\n  InFlight Read : %u"),
    Of<&LogixBlock::wVendorId>(F::U16, "\n  Vendor ID    : %u"),
    Of<&LogixBlock::wSpare>(F::U16, "\n  SPARE-0      : 0x%x"),
    Lit("\n================\n"),
};
const Block kLogixBlock{"Logix", LogixBlock::SIZE, kLogixBlockCols};
const Layout kLogix{.size = LogixPoll::SIZE, .cols = kLogixCols, .caps = "\n\n  TagName \t\t\t\t   DataType Read Writ RTDB-Dest", .head = Head::Text,
                    .caps2 = "\n  ------- \t\t\t\t   -------- ---- ---- ---------", .close = Close::Text,
                    .closeText = "\n  ..................", .block = &kLogixBlock};

const Name kC200Cmd[] = {
    {0, "RR, IR/SR Area Read"}, {1, "RL, LR Area Read"},     {2, "RH, HR Area Read"},   {3, "RC, PV Read"},
    {4, "RG, TC Status Read"},  {5, "RD, DM Area Read"},     {6, "RJ, AR Area Read"},   {7, "WR, IR/SR Area Write"},
    {8, "WL, LR Area WRite"},   {9, "WH, HR Area Write"},    {10, "WC, PV Write"},      {11, "WG, TC Status Write"},
    {12, "WD, DM Area Write"},  {13, "WJ, AR ARea Write"},   {14, "MS, Status Read"},   {15, "MF, Error Read"},
    {16, "MM, PLC Model Read"}, {17, "**, Initialize"},
};
const Name kFinsCmd[] = {
    {0, "UNKNOWN 0"},            {1, "CIO BITrd 01-01-00"}, {2, "CIO WRDrd 01-01-80"}, {3, "DM WRDrd 01-01-82"},
    {4, "CIO BITwr 01-02-00"},   {5, "CIO WRDwr 01-02-80"}, {6, "DM WRDwr 01-02-82"},  {7, "PC Status 06-01"},
    {8, "Clk Rd 07-01 7-BCDs"},  {9, "Clk Wr 07-02 7-BCDs"}, {10, "UNKNOWN 10"},       {11, "UNKNOWN 11"},
    {12, "UNKNOWN 12"},          {13, "UNKNOWN 13"},        {14, "UNKNOWN 14"},        {15, "UNKNOWN 15"},
    {16, "CONTINUE"},            {17, "Lookup Cmd"},
};
// FINS knows one conversion more than the C200.
const Name kFinsConv[] = {{0, "None   "}, {1, "SwpByt "}, {2, "SwpWrd "}, {3, "Revrs4 "}, {4, "BCD    "}};

// The Omron record, C200 or FINS by its command and conversion names.
constexpr std::array<Col, 9> OmronCols(Names cmds, Names convs) {
    // The names are padded to 20 characters by the name format, so the texts in the command tables
    // need no trailing spaces. Both Omron families use these offsets; commands and conversions are
    // what differs.
    return {Lit("\n   "),
            Named(U16(0, "Unknown %3d  "), cmds, "%-20s "),
            U16(2, "%6u"),
            U16(4, " %4u "),
            Named(U16(6, "?? %d ?? "), convs),
            U16(8, "%7u"),
            U16(10, " %5u "),
            Named(U16(12, "? %2d ? "), kPlcFormat),
            U16(14, "%5u")};
}
const std::array<Col, 9> kC200Cols = OmronCols(kC200Cmd, kOmronConv);
const std::array<Col, 9> kFinsCols = OmronCols(kFinsCmd, kFinsConv);
// FINS and ROC share the masters' five-word block.
using ProtBlock = rc::prot::Extension;
// Words 0 to 4 of the block that ROC uses too. The two families give the same words different
// meanings, so each has its own column list over one record type.
const Col kFinsBlockCols[] = {
    Of<&ProtBlock::awWords>(F::U16, "\n  DNA Dest Network   : %u", 0),
    Of<&ProtBlock::awWords>(F::U16, "\n  DA2 Unit Address   : %u", 1),
    Of<&ProtBlock::awWords>(F::U16, "\n  SNA Src Network    : %u", 2),
    Of<&ProtBlock::awWords>(F::U16, "\n  Saltrune FINS Node : %u", 3),
    Of<&ProtBlock::awWords>(F::U16, "\n  RESERVED           : %u", 4),
};
const Block kFinsBlock{"FINS", ProtBlock::SIZE, kFinsBlockCols};
constexpr const char* kOmronCaps = "   CmdString            SrcReg  Cnt Convrt  RtdbAdr #Pnts Format  End@";
const Layout kOmronC200{.size = 16, .cols = kC200Cols, .caps = kOmronCaps, .signedLength = true};
// The block is printed between the rows and the closing rule, so the rule ends the whole section.
// Its place in the object is not affected.
const Layout kOmronFins{.size = 16, .cols = kFinsCols, .caps = kOmronCaps, .block = &kFinsBlock, .blockBeforeClose = true,
                        .signedLength = true};

// These names start with a line feed, as does the fallback of their column, since no literal opens
// the row. A new entry needs one too, or its row would run on from the previous one. The line feed
// comes in through the argument of \"%s\", not through the format.
const Name kSrtpTable[] = {
    {0, "\n  LOCAL   "},  {4, "\n  PROGAM "},   {8, "\n  REGISTR "},  {10, "\n  AI Reg. "}, {12, "\n  AO Reg. "},
    {16, "\n  DI byte "}, {18, "\n  DO byte "}, {20, "\n  DT byte "}, {22, "\n  DM byte "}, {24, "\n  DSA byt "},
    {26, "\n  DSB byt "}, {28, "\n  DSC byt "}, {30, "\n  DSD byt "}, {56, "\n  GNS byt "}, {70, "\n  DI bit  "},
    {72, "\n  DO bit  "}, {74, "\n  DT bit  "}, {76, "\n  DM bit  "}, {78, "\n  DSA bit "}, {80, "\n  DSB bit "},
    {82, "\n  DSC bit "}, {84, "\n  DSD bit "}, {86, "\n  GNG bit "}, {0xFF, "\n CMD2LOG "},
};
const Name kCcm2Table[] = {
    {1, "\n  REGISTR "}, {2, "\n  DI bit  "}, {3, "\n  DO bit  "}, {9, "\n  Diags   "}, {32, "\n  Tim+CPUs "},
};
// A single entry turns the byte into a switch: 0 prints five blanks, anything else falls through
// to \"SWAP \" of the same width.
const Name kNoSwap[] = {{0, "     "}};

// SRTP and CCM2 share the memory-range record; the table names differ.
constexpr std::array<Col, 9> MemoryRangeCols(Names tables) {
    // The bytes at 6 and 7 are two separate swap flags, for the Bytes and Words captions. The
    // other fields are 16-bit words, which brings the record to 16 bytes.
    return {Named(U16(0, "\n  [%5d] "), tables),
            U16(2, "%7u"),
            U16(4, " %5u "),
            Named(U8(6, "SWAP "), kNoSwap),
            Named(U8(7, "SWAP "), kNoSwap),
            U16(8, "%8u"),
            U16(10, " %10u"),
            U16(12, " %6u"),
            U16(14, " %8u")};
}
const std::array<Col, 9> kSrtpCols = MemoryRangeCols(kSrtpTable);
const std::array<Col, 9> kCcm2Cols = MemoryRangeCols(kCcm2Table);
constexpr const char* kMemoryCaps = "  Table   RefAddr #Addr Bytes Words RTDBaddr ScanSeqAdr SkpReg SkpMatch";
const Layout kSrtp{.size = 16, .cols = kSrtpCols, .caps = kMemoryCaps};
const Layout kCcm2{.size = 16, .cols = kCcm2Cols, .caps = kMemoryCaps};

using RocPoll = rc::roc::PollRecord;
// Params is of type Login because it carries a password in records with OpCode 17. Changing it to
// Text would print that password in the report.
const Col kRocCols[] = {
    Lit("\n   "),
    Of<&RocPoll::wOpCode>(F::U16, "%6u"),
    Of<&RocPoll::wHelper>(F::U16, " %6u "),
    Of<&RocPoll::acParams>(F::Login, "%8s "),
    Of<&RocPoll::wCount>(F::U16, "%5u"),
    Of<&RocPoll::wFloatAddress>(F::U16, " %8u"),
    Of<&RocPoll::wIntAddress>(F::U16, " %8u"),
    Of<&RocPoll::wStringAddress>(F::U16, " %8u"),
    Of<&RocPoll::wDouble>(F::U16, " %6u"),
    Of<&RocPoll::wSkipRegister>(F::U16, " %6u "),
    SkipTest(Of<&RocPoll::wSkipTest>(F::U16, nullptr)),
    Of<&RocPoll::wSkipValue>(F::U16, " %6u"),
    Of<&RocPoll::wResult>(F::U16, " %6u"),
};
const Col kRocBlockCols[] = {
    Of<&ProtBlock::awWords>(F::U16, "\n  Host Grp/Adr : %04x", 0),
    Of<&ProtBlock::awWords>(F::U16, "\n  Dst1 Grp/Adr : %04x", 1),
    Of<&ProtBlock::awWords>(F::U16, "\n  Dst2 Grp/Adr : %04x", 2),
    Of<&ProtBlock::awWords>(F::U16, "\n  Dst3 Grp/Adr : %04x", 3),
    Of<&ProtBlock::awWords>(F::U16, "\n  Spare Hex    : %04x", 4),
};
const Block kRocBlock{"ROC", ProtBlock::SIZE, kRocBlockCols};
const Layout kRoc{.size = RocPoll::SIZE, .cols = kRocCols,
                  .caps = "   OpCode Helper   Params Count RTDB-R32 RTDB-Int RTDB-Str Double SkipRg SkpTst    SkpVal Result",
                  .block = &kRocBlock};

using TanoPoll = rc::tano::PollRecord;
// No column starts with a line feed; the last one ends the row. The layout therefore uses CapsLine
// and needs no closing line to end the table.
const Col kTanoCols[] = {
    Of<&TanoPoll::wMsgType>(F::U16, "%3d"),
    Of<&TanoPoll::wGroup>(F::U16, " %3d"),
    Of<&TanoPoll::wSourceType>(F::U16, " %8d "),
    Of<&TanoPoll::wConvert>(F::U16, "%3d"),
    Of<&TanoPoll::wPointAddress>(F::U16, " %7d"),
    Of<&TanoPoll::wFormat>(F::U16, " %7d"),
    Of<&TanoPoll::wCount>(F::U16, " %7d"),
    Of<&TanoPoll::wTriggerAddress>(F::U16, " %7d"),
    Of<&TanoPoll::wTriggerValue>(F::U16, " %5d"),
    Of<&TanoPoll::wResult>(F::U16, " %d\n"),
};
const Layout kTano{.size = TanoPoll::SIZE, .cols = kTanoCols, .caps = "MsgTyp Grup SrcTyp Convt RTDB- Format   Cnt  TrgAdr TrgVal Result", .head = Head::CapsLine,
                   .close = Close::None};

using TotalflowPoll = rc::totalflow::PollRecord;
using TotalflowStation = rc::totalflow::Station;
using TotalflowExtended = rc::totalflow::ExtendedStation;
const Col kTotalflowCols[] = {
    Lit("\n   "),
    Of<&TotalflowPoll::wOpCode>(F::U16, "%6u"),
    Of<&TotalflowPoll::wHelper>(F::U16, " %4u "),
    Of<&TotalflowPoll::acParams>(F::Text, "%8s "),
    Of<&TotalflowPoll::wCount>(F::U16, "%3d"),
    Of<&TotalflowPoll::wFloatAddress>(F::U16, " %7d"),
    Of<&TotalflowPoll::wIntAddress>(F::U16, " %7d"),
    Of<&TotalflowPoll::wStringAddress>(F::U16, " %7d"),
    Of<&TotalflowPoll::wDouble>(F::U16, " %7d"),
    Of<&TotalflowPoll::wSkipRegister>(F::U16, " %6u "),
    SkipTest(Of<&TotalflowPoll::wSkipTest>(F::U16, nullptr)),
    Of<&TotalflowPoll::wSkipValue>(F::U16, " %6u"),
    Of<&TotalflowPoll::wResult>(F::U16, " %6u"),
};
// Only 0 has a name, so any other value falls through to the column's format, the fixed text
// \"YES\".
const Name kNotCompressed[] = {{0, "NO"}};
// The station record and the slot word of the extended station, up to the
// comms name: in the object that name runs to its NUL, not a fixed field.
constexpr size_t TOTALFLOW_FIXED = TotalflowStation::SIZE + 2;
// Columns of two record types share this block. The offset of wSlotReplace counts from the start
// of the extended station, so it fits a reader that begins at the plain station record; the
// static_assert below ties the two together. Both codes are Secret columns and appear masked.
const Col kTotalflowBlockCols[] = {
    Of<&TotalflowStation::acReadCode>(F::Secret, "\n  Read Secure Code : %s"),
    Of<&TotalflowStation::acWriteCode>(F::Secret, "\n  Write SecureCode : %s"),
    Of<&TotalflowStation::bLinkTime>(F::U8, "\n  Link Time       : %0d Seconds"),
    Of<&TotalflowStation::uBaud>(F::U32, "\n  Baud Rate       : %u"),
    Of<&TotalflowStation::wFloComp>(F::U16, "\n  FloComp Type    : G%d"),
    Lit("\n  Compressed Msgs : "),
    Named(Of<&TotalflowStation::wCompressed>(F::U16, "YES"), kNotCompressed),
    Of<&TotalflowExtended::wSlotReplace>(F::U16, "\n  SlotNum Replace : %d if ${SLOT} in Quell-9"),
};
// The slot word must be the last two bytes of the fixed part. If the shared records change,
// compilation stops here; otherwise the word could be read at the wrong place and the name after
// it would start too early or too late.
static_assert(Of<&TotalflowExtended::wSlotReplace>(F::U16, "").off + 2 == TOTALFLOW_FIXED);
const Block kTotalflowBlock{"Totalflow", TOTALFLOW_FIXED, kTotalflowBlockCols};

// The comms name runs to its NUL; one that the object end cuts is not shown.
size_t uTotalflowName(const Poll& t, size_t shown) {
    // shown already covers records and fixed block, so this is the first byte of the name. The
    // name may use the rest of the object, whatever the table length says.
    const size_t at = POLL_TABLE + shown;
    const size_t have = t.o.uSize > at ? t.o.uSize - at : 0;
    ByteReader r = rAt(t.o, at, have);
    const std::string name(r.sCString());
    // Reading fails when no NUL turns up before the object ends. The error path returns 0, so the
    // unfinished name is not counted as shown.
    if (!r.bOk()) {
        vReportError("\nERROR: %s Totalflow DB2 Comms Name cut short: no end within %zu bytes", t.o.shown, have);
        return 0;
    }
    cprintf("\n  DB2 Comms Name  : %s to Override RTU-Name", name.c_str());
    // The NUL belongs to the name's bytes: \"MAIN\" adds 5, and an empty name still adds 1.
    return name.size() + 1;
}
const Layout kTotalflow{.size = TotalflowPoll::SIZE, .cols = kTotalflowCols,
                        .caps = "   OpCode Help   Params Cnt RTDB-R32 RTDB-Int RTDB-Str  Double SkipRg SkpTst    SkpVal Result",
                        .block = &kTotalflowBlock, .tail = uTotalflowName};

const Name kWesdacCmd[] = {
    {0, "ReadRBE"},  {1, "FrzRdLV"}, {2, "RsetUps"},  {3, "Rely_ON"},  {4, "SELx_ON"},
    {5, "RelyOFF"},  {6, "SELxOFF"}, {7, "D2A_SPT"},  {8, "TimeSYN"},  {9, "DateSYN"},
    {10, "Reboot!"}, {11, "AutoCTL"}, {12, "NoAutoC"}, {13, "NoBatch"}, {14, "MtrPrst"},
};
// Codes above 200 log the command; 15 to 200 have no name.
void vWesdacOther(uint32_t cmd, ByteReader) {
    // Must stay in scope until the cprintf at the end, since name may point into it. Codes that
    // reach the snprintf are at most 200, so the text is seven characters, like \"?  150?\", and
    // fits with its NUL. Seven is also the width of the named commands.
    char other[16];
    const char* name = "Cmd2Log";
    if (cmd <= 200) {
        std::snprintf(other, sizeof other, "?%5u?", cmd);
        name = other;
    }
    cprintf("%7s ", name);
}
// The first column combines names and hook: 0 to 14 are printed by name, anything above goes to
// vWesdacOther, and its nullptr format is not used.
const Col kWesdacCols[] = {
    Hooked(Named(U16(0, nullptr), kWesdacCmd, "%7s "), vWesdacOther),
    U16(2, "%5u "),  U16(4, "%5u "),   U16(6, "%5u "),   U16(8, "%5u "),   U16(10, "%5u "),
    U16(12, "%5u "), U16(14, "%5u "),  U16(16, "0x%04x"), U16(18, " %5u"), U16(20, " %6u\n"),
};
// These lines end with a line feed and do not start with one, because the rows before them have
// ended their line and the layout prints no closing.
const Col kWesdacBlockCols[] = {
    U16(0, "RTU Reset Register     : %d\n"), U16(2, "Alarm/Upsets Register  : %d\n"),
    U8(4, "BCH-8 Calculation?     : %d\n"),  U8(5, "14 bit Analog Inputs?  : %d\n"),
    U16(6, "Spare Parameter 1      : %d\n"), U16(8, "Spare Parameter 2      : %d\n"),
};
const Block kWesdacBlock{"WESDAC", 10, kWesdacBlockCols};
const Layout kWesdac{.size = 22, .cols = kWesdacCols, .caps = " Commnd  Strt   End BOOLs ANLGs MTERs TANKs SkpRg Cnd/Mod CmpRg Result",
                     .head = Head::CapsLine, .close = Close::None, .block = &kWesdacBlock};

// ========================== DNP, BACnet, S7, internal and network devices

const Name kDnpObject[] = {
    {1, "BinaryIn  "},  {2, "BinInEvnt "},  {10, "BinaryOut "}, {20, "BinCount  "},  {21, "FrznCntr  "},
    {22, "BnCntCEvnt"}, {23, "FrzCntEvnt"}, {30, "AnalogIn  "}, {31, "FrznAIs   "},  {32, "AI_Events "},
    {40, "AnlogOut  "}, {50, "Time/Date "}, {60, "ClassData "}, {101, "Rd-Static "}, {102, "Rd-Event  "},
    {120, "FreezePoll"},
};
// The start point is signed and the end point is not: 0xFFFF prints as -1 in the first and as
// 65535 in the second.
const Col kDnpCols[] = {
    Lit("\n "), Named(U8(0, "Unknown-%d?"), kDnpObject), U8(1, "  %8d"), I16(2, "  %8d"), U16(4, "  %8d"),
};
using DnpBlock = rc::dnp::Extension;
// The session flags appear twice on one line, in decimal and then in hex, so the first of the two
// columns leaves its line open. The other lines end themselves, which fits a closing text that
// ends with a line feed.
const Col kDnpBlockCols[] = {
    Of<&DnpBlock::uMasterAddress>(F::U32, "  Master Unit Address : %u\n"),
    Of<&DnpBlock::uLinkConfirmTime>(F::U32, "  LinkLyr Confrm Time : %u\n"),
    Of<&DnpBlock::uReserved>(F::U32, "  Reserved           : %u\n"),
    Of<&DnpBlock::uStartDi>(F::U32, "  Start DI Address   : %u\n"),
    Of<&DnpBlock::uStartDo>(F::U32, "  Start DO Address   : %u\n"),
    Of<&DnpBlock::uStartAi>(F::U32, "  Start AI Address   : %u\n"),
    Of<&DnpBlock::uStartAo>(F::U32, "  Start AO Address   : %u\n"),
    Of<&DnpBlock::uStartCount>(F::U32, "  Start Count Address : %u\n"),
    Of<&DnpBlock::uStartFrozen>(F::U32, "  Start FrzCntAddress : %u\n"),
    Of<&DnpBlock::uDiEvents>(F::U32, "  DI Event Register  : %u\n"),
    Of<&DnpBlock::uAiEvents>(F::U32, "  AI Event Register  : %u\n"),
    Of<&DnpBlock::uCountEvents>(F::U32, "  Cnt Event Register : %u\n"),
    Of<&DnpBlock::uFrozenEvents>(F::U32, "  FrzCnt Event Regist : %u\n"),
    Of<&DnpBlock::uIinRegister>(F::U32, "  IIN Register Locatn : %u\n"),
    Of<&DnpBlock::wUnused>(F::U16, "  Unused             : %u\n"),
    Of<&DnpBlock::wSessionFlags>(F::U16, "  Session Flags      : %d"),
    Of<&DnpBlock::wSessionFlags>(F::U16, " (0x%x)\n"),
};
const Block kDnpBlock{"DNP", DnpBlock::SIZE, kDnpBlockCols};
const Layout kDnp{.size = 6, .cols = kDnpCols, .caps = "\n Object-Type   Variation  StrtPnt EndPnt", .head = Head::Text,
                  .caps2 = "\n ===========   =========  ======= ======", .close = Close::Text,
                  .closeText = "\n===========================\n", .block = &kDnpBlock};

// Old-style DNP object: fields from offset 26, the object list from 36; the
// length field at 26 is not a poll-table length here.
constexpr size_t DNP_OLD_LIST = 36;
// Two single bytes and three 16-bit words, against 6 bytes in the newer DNP record.
constexpr size_t DNP_OLD_RECORD = 8;
// Offsets from the start of the object, not of a record, because uDnpOld passes a reader that
// begins at object offset 0.
const Col kDnpOldHeadCols[] = {
    U16(26, "\n  Master Address  : %u"), U16(28, "\n  Event Bfr Size  : %u"), U16(30, "\n  Poll Status Adr : %u"),
};
const Col kDnpOldCols[] = {
    U8(0, "\n  %5d"), U8(1, " %4d"), U16(2, " %5d"), U16(4, " %4d"), U16(6, " %8d"),
};

// Prints the old-style object. The table length in t is ignored, since this form carries its list
// length in its own field at offset 32. The return value still counts from the poll table's
// offset, like that of the other printers.
size_t uDnpOld(const Poll& t) {
    const UffObject& o = t.o;
    ByteReader head = rAt(o, 0, DNP_OLD_LIST);
    // uReportPollTable has made sure of 30 bytes, so this catches objects of 30 to 35 bytes. It
    // also makes the subtraction of DNP_OLD_LIST below valid.
    if (!head.uSize()) {
        vReportError("\nERROR: %s DNP object list cut short: %u of %zu bytes", o.shown, static_cast<unsigned>(o.uSize),
                     DNP_OLD_LIST);
        return 0;
    }
    vCells(kDnpOldHeadCols, head, 0);
    head.bSeek(32);
    const unsigned listLen = head.u16();
    size_t n = listLen / DNP_OLD_RECORD;
    // Shows the stated length and record count before the cut below, so the line tells what the
    // object claims even when fewer records are printed.
    cprintf("\n\n  Object  Vari Start  End  FldOffset  (%d/%d)", static_cast<int>(listLen), static_cast<int>(n));
    const size_t fit = (o.uSize - DNP_OLD_LIST) / DNP_OLD_RECORD;
    // An object of 60 bytes has room for (60 - 36) / 8 = 3 records. A list length of 40 asks for
    // 5, so an error line is written and three are printed.
    if (n > fit) {
        vReportError("\nERROR: %s DNP object list of %zu records cut to %zu by the object end", o.shown, n, fit);
        n = fit;
    }
    for (size_t i = 0; i < n; ++i)
        vCells(kDnpOldCols, rAt(o, DNP_OLD_LIST + i * DNP_OLD_RECORD, DNP_OLD_RECORD), i);
    // The list begins 6 bytes behind the poll table's offset, so three records give 6 + 24 = 30,
    // which is the end of a 60-byte object counted from offset 30.
    return DNP_OLD_LIST - POLL_TABLE + n * DNP_OLD_RECORD;
}

const Name kBacType[] = {{0, "Analog Inp "}, {1, "Analog Out "}, {2, "Analog Val "},
                         {3, "Binary Inp "}, {4, "Binary Out "}, {5, "Binary Val "}};
const Name kBacProp[] = {{25, "Dead Band   "},  {45, "High Limit  "}, {56, "Local Date  "}, {57, "Local Time  "},
                         {59, "Low Limit   "},  {74, "Numof States"}, {77, "Object Name "}, {85, "PresentValue"},
                         {86, "Priority    "},  {87, "PriortyArray"}, {111, "Status Flags"}, {117, "Units       "}};
using BacnetPoll = rc::bacnet::PollRecord;
using BacnetBlock = rc::bacnet::Extension;
const Col kBacnetCols[] = {
    Lit("\n  "),
    Named(Of<&BacnetPoll::wObjectType>(F::U16, "?Type=%2d ? "), kBacType),
    Named(Of<&BacnetPoll::wProperty>(F::U16, "?Prop=%d"), kBacProp),
    Of<&BacnetPoll::wIndex>(F::U16, " %5u"),
    Of<&BacnetPoll::uPointAddress>(F::U32, " %8u"),
    Of<&BacnetPoll::uStatus>(F::U32, " %8u"),
    Of<&BacnetPoll::uSpare1>(F::U32, " %8x"),
    Of<&BacnetPoll::uSpare2>(F::U32, " %8x"),
};
const Col kBacnetBlockCols[] = {
    Of<&BacnetBlock::uDeviceId>(F::U32, "\n  Actual Device ID : %u"),
    Of<&BacnetBlock::uOwnId>(F::U32, "\n  Saltrune Mast ID : %u"),
};
const Block kBacnetBlock{"BACnet", BacnetBlock::SIZE, kBacnetBlockCols};
const Layout kBacnet{.size = BacnetPoll::SIZE, .cols = kBacnetCols, .caps = "  ObjectType Property-Obj Index PropRtdb   Status   Spare1   Spare2",
                     .block = &kBacnetBlock};

const Name kS7Area[] = {{0, "-QBs  "}, {10, "-IBs  "}, {20, "-MKs  "}, {30, "-TMV  "},  {40, "-CNV  "},
                        {50, "-DBs  "}, {60, "-XBs  "}, {70, "-SZL  "}, {254, "LogCmd"}, {255, "LogCmd"}};
const Name kS7Type[] = {{0, "8bits "}, {1, "16bit "}, {2, "32bit "}, {3, "TEXT  "}};
const Name kS7Speed[] = {{0, "9600"}, {1, "19k"}, {2, "187k"}, {3, "500k"}, {4, "1500k"}, {5, "45k"}, {6, "93k"}};
using S7Poll = rc::s7::PollRecord;
using S7Block = rc::s7::Extension;
// The record number in front comes from the loop, not from the record. The two skip-test bytes are
// printed as one hex cell, for example \"01/02\", and not through the skip-test names of the other
// families.
const Col kS7Cols[] = {
    Index("\n %3d"),
    Named(Of<&S7Poll::wArea>(F::U16, "-???  "), kS7Area),
    Named(Of<&S7Poll::wType>(F::U16, nullptr), kS7Type),
    Of<&S7Poll::wGroup>(F::U16, " %5u"),
    Of<&S7Poll::wOffset>(F::U16, " %5u"),
    Of<&S7Poll::wCount>(F::U16, " %5u"),
    Of<&S7Poll::uPointAddress>(F::U32, " %8u"),
    Of<&S7Poll::wSkipRegister>(F::U16, " %5u "),
    Of<&S7Poll::abSkipTest>(F::U8, "%02x", 0),
    Of<&S7Poll::abSkipTest>(F::U8, "/%02x", 1),
    Of<&S7Poll::wSkipValue>(F::U16, " %6u"),
    Of<&S7Poll::wLast>(F::U16, " %5d"),
};
// The speed code is printed as a number in brackets and then by name; a code without a name leaves
// just the number. The last line stays open because the closing rule, which follows the block
// here, starts with a line feed.
const Col kS7BlockCols[] = {
    Of<&S7Block::wRack>(F::U16, "\n  CPU Rack : %d\n"),
    Of<&S7Block::wSlot>(F::U16, "  CPU Slot : %d\n"),
    Of<&S7Block::wMaxPdu>(F::U16, "  Max PDU  : %d\n"),
    Of<&S7Block::acLocalTsap>(F::Text, "  LocllTSAP: 0x%s\n"),
    Of<&S7Block::acRemoteTsap>(F::Text, "  RemotTSAP: 0x%s\n"),
    Of<&S7Block::wSpeedCode>(F::U16, "  SpeedCode: [%d] "),
    Named(Of<&S7Block::wSpeedCode>(F::U16, nullptr), kS7Speed),
    Of<&S7Block::wSpare>(F::U16, "\n  Spare 1  : %d"),
};
const Block kS7Block{"S7", S7Block::SIZE, kS7BlockCols};
const Layout kS7{.size = S7Poll::SIZE, .cols = kS7Cols, .caps = "   No Item  Type    Grup Offst   Cnt  RtdbAdr SkpRg SkTst SkpVal  Last",
                 .block = &kS7Block, .blockBeforeClose = true};

const Name kMoveType[] = {
    {1, " Boolean "},      {2, " 8 Bits  "},      {4, " 16 Bits "},  {6, " 24 Bits "},  {8, " 32 Bits "},
    {0x0B, " ShortStr"},   {0x0C, " LongStr "},   {0x0D, " UTF Str "}, {0x0E, " Events  "}, {0x0F, " 64 Bits "},
    {0x14, " 32>16Cpy"},   {0x18, " 16>32Cpy"},   {0x24, " 32>16Swp"}, {0x28, " 16>32Swp"},
    {0x104, " Int>BooHi2Lo"}, {0x105, " Int>BooLo2Hi"}, {0x200, " TrigMove"}, {0x201, " AlwysMov"},
    {0x280, " TrigWrit"},  {0x281, " AlwysWrt"},  {0x300, " Run POD "}, {0x301, " JSOnTrap"},
    {0x302, " AliasPOD"},  {0x401, " Bool2Int"},
};

constexpr uint16_t MOVE_TYPE = 8;
// Directly behind the type word. vMarkAliasPod depends on this: it reads the type and then takes
// the next word as the count without another seek.
constexpr uint16_t MOVE_COUNT = 10;
constexpr uint16_t MOVE_ALIAS_POD = 0x302;
constexpr uint16_t ALIAS_POD_MARK = 0x8000;  // bit 15 of the count word; bits 0-14 are the count

// The count is masked to its low 15 bits so the alias-pod mark is not printed as part of it:
// 0x8005 shows as 5. A second report of the same object thus prints the same count as the first.
const Col kInternalMoveCols[] = {
    U16(0, "\n  %7d"), U16(2, " %5d"), I32(4, " %7d"), Named(U16(MOVE_TYPE, "?<%5d>?"), kMoveType),
    Masked(U16(MOVE_COUNT, " %7d"), 0x7FFF), I32(12, " %7d"),
};

// The later passes find the alias pod's move by the mark in the loaded object.
void vMarkAliasPod(const UffObject& o, size_t at, ByteReader rec) {
    // A hook of the layout, called for each record after it was printed. Records of other move
    // types are left untouched.
    rec.bSeek(MOVE_TYPE);
    if (rec.u16() != MOVE_ALIAS_POD) return;
    const uint16_t count = rec.u16();
    // Checks both reads before anything is written, so a record that could not be read in full is
    // not modified.
    if (!rec.bOk()) return;
    // Writes into the loaded object itself, limited to this one record. Setting the bit with an OR
    // keeps the count, 3 becoming 0x8003, and makes a repeated run harmless, as the bit is then
    // already set.
    saltrune::ByteWriter w(o.pData + at, rec.uSize());
    w.bSeek(MOVE_COUNT);
    w.u16(static_cast<uint16_t>(count | ALIAS_POD_MARK));
}
const Layout kInternalMove{.size = 16, .cols = kInternalMoveCols, .caps = "  SrcChan SrcRtu SrcAddr  SrcType   Count DestAddr",
                           .rule = '=', .close = Close::Text,
                           .closeText = "\n  ===============================================\n",
                           .after = vMarkAliasPod};

// Three 32-byte texts start at 2, 34 and 66, which puts the 32-bit fields behind them at offsets
// such as 98 that are not multiples of four. The row adds up to 116 bytes.
const Col kWirelessHartCols[] = {
    U16(0, "  %7d"),     Text(2, 32, " %7s"), Text(34, 32, " %7s"), Text(66, 32, " %7s "), I32(98, " %7d"),
    I32(102, " %6d"),    U16(106, " %6d"),    I32(108, " %6d"),     I32(112, " %6d\n"),
};
// The join key is masked in the report. The block's last line ends with a line feed, unlike the
// ones before it, since nothing is printed after the block.
const Col kWirelessHartBlockCols[] = {
    Secret(0, 32, "\n  Join Key     : %s"), U16(32, "\n  Network ID   : %u"),
    U32(34, "\n  MAC RTDB Adr : %u"),     U32(38, "\n  HART TAG Adr : %u"),
    U32(42, "\n  HART ID Addr : %u"),     U16(46, "\n  HART Publish : %d minutes\n"),
};
const Block kWirelessHartBlock{"Wireless HART", 48, kWirelessHartBlockCols};
const Layout kWirelessHart{.size = 116, .cols = kWirelessHartCols,
                           .caps = "  CMD-NDX   Parm1   Parm2   Parm3  XML-RTDB SkipRg Contrl  Match SaveLen", .head = Head::CapsLine,
                           .close = Close::RuleAfterLine, .block = &kWirelessHartBlock};

const Col kSandCCols[] = {
    Lit("\n "),      U16(0, "0x%3x "), U16(2, "%8u"),   U16(4, " %8u"), U16(6, " %8u "), SkipTest(U16(8, nullptr)),
    U16(10, " 0x%04x"), U16(12, " %6u"), U16(14, " %6u"), Text(16, 24, " %s"),
};
const Col kSandCBlockCols[] = {
    U16(0, "\n  SOE for EvtID? : %u"), U16(2, "\n  (Zero?)        : %u"),
    U16(4, "\n  Spare 1 Low    : 0x%04x"), U16(6, "\n  Spare 1 High   : 0x%04x"),
};
const Block kSandCBlock{"S&C", 8, kSandCBlockCols};
const Layout kSandC{.size = 40, .cols = kSandCCols, .caps = " OpCode RTDB-R32 RTDB-Int RTDB-Bol SkpTst    SkipRg SkpVal Result Comment",
                    .block = &kSandCBlock};

const Name kCooperFunc[] = {{0, "  Scan Data   "}, {0x10, "  SuperContrl "}, {0x25, "  ReadRtuCfg  "},
                            {0x100, "  CONTINUE    "}};
const Name kCooperSrc[] = {{0, "Rtu/Port STS "}, {1, "SimpleStatus "}, {4, "2Bit Live1st "},
                           {8, "Analogs +/-  "}, {0x40, "Pulse Accums "}, {0x104, "2Bit MCD 2nd "}};
const Name kCooperType[] = {{1, "Boolns "}, {3, "SINT16 "}, {4, "UINT16 "}, {5, "SINT32 "},
                            {6, "UINT32 "}, {7, "REAL32 "}, {14, "EVENTS "}};
// The four spare words are shown in hex as two pairs, the second word of each joined to the first
// by a slash.
const Col kCooperCols[] = {
    Lit("\n"),
    Named(U16(0, "  Unknown-%3d "), kCooperFunc),
    Named(U16(2, "  ? %3d ? "), kCooperSrc),
    U16(4, "%7u"),
    U16(6, " %5u "),
    Named(U16(8, "? %2d ? "), kCooperType),
    U16(10, "%6x"),
    U16(12, "/%x"),
    U16(14, "%6x"),
    U16(16, "/%x"),
};
const Col kCooperBlockCols[] = {U16(0, "\n\n Master RTU Adr : %d\n")};
const Block kCooperBlock{"Cooper 2179", 2, kCooperBlockCols};
const Layout kCooper{.size = 18, .cols = kCooperCols, .caps = "  Function     SourceType   RtdbAdr Count Type   Spare-1 Spare-2",
                     .block = &kCooperBlock};

const Name kDsIdConv[] = {{0, "INT16x4 "}, {1, "INT32x2 "}, {2, "HexSt32 "}, {3, "Octet32 "}};
const Name kDsValConv[] = {{0, "dC-R32  "}, {1, "dF-R32  "}, {2, "dC-L/Hf "}, {3, "dF-L/Hf "},
                           {4, "12bitA2D"}, {5, "dC-I16  "}, {6, "dF-I16  "}};
const Col kDs1411Cols[] = {
    U16(0, "\n   %5d "),  Named(U16(2, "?? %d ?? "), kDsIdConv), U16(4, "%6u "), Named(U16(6, "? %2d ? "), kDsValConv),
    U16(8, " %7u"),       U16(10, " %6u"),  U16(12, " %6u"),  U16(14, " %6u"),  U16(16, " %6u"),
};
const Layout kDs1411{.size = 18, .cols = kDs1411Cols, .caps = "    Type IDCnvt   IDRtdb ValCvrt  ValRtdb Spare1 Spare2 Spare3 Spare4"};

const Name kJ1939Cmd[] = {
    {0, "  ACKc "},   {1, "  9ADD "},   {2, "  9DEL "},   {100, "  CONT "}, {101, "  CONT "},
    {102, "  CONT "}, {103, "  CONT "}, {104, "  CONT "}, {105, "  CONT "},
};
// Bytes 16 to 31 hold two 8-byte texts, scaler and offset, printed as one cell with a slash
// between. They are stored as text, so they are shown without conversion to a number.
const Col kJ1939Cols[] = {
    Lit("\n"),         Named(U16(0, "  %4d "), kJ1939Cmd), U16(2, "%4u"),      U32(4, " %07u"),
    U16(8, " %4u"),    U16(10, " %04u"),   U32(12, " %06u "),   Text(16, 8, "%5s"),  Text(24, 8, "/%5s "),
    U16(32, "%5u"),    U16(34, " 0x%04x"), U16(36, " %5u"),     U16(38, " %5u"),
};
const Col kJ1939BlockCols[] = {U16(0, "\n\n  FreshTmr : %d seconds\n"), U16(2, "  Max PDU : %d\n")};
const Block kJ1939Block{"J1939", 4, kJ1939BlockCols};
const Layout kJ1939{.size = 40, .cols = kJ1939Cols, .caps = "  CMD   Port  PGN/ID Bits Type   RTDB Scalr/Offst SkpRg   Mode   Adj Value",
                    .block = &kJ1939Block};

// ================================================= legacy telemetry RTUs

const Name kMk3aQualifier[] = {
    {0, "None      "},  {1, "32 DI Ins "},  {2, "48 DI Ins "},  {18, "24 AI Ins "}, {40, "Select    "},
    {41, "Execute   "}, {48, "Anlg 1/2hr"}, {56, "DnlineLoad"}, {57, "UpLineLoad"}, {64, "DnldSupprs"},
    {65, "UpldSupprs"}, {72, "AnlogState"},
};
const Name kMk3aType[] = {{0, " Bool "}, {2, " 8bit "}, {4, " 16bit"}, {6, " 24bit"}, {8, " 32bit"}, {14, " Event"}};
// Two type and count pairs, at 20 and at 28, use the same type names. The qualifier is read as a
// signed 32-bit value, so a negative one finds no name and prints with its sign.
const Col kMk3aCols[] = {
    Lit("\n  "),         I32(0, "%3d "),  Named(I32(4, "?? %3d ?? "), kMk3aQualifier), U32(8, " %6u"),
    U32(12, " %6u"),     U32(16, " %7u"), Named(U16(20, "?? %3d ??"), kMk3aType),      U16(22, " %5u"),
    U32(24, " %7u"),     Named(U16(28, "?? %3d ??"), kMk3aType), U16(30, " %5u"),      U16(32, " %6u"),
    U16(34, " %6u"),
};
const Layout kMk3a{.size = 36, .cols = kMk3aCols,
                   .caps = "  Func Qualifier  TrgAdr TrgVal RtdbAdr  Type Count  AuxAdr  Type Count Result Status"};

const Name kHwCmd[] = {
    {0, "HW-AlmScn T1"},  {7, "HW-AlmScn T1"},  {1, "HW-RstAll T5"},  {2, "HW-RstAcc T5"},  {3, "HW-ACK    T1"},
    {4, "HW-FullScnT1"},  {5, "HW-StnChk Tx"},  {6, "HW-StrAcc T5"},  {8, "FW-GENP   Tx"},  {9, "FW-CtrlSelTx"},
    {11, "FW-Close  Tx"}, {12, "FW-ScnIndDTx"}, {13, "FW-Trip   Tx"}, {14, "FW-ScNonCnTx"}, {15, "FW-ContScnTx"},
    {127, "Continuation"},
};
const Name kTrwCmd[] = {
    {4, "A2D Dynam000"},  {5, "A2D Dynam128"},  {13, "Stat NoLatch"}, {16, "All StatLach"}, {17, "Info LatchRd"},
    {18, "MStat,RstLch"}, {19, "Rpt By Excpt"}, {25, "Acc RdCurrnt"}, {28, "Acc GateRead"}, {29, "Acc Gate2Buf"},
    {30, "Acc Clear   "}, {32, "D2A SelectB4"}, {33, "D2A Operate "}, {34, "D2A Directly"}, {36, "Relay Select"},
    {37, "Relay Operat"}, {38, "Relay Direct"}, {59, "SOE ChangACK"}, {60, "Reset RTU   "}, {61, "Rd IntrnStat"},
    {62, "Reset IntStt"}, {127, "Continuation"},
};
const Name kRtdbType[] = {
    {0, "NULL   "},  {1, "Boolean"},   {2, "CHAR   "},   {4, "SHORT  "},   {5, "SHORT  "},  {8, "LONG   "},
    {9, "LONG   "},  {10, "FLOAT  "},  {11, "STRNG-32"}, {12, "STRNG256"}, {13, "UTFSTRNG"}, {14, "EVENT   "},
};
const Name kReposition[] = {{8, "Repositn"}};

// The HW-7024 and TRW-2000 command record; the command names differ.
constexpr std::array<Col, 11> TelemetryCommandCols(Names cmds) {
    // Shared by the HW-7024 and TRW-2000 families, which differ in their command names only. An
    // unknown command prints in hex, the other unnamed codes in decimal.
    return {Lit("\n  "),
            Named(U16(0, "?? 0x%04x ??"), cmds),
            U16(2, " %5u"),
            U16(4, " %5u "),
            Named(U16(6, "Typ=%2d "), kReposition),
            U16(8, " %7u "),
            Named(U16(10, "?%5d?"), kRtdbType),
            U16(12, " %5u"),
            U16(14, " %5u"),
            U16(16, " %6u"),
            U16(18, " %6u")};
}
const std::array<Col, 11> kHw7024Cols = TelemetryCommandCols(kHwCmd);
const std::array<Col, 11> kTrw2000Cols = TelemetryCommandCols(kTrwCmd);
constexpr const char* kTelemetryCaps = "  Cmd-Modifier  Strt  Numb SrcType  RTDBAdr RtdbTyp  Count SkpRg SkpVal ResltAdr";
const Layout kHw7024{.size = 20, .cols = kHw7024Cols, .caps = kTelemetryCaps, .close = Close::None};
const Layout kTrw2000{.size = 20, .cols = kTrw2000Cols, .caps = kTelemetryCaps, .close = Close::None};

const Name kBsapData[] = {{0, "Read Stat"}, {1, "Read Anlg"}, {2, "Read Accu"},
                          {3, "WriteRela"}, {4, "WriteSetP"}, {5, "WriteFlot"}};
const Name kBsapArray[] = {{0, "Analog "}, {1, "Logical"}};
// Both names have no fallback format, so an unknown code leaves its cell empty. The literal blank
// between them is printed in either case.
const Col kBsapCols[] = {
    Lit("\n    "),   Named(U32(0, nullptr), kBsapData), Lit(" "),         Named(U32(4, nullptr), kBsapArray),
    I32(8, " %5d"),  I32(12, " %5d"),  I32(16, " %5d"),  I32(20, " %6d"),  I32(24, " %9d"),
    U32(28, " %5u"), I32(32, " %5d"),
};
const Col kBsapBlockCols[] = {
    U16(0, "Numb Status Words: %d\n"), U16(2, "Numb Analogs     : %d\n"), U16(4, "Numb Accumulators: %d\n"),
    U16(6, "Xmit Setpoints   : %d\n"), U16(8, "Xmit ControlWords: %d\n"), U16(10, "Xmit 32Bit Setpnt: %d\n"),
};
const Block kBsapBlock{"BSAP", 12, kBsapBlockCols};
const Layout kBsap{.size = 36, .cols = kBsapCols, .caps = "    Data Type ArrayTp  A-ID Colum StRow RowCnt RTDB-Dest  Spr1  Spr2",
                   .close = Close::Text, .closeText = "\n   -----------\n", .block = &kBsapBlock};

const Name kCampCmd[] = {{4, "RdData "}};
const Name kCampClass[] = {{0, " DefltMem "}, {1, " V Memory "}, {2, " K Memory "}};
// A leading single byte puts the 16-bit fields at the odd offsets 1, 3, 5 and 7, which gives the
// record its 9 bytes.
const Col kCampCols[] = {
    Lit("\n  "), Named(U8(0, "[%5d] "), kCampCmd), Named(U16(1, "?? %d ??"), kCampClass),
    U16(3, "%7u"), U16(5, " %5u"), U16(7, " %8u"),
};
const Layout kCamp{.size = 9, .cols = kCampCols, .caps = "  CMD      CLASS     PLC-Reg Count RTDBaddr"};

// The closing line of the Conitel, CDC, SPS and 8979 tables.
constexpr const char* kConitelClose = "\n =======================================================================";

const Name kConitelFunc[] = {{0, "SCAN GROUP=> "}, {10, "SOE not used "}, {14, "FREEZ NoReset"},
                             {15, "FREEZ + Reset"}, {126, "Offset +/-..."}, {127, "Continue...  "}};
const Name kConitelType[] = {{0, "1st Blk Info  "}, {1, "Current Status"}, {2, "Live MCD pairs"},
                             {3, "Memory MCDpair"}, {4, "Bipolar A2D   "}, {5, "InterchangeA2D"},
                             {6, "12 bit Binary "}, {7, "12 bit BCD    "}};
// The group is signed here. An unnamed type prints the fixed text \"Void(Reposition\" without its
// number.
const Col kConitelCols[] = {
    Lit("\n "),       Named(U16(0, "UNKNOWN %2d  "), kConitelFunc), I16(2, " %5d "),
    Named(U16(4, "Void(Reposition"), kConitelType), U16(6, " %05u"), U16(8, " %6u"), U16(10, " %7u "),
    TelemetryType(12), U16(14, "%5u"), U16(16, " %9u"),
};
// The heading ends with a line feed and each row begins with one, so a blank line separates the
// two. The closing line, shared with three other tables, begins with a line feed to end the last
// row.
const Layout kConitel{.size = 18, .cols = kConitelCols,
                      .caps = "\n\n FunctionCode  Group Con2020-Type   SkipReg Match? SaveReg Type    Count ResultReg\n",
                      .head = Head::Text, .close = Close::Text, .closeText = kConitelClose};

const Name kCdcFunc[] = {{0, "SCAN 1=> "}, {10, "SOE not used "}, {14, "FREEZ NoReset"}, {15, "FREEZ + Reset"}};
const Name kCdcType[] = {{0, "1st Blk Info  "}, {1, "Current Status"}, {2, "MCD/Stat pairs"},
                         {3, "12 MCDs       "}, {4, "6MCD/6Current "}, {5, "Bipolar A2D   "},
                         {6, "InterchangeA2D"}, {7, "12 bit Binary "}, {8, "12 bit BCD    "}};
// The backslash in the type column's \"?\\?>\" has to stay: two question marks followed by \">\"
// form a trigraph, which a compiler with trigraphs enabled would turn into a closing brace.
const Col kCdcCols[] = {
    Lit("\n "),       Named(U16(0, "UNKNOWN %2d  "), kCdcFunc), U16(2, " 0x%02X"), U16(4, " 0x%02X "),
    Named(U16(6, "<?? %2d ?\?>   "), kCdcType), U16(8, " %05u"), U16(10, " %6u"), U16(12, " %7u "),
    TelemetryType(14), U16(16, "%5u"), U16(18, " %9u"),
};
const Layout kCdc{.size = 20, .cols = kCdcCols,
                  .caps = "\n\n Function      Start Stop CDC44500-Type  SkipReg Match? SaveReg Type    Count ResultReg\n",
                  .head = Head::Text, .close = Close::Text, .closeText = kConitelClose};

const Name kSpsFunc[] = {
    {0, "Indic CardAddr "},  {1, "Indic ScanAll "},  {2, "Indic Changes "},  {3, "Analg PntAddr "},
    {4, "Analg GrpDefin"},   {5, "Analg ForceScn"},  {6, "Analg Changes "},  {7, "SBO Read      "},
    {8, "Accum Read    "},   {9, "Accum Freeze  "},  {10, "Pulse Output  "}, {12, "ADC Calibratn "},
    {13, "Generl Changes"},  {15, "RTU Re-Init   "}, {16, "Analg Dflt Val"}, {17, "Analg Init Msg"},
    {18, "RTU Card Compl"},  {21, "SOE Log Read  "}, {22, "Time Bias     "}, {23, "Time Syncrhon "},
    {126, "Offset +/-..."},  {127, "Continue...  "},
};
// Most fields take four bytes, but type, count and result are 16-bit words. Type at 16 and count
// at 18 fill one 4-byte slot, so the 32-bit parameters continue at 20, and the result at 28 ends
// the record at 30.
const Col kSpsCols[] = {
    Lit("\n "),       Named(U32(0, "UNKNOWN %2d  "), kSpsFunc), U32(4, " %7u"), U32(8, " %6u"), U32(12, " %05u "),
    TelemetryType(16), U16(18, "%5u"), U32(20, " %7u"), U32(24, " %7u"), U16(28, " %06u"),
};
const Layout kSps{.size = 30, .cols = kSpsCols,
                  .caps = "\n\n FunctionCode    SkipReg Match? SaveReg Type    Count  Param1  Param2 ResultReg\n", .head = Head::Text,
                  .close = Close::Text, .closeText = kConitelClose};

const Name k8979Func[] = {
    {0, "A2D Chng Rept "},  {1, "A2D ForceRept "},  {2, "A2D Grp Change"},  {3, "A2D GrpForce  "},
    {5, "ADC Ref Force "},  {6, "Indicn Change "},  {7, "Indicn Force  "},  {8, "SOE Change    "},
    {9, "SOE Force     "},  {11, "DI Force Rpt  "}, {12, "ACCUM Changes "}, {13, "ACCUM Force   "},
    {14, "SOE log Change"}, {31, "RTU Config    "}, {39, "Firmware Cfg  "}, {47, "Table Read    "},
};
// Follows the SPS record up to offset 28, where a third 32-bit parameter is inserted. The result
// word therefore moves to 32 and the size grows from 30 to 34.
const Col k8979Cols[] = {
    Lit("\n "),       Named(U32(0, "UNKNOWN %2d  "), k8979Func), U32(4, " %7u"), U32(8, " %6u"), U32(12, " %7u "),
    TelemetryType(16), U16(18, "%5u"), U32(20, " %7u"), U32(24, " %7u"), U32(28, " %7u"), U16(32, " %06u"),
};
const Layout k8979{.size = 34, .cols = k8979Cols,
                   .caps = "\n\n FunctionCode    SkipReg Match? SaveReg Type    Count  Param1  Param2  Param3 ResultReg\n",
                   .head = Head::Text, .close = Close::Text, .closeText = kConitelClose};

const Name kSquareDCmd[] = {{0, "RdReg "}, {2, "WrReg "}, {4, "MltRd "}, {30, "PriWr "}, {32, "PriRd "}, {34, "ASCII "}};
// Conversion and format names are the shared Omron and PLC tables, so edits to those show up here
// as well.
const Col kSquareDCols[] = {
    Lit("\n   "),  Named(U16(0, "? %d ? "), kSquareDCmd), U16(2, "%6u"), U16(4, " %7u"), U16(6, " %5u "),
    Named(U16(8, "?? %d ?? "), kOmronConv), U16(10, "%7u"), U16(12, " %5u "), Named(U16(14, "? %2d ? "), kPlcFormat),
    U16(16, "%5u"),
};
const Layout kSquareD{.size = 18, .cols = kSquareDCols, .caps = "   Cmd   SrcReg StatReg DstRg Convrt RtdbAdr #Pnts Format  Spare"};

// ------------------------------------------------------------ unknown

size_t uHexDump(const Poll& t) {
    // The fallback for a protocol without a layout: with no record size known, it prints the raw
    // bytes and counts the full table as shown. An empty table gives just the heading and the
    // closing line.
    cprintf("\n\n   Unknown Poll Table Hex Dump...");
    cprintf("\n\n   ==============================");
    ByteReader r = rAt(t.o, POLL_TABLE, t.len);
    for (size_t i = 0; i < t.len; ++i) {
        // Starts a new line at bytes 0, 16, 32 and so on, so a table of 20 bytes fills one line
        // and puts 4 on the second.
        if (i % 16 == 0) cprintf("\n    ");
        cprintf("0x%02X ", r.u8());
    }
    cprintf("\n   ------------------------------\n");
    return t.len;
}

// ----------------------------------------------------------- dispatch

// A layout from the tables, or a printer of its own.
struct Printer {
    // Exactly one of the two pointers must be set. uReportPollTable takes the layout when there is
    // one and otherwise calls custom without a further test.
    const Layout* layout = nullptr;
    size_t (*custom)(const Poll&) = nullptr;
};

// Maps a protocol number to its printer; numbers with the same record format share a case. The
// choice for the DF1 and DNP numbers also depends on an option, so the same object can print
// differently under other settings. To add a family, define its layout and list its numbers here.
Printer pLayout(int32_t p) {
    switch (p) {
        case 1: case 2: case 4: case 6: case 7: return {&kGroupPoll};
        case 10: case 11: return {&kBlockMove};
        case 12: case 13: case 14: case 15: case 21:
        case 996: case 997: case 998: case 999: return {&kModbusPoll};
        case 60: return {&kMt700Poll};
        case 180: case 181: case 182: case 183: case 184: case 185: case 186: case 187: return {&kTankPoll};
        case 100: case 101: return {&kValmet};
        case 310: case 311: return {&kMelsec};
        case 16: return {&kTc6088};
        case 18: return {&kEbus};
        case 31: return {&kQuantum};
        case 32: case 33: return {&kTcap};
        case 34: case 36: return {&kCaFunction};
        case 35: case 37: return {&kTiFunction};
        case 67: return {&kSpinWave};
        case 77: return {&kNmea};
        case 90: return {&kHart};
        case 95: return {&kRdac};
        case 96: return {&kSystronics};
        case 110: return {&kPublishedRun};
        // The option has to match the object. Records of 28 and 26 bytes cannot be told apart from
        // the data here, and with the wrong one each row after the first starts two bytes further
        // off than the row before.
        case 63: case 64: case 66: case 69: return {S.bOpt(OPT_DF1_NEWPOLLTBL) ? &kDf1New : &kDf1Old};
        case 163: return {&kLogix};
        case 173: return {&kOmronC200};
        case 174: return {&kOmronFins};
        case 120: return {&kSrtp};
        case 240: return {&kRoc};
        case 280: case 281: case 282: return {&kTano};
        case 270: case 271: return {&kTotalflow};
        case 283: return {&kWesdac};
        // Both arms name Printer because one sets the custom function and the other a layout, and
        // the conditional operator needs a common type.
        case 130: case 131: return S.bOpt(OPT_QH5_DNP_OBJECTS) ? Printer{nullptr, uDnpOld} : Printer{&kDnp};
        case 205: return {&kBacnet};
        case 299: case 300: case 301: return {&kS7};
        case 990: case 991: case 992: return {&kInternalMove};
        case 250: return {&kWirelessHart};
        case 260: return {&kSandC};
        case 1279: return {&kCooper};
        case 1411: return {&kDs1411};
        case 1939: return {&kJ1939};
        case 45: return {&kMk3a};
        case 61: return {&kCcm2};
        case 123: case 124: return {&kHw7024};
        case 125: case 126: return {&kTrw2000};
        case 127: return {&kBsap};
        // 130 goes to the DNP case above. Since the RTU decoder turns 130 into 129 under
        // CAMP_IS_PROT_129, such an object reaches this layout only when the converted number is
        // passed in, not the one stored in the object.
        case 129: return {&kCamp};
        case 140: case 141: return {&kConitel};
        case 144: case 145: return {&kCdc};
        case 150: case 151: return {&kSps};
        case 155: case 156: return {&k8979};
        case 168: case 169: return {&kSquareD};
        // Makes sure that a number without a case still yields a callable printer, so the result
        // can be used without a null test.
        default: return {nullptr, uHexDump};
    }
}

}  // namespace

// Checks the object, limits the length, picks the printer and returns how many bytes from offset
// 30 on were accounted for. The result can be less than pollLen, when a partial record is left
// over, or more, when a parameter block follows the table. An object shorter than 30 bytes gives
// an error line and 0.
size_t uReportPollTable(const UffObject& o, int32_t protocol, size_t pollLen) {
    if (!o.pData || o.uSize < POLL_TABLE) {
        vReportError("\nERROR: %s is %u bytes, shorter than the RTU header", o.shown, static_cast<unsigned>(o.uSize));
        return 0;
    }
    // The caller limits the length already; the object end still bounds every record.
    const size_t room = o.uSize - POLL_TABLE;
    // An object of 100 bytes has room for 70, so a pollLen of 90 is reported and cut to 70.
    // Printing goes on with what is there.
    if (pollLen > room) {
        vReportError("\nERROR: %s poll table of %zu bytes cut to the %zu the object holds", o.shown, pollLen, room);
        pollLen = room;
    }
    const Poll t{o, pollLen};
    // The abbreviated report prints nothing, but the table's changes to the
    // object (alias-pod marks) are made all the same.
    const int16_t level = wPrintLevel;
    // The previous level was saved just before. The layout still runs in full at this level, which
    // is what lets the after hook set its marks.
    if (S.AbbrOut == 1) SetPrintLevel(15);
    const Printer pr = pLayout(protocol);
    const size_t shown = pr.layout ? uPrint(t, *pr.layout) : pr.custom(t);
    // Puts the saved level back under the same condition that changed it. There is no return
    // between the two calls, and a new one would leave the raised level in force for later output.
    if (S.AbbrOut == 1) SetPrintLevel(level);
    return shown;
}

}  // namespace uff
