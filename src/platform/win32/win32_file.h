#ifndef VLN_WIN32_FILE_H
#define VLN_WIN32_FILE_H

#include "win32_base.h"

namespace win32 {

struct OVERLAPPED;
BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD n, LPDWORD written, OVERLAPPED *ov);
BOOL ReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD read, OVERLAPPED *ov);
BOOL CloseHandle(HANDLE h);

} /* namespace win32 */

#endif
