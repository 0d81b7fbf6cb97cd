/*
 * How HTTP modules take part in the http block: the callback table of
 * their module context, the record of one configuration level, the
 * context bits of HTTP directives and the accessors of a module's
 * records at each level.
 */
#ifndef VLN_HTTP_CONFIG_H
#define VLN_HTTP_CONFIG_H

typedef struct vln_http_conf_ctx_s  vln_http_conf_ctx_t;

/* One configuration level: each array has vln_http_max_module slots,
 * indexed by an HTTP module's ctx_index; a module without the matching
 * create callback leaves its slot null. */
struct vln_http_conf_ctx_s {
    void        **main_conf;
    void        **srv_conf;
    void        **loc_conf;
};

/* The context of every HTTP module; each slot may be null. */
typedef struct {
    /* VLN_OK, or anything else to fail the block */
    vln_int_t   (*preconfiguration)(vln_conf_t *cf);
    vln_int_t   (*postconfiguration)(vln_conf_t *cf);

    /* a new record, or null to fail the block without a message */
    void       *(*create_main_conf)(vln_conf_t *cf);
    /* null, the error marker or a message */
    char       *(*init_main_conf)(vln_conf_t *cf, void *conf);

    void       *(*create_srv_conf)(vln_conf_t *cf);
    char       *(*merge_srv_conf)(vln_conf_t *cf, void *prev, void *conf);

    void       *(*create_loc_conf)(vln_conf_t *cf);
    char       *(*merge_loc_conf)(vln_conf_t *cf, void *prev, void *conf);
} vln_http_module_t;


/* Where an HTTP directive may stand (the top byte of its type). */
#define VLN_HTTP_MAIN_CONF        0x02000000
#define VLN_HTTP_SRV_CONF         0x04000000
#define VLN_HTTP_LOC_CONF         0x08000000
#define VLN_HTTP_UPS_CONF         0x10000000
#define VLN_HTTP_SIF_CONF         0x20000000
#define VLN_HTTP_LIF_CONF         0x40000000
#define VLN_HTTP_LMT_CONF         0x80000000

/* Which array of the current level a directive's handler receives. */
#define VLN_HTTP_MAIN_CONF_OFFSET  offsetof(vln_http_conf_ctx_t, main_conf)
#define VLN_HTTP_SRV_CONF_OFFSET   offsetof(vln_http_conf_ctx_t, srv_conf)
#define VLN_HTTP_LOC_CONF_OFFSET   offsetof(vln_http_conf_ctx_t, loc_conf)


/* A module's record at the level being read (cf) or of a level record. */
#define vln_http_conf_get_module_main_conf(cf, module)                        \
    (((vln_http_conf_ctx_t *) (cf)->ctx)->main_conf[(module).ctx_index])
#define vln_http_conf_get_module_srv_conf(cf, module)                         \
    (((vln_http_conf_ctx_t *) (cf)->ctx)->srv_conf[(module).ctx_index])
#define vln_http_conf_get_module_loc_conf(cf, module)                         \
    (((vln_http_conf_ctx_t *) (cf)->ctx)->loc_conf[(module).ctx_index])

/* The HTTP main level of a cycle, once the http block was read: null
 * when the configuration has no http block. */
#define vln_http_cycle_get_module_main_conf(cycle, module)                    \
    ((cycle)->conf_ctx[vln_http_module.index]                                 \
     ? ((vln_http_conf_ctx_t *) (cycle)->conf_ctx[vln_http_module.index])    \
           ->main_conf[(module).ctx_index]                                    \
     : NULL)


/* The number of HTTP modules: the size of every level's arrays. */
extern vln_uint_t    vln_http_max_module;

extern vln_module_t  vln_http_module;


/*
 * The setter of MIME-type list directives (gzip_types and the like): the
 * slot is a vln_array_t * of vln_hash_key_t, null while unset and
 * VLN_HTTP_TYPES_ANY after "*".  cmd->post may point to a vln_str_t that
 * starts a new list.  Equal types are warned about and kept once.
 */
char *vln_http_types_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf);

/* The type list of filters that work on HTML by default: "text/html". */
extern vln_str_t  vln_http_html_default_types[];

/* A list "*": every content type matches. */
#define VLN_HTTP_TYPES_ANY  ((vln_array_t *) -1)

/*
 * *types becomes a new list of the texts of defaults, which ends with an
 * empty text.  VLN_OK or VLN_ERROR.
 */
vln_int_t vln_http_set_default_types(vln_conf_t *cf, vln_array_t **types,
    vln_str_t *defaults);

/*
 * The merge of a type list and its hash: a level's own list gives its
 * hash (none for "*", which matches everything); otherwise the enclosing
 * level's hash is built when needed (from defaults when no level set a
 * list) and shared.  VLN_CONF_OK or VLN_CONF_ERROR.
 */
char *vln_http_merge_types(vln_conf_t *cf, vln_array_t **keys,
    vln_hash_t *types_hash, vln_array_t **prev_keys,
    vln_hash_t *prev_types_hash, vln_str_t *default_types);

#endif /* VLN_HTTP_CONFIG_H */
