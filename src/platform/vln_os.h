/*
 * What the core needs of the platform layer: heap allocation, writing to
 * handles and the console, the clock, process and thread identity, and the
 * system figures found at start.  Bodies live in src/platform/.
 */
#ifndef VLN_OS_H
#define VLN_OS_H

#include "vln_config.h"

/* Heap blocks with logging: "malloc(%uz) failed" at emerg on failure and
 * "malloc: %p:%uz" at debug (alloc mask) on every call. */
void *vln_alloc(size_t size, vln_log_t *log);
void *vln_calloc(size_t size, vln_log_t *log);
void  vln_free(void *p);

/* Bytes written or -1 (the last error is set). */
ssize_t vln_write_fd(vln_fd_t fd, void *buf, size_t size);
ssize_t vln_read_fd(vln_fd_t fd, void *buf, size_t size);
/* Converts the buffer in place to the console code page, then writes it. */
ssize_t vln_write_console(vln_fd_t fd, void *buf, size_t size);

#define vln_stderr           win32::GetStdHandle(win32::STD_ERROR_HANDLE)
#define vln_stdout           win32::GetStdHandle(win32::STD_OUTPUT_HANDLE)

/* Seconds and microseconds since 1970-01-01 UTC. */
void vln_gettimeofday(int64_t *sec, int64_t *usec);

#define vln_getpid           win32::GetCurrentProcessId
#define vln_log_tid          vln_thread_tid()
vln_tid_t vln_thread_tid(void);

/* The processor's pause hint for spin loops. */
#define vln_cpu_pause()      __builtin_ia32_pause()

extern vln_uint_t  vln_pagesize;
extern vln_uint_t  vln_pagesize_shift;
extern vln_uint_t  vln_cacheline_size;
extern vln_int_t   vln_ncpu;

#endif /* VLN_OS_H */
