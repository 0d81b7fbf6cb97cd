#ifndef VLN_WIN32_FILE_H
#define VLN_WIN32_FILE_H

#include "win32_base.h"

namespace win32 {

struct OVERLAPPED;
BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD n, LPDWORD written, OVERLAPPED *ov);
BOOL ReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD read, OVERLAPPED *ov);
BOOL CloseHandle(HANDLE h);
/* Removes the name; FALSE with the last error set (2 when it does not
 * exist, 5 for a directory or no permission). */
BOOL DeleteFileA(LPCSTR name);

} /* namespace win32 */

#endif
