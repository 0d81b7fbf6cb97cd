/*
 * The configuration parser: reading a file, a block or the -g text
 * directive by directive, and the messages that name where the parser
 * stood.
 */
#include "vln_core.h"


#define VLN_MAX_CONF_ERRSTR  1024

/*
 * Files open at once: each include nests one more parse, and a file that
 * includes itself, directly or through others, would otherwise recurse
 * until the stack runs out.
 */
#define VLN_CONF_MAX_FILE_DEPTH  100


typedef enum {
    vln_parse_file = 0,
    vln_parse_block,
    vln_parse_param
} vln_conf_parse_e;


static vln_int_t vln_conf_open(vln_conf_t *cf, vln_str_t *filename,
    vln_conf_file_t *conf_file, vln_buf_t *buf);
static vln_int_t vln_conf_add_dump(vln_conf_t *cf, vln_str_t *filename);
static vln_int_t vln_conf_parse_loop(vln_conf_t *cf, vln_conf_parse_e type);
static void vln_conf_flush_files(vln_cycle_t *cycle);


/* The files being read, outermost first; the parser runs in one thread. */
static vln_uint_t  vln_conf_file_depth;


static vln_command_t  vln_conf_commands[] = {

    { vln_string("include"),
      VLN_ANY_CONF|VLN_CONF_TAKE1,
      vln_conf_include,
      0,
      0,
      NULL },

    vln_null_command
};


vln_module_t  vln_conf_module = {
    VLN_MODULE_V1,
    NULL,                                  /* module context */
    vln_conf_commands,                     /* module directives */
    VLN_CONF_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    vln_conf_flush_files,                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


char *
vln_conf_param(vln_conf_t *cf)
{
    char             *rv;
    vln_str_t        *param;
    vln_buf_t         b;
    vln_conf_file_t   conf_file;

    param = &cf->cycle->conf_param;

    if (param->len == 0) {
        return VLN_CONF_OK;
    }

    vln_memzero(&conf_file, sizeof(vln_conf_file_t));
    vln_memzero(&b, sizeof(vln_buf_t));

    /* the whole text is the buffer, so nothing is ever read */
    b.start = param->data;
    b.pos = param->data;
    b.last = param->data + param->len;
    b.end = b.last;
    b.temporary = 1;

    conf_file.file.fd = VLN_INVALID_FILE;
    conf_file.file.name.data = NULL;
    conf_file.line = 0;

    cf->conf_file = &conf_file;
    cf->conf_file->buffer = &b;

    rv = vln_conf_parse(cf, NULL);

    cf->conf_file = NULL;

    return rv;
}


char *
vln_conf_parse(vln_conf_t *cf, vln_str_t *filename)
{
    vln_int_t          rc;
    vln_buf_t          buf;
    vln_conf_file_t   *prev, conf_file;
    vln_conf_parse_e   type;

    prev = cf->conf_file;

    if (filename) {
        if (vln_conf_file_depth >= VLN_CONF_MAX_FILE_DEPTH) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "\"%s\" is included too deep: %ui files "
                               "are open already", filename->data,
                               (vln_uint_t) VLN_CONF_MAX_FILE_DEPTH);
            return VLN_CONF_ERROR;
        }

        if (vln_conf_open(cf, filename, &conf_file, &buf) != VLN_OK) {
            return VLN_CONF_ERROR;
        }

        vln_conf_file_depth++;
        type = vln_parse_file;

    } else if (cf->conf_file->file.fd != VLN_INVALID_FILE) {
        type = vln_parse_block;

    } else {
        type = vln_parse_param;
    }

    /* a file opened, but its buffer not allocated, is only closed */
    if (type != vln_parse_file || buf.start) {
        rc = vln_conf_parse_loop(cf, type);
    } else {
        rc = VLN_ERROR;
    }

    if (filename) {
        if (buf.start) {
            vln_free(buf.start);
        }

        if (vln_close_file(cf->conf_file->file.fd) == VLN_FILE_ERROR) {
            vln_log_error(VLN_LOG_ALERT, cf->log, vln_errno,
                          "CloseHandle() %s failed", filename->data);
            rc = VLN_ERROR;
        }

        cf->conf_file = prev;
        vln_conf_file_depth--;
    }

    return (rc == VLN_OK) ? VLN_CONF_OK : VLN_CONF_ERROR;
}


