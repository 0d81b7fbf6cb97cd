/*
 * The ClientHello reader behind ssl_preread.  TLS records are read in
 * place in the preread buffer, each once and only when whole; the
 * handshake message may span records, so the field machine keeps its
 * state, the field's remaining size and the message's remaining length
 * between records and calls.  Only the host name and the ALPN names are
 * copied out.
 */
#include "vln_core.h"
#include "vln_stream_ssl_preread_parse.h"


// Walks the hello as a chain of fields. The parse function finds whole records and hands each body
// to the record reader, which copies or skips bytes until the current field is complete and then
// asks what follows. The answer depends on the state, which names the field just read, and sets
// the state, size and destination of the next one. The context has to be initialised first; after
// VLN_AGAIN it is passed in again with a larger last, and another result ends the parse.
enum {
    sw_start = 0,
    sw_header,
    sw_version,
    sw_random,
    sw_sid_len,
    sw_sid,
    sw_cs_len,
    sw_cs,
    sw_cm_len,
    sw_cm,
    sw_ext,
    sw_ext_header,
    sw_sni_len,
    sw_sni_host_head,
    sw_sni_host,
    sw_alpn_len,
    sw_alpn_proto_len,
    sw_alpn_proto_data,
    sw_supver_len
};

#define VLN_SSL_EXT_SERVER_NAME         0
#define VLN_SSL_EXT_ALPN                16
#define VLN_SSL_EXT_SUPPORTED_VERSIONS  43


#define vln_preread_debug(ctx, text)                                          \
    vln_log_debug(VLN_LOG_DEBUG_STREAM, (ctx)->log, 0, text)


void
vln_stream_ssl_preread_init(vln_stream_ssl_preread_ctx_t *ctx,
    u_char *start, u_char *end, vln_pool_t *pool, vln_log_t *log)
{
    // State and size 0 let the first record begin with an empty field that is complete at once.
    // Null data in host and alpn marks them as not yet seen.
    vln_memzero(ctx, sizeof(vln_stream_ssl_preread_ctx_t));

    ctx->pos = start;
    ctx->end = end;
    ctx->pool = pool;
    ctx->log = log;
}


/*
 * A field of len bytes to copy out must be able to arrive at all: the
 * rest of the hello has to fit in what is left of the buffer's room.  A
 * lying length declines here instead of costing its size in memory.
 */
static vln_uint_t
vln_stream_ssl_preread_fits(vln_stream_ssl_preread_ctx_t *ctx, u_char *pos,
    size_t len)
{
    // With 300 bytes of room left, a length of 300 passes and 301 does not. The room includes
    // bytes not yet received, so a hello that arrives slowly is not refused.
    return len <= (size_t) (ctx->end - pos);
}


/*
 * Chooses what follows a completed field.  Returns VLN_AGAIN to go on
 * (ctx->size, ctx->dst and ctx->state set), VLN_OK when the hello ends
 * here, VLN_DECLINED or VLN_ERROR.
 */
