/*
 * Platform start-up and the small platform answers: the system figures
 * and socket extension functions found at start, the status lines, the
 * system crypt, loader error texts and the system event log.
 */
#ifndef VLN_OS_INIT_H
#define VLN_OS_INIT_H

/* platform x 100000 + major x 10000 + minor x 100 (+ service pack) */
extern vln_uint_t  vln_win32_version;
extern vln_uint_t  vln_allocation_granularity;
/* buffers one vectored socket call takes */
extern vln_uint_t  vln_max_wsabufs;

extern win32::LPFN_ACCEPTEX              vln_acceptex;
extern win32::LPFN_GETACCEPTEXSOCKADDRS  vln_getacceptexsockaddrs;
extern win32::LPFN_TRANSMITFILE          vln_transmitfile;
extern win32::LPFN_TRANSMITPACKETS       vln_transmitpackets;
extern win32::LPFN_CONNECTEX             vln_connectex;
extern win32::LPFN_DISCONNECTEX          vln_disconnectex;

typedef int (*vln_wsapoll_pt)(win32::LPWSAPOLLFD fds, win32::ULONG n,
    win32::INT timeout);

/* The socket library's poll; the poll method needs vln_have_wsapoll. */
extern vln_wsapoll_pt  vln_wsapoll;
extern vln_uint_t      vln_have_wsapoll;

#define VLN_UNIQUE_LEN  (VLN_INT32_LEN + 1)

/* The master's process id in decimal, NUL-terminated: read from the
 * environment variable "vln_unique" in a worker, else this process's. */
extern char  vln_unique[VLN_UNIQUE_LEN];

/*
 * Learns the system version, page size, allocation granularity and
 * processor count, sets the user's locale, starts the socket library and
 * looks up its extension functions and poll, and decides the process's
 * role: a process that finds "vln_unique" in its environment is a
 * worker.  Seeds rand() from the pid and the time cache (which must be
 * running).  VLN_OK, or VLN_ERROR after an emerg message.
 */
vln_int_t vln_os_init(vln_log_t *log);

/* Logs the product at notice and the system version at info. */
void vln_os_status(vln_log_t *log);

/*
 * The system crypt (crypt_r) over every stored value that names no
 * scheme of the server's own: the "$id$" forms and the two-character DES
 * salts.  *encrypted gets the hash of key with the salt and settings of
 * salt, from pool.  VLN_ERROR when the system refuses the setting (an
 * empty or unknown value: nothing is ever taken as plain text) or memory
 * is refused.
 */
vln_int_t vln_libc_crypt(vln_pool_t *pool, u_char *key, u_char *salt,
    u_char **encrypted);

/* The system's text for the last error, NUL-terminated, in a static
 * buffer of 2048 bytes. */
u_char *vln_dlerror(void);

/*
 * Writes one error event to the system event log: the program's full
 * name, ":", CR LF, the message and, when err is not 0, the system
 * error.  For the failures that have no log to go to; its own failures
 * are not reported.
 */
void vln_event_log_raw(vln_err_t err, const char *fmt, ...);

template <typename... A>
inline void
vln_event_log(vln_err_t err, vln_fmt<A...> fmt, A... args)
{
    vln_event_log_raw(err, fmt.fmt, args...);
}

#endif /* VLN_OS_INIT_H */
