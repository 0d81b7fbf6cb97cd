/*
 * Test build only: an origin that answers byte ranges of the mapped file
 * the way an upstream asked for slices would, until the proxy exists.
 *
 *     test_range_origin RANGE [FAULT];
 *
 * RANGE (usually $slice_range) "bytes=a-b" is answered 206 with
 * Content-Range, Last-Modified and ETag; a range starting past the end
 * 416 with a Content-Range of "*" and the file's length; an empty value
 * 200 with the whole file.  Each answer logs notice "test origin \"RANGE\"".  FAULT spoils
 * the answer: status200 the main request's (the first slice's) with a
 * whole 200; etag, star, shift or length those of subrequests (the
 * later slices) with another ETag, a "*" complete length, a range one
 * byte further on, or a complete length 1 MiB larger with zeros past
 * the end of the file.
 */
#include "vln_http_test_text.h"

#if VLN_TEST_HANDLER

// The values are also the indexes of vln_http_origin_faults, so both lists must keep the same
// order.
typedef enum {
    vln_http_origin_fault_none = 0,
    vln_http_origin_fault_status200,
    vln_http_origin_fault_etag,
    vln_http_origin_fault_star,
    vln_http_origin_fault_shift,
    vln_http_origin_fault_length
} vln_http_origin_fault_e;

// Built once when the directive is read. The range is kept compiled, since its variables have
// another value for each request.
typedef struct {
    vln_http_complex_value_t   range;
    vln_uint_t                 fault;
} vln_http_origin_conf_t;


static vln_int_t vln_http_test_range_origin_handler(vln_http_request_t *r);
static vln_int_t vln_http_origin_parse(vln_str_t *range, vln_off_t *start,
    vln_off_t *last);
static vln_int_t vln_http_origin_line(vln_http_request_t *r,
    const char *name, u_char *value, size_t len, vln_header_line_t **h);


// Entry 0 is a placeholder for "no fault". The search starts at 1, so an empty argument cannot
// select it.
static vln_str_t  vln_http_origin_faults[] = {
    vln_null_string,
    vln_string("status200"),
    vln_string("etag"),
    vln_string("star"),
    vln_string("shift"),
    vln_string("length"),
};

#define VLN_HTTP_ORIGIN_GROWTH  (1024 * 1024)


char *
vln_http_test_range_origin(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                         *value;
    vln_uint_t                         i;
    vln_http_origin_conf_t            *ocf;
    vln_http_core_loc_conf_t          *clcf;
    vln_http_compile_complex_value_t   ccv;

    value = (vln_str_t *) cf->args->elts;

    ocf = (vln_http_origin_conf_t *) vln_pcalloc(cf->pool,
                                                 sizeof(vln_http_origin_conf_t));
    if (ocf == NULL) {
        return VLN_CONF_ERROR;
    }

    // The fields not set below must be zero, as they are options of the compilation.
    vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));
    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &ocf->range;

    if (vln_http_compile_complex_value(&ccv) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    // A count of 3 is the directive's name, RANGE and FAULT.
    if (cf->args->nelts == 3) {
        for (i = 1; i < sizeof(vln_http_origin_faults) / sizeof(vln_str_t);
             i++)
        {
            if (value[2].len == vln_http_origin_faults[i].len
                && vln_strncmp(value[2].data, vln_http_origin_faults[i].data,
                               value[2].len) == 0)
            {
                ocf->fault = i;
                break;
            }
        }

        // The record was allocated zeroed, so the fault is still none exactly when no name
        // matched.
        if (ocf->fault == vln_http_origin_fault_none) {
            return (char *) "has an unknown fault";
        }
    }

    *(vln_http_origin_conf_t **) ((char *) conf + cmd->offset) = ocf;

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);
    clcf->handler = vln_http_test_range_origin_handler;

    return VLN_CONF_OK;
}


