// The transfer thread ("cwmpDownload"): the one Download or Upload the last
// session accepted, run after that session while sessions wait, and its
// outcome kept for TransferComplete.
#pragma once

struct CwmpUserData;

// Starts the thread. When it cannot start, the transfer is dropped (no
// TransferComplete) and sessions may run again.
void cwmp_startDownload(CwmpUserData* u);

// The thread's body: waits the delay, transfers, applies a download (firmware
// image or configuration file, then the device restarts), records the result
// and the events "7 TRANSFER COMPLETE" and "M Download" or "M Upload".
void* httpDownloadThread(void* userData);