/*
 * Opens filename and makes it cf's current file.  On VLN_OK the file is
 * open and must be closed, even when its read buffer (buf->start) could
 * not be allocated.
 */

static vln_int_t
vln_conf_open(vln_conf_t *cf, vln_str_t *filename, vln_conf_file_t *conf_file,
    vln_buf_t *buf)
{
    vln_fd_t  fd;

    vln_memzero(buf, sizeof(vln_buf_t));

    fd = vln_open_file(filename->data, VLN_FILE_RDONLY, VLN_FILE_OPEN, 0);

    if (fd == VLN_INVALID_FILE) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, vln_errno,
                           "CreateFile() \"%s\" failed", filename->data);
        return VLN_ERROR;
    }

    vln_memzero(conf_file, sizeof(vln_conf_file_t));
    cf->conf_file = conf_file;

    if (vln_fd_info(fd, &conf_file->file.info) == VLN_FILE_ERROR) {
        vln_log_error(VLN_LOG_EMERG, cf->log, vln_errno,
                      "GetFileInformationByHandle() \"%s\" failed",
                      filename->data);

        /*
         * The size is not known: assume the largest, so that the first
         * short read reports the file as unreadable instead of letting
         * it pass as empty.
         */
        conf_file->file.info.nFileSizeHigh = 0x7fffffff;
        conf_file->file.info.nFileSizeLow = 0xffffffff;
    }

    conf_file->file.fd = fd;
    conf_file->file.name.len = filename->len;
    conf_file->file.name.data = filename->data;
    conf_file->file.offset = 0;
    conf_file->file.log = cf->log;
    conf_file->line = 1;

    conf_file->buffer = buf;

    buf->start = (u_char *) vln_alloc(VLN_CONF_BUFFER, cf->log);
    if (buf->start == NULL) {
        return VLN_OK;
    }

    buf->pos = buf->start;
    buf->last = buf->start;
    buf->end = buf->last + VLN_CONF_BUFFER;
    buf->temporary = 1;

    if (vln_conf_add_dump(cf, filename) != VLN_OK) {
        vln_free(buf->start);
        buf->start = NULL;
    }

    return VLN_OK;
}


/*
 * Every file read gets one entry in the cycle's dump, its first read
 * copying the text there; later reads of the same name copy nothing.
 */

static vln_int_t
vln_conf_add_dump(vln_conf_t *cf, vln_str_t *filename)
{
    off_t             size;
    uint32_t          hash;
    vln_buf_t        *buf;
    vln_str_node_t   *sn;
    vln_conf_dump_t  *cd;

    hash = vln_crc32_long(filename->data, filename->len);

    sn = vln_str_rbtree_lookup(&cf->cycle->config_dump_rbtree, filename,
                               hash);
    if (sn) {
        cf->conf_file->dump = NULL;
        return VLN_OK;
    }

    sn = (vln_str_node_t *) vln_palloc(cf->temp_pool, sizeof(vln_str_node_t));
    if (sn == NULL) {
        return VLN_ERROR;
    }

    cd = (vln_conf_dump_t *) vln_array_push(&cf->cycle->config_dump);
    if (cd == NULL) {
        return VLN_ERROR;
    }

    /* a file whose size is not known keeps no text for the dump */
    size = vln_file_size(&cf->conf_file->file.info);
    if (size == VLN_MAX_OFF_T_VALUE) {
        size = 0;
    }

    buf = (vln_buf_t *) vln_pcalloc(cf->cycle->pool, sizeof(vln_buf_t));
    if (buf == NULL) {
        return VLN_ERROR;
    }

    buf->start = (u_char *) vln_pnalloc(cf->cycle->pool, (size_t) size + 1);
    if (buf->start == NULL) {
        return VLN_ERROR;
    }

    buf->pos = buf->start;
    buf->last = buf->start;
    buf->end = buf->start + size;
    buf->temporary = 1;

    cd->name.data = (u_char *) vln_pnalloc(cf->cycle->pool,
                                           filename->len + 1);
    if (cd->name.data == NULL) {
        return VLN_ERROR;
    }

    vln_memcpy(cd->name.data, filename->data, filename->len);
    cd->name.data[filename->len] = '\0';
    cd->name.len = filename->len;
    cd->buffer = buf;

    cf->conf_file->dump = buf;

    sn->node.key = hash;
    sn->str = cd->name;

    vln_rbtree_insert(&cf->cycle->config_dump_rbtree, &sn->node);

    return VLN_OK;
}


