/*
 * The one host check of the server: Host headers and request-line
 * hosts of HTTP, and the TLS server names of every protocol, so that a
 * name reaching a file name or a server choice has passed the same test.
 */
#include "vln_core.h"
#include "vln_http_host.h"


// Scans the host once and finds where its host part ends. A plain name stays in sw_usual; a
// leading '[' opens sw_literal, which a ']' must close, and in sw_rest nothing but a port may
// follow. Outside a literal the first ':' ends the host part and turns the scan to port digits.
// *host is written after the scan has passed, so a declined host is left as it came.
typedef enum {
    sw_usual = 0,
    sw_literal,
    sw_rest
} vln_http_host_state_e;


/* Bytes allowed in a host name besides letters and digits. */
static vln_uint_t
vln_http_host_byte(u_char ch, vln_uint_t literal)
{
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')
        || (ch >= '0' && ch <= '9'))
    {
        return 1;
    }

    switch (ch) {
    case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case '-': case ';': case '=': case '_':
        return 1;
    case '%':
        return !literal;
    case ':':
        return literal;
    }

    // Spaces, slashes, control bytes and bytes above 127 end up here. Dots and brackets are judged
    // by the caller's switch and do not reach this test.
    return 0;
}


vln_int_t
vln_http_validate_host(vln_str_t *host, in_port_t *port, vln_pool_t *pool,
    vln_uint_t always_copy)
{
    u_char                  *h, ch;
    size_t                   i, dot_pos, host_len;
    vln_uint_t               p, in_port;
    vln_http_host_state_e    state;

    dot_pos = host->len;
    host_len = host->len;
    h = host->data;
    state = sw_usual;
    in_port = 0;
    p = 0;

    for (i = 0; i < host->len; i++) {
        ch = h[i];

        if (in_port) {
            if (ch < '0' || ch > '9') {
                return VLN_DECLINED;
            }

            p = p * 10 + (ch - '0');

            // Tested after each digit, so a long row of digits cannot overflow p: 65536 is refused
            // at its fifth digit.
            if (p > 65535) {
                return VLN_DECLINED;
            }

            continue;
        }

        switch (ch) {

        case '.':
            if (state == sw_rest) {
                return VLN_DECLINED;
            }

            // Two dots in a row: in "a..b" the dot at i = 2 finds dot_pos at 1.
            if (dot_pos == i - 1) {
                return VLN_DECLINED;
            }

            dot_pos = i;
            break;

        case ':':
            if (state == sw_usual || state == sw_rest) {
                host_len = i;
                in_port = 1;
                break;
            }

            /* an address literal's colon */
            break;

        case '[':
            if (i == 0) {
                state = sw_literal;
                break;
            }

            return VLN_DECLINED;

        case ']':
            if (state == sw_literal) {
                host_len = i + 1;
                state = sw_rest;
                break;
            }

            return VLN_DECLINED;

        default:
            if (state == sw_rest) {
                return VLN_DECLINED;
            }

            if (!vln_http_host_byte(ch, state == sw_literal)) {
                return VLN_DECLINED;
            }

            if (ch >= 'A' && ch <= 'Z') {
                always_copy = 1;
            }

            break;
        }
    }

    if (state == sw_literal) {
        return VLN_DECLINED;
    }

    // "a.com.:80" arrives with host_len 6 and dot_pos 5 and leaves with 5. A lone "." shrinks to 0
    // and is refused below, as is ":80".
    if (dot_pos == host_len - 1) {
        host_len--;
    }

    if (host_len == 0) {
        return VLN_DECLINED;
    }

    if (always_copy) {
        // h still points to the input bytes, so host->data can be replaced before they are copied.
        host->data = (u_char *) vln_pnalloc(pool, host_len);
        if (host->data == NULL) {
            return VLN_ERROR;
        }

        vln_strlow(host->data, h, host_len);
    }

    host->len = host_len;

    if (port) {
        *port = (in_port_t) p;
    }

    return VLN_OK;
}
