/*
 * Configuration files: the parser state handed to directive handlers,
 * directive tables with their type flags, the file being read, the dump
 * of every file read, and the open-file record shared by every log and
 * writer that names the same file.
 */
#ifndef VLN_CONF_FILE_H
#define VLN_CONF_FILE_H

/*
 * Directive type flags.  The low byte counts arguments: bit n set means
 * "takes exactly n arguments", and several bits may be combined.
 */
#define VLN_CONF_NOARGS      0x00000001
#define VLN_CONF_TAKE1       0x00000002
#define VLN_CONF_TAKE2       0x00000004
#define VLN_CONF_TAKE3       0x00000008
#define VLN_CONF_TAKE4       0x00000010
#define VLN_CONF_TAKE5       0x00000020
#define VLN_CONF_TAKE6       0x00000040
#define VLN_CONF_TAKE7       0x00000080

/* the directive's name and at most 7 arguments */
#define VLN_CONF_MAX_ARGS    8

#define VLN_CONF_TAKE12      (VLN_CONF_TAKE1|VLN_CONF_TAKE2)
#define VLN_CONF_TAKE13      (VLN_CONF_TAKE1|VLN_CONF_TAKE3)
#define VLN_CONF_TAKE23      (VLN_CONF_TAKE2|VLN_CONF_TAKE3)
#define VLN_CONF_TAKE123     (VLN_CONF_TAKE1|VLN_CONF_TAKE2|VLN_CONF_TAKE3)
#define VLN_CONF_TAKE1234    (VLN_CONF_TAKE1|VLN_CONF_TAKE2|VLN_CONF_TAKE3   \
                              |VLN_CONF_TAKE4)

#define VLN_CONF_ARGS_NUMBER 0x000000ff
#define VLN_CONF_BLOCK       0x00000100     /* followed by "{" */
#define VLN_CONF_FLAG        0x00000200     /* one argument: on or off */
#define VLN_CONF_ANY         0x00000400
#define VLN_CONF_1MORE       0x00000800
#define VLN_CONF_2MORE       0x00001000

/* the handler gets the module's own record from the context array */
#define VLN_DIRECT_CONF      0x00010000

/* Context bits live in the top byte; each block type defines its own. */
#define VLN_MAIN_CONF        0x01000000
#define VLN_ANY_CONF         0xFF000000


/* Field values that mean "not given at this level". */
#define VLN_CONF_UNSET       -1
#define VLN_CONF_UNSET_UINT  (vln_uint_t) -1
#define VLN_CONF_UNSET_PTR   (void *) -1
#define VLN_CONF_UNSET_SIZE  (size_t) -1
#define VLN_CONF_UNSET_MSEC  (vln_msec_t) -1

/* Results of directive handlers and configuration callbacks; any other
 * result is a short message the parser reports after the directive's
 * name. */
#define VLN_CONF_OK          nullptr
#define VLN_CONF_ERROR       (char *) -1

/* Results of the tokenizer beside VLN_OK and VLN_ERROR. */
#define VLN_CONF_BLOCK_START 1
#define VLN_CONF_BLOCK_DONE  2
#define VLN_CONF_FILE_DONE   3

/* The longest word, and the read buffer that must hold one whole. */
#define VLN_CONF_BUFFER      4096


/* A directive handler: VLN_CONF_OK, VLN_CONF_ERROR once it has logged the
 * error itself, or a short message. */