/* Reads directives to the end of the file, the block or the -g text. */

static vln_int_t
vln_conf_parse_loop(vln_conf_t *cf, vln_conf_parse_e type)
{
    char       *rv;
    vln_int_t   rc;

    for ( ;; ) {
        rc = vln_conf_read_token(cf);

        if (rc == VLN_ERROR) {
            return VLN_ERROR;
        }

        if (rc == VLN_CONF_BLOCK_DONE) {
            if (type != vln_parse_block) {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "unexpected \"}\"");
                return VLN_ERROR;
            }

            return VLN_OK;
        }

        if (rc == VLN_CONF_FILE_DONE) {
            if (type == vln_parse_block) {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                                   "unexpected end of file, "
                                   "expecting \"}\"");
                return VLN_ERROR;
            }

            return VLN_OK;
        }

        if (rc == VLN_CONF_BLOCK_START && type == vln_parse_param) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "block directives are not supported "
                               "in -g option");
            return VLN_ERROR;
        }

        /* rc is VLN_OK or VLN_CONF_BLOCK_START */

        if (cf->handler) {

            if (rc == VLN_CONF_BLOCK_START) {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "unexpected \"{\"");
                return VLN_ERROR;
            }

            rv = (*cf->handler)(cf, NULL, cf->handler_conf);

            if (rv == VLN_CONF_OK) {
                continue;
            }

            if (rv != VLN_CONF_ERROR) {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "%s", rv);
            }

            return VLN_ERROR;
        }

        if (vln_conf_handler(cf, rc) != VLN_OK) {
            return VLN_ERROR;
        }
    }
}


void
vln_conf_log_error_raw(vln_uint_t level, vln_conf_t *cf, vln_err_t err,
    const char *fmt, ...)
{
    u_char    errstr[VLN_MAX_CONF_ERRSTR], *p, *last;
    va_list   args;

    last = errstr + VLN_MAX_CONF_ERRSTR;

    va_start(args, fmt);
    p = vln_vslprintf(errstr, last, fmt, args);
    va_end(args);

    if (err) {
        p = vln_log_errno(p, last, err);
    }

    if (cf->conf_file == NULL) {
        vln_log_error(level, cf->log, 0, "%*s", (size_t) (p - errstr),
                      errstr);
        return;
    }

    if (cf->conf_file->file.fd == VLN_INVALID_FILE) {
        vln_log_error(level, cf->log, 0, "%*s in command line",
                      (size_t) (p - errstr), errstr);
        return;
    }

    vln_log_error(level, cf->log, 0, "%*s in %s:%ui",
                  (size_t) (p - errstr), errstr,
                  cf->conf_file->file.name.data, cf->conf_file->line);
}


static void
vln_conf_flush_files(vln_cycle_t *cycle)
{
    vln_uint_t         i;
    vln_list_part_t   *part;
    vln_open_file_t   *file;

    vln_log_debug(VLN_LOG_DEBUG_CORE, cycle->log, 0, "flush files");

    part = &cycle->open_files.part;
    file = (vln_open_file_t *) part->elts;

    for (i = 0; /* void */ ; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            file = (vln_open_file_t *) part->elts;
            i = 0;
        }

        if (file[i].flush) {
            file[i].flush(&file[i], cycle->log);
        }
    }
}
