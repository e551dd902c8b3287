/*
 * Runs a postfix calculator on a stack of floats and draws the stacked values as a text chart.
 * vRPN_Calc reads entries in a loop and passes each to bRpnEntry, which either pushes a number or
 * picks an operator. The operator helpers index the top of the stack without checking the depth,
 * so bRpnEntry has to check it before it calls them. Stack and depth are file-level state that
 * outlasts a call, and vRpnReset empties them at the start of a session. For a chart, vAnalysis
 * works out mean and deviation and hands them to vRPN_Plot with the stack itself.
 */
#include "calculator.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console_state.hpp"
#include "entries.hpp"

namespace {

constexpr int PLOT_LINES = 25;
constexpr int PLOT_WIDTH = 80;
constexpr int PLOT_ROWS = 22;  // chart rows 0..21
constexpr int PLOT_AXIS = 21;
// Columns 0 to 9 hold a row's label and column 10 the left border, so the 60 points fill columns
// 11 to 70 and the right border goes into 71.
constexpr int PLOT_FIRST_COL = 11;
constexpr int PLOT_POINTS = 60;

// Only slots below g_wDepth count; clearing or popping just lowers the depth and leaves the old
// floats in place.
float g_afStack[RPN_STACK_SLOTS];
int16_t g_wDepth = 0;
// Scratch for the latest operator result or float-mode input. It is no stack entry, so float mode
// leaves the stack as it was.
float g_fWork = 0;

void vPush(float v) {
    // At depth 78 a push still fits and makes the depth 79. After that a number is dropped without
    // a message, and vTopLine shows the old top again.
    if (g_wDepth <= RPN_STACK_LIMIT) g_afStack[g_wDepth++] = v;
}

void vTopLine() {
    if (g_wDepth > 0) std::printf("\nStack[%d] = %g\n", g_wDepth - 1, static_cast<double>(g_afStack[g_wDepth - 1]));
}

// Also clears the caller's entry buffer, so an entry needed after the help text must be held
// elsewhere.
void vHelp(char* pBuf, int iSize) {
    if (pBuf && iSize > 0) std::memset(pBuf, 0, static_cast<size_t>(iSize));
    static const char* const asLines[] = {
        "A=> Analysis", "C=> Clear Stack", "D=> Display Stack", "E=> Erase Last",
        "F=> Floating point to hex and Hex to Float", "FF=> Double Float  to hex and Hex to Double",
        "I=> Invert", "L=> Log base-e", "M=> Modulo (Force Integer)", "P=> Power(X^Y)", "Q=> Quit",
        "R=> Square Root", "S=> Sum All Stack to Single Value", "T=> Trig Functions (Sine,Cosine,Tangent)",
        "X=> Exponent base-e"};
    for (const char* s : asLines) std::printf("\n%s", s);
    std::printf("\nMax Stack Size is %d", RPN_STACK_SLOTS);
}

// A line of the conversion modes: standard input without the entry
// time-out; the end of input still ends the console.
bool bReadLine(char* s, int iMax) {
    size_t n = 0;
    std::fflush(stdout);
    for (;;) {
        const EntryRead e = eReadEntry(0, s, iMax, 0, &n);
        // Any result other than Line or Gone goes round again, so a caller gets control back only
        // with a line.
        if (e == EntryRead::Line) break;
        if (e == EntryRead::Gone) {
            std::printf("\nEnd of input.  Logging off...");
            CleanShutdown();
        }
    }
    // Callers pass one less than their buffer's size, which leaves room for this terminator.
    s[n] = 0;
    return true;
}

// Text that is no number reads as 0, the value that ends both conversion modes, so an empty line
// leaves them too.
double dReadNumber() {
    char s[128];
    bReadLine(s, sizeof s - 1);
    return std::atof(s);
}

unsigned uReadHex() {
    char s[128];
    bReadLine(s, sizeof s - 1);
    // Only the low byte is kept: "1ff" gives ff, and text without hex digits gives 0.
    return static_cast<unsigned>(std::strtoul(s, nullptr, 16)) & 0xFF;
}

void vFloatMode() {
    std::printf("\n\nFLOATING POINT VALUES IN HEX AND VICE VERSA \n\n");
    for (;;) {
        std::printf("\nEnter a Floating point value (0.0 to exit) ");
        g_fWork = static_cast<float>(dReadNumber());
        if (g_fWork == 0) return;
        uint32_t u;
        // Copies the bit pattern instead of converting the value: 1.0 becomes 3f800000 and prints
        // as "3f 80 0 0", without leading zeros.
        std::memcpy(&u, &g_fWork, 4);
        std::printf("Hex MSB to LSB = %x %x %x %x", u >> 24, (u >> 16) & 0xFF, (u >> 8) & 0xFF, u & 0xFF);
        std::printf("\nNow enter four Hex bytes to dislay in Floating point\n");
        std::printf("\nEnter MSB first then LSB last");
        uint32_t v = 0;
        for (int k = 3; k >= 0; --k) {
            std::printf("\nEnter Hex Byte %d ", k);
            // k runs down from 3, so the first byte typed is shifted by 24 bits. Entering 3f, 80,
            // 0, 0 gives 1 back.
            v |= uReadHex() << (8 * k);
        }
        float f;
        std::memcpy(&f, &v, 4);
        std::printf("\nFloating value = %11.8g\n", static_cast<double>(f));
        if (f == 0) return;
    }
}

// Works like vFloatMode on 64-bit patterns: k runs from 7 down to 0 both ways, so 1.0 prints as
// 3f, f0 and six zeros.
void vDoubleMode() {
    std::printf("\n\nDOUBLE FLOATING POINT VALUES IN HEX AND VICE VERSA \n\n");
    for (;;) {
        std::printf("\nEnter a Double=Floating point value (0.0 to exit) ");
        const double d = dReadNumber();
        if (d == 0) return;
        uint64_t u;
        std::memcpy(&u, &d, 8);
        std::printf("Hex MSB to LSB =");
        for (int k = 7; k >= 0; --k) std::printf(" %x", static_cast<unsigned>((u >> (8 * k)) & 0xFF));
        std::printf("\nNow enter four Hex bytes to dislay in Floating point\n");
        std::printf("\nEnter MSB first then LSB last");
        uint64_t v = 0;
        for (int k = 7; k >= 0; --k) {
            std::printf("\nEnter Hex Byte %d ", k);
            v |= static_cast<uint64_t>(uReadHex()) << (8 * k);
        }
        double r;
        std::memcpy(&r, &v, 8);
        std::printf("\nDBL-Floating value = %16.13LG\n", static_cast<long double>(r));
        if (r == 0) return;
    }
}

// Needs at least two values, which bRpnEntry ensures, because the deviation divides by n - 1.
void vAnalysis(char* pBuf, int iSize) {
    const int n = g_wDepth;
    float fSum = 0;
    for (int i = 0; i < n; ++i) fSum += g_afStack[i];
    const float fMean = fSum / static_cast<float>(n);
    std::printf("\nAverage Value=%g", static_cast<double>(fMean));
    float fSq = 0;
    for (int i = 0; i < n; ++i) fSq += (g_afStack[i] - fMean) * (g_afStack[i] - fMean);
    // This is the sample deviation: 2, 4 and 6 have mean 4 and squares adding up to 8, so 8 / 2
    // gives a deviation of 2.
    const float fDev = std::sqrt(fSq / static_cast<float>(n - 1));
    std::printf("\nStandard Dev=%g\n", static_cast<double>(fDev));
    std::printf("\nDo you want to see a plot of the data? ");
    // Limits the answer to 63 characters so that it fits the caption array with its terminator.
    const int iMax = iSize > 64 ? 63 : iSize - 1;
    wGetAlphaEntry(pBuf, iMax, _lEntryTime, 1);
    if (pBuf[0] != 'Y' && pBuf[0] != 'y') return;
    char caption[64];
    // The whole answer, its leading Y included, becomes the caption. It is copied because pBuf is
    // used again for the entry after the plot.
    std::snprintf(caption, sizeof caption, "%s", pBuf);
    vRPN_Plot(g_afStack, n, fMean, fDev, caption);
    wGetAlphaEntry(pBuf, iMax, _lEntryTime, 1);
}

void vTrig(char* pBuf, int iSize) {
    std::printf("S=Sine, C=Cosine, T=Tangent In Radians ...or... aS, aC, aT for Vaz??n ");
    wGetAlphaEntry(pBuf, iSize - 1, _lEntryTime, 1);
    const double x = g_afStack[g_wDepth - 1];
    // A leading "a" selects the inverse function and moves the function letter to the second
    // character: "aS" is arc sine, "S" plain sine.
    const bool bArc = pBuf[0] == 'a' || pBuf[0] == 'A';
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(bArc ? pBuf[1] : pBuf[0])));
    double r = x;
    const char* sName = nullptr;
    switch (c) {
    case 'S': r = bArc ? std::asin(x) : std::sin(x), sName = bArc ? "VazSine" : "Sine"; break;
    case 'C': r = bArc ? std::acos(x) : std::cos(x), sName = bArc ? "VazCosine" : "Cosine"; break;
    case 'T': r = bArc ? std::atan(x) : std::tan(x), sName = bArc ? "VazTangent" : "Tangent"; break;
    // An unknown letter, or "a" alone, leaves the top of the stack unchanged.
    default: return;
    }
    std::printf("%s( %g )", sName, x);
    g_afStack[g_wDepth - 1] = static_cast<float>(r);
}

