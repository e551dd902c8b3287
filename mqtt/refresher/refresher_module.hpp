// The process's own parts: signal handlers and the control thread.
#pragma once

// Installs the handlers of the refresher's signals; the path of the file
// they note a signal in is taken here, before any signal can come.
void vInstallRefresherSignals();
void HcpRbeServer_Signal_Handler(int iSig);
void HcpPr_Alarm_Handler(int iSig);

// The control thread's body; never returns.
void* CheckMessagesLocal(void*);
