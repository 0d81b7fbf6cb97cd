/*
 * The gzip filter's configuration and per-response state, between its
 * directives, its filters and its variable.
 */
#ifndef VLN_HTTP_GZIP_FILTER_H
#define VLN_HTTP_GZIP_FILTER_H

#include "vln_http_filters.h"

#include <zlib.h>


/* Carries the settings that the filters read and the state that takes one response from its header
   to the end of its body. In the context, in feeds zlib, output buffers circle through out, busy
   and free, and preallocated and free_mem describe the block that the stream's memory is cut from. */
typedef struct {
    vln_flag_t           enable;
    vln_flag_t           no_buffer;

    vln_hash_t           types;

    vln_bufs_t           bufs;

    size_t               postpone_gzipping;
    vln_int_t            level;
    /* An upper limit: a short body of known length lowers the context's copy, not this one. */
    size_t               wbits;
    size_t               memlevel;
    ssize_t              min_length;

    vln_array_t         *types_keys;
} vln_http_gzip_conf_t;


typedef struct {
    vln_chain_t         *in;
    vln_chain_t         *free;
    vln_chain_t         *busy;
    vln_chain_t         *out;
    /* Where the next output link is attached; has to point at out itself whenever out is empty. */
    vln_chain_t        **last_out;

    vln_chain_t         *copied;
    vln_chain_t         *copy_buf;

    vln_buf_t           *in_buf;
    vln_buf_t           *out_buf;
    vln_int_t            bufs;

    void                *preallocated;
    char                *free_mem;
    size_t               allocated;

    int                  wbits;
    int                  memlevel;

    /* A zlib flush value; Z_FINISH, the largest used here, is 4 and fits. */
    unsigned             flush:4;
    unsigned             redo:1;
    unsigned             done:1;
    unsigned             nomem:1;
    unsigned             buffering:1;
    unsigned             large_state:1;
    unsigned             state_allocated:1;

    size_t               zin;
    size_t               zout;

    z_stream             zstream;
    vln_http_request_t  *request;
} vln_http_gzip_ctx_t;


extern vln_module_t   vln_http_gzip_filter_module;
extern vln_command_t  vln_http_gzip_filter_commands[];

void *vln_http_gzip_create_conf(vln_conf_t *cf);
char *vln_http_gzip_merge_conf(vln_conf_t *cf, void *parent, void *child);

/* Registers $gzip_ratio.  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_gzip_add_variables(vln_conf_t *cf);

#endif /* VLN_HTTP_GZIP_FILTER_H */