static vln_int_t
vln_stream_ssl_preread_next(vln_stream_ssl_preread_ctx_t *ctx, u_char *pos)
{
    size_t   n;
    u_char  *p;

    // Small fields are read into buf from its start, so in their states p[0] is the first byte of
    // the field just completed.
    p = ctx->buf;

    switch (ctx->state) {

    case sw_start:
        ctx->state = sw_header;
        ctx->dst = p;
        ctx->size = 4;
        // The record reader takes every byte off left, the header's own four included; the real
        // message length replaces this once they are read.
        ctx->left = 4;
        break;

    case sw_header:
        if (p[0] != 1) {
            vln_preread_debug(ctx, "ssl preread: not a client hello");
            return VLN_DECLINED;
        }

        ctx->state = sw_version;
        ctx->dst = ctx->version;
        ctx->size = 2;
        // A 24-bit length of what follows the header: bytes 0, 2, 0 give 512. From here on left is
        // the ceiling for each field.
        ctx->left = ((size_t) p[1] << 16) + (p[2] << 8) + p[3];
        break;

    case sw_version:
        ctx->state = sw_random;
        ctx->dst = NULL;
        ctx->size = 32;
        break;

    case sw_random:
        ctx->state = sw_sid_len;
        ctx->dst = p;
        ctx->size = 1;
        break;

    case sw_sid_len:
        ctx->state = sw_sid;
        ctx->dst = NULL;
        // May be 0; the empty field then completes without consuming a byte.
        ctx->size = p[0];
        break;

    case sw_sid:
        ctx->state = sw_cs_len;
        ctx->dst = p;
        ctx->size = 2;
        break;

    case sw_cs_len:
        ctx->state = sw_cs;
        ctx->dst = NULL;
        ctx->size = (p[0] << 8) + p[1];
        break;

    case sw_cs:
        ctx->state = sw_cm_len;
        ctx->dst = p;
        ctx->size = 1;
        break;

    case sw_cm_len:
        ctx->state = sw_cm;
        ctx->dst = NULL;
        ctx->size = p[0];
        break;

    case sw_cm:
        if (ctx->left == 0) {
            /* no extensions */
            return VLN_OK;
        }

        /* the extensions' total length, not needed */
        ctx->state = sw_ext;
        ctx->dst = p;
        ctx->size = 2;
        break;

    case sw_ext:
        // The end of the message closes the walk over the extensions. One to three stray bytes
        // cannot hold an extension header and decline at the size check below.
        if (ctx->left == 0) {
            return VLN_OK;
        }

        ctx->state = sw_ext_header;
        ctx->dst = p;
        ctx->size = 4;
        break;

    case sw_ext_header:
        n = (p[0] << 8) + p[1];
        ctx->ext_body = (p[2] << 8) + p[3];

        // Checked before the branches, which split ext_body into smaller fields and rely on its
        // lying within the message.
        if (ctx->ext_body > ctx->left) {
            vln_preread_debug(ctx, "ssl preread: failed to parse handshake");
            return VLN_DECLINED;
        }

        // A non-null host.data means a name was already taken. A second such extension falls
        // through to the last branch and is skipped, so the first one stands; ALPN works the same
        // way.
        if (n == VLN_SSL_EXT_SERVER_NAME && ctx->host.data == NULL) {
            if (ctx->ext_body < 2) {
                vln_preread_debug(ctx, "ssl preread: SNI format error");
                return VLN_DECLINED;
            }

            ctx->ext_body -= 2;
            ctx->state = sw_sni_len;
            ctx->dst = p;
            ctx->size = 2;

        } else if (n == VLN_SSL_EXT_ALPN && ctx->alpn.data == NULL) {
            if (ctx->ext_body < 2) {
                vln_preread_debug(ctx, "ssl preread: ALPN format error");
                return VLN_DECLINED;
            }

            ctx->ext_body -= 2;
            ctx->state = sw_alpn_len;
            ctx->dst = p;
            ctx->size = 2;

        } else if (n == VLN_SSL_EXT_SUPPORTED_VERSIONS && ctx->ext_body > 0) {
            ctx->ext_body -= 1;
            ctx->state = sw_supver_len;
            ctx->dst = p;
            ctx->size = 1;

        } else {
            // The body is skipped under the state sw_ext, so its completion leads straight to the
            // next extension header or to the end.
            ctx->state = sw_ext;
            ctx->dst = NULL;
            ctx->size = ctx->ext_body;
            ctx->ext_body = 0;
        }

        break;

    case sw_sni_len:
        ctx->ext = (p[0] << 8) + p[1];

        if (ctx->ext > ctx->ext_body) {
            vln_preread_debug(ctx, "ssl preread: SNI format error");
            return VLN_DECLINED;
        }

        /* what follows the list in its extension is skipped after it */
        ctx->ext_body -= ctx->ext;
        ctx->state = sw_sni_host_head;
        ctx->dst = p;
        ctx->size = 3;
        break;

    case sw_sni_host_head:
        if (p[0] != 0) {
            vln_preread_debug(ctx,
                              "ssl preread: SNI hostname type is not DNS");
            return VLN_DECLINED;
        }

        n = (p[1] << 8) + p[2];

        // For an 11-byte name the extension body is 16: 2 bytes of list length, then a list of 14.
        // Here 14 is not below 11 + 3, and ext becomes 0.
        if (ctx->ext < n + 3 || !vln_stream_ssl_preread_fits(ctx, pos, n)) {
            vln_preread_debug(ctx, "ssl preread: SNI format error");
            return VLN_DECLINED;
        }

        ctx->ext -= n + 3;

        // An empty name still gets one byte, so that host.data is not null and the extension
        // counts as seen.
        ctx->host.data = (u_char *) vln_pnalloc(ctx->pool, n ? n : 1);
        if (ctx->host.data == NULL) {
            return VLN_ERROR;
        }

        ctx->state = sw_sni_host;
        ctx->dst = ctx->host.data;
        ctx->size = n;
        break;

    case sw_sni_host:
        // Set only once the whole name is in, so a name split between records does not show up in
        // part.
        ctx->host.len = ctx->dst - ctx->host.data;

        /* further names of the list, and the extension's rest */
        ctx->state = sw_ext;
        ctx->dst = NULL;
        ctx->size = ctx->ext + ctx->ext_body;
        ctx->ext = 0;
        ctx->ext_body = 0;
        break;

    case sw_alpn_len:
        ctx->ext = (p[0] << 8) + p[1];

        if (ctx->ext > ctx->ext_body
            || !vln_stream_ssl_preread_fits(ctx, pos, ctx->ext))
        {
            vln_preread_debug(ctx, "ssl preread: ALPN format error");
            return VLN_DECLINED;
        }

        ctx->ext_body -= ctx->ext;

        // The joined form fits in the list's own length, as commas replace length bytes: h2 and
        // http/1.1 take 3 + 9 = 12 bytes on the wire and 11 joined.
        ctx->alpn.data = (u_char *) vln_pnalloc(ctx->pool,
                                                ctx->ext ? ctx->ext : 1);
        if (ctx->alpn.data == NULL) {
            return VLN_ERROR;
        }

        ctx->state = sw_alpn_proto_len;
        ctx->dst = p;
        ctx->size = 1;
        break;

    case sw_alpn_proto_len:
        n = p[0];

        if (n == 0) {
            vln_preread_debug(ctx, "ssl preread: ALPN empty protocol");
            return VLN_DECLINED;
        }

        if (ctx->ext < n + 1) {
            vln_preread_debug(ctx, "ssl preread: ALPN format error");
            return VLN_DECLINED;
        }

        ctx->ext -= n + 1;
        ctx->state = sw_alpn_proto_data;
        ctx->dst = ctx->alpn.data + ctx->alpn.len;
        ctx->size = n;
        break;

    case sw_alpn_proto_data:
        // buf still holds the length byte, because the name itself was written to alpn.data.
        ctx->alpn.len += p[0];

        if (ctx->ext) {
            ctx->alpn.data[ctx->alpn.len++] = ',';
            ctx->state = sw_alpn_proto_len;
            ctx->dst = p;
            ctx->size = 1;

        } else {
            ctx->state = sw_ext;
            ctx->dst = NULL;
            ctx->size = ctx->ext_body;
            ctx->ext_body = 0;
        }

        break;

    case sw_supver_len:
        vln_preread_debug(ctx, "ssl preread: supported_versions");

        /* a client offering versions this way offers TLS 1.3 */
        ctx->version[0] = 3;
        ctx->version[1] = 4;

        ctx->state = sw_ext;
        ctx->dst = NULL;
        // The offered versions are not examined; the rest of the extension is skipped.
        ctx->size = ctx->ext_body;
        ctx->ext_body = 0;
        break;
    }

    // Guards every branch that goes on: a field never exceeds the rest of the message, so the
    // record reader's subtraction from left cannot wrap.
    if (ctx->size > ctx->left) {
        vln_preread_debug(ctx, "ssl preread: failed to parse handshake");
        return VLN_DECLINED;
    }

    return VLN_AGAIN;
}


