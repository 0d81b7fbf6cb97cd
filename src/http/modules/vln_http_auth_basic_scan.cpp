/*
 * The password file scan: bytes read in chunks of the buffer's size go
 * through three states, and the hash field being read when a chunk ends
 * is carried to the buffer's start for the next one.
 */
#include "vln_http_auth_basic_module.h"


enum {
    sw_login,
    sw_passwd,
    sw_skip
};


/* Whether byte ch at count matched continues the name of user. */
static vln_uint_t
vln_http_auth_basic_name_byte(vln_str_t *user, size_t matched, u_char ch)
{
    if (user == NULL) {
        /* any name: everything up to the first ':' */
        return 1;
    }

    if (matched < user->len) {
        return ch == user->data[matched];
    }

    return ch == ':';
}


vln_int_t
vln_http_auth_basic_scan(vln_str_t *user, vln_http_auth_basic_read_pt reader,
    void *data, u_char *buf, vln_str_t *hash)
{
    u_char      ch;
    size_t      left, matched, i, end;
    ssize_t     n;
    vln_off_t   offset;
    vln_uint_t  state;
    u_char     *passwd;

    state = sw_login;
    matched = 0;
    left = 0;
    offset = 0;
    passwd = NULL;

    for ( ;; ) {
        i = left;

        if (left == VLN_HTTP_AUTH_BUF_SIZE) {
            /* a hash as long as the buffer: never tested cut short */
            return VLN_ABORT;
        }

        n = reader(data, buf + left, VLN_HTTP_AUTH_BUF_SIZE - left, offset);

        if (n == VLN_ERROR) {
            return VLN_ERROR;
        }

        if (n == 0) {
            break;
        }

        end = left + (size_t) n;

        for ( /* void */ ; i < end; i++) {
            ch = buf[i];

            switch (state) {

            case sw_login:
                if (ch == LF) {
                    /* a line ends here whatever was read of its name */
                    matched = 0;
                    break;
                }

                if (matched == 0 && (ch == '#' || ch == CR)) {
                    state = sw_skip;
                    break;
                }

                if (user == NULL && ch == ':') {
                    state = sw_passwd;
                    passwd = &buf[i + 1];
                    break;
                }

                if (!vln_http_auth_basic_name_byte(user, matched, ch)) {
                    state = sw_skip;
                    break;
                }

                if (user && matched == user->len) {
                    state = sw_passwd;
                    passwd = &buf[i + 1];
                }

                matched++;
                break;

            case sw_passwd:
                if (ch == LF || ch == CR || ch == ':') {
                    buf[i] = '\0';
                    hash->data = passwd;
                    hash->len = &buf[i] - passwd;
                    return VLN_OK;
                }

                break;

            case sw_skip:
                if (ch == LF) {
                    state = sw_login;
                    matched = 0;
                }

                break;
            }
        }

        if (state == sw_passwd) {
            left = end - (passwd - buf);
            vln_memmove(buf, passwd, left);
            passwd = buf;

        } else {
            left = 0;
        }

        offset += n;
    }

    if (state == sw_passwd) {
        /* the last line had no LF; left < the buffer's size here */
        buf[left] = '\0';
        hash->data = passwd;
        hash->len = left;
        return VLN_OK;
    }

    return VLN_DECLINED;
}
