/*
 * mp4: MP4 files with pseudo-streaming.  "?start=S&end=E" (seconds,
 * three fraction digits at most) gets a new, smaller file: the source's
 * ftyp, a moov rebuilt for that span and one mdat over the matching
 * range of the source's media data, which is sent from the file and
 * never copied.  Without those arguments the file goes out unchanged.
 */
#include "vln_http.h"
#include "vln_http_file.h"
#include "vln_http_mp4.h"
#include "vln_http_static.h"


// Settings of one location. The handler copies all three into the per-request file struct, so the
// reading and cropping code does not need to look up the configuration itself.
typedef struct {
    size_t        buffer_size;
    size_t        max_buffer_size;
    vln_flag_t    start_key_frame;
} vln_http_mp4_conf_t;


static char *vln_http_mp4(vln_conf_t *cf, vln_command_t *cmd, void *conf);
static void *vln_http_mp4_create_conf(vln_conf_t *cf);
static char *vln_http_mp4_merge_conf(vln_conf_t *cf, void *parent,
    void *child);


// "mp4" takes no argument and is allowed in a location only; its two zero fields are unused
// because its setter writes to the core module's configuration, not to this one. The other three
// are accepted at main, server and location level and stored straight into the struct above
// through its offsets.
static vln_command_t  vln_http_mp4_commands[] = {

    { vln_string("mp4"),
      VLN_HTTP_LOC_CONF|VLN_CONF_NOARGS,
      vln_http_mp4,
      0,
      0,
      NULL },

    { vln_string("mp4_buffer_size"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_mp4_conf_t, buffer_size),
      NULL },

    { vln_string("mp4_max_buffer_size"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_mp4_conf_t, max_buffer_size),
      NULL },

    { vln_string("mp4_start_key_frame"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_mp4_conf_t, start_key_frame),
      NULL },

    vln_null_command
};


// Only location configurations exist here. Values written at main or server level are held in the
// same struct type and reach a location through the merge function.
static vln_http_module_t  vln_http_mp4_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    vln_http_mp4_create_conf,              /* create location configuration */
    vln_http_mp4_merge_conf                /* merge location configuration */
};