// The two-operand operators; a division by zero empties the stack.
void vBinary(char op) {
    // The operand entered first is on the left: 7, 3 and "-" give 4. The caller guarantees two
    // entries.
    const float a = g_afStack[g_wDepth - 2];
    const float b = g_afStack[g_wDepth - 1];
    switch (op) {
    case '+': g_fWork = a + b; break;
    case '-': g_fWork = a - b; break;
    case '*': g_fWork = a * b; break;
    case '/':
        if (b == 0) {
            std::printf("\nERROR: Divide by zero");
            g_wDepth = 0;
            return;
        }
        g_fWork = a / b;
        break;
    case 'M': {
        std::printf(" %f Mod %f ) ", static_cast<double>(a), static_cast<double>(b));
        // Both operands are cut to whole numbers first, so 7.9 M 3.2 gives 7 % 3 = 1, and a
        // divisor of 0.5 counts as zero.
        const long ia = static_cast<long>(a), ib = static_cast<long>(b);
        if (ib == 0) {
            std::printf("\nERROR: Divide by zero");
            g_wDepth = 0;
            return;
        }
        g_fWork = static_cast<float>(ia % ib);
        break;
    }
    case 'P':
        std::printf("Power( %f ^ %f ) ", static_cast<double>(a), static_cast<double>(b));
        g_fWork = static_cast<float>(std::pow(static_cast<double>(a), static_cast<double>(b)));
        break;
    default: return;
    }
    // The result takes the place of the left operand, so two entries become one. The zero-divisor
    // branches return earlier and skip this.
    --g_wDepth;
    g_afStack[g_wDepth - 1] = g_fWork;
}