static vln_int_t
vln_http_test_range_origin_handler(vln_http_request_t *r)
{
    // text holds a Content-Range value only until vln_http_origin_line copies it. The longest form
    // has three offsets, which as 64-bit numbers fit easily into 128 bytes.
    u_char                  *last, *p, text[128];
    size_t                   root;
    ssize_t                  n;
    vln_int_t                rc;
    vln_off_t                size, start, end, complete;
    vln_str_t                path, range;
    vln_buf_t               *b;
    vln_uint_t               fault;
    vln_file_t               file;
    vln_chain_t              out;
    vln_file_info_t          fi;
    vln_header_line_t       *h;
    vln_http_origin_conf_t  *ocf;

    ocf = (vln_http_origin_conf_t *) vln_http_test_text_data(r);

    (void) vln_http_discard_request_body(r);

    // The range is evaluated per request, so a main request and its subrequests can each ask for a
    // different slice of the same file.
    if (vln_http_complex_value(r, &ocf->range, &range) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    vln_log_error(VLN_LOG_NOTICE, r->connection->log, 0,
                  "test origin \"%V\"", &range);

    last = vln_http_map_uri_to_path(r, &path, &root, 0);
    if (last == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (vln_file_info(path.data, &fi) == 0 || vln_is_dir(&fi)) {
        return VLN_HTTP_NOT_FOUND;
    }

    size = vln_file_size(&fi);
    fault = ocf->fault;

    /* the first slice is the main request's, the later ones come from
     * subrequests */
    if ((fault == vln_http_origin_fault_status200) != (r == r->main)) {
        // Reached when the fault is meant for the other kind of request: status200 in a
        // subrequest, or any other fault in the main request. The fault is then dropped and the
        // answer is regular.
        fault = vln_http_origin_fault_none;
    }

    // size is what the file really holds, complete is what the answer claims. They differ only
    // with the length fault: a file of 1000 bytes is then announced as 1049576.
    complete = size;
    if (fault == vln_http_origin_fault_length) {
        complete += VLN_HTTP_ORIGIN_GROWTH;
    }

    // The range to send, with end exclusive. These values stand for the whole file and are kept
    // when RANGE is empty or the status200 fault applies.
    start = 0;
    end = complete;

    // content_length_n holds the size of the whole file while the ETag is set, the same for every
    // slice of an unchanged file. It is replaced by the length of the answer before the header is
    // sent.
    r->headers_out.last_modified_time = vln_file_mtime(&fi);
    r->headers_out.content_length_n = size;

    if (vln_http_set_etag(r) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Flips the lowest bit of the second character, so the tag differs but keeps its length and
    // its opening quote: a "5" there becomes "4".
    if (fault == vln_http_origin_fault_etag && r->headers_out.etag) {
        r->headers_out.etag->value.data[1] ^= 1;
    }

    r->headers_out.status = VLN_HTTP_OK;

    if (range.len && fault != vln_http_origin_fault_status200) {

        // The parser returns the last byte inclusive, so until the adjustment below end means the
        // last byte and not the one after it.
        if (vln_http_origin_parse(&range, &start, &end) != VLN_OK) {
            return VLN_HTTP_BAD_REQUEST;
        }

        if (start >= complete) {
            p = vln_sprintf(text, "bytes */%O", complete);

            if (vln_http_origin_line(r, "Content-Range", text, p - text, &h)
                != VLN_OK)
            {
                return VLN_HTTP_INTERNAL_SERVER_ERROR;
            }

            r->headers_out.content_range = h;
            r->headers_out.status = VLN_HTTP_RANGE_NOT_SATISFIABLE;
            r->headers_out.content_length_n = 0;
            r->header_only = 1;
            vln_str_set(&r->headers_out.content_type, "text/plain");
            r->headers_out.content_type_len = r->headers_out.content_type.len;

            return vln_http_send_header(r);
        }

        // Cuts the range to the complete length and makes end exclusive: "bytes=900-1099" of 1000
        // bytes gives min(1099, 999) + 1 = 1000, thus 100 bytes.
        end = vln_min(end, complete - 1) + 1;

        // Moves the window by one byte without passing the complete length: 200 to 300 becomes 201
        // to 301, announced as "bytes 201-300".
        if (fault == vln_http_origin_fault_shift) {
            start++;
            end = vln_min(end + 1, complete);
        }

        if (fault == vln_http_origin_fault_star) {
            p = vln_sprintf(text, "bytes %O-%O/*", start, end - 1);
        } else {
            // end is exclusive here, while Content-Range names the last byte itself, hence the -
            // 1.
            p = vln_sprintf(text, "bytes %O-%O/%O", start, end - 1, complete);
        }

        if (vln_http_origin_line(r, "Content-Range", text, p - text, &h)
            != VLN_OK)
        {
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        r->headers_out.content_range = h;
        r->headers_out.status = VLN_HTTP_PARTIAL_CONTENT;
    }

    r->headers_out.content_length_n = end - start;
    vln_str_set(&r->headers_out.content_type, "application/octet-stream");
    r->headers_out.content_type_len = r->headers_out.content_type.len;

    rc = vln_http_send_header(r);

    if (rc == VLN_ERROR || rc > VLN_OK || r->header_only) {
        return rc;
    }

    // An empty file gives an empty answer, which still needs a buffer for the last flags, so one
    // byte is requested.
    b = vln_create_temp_buf(r->pool, end - start ? end - start : 1);
    if (b == NULL) {
        return VLN_ERROR;
    }

    /* bytes past the file (a grown length) read as zeros */
    vln_memzero(b->pos, end - start);
    b->last = b->pos + (end - start);

    // A range that lies wholly in the grown part has nothing to read, and the read length below
    // would be negative. Its zeros are sent as they are.
    if (start < size) {
        vln_memzero(&file, sizeof(vln_file_t));
        file.name = path;
        file.log = r->connection->log;
        file.fd = vln_open_file(path.data, VLN_FILE_RDONLY, VLN_FILE_OPEN, 0);

        if (file.fd == VLN_INVALID_FILE) {
            return VLN_ERROR;
        }

        // Reads only what the file has: with size 1000 and a range of 900 to 1100 under the length
        // fault, 100 bytes are read and the other 100 stay zero. The descriptor is closed before n
        // is examined, so a failed read does not leak it.
        n = vln_read_file(&file, b->pos, vln_min(end, size) - start, start);

        (void) vln_close_file(file.fd);

        if (n == VLN_ERROR) {
            return VLN_ERROR;
        }
    }

    // A slice fetched by a subrequest ends only its own chain; the response as a whole is ended by
    // the main request.
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    out.buf = b;
    out.next = NULL;

    return vln_http_output_filter(r, &out);
}


/* "bytes=a-b" of one range. */
static vln_int_t
vln_http_origin_parse(vln_str_t *range, vln_off_t *start, vln_off_t *last)
{
    u_char  *p, *dash, *end;

    end = range->data + range->len;

    // The shortest value let through is the 6 bytes of "bytes=" and two more. Testing the length
    // first also keeps the comparison inside the value.
    if (range->len < 8 || vln_strncmp(range->data, "bytes=", 6) != 0) {
        return VLN_ERROR;
    }

    p = range->data + 6;
    // The first dash ends the start, so "bytes=0-99" gives 0 and 99, both inclusive.
    dash = vln_strlchr(p, end, '-');

    if (dash == NULL) {
        return VLN_ERROR;
    }

    *start = vln_atoof(p, dash - p);
    *last = vln_atoof(dash + 1, end - dash - 1);

    // Refuses a reversed range such as "bytes=5-2", so the caller can rely on last not lying
    // before start.
    if (*start < 0 || *last < *start) {
        return VLN_ERROR;
    }

    return VLN_OK;
}


// Adds a line to the response headers and returns it through h, so that the caller can also store
// it in headers_out. The value is copied into the request's pool, as callers build it on their
// stack. The name is only pointed to, so it must outlive the request, as a string literal does.
static vln_int_t
vln_http_origin_line(vln_http_request_t *r, const char *name, u_char *value,
    size_t len, vln_header_line_t **h)
{
    *h = (vln_header_line_t *) vln_list_push(&r->headers_out.headers);
    if (*h == NULL) {
        return VLN_ERROR;
    }

    (*h)->hash = 1;
    (*h)->next = NULL;
    (*h)->name.data = (u_char *) name;
    (*h)->name.len = vln_strlen(name);
    (*h)->value.data = (u_char *) vln_pnalloc(r->pool, len);
    if ((*h)->value.data == NULL) {
        return VLN_ERROR;
    }

    vln_memcpy((*h)->value.data, value, len);
    (*h)->value.len = len;

    return VLN_OK;
}

#endif /* VLN_TEST_HANDLER */