vln_module_t  vln_http_mp4_module = {
    VLN_MODULE_V1,
    &vln_http_mp4_module_ctx,              /* module context */
    vln_http_mp4_commands,                 /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


// Parses an unsigned decimal number and returns it scaled by ten to the power of digits, so
// callers work in integers. With digits 3, "1.5" gives 1500 and "7" gives 7000. An empty string, a
// sign, a second dot, any other character or an overflow gives VLN_ERROR.
vln_int_t
vln_http_mp4_parse_time(u_char *p, size_t len, vln_uint_t digits)
{
    vln_int_t   value, cutoff, cutlim;
    vln_uint_t  dot;

    if (len == 0) {
        return VLN_ERROR;
    }

    // Split the maximum into its leading part and its last digit, so that overflow is caught
    // before the multiplication. With a 64-bit maximum of 9223372036854775807, a value of
    // 922337203685477580 may still take a 7 but not an 8.
    cutoff = VLN_MAX_INT_T_VALUE / 10;
    cutlim = VLN_MAX_INT_T_VALUE % 10;

    dot = 0;

    for (value = 0; len; len--, p++) {

        if (*p == '.') {
            if (dot) {
                return VLN_ERROR;
            }

            dot = 1;
            continue;
        }

        if (*p < '0' || *p > '9') {
            return VLN_ERROR;
        }

        // Fraction digits beyond the wanted precision are dropped, not rounded, but they have
        // already been checked to be digits: "1.2345" gives 1234, while "1.234x" is an error.
        if (dot && digits == 0) {
            continue;
        }

        if (value >= cutoff && (value > cutoff || *p - '0' > cutlim)) {
            return VLN_ERROR;
        }

        value = value * 10 + (*p - '0');
        // Takes away one per digit after the dot and nothing before it. The test above skips the
        // digit once the count is zero, so this unsigned counter cannot wrap.
        digits -= dot;
    }

    // Pads the fraction digits that were not given: "1.5" arrives here as 15 with two digits left
    // and becomes 1500.
    while (digits--) {
        if (value > VLN_MAX_INT_T_VALUE / 10) {
            return VLN_ERROR;
        }

        value = value * 10;
    }

    return value;
}


// Appends one link and returns the address of its next field, where the following link goes. The
// chain is terminated after each call, so it can end at any link. An old next pointer in the link
// is lost.
static vln_chain_t **
vln_http_mp4_link(vln_chain_t **prev, vln_chain_t *cl)
{
    *prev = cl;
    cl->next = NULL;
    return &cl->next;
}


/* Adds the adjustment to every chunk offset left in the track. */
static void
vln_http_mp4_adjust(vln_http_mp4_trak_t *trak, int64_t adjustment)
{
    u_char     *p;
    uint64_t    o64;
    uint32_t    o32;
    vln_buf_t  *data;

    data = trak->out[VLN_HTTP_MP4_CO64_DATA].buf;

    // A track with 64-bit offsets is handled here alone; the 32-bit table is looked at only when
    // there is no co64 data. The entries are big-endian and are rewritten in place, in the buffers
    // already linked for output.
    if (data) {
        for (p = data->pos; p < data->last; p += 8) {
            // The adjustment is usually negative. Cast to unsigned, it wraps modulo 2^64, so
            // adding it subtracts: 1000000 with an adjustment of -994960 becomes 5040.
            o64 = vln_mp4_get_64value(p) + (uint64_t) adjustment;
            vln_mp4_set_64value(p, o64);
        }

        return;
    }

    data = trak->out[VLN_HTTP_MP4_STCO_DATA].buf;

    if (data) {
        for (p = data->pos; p < data->last; p += 4) {
            o32 = (uint32_t) (vln_mp4_get_32value(p) + (uint32_t) adjustment);
            vln_mp4_set_32value(p, o32);
        }
    }
}


// Builds the output chain after the file has been read. The first pass over the tracks crops them,
// sums their sizes and finds the span of media data they need; the second shifts their chunk
// offsets. Two passes are needed because the shift depends on the final moov size and on the
// lowest start offset of all tracks. Returns VLN_OK or VLN_ERROR, never VLN_DECLINED.
vln_int_t
vln_http_mp4_process(vln_http_mp4_file_t *mp4)
{
    u_char               *p;
    size_t                header;
    int64_t               adjustment;
    uint64_t              size;
    vln_off_t             start_offset, end_offset;
    vln_uint_t            i, j;
    vln_chain_t         **prev;
    vln_http_mp4_trak_t  *trak;

    if (mp4->trak.nelts == 0) {
        vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                      "no mp4 trak atoms were found in \"%s\"",
                      mp4->file.name.data);
        return VLN_ERROR;
    }

    if (mp4->mdat_atom.buf == NULL) {
        vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                      "no mp4 mdat atom was found in \"%s\"",
                      mp4->file.name.data);
        return VLN_ERROR;
    }

    prev = &mp4->out;

    if (mp4->ftyp_atom.buf) {
        prev = vln_http_mp4_link(prev, &mp4->ftyp_atom);
    }

    // The moov link takes its place before its size is known; the header bytes are written after
    // the tracks have been added up.
    prev = vln_http_mp4_link(prev, &mp4->moov_atom);

    if (mp4->mvhd_atom.buf) {
        // Only what lies inside moov counts towards moov_size. The ftyp atom stands before it and
        // enters the offset calculation separately as ftyp_size.
        mp4->moov_size += mp4->mvhd_atom_buf.last - mp4->mvhd_atom_buf.pos;
        prev = vln_http_mp4_link(prev, &mp4->mvhd_atom);
    }

    // Start from the extremes, so that the first track replaces both: the file size for the
    // minimum, zero for the maximum.
    start_offset = mp4->end;
    end_offset = 0;

    trak = (vln_http_mp4_trak_t *) mp4->trak.elts;

    for (i = 0; i < mp4->trak.nelts; i++) {

        if (vln_http_mp4_update_trak(mp4, &trak[i]) != VLN_OK) {
            return VLN_ERROR;
        }

        // The size reported by the track must equal the bytes linked for it below. Otherwise the
        // moov header, the content length and every shifted chunk offset would be wrong.
        mp4->moov_size += trak[i].size;

        if (start_offset > trak[i].start_offset) {
            start_offset = trak[i].start_offset;
        }

        if (end_offset < trak[i].end_offset) {
            end_offset = trak[i].end_offset;
        }

        // The order of the slots is the order of the atoms in the output. Slots are tested after
        // the track update, so they are linked as the update left them.
        for (j = 0; j <= VLN_HTTP_MP4_LAST_ATOM; j++) {
            if (trak[i].out[j].buf) {
                prev = vln_http_mp4_link(prev, &trak[i].out[j]);
            }
        }
    }

    // An empty span is refused here, which also keeps the unsigned size computed below from
    // wrapping.
    if (end_offset <= start_offset) {
        vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                      "no data between start time and end time in \"%s\"",
                      mp4->file.name.data);
        return VLN_ERROR;
    }

    // The 8 bytes of moov's own header, a 32-bit size and the name, are part of an atom's size.
    mp4->moov_size += 8;

    vln_mp4_set_32value(mp4->moov_atom_header, mp4->moov_size);
    vln_mp4_set_atom_name(mp4->moov_atom_header, 'm', 'o', 'o', 'v');
    mp4->content_length += mp4->moov_size;

    prev = vln_http_mp4_link(prev, &mp4->mdat_atom);
    mp4->mdat_atom.next = &mp4->mdat_data;
    mp4->mdat_data.next = NULL;

    // This must come before the span is stored: file_last still holds the end of the source's
    // media data here and is overwritten just below.
    if (start_offset >= mp4->mdat_data.buf->file_last) {
        vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                      "start time is out mp4 mdat atom in \"%s\"",
                      mp4->file.name.data);
        return VLN_ERROR;
    }

    size = (uint64_t) (end_offset - start_offset);
    mp4->mdat_data.buf->file_pos = start_offset;
    mp4->mdat_data.buf->file_last = end_offset;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                  "mdat new offset @%O:%O", start_offset, (vln_off_t) size);

    p = mp4->mdat_atom_header;

    // The size field counts the header too, so 0xfffffff7 bytes of data are the most that fit with
    // an 8-byte header. Above that, the 32-bit size is set to 1 and the real size follows the name
    // as 64 bits, making the header 16 bytes long.
    if (size > 0xffffffff - 8) {
        header = 16;
        vln_mp4_set_32value(p, 1);
        vln_mp4_set_64value(p + 8, size + 16);

    } else {
        header = 8;
        vln_mp4_set_32value(p, size + 8);
    }

    vln_mp4_set_atom_name(p, 'm', 'd', 'a', 't');

    mp4->mdat_atom_buf.temporary = 1;
    mp4->mdat_atom_buf.pos = p;
    mp4->mdat_atom_buf.last = p + header;

    mp4->content_length += header + (vln_off_t) size;

    // The distance from a byte's place in the source to its place in the reply. With an ftyp of 32
    // bytes, a moov of 5000, a header of 8 and data starting at 1000000, it is 5040 - 1000000 =
    // -994960, so the first media byte lands at 5040, right after the new mdat header.
    adjustment = (int64_t) mp4->ftyp_size + (int64_t) mp4->moov_size
                 + (int64_t) header - start_offset;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                  "mp4 adjustment:%O", (vln_off_t) adjustment);

    for (i = 0; i < mp4->trak.nelts; i++) {
        vln_http_mp4_adjust(&trak[i], adjustment);
    }

    return VLN_OK;
}