/* Reads one whole record's body, pos..last, on from the saved field. */
static vln_int_t
vln_stream_ssl_preread_record(vln_stream_ssl_preread_ctx_t *ctx, u_char *pos,
    u_char *last)
{
    size_t     n;
    vln_int_t  rc;

    for ( ;; ) {
        // A field may be cut by the record's end. If 20 of the 32 random bytes are here, size
        // drops to 12 and the next record supplies those.
        n = vln_min(ctx->size, (size_t) (last - pos));

        if (ctx->dst) {
            ctx->dst = vln_cpymem(ctx->dst, pos, n);
        }

        pos += n;
        ctx->size -= n;
        ctx->left -= n;

        if (ctx->size != 0) {
            return VLN_AGAIN;
        }

        rc = vln_stream_ssl_preread_next(ctx, pos);
        if (rc != VLN_AGAIN) {
            return rc;
        }
    }
}


vln_int_t
vln_stream_ssl_preread_parse(vln_stream_ssl_preread_ctx_t *ctx, u_char *last)
{
    size_t     size;
    u_char    *p;
    vln_int_t  rc;

    p = ctx->pos;

    while (last - p >= 5) {

        if (p[0] & 0x80) {
            /* the old two-byte-header record of an SSLv2 hello */
            if (p[2] == 1 && (p[3] == 0 || p[3] == 3)) {
                vln_preread_debug(ctx, "ssl preread: version 2 ClientHello");
                // This form keeps its version at another offset. Reading ends here, so host and
                // alpn stay unset.
                ctx->version[0] = p[3];
                ctx->version[1] = p[4];
                return VLN_OK;
            }

            vln_preread_debug(ctx, "ssl preread: not a handshake");
            return VLN_DECLINED;
        }

        if (p[0] != 0x16) {
            vln_preread_debug(ctx, "ssl preread: not a handshake");
            return VLN_DECLINED;
        }

        // Only the major byte of the record's version is checked; the version reported comes from
        // the hello itself.
        if (p[1] != 3) {
            vln_preread_debug(ctx, "ssl preread: unsupported SSL version");
            return VLN_DECLINED;
        }

        size = (p[3] << 8) + p[4];

        // The position stays at the record's header until the body is whole. Feeding a part now
        // and starting from the header again later would put the same bytes through the field
        // machine twice.
        if ((size_t) (last - p) < 5 + size) {
            break;
        }

        p += 5;

        rc = vln_stream_ssl_preread_record(ctx, p, p + size);
        if (rc != VLN_AGAIN) {
            return rc;
        }

        p += size;
    }

    // Moved past whole records only, which is where the next call has to start.
    ctx->pos = p;

    return VLN_AGAIN;
}


void
vln_stream_ssl_preread_protocol(vln_stream_ssl_preread_ctx_t *ctx,
    vln_str_t *name)
{
    static vln_str_t  names[] = {
        vln_string("SSLv3"),
        vln_string("TLSv1"),
        vln_string("TLSv1.1"),
        vln_string("TLSv1.2"),
        vln_string("TLSv1.3")
    };

    if (ctx->version[0] == 0 && ctx->version[1] == 2) {
        vln_str_set(name, "SSLv2");
        return;
    }

    // The minor byte is the index: version 3, 3 picks names[3], TLSv1.2. The limit of 4 keeps it
    // inside the table.
    if (ctx->version[0] == 3 && ctx->version[1] <= 4) {
        *name = names[ctx->version[1]];
        return;
    }

    // Also the answer while no version has been read and both bytes are 0.
    vln_str_null(name);
}
