// The ACS's Download and Upload: checked, stored in the user data's one
// TransferInfo record, and answered at once with Status 1. The transfer
// itself runs after the session, on the transfer thread (src/transfer/).
#pragma once

struct CwmpUserData;
struct TransferInfo;

// Download (FileType "1 ..." firmware or "3 ..." configuration) and Upload
// (FileType "1 ".."4 "): fault 9001 while a transfer is pending or for
// another file type, 9013 for a URL that is not http or https, 9814 for an
// argument that is missing or too long for its field.
int cwmp_download(const char* text, char** outBuffer, CwmpUserData* u, int* outType);
int cwmp_upload(const char* text, char** outBuffer, CwmpUserData* u, int* outType);

// Empties the record (every text empty, every number 0).
void cwmp_resetDownloadInfo(TransferInfo* t);