/* The span of the request in thousandths: VLN_OK with start and length
 * when it is cropped, VLN_DECLINED for the whole file. */
static vln_int_t
vln_http_mp4_span(vln_http_request_t *r, vln_uint_t *start,
    vln_uint_t *length)
{
    vln_int_t  s, e;
    vln_str_t  value;

    // Negative means not given. A failed parse is negative too, so a malformed argument is treated
    // as a missing one and does not fail the request.
    s = -1;
    e = -1;

    if (vln_http_arg(r, (u_char *) "start", 5, &value) == VLN_OK) {
        s = vln_http_mp4_parse_time(value.data, value.len, 3);
    }

    if (vln_http_arg(r, (u_char *) "end", 3, &value) == VLN_OK) {
        e = vln_http_mp4_parse_time(value.data, value.len, 3);
    }

    *length = 0;

    // "end=20" alone gives start 0 and length 20000; "start=10&end=20.5" gives 10000 and 10500. An
    // end that is not after the start is ignored: "start=20&end=10" gives start 20000 and length
    // 0, the same as "start=20".
    if (e > 0) {
        if (s < 0) {
            s = 0;
        }

        if (s < e) {
            *length = (vln_uint_t) (e - s);
        }
    }

    if (s < 0) {
        return VLN_DECLINED;
    }

    *start = (vln_uint_t) s;

    return VLN_OK;
}


