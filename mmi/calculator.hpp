// The technicians' reverse-Polish calculator and its text plot.
#pragma once

#include <cstdint>

inline constexpr int RPN_STACK_SLOTS = 80;
inline constexpr int RPN_STACK_LIMIT = 78;  // a push is taken while the depth is at most this

void vRPN_Calc(char* pBuf, int iSize);
void vRPN_Plot(const float* pValues, int iCount, float fMean, float fStdDev, char* pCaption);

// One calculator entry, as vRPN_Calc takes it; false after Q. The state
// persists between calls (the stack lives as long as the process).
bool bRpnEntry(const char* sEntry, char* pBuf, int iSize);
void vRpnReset();
int iRpnDepth();
float fRpnAt(int i);