typedef char *(*vln_conf_set_pt)(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

/* One entry of a module's directive table; the table ends with
 * vln_null_command. */
struct vln_command_s {
    vln_str_t             name;
    vln_uint_t            type;       /* argument, kind and context bits */
    vln_conf_set_pt       set;
    /* for block-level directives: which configuration array of the
     * block's context record holds the module's record (the position of
     * that array's pointer in the context record) */
    vln_uint_t            conf;
    /* where a generic setter writes, within the module's record */
    vln_uint_t            offset;
    void                 *post;
};

#define vln_null_command  { vln_null_string, 0, NULL, 0, 0, NULL }


typedef struct vln_buf_s  vln_buf_t;

/* The file being read.  An invalid handle marks the -g text. */
typedef struct vln_conf_file_s {
    vln_file_t            file;
    vln_buf_t            *buffer;
    vln_buf_t            *dump;       /* where the text is copied, or null */
    vln_uint_t            line;       /* from 1 */
} vln_conf_file_t;

/* One file of the cycle's configuration dump (-T). */
typedef struct {
    vln_str_t             name;       /* full name */
    vln_buf_t            *buffer;     /* the file's whole text */
} vln_conf_dump_t;


/* Takes every directive line of a block instead of the directive tables;
 * cmd is null. */
typedef char *(*vln_conf_handler_pt)(vln_conf_t *cf, vln_command_t *dummy,
    void *conf);

/* The parser state.  Block handlers copy it, change it and restore it. */
struct vln_conf_s {
    char                 *name;       /* not read by the parser */
    vln_array_t          *args;       /* of vln_str_t; 0 is the name */

    vln_cycle_t          *cycle;
    vln_pool_t           *pool;       /* words and configuration records */
    /* destroyed once the cycle is complete */
    vln_pool_t           *temp_pool;
    vln_conf_file_t      *conf_file;  /* null while no file is open */
    vln_log_t            *log;

    /* the cycle's configuration array at the main level, the block's
     * context record inside a block */
    void                 *ctx;
    vln_uint_t            module_type;
    vln_uint_t            cmd_type;   /* context bits of this level */

    vln_conf_handler_pt   handler;
    void                 *handler_conf;
};


typedef void (*vln_open_file_flush_pt)(vln_open_file_t *file, vln_log_t *log);

/*
 * One element of the cycle's open-files list.  fd stays invalid until the
 * cycle opens the file; the empty name stands for standard error and its
 * record holds the standard error handle.
 */
struct vln_open_file_s {
    vln_fd_t                 fd;
    vln_str_t                name;        /* full name, zero-terminated */

    /* set by buffered writers (access logs) so the cycle can flush them */
    vln_open_file_flush_pt   flush;
    void                    *data;
};


/*
 * Reads filename (which must be zero-terminated) when it is not null;
 * otherwise the rest of the current block, or the -g text when the
 * current file's handle is invalid.  Every directive read goes to its
 * module's handler.  VLN_CONF_OK, or VLN_CONF_ERROR once the error has
 * been logged with its file and line.
 */
char *vln_conf_parse(vln_conf_t *cf, vln_str_t *filename);

/* Reads the cycle's -g text, if any, as directives of the main level. */
char *vln_conf_param(vln_conf_t *cf);

/* The handler of "include": one file, or every file a pattern matches,
 * in name order. */
char *vln_conf_include(vln_conf_t *cf, vln_command_t *cmd, void *conf);

/*
 * Makes name absolute in place against the cycle's configuration prefix
 * (conf_prefix set) or its prefix.  VLN_OK or VLN_ERROR.
 */
vln_int_t vln_conf_full_name(vln_cycle_t *cycle, vln_str_t *name,
    vln_uint_t conf_prefix);

/*
 * The cycle's open-file record for name, made absolute against the
 * prefix; one record per full name.  The empty name always gives a new
 * record on the standard error handle.  Null on allocation failure.
 */
vln_open_file_t *vln_conf_open_file(vln_cycle_t *cycle, vln_str_t *name);

/*
 * Logs a parser or directive message: the formatted text (1024 bytes at
 * most), the system error when err is not 0, then " in FILE:LINE", or
 * " in command line" for the -g text.
 */
void vln_conf_log_error_raw(vln_uint_t level, vln_conf_t *cf, vln_err_t err,
    const char *fmt, ...);

template <typename... A>
inline void
vln_conf_log_error(vln_uint_t level, vln_conf_t *cf, vln_err_t err,
    vln_fmt<A...> fmt, A... args)
{
    vln_conf_log_error_raw(level, cf, err, fmt.fmt, args...);
}

/*
 * The parser's own steps, shared by its files.  vln_conf_read_token reads
 * the next directive's words into cf->args: VLN_OK at ";",
 * VLN_CONF_BLOCK_START at "{", VLN_CONF_BLOCK_DONE at "}",
 * VLN_CONF_FILE_DONE at the end of the text, VLN_ERROR once logged.
 * vln_conf_handler runs the words read as a directive; last is how they
 * ended.  VLN_OK or VLN_ERROR once logged.
 */
vln_int_t vln_conf_read_token(vln_conf_t *cf);
vln_int_t vln_conf_handler(vln_conf_t *cf, vln_int_t last);

extern vln_module_t  vln_conf_module;

#endif /* VLN_CONF_FILE_H */