// Serves one request. The span arguments decide between a rebuilt file, sent as the chain in mp4,
// and the plain file, for which mp4 stays NULL up to the end.
static vln_int_t
vln_http_mp4_handler(vln_http_request_t *r)
{
    u_char                    *last;
    size_t                     root;
    vln_int_t                  rc;
    vln_str_t                  path;
    vln_uint_t                 start, length;
    vln_open_file_info_t       of;
    vln_http_mp4_conf_t       *conf;
    vln_http_mp4_file_t       *mp4;
    vln_http_core_loc_conf_t  *clcf;

    if (!(r->method & (VLN_HTTP_GET|VLN_HTTP_HEAD))) {
        return VLN_HTTP_NOT_ALLOWED;
    }

    if (r->uri.data[r->uri.len - 1] == '/') {
        return VLN_DECLINED;
    }

    rc = vln_http_discard_request_body(r);

    if (rc != VLN_OK) {
        return rc;
    }

    rc = vln_http_map_uri_to_file(r, &path, &root, 0, &last);
    if (rc != VLN_OK) {
        return rc;
    }

    path.len = last - path.data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http mp4 filename: \"%V\"", &path);

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    vln_http_open_file_info_init(clcf, &of);

    /* the atoms are read with plain reads; direct I/O comes after */
    of.directio = VLN_MAX_OFF_T_VALUE;

    if (vln_http_set_disable_symlinks(r, clcf, &path, &of) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (vln_open_cached_file(clcf->open_file_cache, &path, &of, r->pool)
        != VLN_OK)
    {
        return vln_http_open_file_status(r, clcf, &of, path.data);
    }

    if (!of.is_file) {
        return VLN_DECLINED;
    }

    r->root_tested = !r->error_page;
    r->allow_ranges = 1;

    mp4 = NULL;

    if (r->args.len && vln_http_mp4_span(r, &start, &length) == VLN_OK) {

        r->single_range = 1;

        conf = (vln_http_mp4_conf_t *)
                   r->loc_conf[vln_http_mp4_module.ctx_index];

        // The memory must be zeroed: the processing code takes a NULL buf as an atom that was not
        // found and adds to sizes that have to start at zero.
        mp4 = (vln_http_mp4_file_t *)
                  vln_pcalloc(r->pool, sizeof(vln_http_mp4_file_t));
        if (mp4 == NULL) {
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        // The descriptor is borrowed from the open file information; the handler does not close
        // it.
        mp4->file.fd = of.fd;
        mp4->file.name = path;
        mp4->file.log = r->connection->log;
        mp4->end = of.size;
        mp4->start = start;
        mp4->length = length;
        mp4->start_key_frame = conf->start_key_frame;
        mp4->max_buffer_size = conf->max_buffer_size;
        mp4->buffer_size = conf->buffer_size;
        mp4->pool = r->pool;
        mp4->log = r->connection->log;
        mp4->main = (r == r->main);

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "mp4 start:%ui, length:%ui", start, length);

        rc = vln_http_mp4_read_file(mp4);

        if (rc == VLN_OK) {
            rc = vln_http_mp4_process(mp4);
        }

        /* the rebuilt atoms point into the read buffer: it stays with
         * the request unless nothing is sent from it */
        if (rc != VLN_OK && mp4->buffer) {
            vln_pfree(r->pool, mp4->buffer);
        }

        // Declined can only come from reading the file, and means it is sent unchanged, as if no
        // span had been asked for. Other failures end the request with an error before any header
        // is sent.
        if (rc == VLN_DECLINED) {
            mp4 = NULL;

        } else if (rc != VLN_OK) {
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }
    }

    if (of.size >= clcf->directio) {
        /* switched on now the atoms are read: the media data is read
         * in aligned pieces from here */
        if (vln_directio_on(of.fd) == VLN_FILE_ERROR) {
            vln_log_error(VLN_LOG_ALERT, r->connection->log, vln_errno,
                          vln_directio_on_n " \"%s\" failed", path.data);
        }

        of.is_directio = 1;

        if (mp4) {
            mp4->file.directio = 1;
        }
    }

    rc = vln_http_file_headers(r, &of);
    if (rc != VLN_OK) {
        return rc;
    }

    r->connection->log->action = "sending mp4 to client";

    if (mp4 == NULL) {
        return vln_http_send_file(r, &path, &of);
    }

    // The length of the rebuilt file, not of the source, and it must be set before the headers go
    // out.
    r->headers_out.content_length_n = mp4->content_length;

    rc = vln_http_send_header(r);

    // A HEAD request stops here. The file has still been rebuilt for it, since the content length
    // is not known otherwise.
    if (rc == VLN_ERROR || rc > VLN_OK || r->header_only) {
        return rc;
    }

    // The links are part of the mp4 struct, which comes from the request pool, so they remain
    // valid if sending goes on after this function returns.
    return vln_http_output_filter(r, mp4->out);
}


