/*
 * The Windows-compatibility layer: the Windows and Winsock interfaces the
 * platform code is written against, implemented over Linux and glibc.
 * Everything lives in namespace win32 and keeps the Windows names,
 * signatures and return conventions.  The declarations are split by
 * concern into the headers below; code includes this one.
 */
#ifndef VLN_WIN32_H
#define VLN_WIN32_H

#include "win32_base.h"
#include "win32_file.h"
#include "win32_sync.h"
#include "win32_socket.h"
#include "win32_iocp.h"

#endif /* VLN_WIN32_H */