void vUnary(char op) {
    // A reference to the top slot: the result overwrites the operand and the depth stays.
    // Inverting zero returns before the write and keeps the operand.
    float& t = g_afStack[g_wDepth - 1];
    const double x = t;
    switch (op) {
    case 'I':
        std::printf("Invert( %f ) ", x);
        if (t == 0) {
            std::printf("ERROR: Divide by zero");
            return;
        }
        g_fWork = 1.0f / t;
        break;
    case 'L': std::printf("Natural Log( %f ) ", x), g_fWork = std::log(t); break;
    case 'R': std::printf("Square Root( %f ) ", x), g_fWork = static_cast<float>(std::sqrt(x)); break;
    case 'X': std::printf("base-e Exponent( %f ) ", x), g_fWork = std::exp(t); break;
    default: return;
    }
    t = g_fWork;
}

bool bOperator(char c) { return std::strchr("+-*/MPILRXTSCEDAFQ?", c) != nullptr; }

}  // namespace

void vRpnReset() { g_wDepth = 0; }
int iRpnDepth() { return g_wDepth; }
// Has no bounds check; i must lie between 0 and iRpnDepth() - 1.
float fRpnAt(int i) { return g_afStack[i]; }

bool bRpnEntry(const char* sEntry, char* pBuf, int iSize) {
    const size_t n = std::strlen(sEntry);
    if (n == 0) return true;
    // Operators are one character long, or two when the second is F, so "12" and "-5" go straight
    // to the number branch.
    const bool bShort = n == 1 || (n == 2 && (sEntry[1] == 'F' || sEntry[1] == 'f'));
    if (!bShort) {
        vPush(static_cast<float>(std::atof(sEntry)));
        vTopLine();
        return true;
    }
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(sEntry[0])));
    // Single digits end up here, as does a two-character entry such as "5F", which pushes 5. Other
    // single characters push 0.
    if (!bOperator(c) || (n == 2 && c != 'F')) {
        vPush(static_cast<float>(std::atoi(sEntry)));
        vTopLine();
        return true;
    }
    switch (c) {
    case 'Q': return false;
    case '?': vHelp(pBuf, iSize); return true;
    case 'F':
        if (n == 2)
            vDoubleMode();
        else
            vFloatMode();
        return true;
    case 'C': std::printf("Clear Stack "), g_wDepth = 0; return true;
    case 'D':
        for (int i = 0; i < g_wDepth; ++i) std::printf("\n%d=> %g", i, static_cast<double>(g_afStack[i]));
        return true;
    case 'E':
        // Prints the depth before lowering it, so "Erase 3" removes the entry listed as 2.
        if (g_wDepth > 0) std::printf("Erase %d ", g_wDepth), --g_wDepth;
        for (int i = 0; i < g_wDepth; ++i) std::printf("\n%d=> %g", i, static_cast<double>(g_afStack[i]));
        return true;
    case 'A':
        if (g_wDepth < 2) return true;
        vAnalysis(pBuf, iSize);
        break;
    case 'S': {
        std::printf("Sum of %d ", g_wDepth);
        if (g_wDepth == 0) break;
        float s = 0;
        for (int i = 0; i < g_wDepth; ++i) s += g_afStack[i];
        // The sum replaces the whole stack as its single entry.
        g_afStack[0] = g_fWork = s;
        g_wDepth = 1;
        break;
    }
    case 'T':
        if (g_wDepth >= 1) vTrig(pBuf, iSize);
        break;
    case '+': case '-': case '*': case '/': case 'M': case 'P':
        if (g_wDepth >= 2) vBinary(c);
        break;
    default:
        // Of the letters bOperator accepts, only I, L, R and X get this far.
        if (g_wDepth >= 1) vUnary(c);
        break;
    }
    // Reached by the cases that break; those that print their own listing or text return earlier.
    // After a division by zero the stack is empty and nothing is printed.
    vTopLine();
    return true;
}

