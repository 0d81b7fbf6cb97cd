/*
 * Small platform answers: the system crypt, loader error texts and the
 * system event log.
 */
#include "vln_core.h"

#include <crypt.h>

// The longest text vln_dlerror returns, its closing NUL included.
#define VLN_DLERROR_LEN      2048
#define VLN_EVENT_LOG_LEN    2048
// The most bytes of the module path kept in an event text. It leaves 2048 - 1998 = 50 bytes of the
// buffer: 3 go to the colon and line break after the path, 3 to the closing CR, LF and NUL, so 44
// remain for the message and the error text.
#define VLN_EVENT_LOG_NAME   1998
#define VLN_EVENT_LOG_ID     3299
#define VLN_EVENT_LOG_KEY                                                     \
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\velno"
#define VLN_EVENT_LOG_DLL    "%SystemRoot%\\System32\\netmsg.dll"


// Hashes key with the system crypt and returns a copy allocated from pool in *encrypted. The
// result is valid only on VLN_OK; rc starts as VLN_ERROR, so a refused salt and a failed
// allocation both leave by the same cleanup.
vln_int_t
vln_libc_crypt(vln_pool_t *pool, u_char *key, u_char *salt,
    u_char **encrypted)
{
    char               *value;
    size_t              len;
    vln_int_t           rc;
    struct crypt_data  *cd;

    /* the work area is large (tens of kilobytes): not for the stack */
    cd = (struct crypt_data *) vln_calloc(sizeof(struct crypt_data),
                                          pool->log);
    if (cd == NULL) {
        return VLN_ERROR;
    }

    rc = VLN_ERROR;

    value = crypt_r((const char *) key, (const char *) salt, cd);

    /* a refused setting gives null or a failure token starting with "*" */
    if (value != NULL && value[0] != '*') {
        // value may point into cd, so it must be copied, NUL included, before cd is wiped and
        // freed.
        len = vln_strlen(value);

        *encrypted = (u_char *) vln_pnalloc(pool, len + 1);

        if (*encrypted != NULL) {
            vln_memcpy(*encrypted, value, len + 1);
            rc = VLN_OK;
        }
    }

    // The work area holds data derived from the key. A plain memset just before the free could be
    // dropped by the compiler.
    vln_explicit_memzero(cd, sizeof(struct crypt_data));
    vln_free(cd);

    return rc;
}


// The text lies in one static buffer, so it holds only until the next call.
u_char *
vln_dlerror(void)
{
    u_char         *p;
    static u_char   errstr[VLN_DLERROR_LEN];

    // One byte is held back for the NUL written at the returned end.
    p = vln_strerror(vln_errno, errstr, VLN_DLERROR_LEN - 1);
    *p = '\0';

    return errstr;
}


static u_char *
vln_event_log_text(u_char *buf, vln_err_t err, const char *fmt, va_list args)
{
    u_char        *p, *last;
    win32::DWORD   n;

    last = buf + VLN_EVENT_LOG_LEN;

    // A path that does not fit makes the call return the full size passed, 1999, which the limit
    // below brings back to 1998. A failure returns 0 and the text then begins with the colon.
    n = win32::GetModuleFileNameA(NULL, (char *) buf, VLN_EVENT_LOG_NAME + 1);
    p = buf + vln_min(n, (win32::DWORD) VLN_EVENT_LOG_NAME);

    /* an event record keeps the system's own CR LF: it is no text file */
    p = vln_slprintf(p, last, ":" CRLF);
    p = vln_vslprintf(p, last, fmt, args);

    if (err) {
        p = vln_log_errno(p, last, err);
    }

    /* room for CR, LF and the NUL */
    if (p > last - 3) {
        // With a full buffer p is buf + 2048 and moves back to buf + 2045, so CR, LF and NUL take
        // the last three bytes, over the end of the message.
        p = last - 3;
    }

    *p++ = CR;
    *p++ = LF;
    *p = '\0';

    return buf;
}


/* The event source must be known to the system before it reports. */
static vln_int_t
vln_event_log_register(void)
{
    win32::HKEY   key;
    win32::DWORD  types;

    // The call opens the key if it exists already, so registering again before each event does no
    // harm.
    if (win32::RegCreateKeyExA(HKEY_LOCAL_MACHINE, VLN_EVENT_LOG_KEY, 0, NULL,
                               win32::REG_OPTION_NON_VOLATILE,
                               win32::KEY_SET_VALUE, NULL, &key, NULL)
        != (win32::LONG) win32::ERROR_SUCCESS)
    {
        return VLN_ERROR;
    }

    if (win32::RegSetValueExA(key, "EventMessageFile", 0, win32::REG_EXPAND_SZ,
                              (const win32::BYTE *) VLN_EVENT_LOG_DLL,
                              sizeof(VLN_EVENT_LOG_DLL) - 1)
        != (win32::LONG) win32::ERROR_SUCCESS)
    {
        (void) win32::RegCloseKey(key);
        return VLN_ERROR;
    }

    types = win32::EVENTLOG_ERROR_TYPE;

    if (win32::RegSetValueExA(key, "TypesSupported", 0, win32::REG_DWORD,
                              (const win32::BYTE *) &types, sizeof(types))
        != (win32::LONG) win32::ERROR_SUCCESS)
    {
        (void) win32::RegCloseKey(key);
        return VLN_ERROR;
    }

    (void) win32::RegCloseKey(key);

    return VLN_OK;
}


// Writes one error event straight to the system log. Nothing is returned or logged when this
// fails: the caller cannot tell that the event was lost.
void
vln_event_log_raw(vln_err_t err, const char *fmt, ...)
{
    va_list          args;
    win32::HANDLE    ev;
    win32::LPCSTR    msg[9];
    u_char           text[VLN_EVENT_LOG_LEN];

    va_start(args, fmt);
    (void) vln_event_log_text(text, err, fmt, args);
    va_end(args);

    if (vln_event_log_register() != VLN_OK) {
        return;
    }

    ev = win32::RegisterEventSourceA(NULL, "velno");
    if (ev == 0) {
        return;
    }

    msg[0] = (win32::LPCSTR) text;
    // ReportEventA below is told to read nine strings, so every entry has to be a valid pointer.
    msg[1] = msg[2] = msg[3] = msg[4] = msg[5] = msg[6] = msg[7] = msg[8] = "";

    (void) win32::ReportEventA(ev, win32::EVENTLOG_ERROR_TYPE, 0,
                               VLN_EVENT_LOG_ID, NULL, 9, 0, msg, NULL);

    (void) win32::DeregisterEventSource(ev);
}
