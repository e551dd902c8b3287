// The screen head, the main menu and the operator action log.
#pragma once

#include <cstdint>

void Banner(const char* sTitle);
void MainMenu();
int vWriteToLog(const char* sName, int iNumber, const char* sText);
void vWaitForReconfigure();