void vRPN_Calc(char* pBuf, int iSize) {
    vRpnReset();
    std::printf("\n  Moltraze Reverse Polish Notation Calculator  (Use ? for Help) \n");
    vHelp(pBuf, iSize);
    for (;;) {
        std::printf("\nValue\\Operator (+,-,*,/,?,I,L,M,C,Q,D,R,P,S,T,E,A,F,FF,X) Stack>%d ", g_wDepth);
        if (wGetAlphaEntry(pBuf, iSize - 1, _lEntryTime, 1) <= 0) continue;
        char sEntry[1024];
        // The copy keeps the entry intact while help, analysis and trig write to pBuf.
        std::snprintf(sEntry, sizeof sEntry, "%s", pBuf);
        if (!bRpnEntry(sEntry, pBuf, iSize)) return;
    }
}

void vRPN_Plot(const float* pValues, int iCount, float fMean, float fStdDev, char* pCaption) {
    if (fStdDev == 0 || iCount <= 1) {
        std::printf("\nWhat's the point?\n");
        // A series of zeros then runs from -0.000001 to 0.000001, which gives row() a span to
        // divide by.
        fStdDev = 0.000001f;
    }
    char a[PLOT_LINES][PLOT_WIDTH + 1];
    for (auto& l : a) {
        std::memset(l, ' ', PLOT_WIDTH);
        l[PLOT_WIDTH] = 0;
    }
    for (int r = 0; r < PLOT_ROWS; ++r) a[r][10] = ']';
    std::snprintf(a[23], sizeof a[23], "%d Samples, Avg=%5g, StdDev=%5g. Press 'X' Enter .", iCount,
                  static_cast<double>(fMean), static_cast<double>(fStdDev));
    std::memcpy(a[PLOT_AXIS] + PLOT_FIRST_COL, "----_----|----_----|----_----|----_----|----_----|----_----|", 60);
    // Starting from mean plus and minus deviation keeps both marker lines inside the chart. For 1,
    // 1, 1, 9 (mean 3, deviation 4) it runs from -1 to 9.
    float fMin = fMean - fStdDev, fMax = fMean + fStdDev;
    for (int i = 0; i < iCount; ++i) {
        if (pValues[i] < fMin) fMin = pValues[i];
        if (pValues[i] > fMax) fMax = pValues[i];
    }
    const float fSpan = fMax - fMin;
    std::snprintf(a[22], sizeof a[22], "(%5.4g per line) %s", static_cast<double>(fSpan / 21), pCaption ? pCaption : "");
    auto row = [&](float v) {
        // Row 0 is the maximum and row 21 the minimum; with a range of 2 to 6, the value 4 gives
        // 10.5, cut to row 10. The clamp keeps the index within the chart rows.
        const int r = static_cast<int>(21 - (v - fMin) / fSpan * 21);
        return r < 0 ? 0 : r > PLOT_AXIS ? PLOT_AXIS : r;
    };
    auto label = [&](int r, float v) {
        char s[64];
        const int n = std::snprintf(s, sizeof s, "%-10.7g", static_cast<double>(v));
        // Copied without the terminator, which would cut the row off behind its label.
        std::memcpy(a[r], s, static_cast<size_t>(n < PLOT_WIDTH ? n : PLOT_WIDTH));
    };
    static const char* const sDev = "----=----+----=----+----=----+----=----+----=----+----=----+";
    static const char* const sMid = "====-====+====-====+====-====+====-====+====-====+====-====+";
    for (float v : {fMean - fStdDev, fMean + fStdDev}) {
        std::memcpy(a[row(v)] + PLOT_FIRST_COL, sDev, 60);
        label(row(v), v);
    }
    // Drawn after the deviation lines, so the mean wins when they share a row; the points come
    // last and overwrite every line.
    std::memcpy(a[row(fMean)] + PLOT_FIRST_COL, sMid, 60);
    label(row(fMean), fMean);
    label(0, fMax);
    label(PLOT_AXIS, fMin);
    // Only the first 60 values get a star, though the range above takes in all of them.
    for (int i = 0; i < iCount && i < PLOT_POINTS; ++i) a[row(pValues[i])][PLOT_FIRST_COL + i] = '*';
    for (int r = 0; r < PLOT_ROWS; ++r)
        if (a[r][0] == ' ') label(r, fMin + fSpan / 21 * static_cast<float>(21 - r));
    for (int r = 0; r < PLOT_ROWS; ++r) {
        a[r][71] = '[';
        a[r][72] = 0;
    }
    for (int r = 0; r < 24; ++r) std::printf("\n%s", a[r]);
}
