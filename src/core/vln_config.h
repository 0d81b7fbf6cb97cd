/*
 * Build-wide configuration: system headers, the basic integer types and
 * the alignment helpers every file of the server uses.
 */
#ifndef VLN_CONFIG_H
#define VLN_CONFIG_H

#include <cstddef>
#include <cstdint>
#include <cstdarg>
#include <cstring>
#include <climits>
#include <sys/types.h>

#include "win32.h"

#define VELNO_VERSION      "1.31.2"
#define VELNO_VER          "velno/" VELNO_VERSION
#define VELNO_VAR          "VELNO"
#define vln_version        1031002

typedef intptr_t           vln_int_t;
typedef uintptr_t          vln_uint_t;
typedef intptr_t           vln_flag_t;
typedef unsigned char      u_char;

typedef int64_t            vln_off_t;     /* file offsets */
typedef int64_t            vln_time_sec_t;
typedef uint32_t           vln_pid_t;
typedef uint32_t           vln_tid_t;
typedef uint32_t           vln_err_t;     /* Windows error codes */
typedef int                vln_fd_t;      /* HANDLE */
typedef int                vln_socket_t;  /* SOCKET */
/* shared counters are 32-bit words, updated by atomic 32-bit additions */
typedef int32_t            vln_atomic_int_t;
typedef uint32_t           vln_atomic_uint_t;
typedef volatile vln_atomic_uint_t vln_atomic_t;

#define VLN_INT32_LEN      (sizeof("-2147483648") - 1)
#define VLN_INT64_LEN      (sizeof("-9223372036854775808") - 1)
#define VLN_INT_T_LEN      VLN_INT64_LEN
#define VLN_MAX_INT_T_VALUE  9223372036854775807LL
#define VLN_MAX_UINT32_VALUE (uint32_t) 0xffffffff
#define VLN_MAX_INT32_VALUE  (uint32_t) 0x7fffffff
#define VLN_MAX_OFF_T_VALUE  9223372036854775807LL
#define VLN_MAX_TIME_T_VALUE 9223372036854775807LL
#define VLN_MAX_SIZE_T_VALUE SIZE_MAX
#define VLN_OFF_T_LEN      VLN_INT64_LEN
#define VLN_TIME_T_LEN     VLN_INT64_LEN
#define VLN_SIZE_T_LEN     VLN_INT64_LEN
#define VLN_ATOMIC_T_LEN   (sizeof("-2147483648") - 1)

#define VLN_ALIGNMENT      sizeof(unsigned long)

#define vln_align(d, a)     (((d) + (a - 1)) & ~(a - 1))
#define vln_align_ptr(p, a)                                                   \
    (u_char *) (((uintptr_t) (p) + ((uintptr_t) a - 1)) & ~((uintptr_t) a - 1))

#define vln_abs(value)       (((value) >= 0) ? (value) : - (value))
#define vln_max(val1, val2)  ((val1 < val2) ? (val2) : (val1))
#define vln_min(val1, val2)  ((val1 > val2) ? (val2) : (val1))

#define vln_cdecl
#define vln_libc_cdecl

/* text files and the console end lines as the system's tools expect;
 * protocols write their own CR LF */
#define VLN_LINEFEED       "\x0a"
#define VLN_LINEFEED_SIZE  1

#define LF     (u_char) '\n'
#define CR     (u_char) '\r'
#define CRLF   "\r\n"

#define VLN_INVALID_FILE   ((vln_fd_t) -1)
#define VLN_FILE_ERROR     0

#define vln_errno                 win32::GetLastError()
#define vln_set_errno(err)        win32::SetLastError(err)
#define vln_socket_errno          win32::WSAGetLastError()
#define vln_set_socket_errno(err) win32::WSASetLastError(err)

#endif /* VLN_CONFIG_H */