static char *
vln_http_mp4(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_http_core_loc_conf_t  *clcf;

    (void) cmd;
    (void) conf;

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);
    clcf->handler = vln_http_mp4_handler;

    return VLN_CONF_OK;
}


// The fields are set to "unset" markers so that merging can tell a missing directive from an
// explicit value such as "off". A new field needs a marker here and a line in the merge function.
static void *
vln_http_mp4_create_conf(vln_conf_t *cf)
{
    vln_http_mp4_conf_t  *conf;

    conf = (vln_http_mp4_conf_t *)
               vln_palloc(cf->pool, sizeof(vln_http_mp4_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    conf->buffer_size = VLN_CONF_UNSET_SIZE;
    conf->max_buffer_size = VLN_CONF_UNSET_SIZE;
    conf->start_key_frame = VLN_CONF_UNSET;

    return conf;
}


static char *
vln_http_mp4_merge_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_mp4_conf_t  *prev = (vln_http_mp4_conf_t *) parent;
    vln_http_mp4_conf_t  *conf = (vln_http_mp4_conf_t *) child;

    (void) cf;

    // The location's own value wins, then the enclosing level's, then the default: 512K for the
    // buffer, 10M for its maximum and key frame start off.
    vln_conf_merge_size_value(conf->buffer_size, prev->buffer_size, 512 * 1024);
    vln_conf_merge_size_value(conf->max_buffer_size, prev->max_buffer_size,
                              10 * 1024 * 1024);
    vln_conf_merge_value(conf->start_key_frame, prev->start_key_frame, 0);

    return VLN_CONF_OK;
}
