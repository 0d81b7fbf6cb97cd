/*
 * System error texts from the system's message table.
 */
#include "vln_core.h"

#define VLN_LANG_ENGLISH  0x409
#define VLN_LANG_DEFAULT  0

/* English keeps the logs greppable; a system without the English table
 * falls back to its own language once and for all. */
static win32::DWORD  vln_strerror_lang = VLN_LANG_ENGLISH;


vln_int_t
vln_strerror_init(void)
{
    return VLN_OK;
}


static size_t
vln_strerror_lookup(vln_err_t err, u_char *errstr, size_t size)
{
    win32::DWORD  flags, len;

    flags = win32::FORMAT_MESSAGE_FROM_SYSTEM
            | win32::FORMAT_MESSAGE_IGNORE_INSERTS;

    len = win32::FormatMessageA(flags, NULL, err, vln_strerror_lang,
                                (char *) errstr,
                                (win32::DWORD) vln_min(size, 0xffffffffUL),
                                NULL);

    /* never trust a count beyond the buffer we gave */
    return vln_min((size_t) len, size);
}


u_char *
vln_strerror(vln_err_t err, u_char *errstr, size_t size)
{
    size_t  len;

    if (size == 0) {
        return errstr;
    }

    len = vln_strerror_lookup(err, errstr, size);

    if (len == 0 && vln_strerror_lang == VLN_LANG_ENGLISH) {
        vln_strerror_lang = VLN_LANG_DEFAULT;
        len = vln_strerror_lookup(err, errstr, size);
    }

    if (len == 0) {
        return vln_snprintf(errstr, size, "FormatMessage() error:(%d)",
                            (int) vln_errno);
    }

    /* the table's texts end in ".\r\n" and sometimes NULs */
    while (len > 0
           && (errstr[len - 1] == '\0' || errstr[len - 1] == CR
               || errstr[len - 1] == LF || errstr[len - 1] == '.'))
    {
        len--;
    }

    return errstr + len;
}
