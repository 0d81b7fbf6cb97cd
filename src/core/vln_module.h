/*
 * Modules: the module record, the built-in module list, module numbering
 * and the modules a configuration loads from libraries.
 *
 * The record layout, the version number and the signature text are the
 * binary interface a module library must match: every field is 64 bits
 * wide and a library built against another layout is refused by its
 * signature before any of its fields is trusted.
 */
#ifndef VLN_MODULE_H
#define VLN_MODULE_H

/* Index fields hold this until the module is numbered. */
#define VLN_MODULE_UNSET_INDEX  ((vln_uint_t) -1)

#define VLN_MODULE_SIGNATURE    "8,4,8,0100000111010000000100111111101110"

/* How many modules the libraries of one configuration may add. */
#define VLN_MAX_DYNAMIC_MODULES  128

/* The head and tail every module record starts and ends with. */
#define VLN_MODULE_V1                                                         \
    VLN_MODULE_UNSET_INDEX, VLN_MODULE_UNSET_INDEX,                           \
    NULL, 0, 0, vln_version, VLN_MODULE_SIGNATURE

#define VLN_MODULE_V1_PADDING  0, 0, 0, 0, 0, 0, 0, 0

/* Type tags: four ASCII letters stored from the lowest byte up. */
#define VLN_CORE_MODULE         0x45524F43      /* "CORE" */
#define VLN_CONF_MODULE         0x464E4F43      /* "CONF" */
#define VLN_EVENT_MODULE        0x544E5645      /* "EVNT" */
#define VLN_HTTP_MODULE         0x50545448      /* "HTTP" */
#define VLN_MAIL_MODULE         0x4C49414D      /* "MAIL" */
#define VLN_STREAM_MODULE       0x4D525453      /* "STRM" */

struct vln_module_s {
    /* position among the modules of the same type: the module's slot in
     * its block's configuration arrays */
    vln_uint_t             ctx_index;
    /* position in the cycle's configuration array */
    vln_uint_t             index;

    const char            *name;      /* filled in from the names array */

    vln_uint_t             spare0;
    vln_uint_t             spare1;

    vln_uint_t             version;
    const char            *signature;

    void                  *ctx;       /* the type's table of callbacks */
    vln_command_t         *commands;  /* directive table, or null */
    vln_uint_t             type;      /* VLN_*_MODULE */

    vln_int_t            (*init_master)(vln_log_t *log);     /* never run */
    vln_int_t            (*init_module)(vln_cycle_t *cycle);
    vln_int_t            (*init_process)(vln_cycle_t *cycle);
    vln_int_t            (*init_thread)(vln_cycle_t *cycle); /* never run */
    void                 (*exit_thread)(vln_cycle_t *cycle); /* never run */
    void                 (*exit_process)(vln_cycle_t *cycle);
    void                 (*exit_master)(vln_cycle_t *cycle);

    uintptr_t              spare_hook0;
    uintptr_t              spare_hook1;
    uintptr_t              spare_hook2;
    uintptr_t              spare_hook3;
    uintptr_t              spare_hook4;
    uintptr_t              spare_hook5;
    uintptr_t              spare_hook6;
    uintptr_t              spare_hook7;
};

/* The context of a CORE module. */
typedef struct {
    vln_str_t              name;
    /* the module's configuration record from the cycle's pool, or null */
    void                *(*create_conf)(vln_cycle_t *cycle);
    /* applies defaults: VLN_CONF_OK or VLN_CONF_ERROR */
    char                *(*init_conf)(vln_cycle_t *cycle, void *conf);
} vln_core_module_t;


/*
 * Numbers the built-in modules: each gets its position as its global
 * index and its name from vln_module_names; sets vln_max_module to the
 * built-in count plus the room for loaded modules.  Always VLN_OK.
 */
vln_int_t vln_preinit_modules(void);

/*
 * Gives cycle a zeroed, null-terminated array of vln_max_module + 1
 * module pointers holding the built-in modules, and sets modules_n.
 * VLN_OK, or VLN_ERROR when the pool is exhausted.
 */
vln_int_t vln_cycle_modules(vln_cycle_t *cycle);

/*
 * Runs every module's init_module hook in array order; VLN_ERROR at the
 * first hook that fails, else VLN_OK.
 */
vln_int_t vln_init_modules(vln_cycle_t *cycle);

/*
 * Gives every module of the type a context index and returns how many
 * context slots a block of that type must allocate.  Indexes survive in
 * the static records, so a reload keeps them and the new cycle's records
 * line up with the old one's; a new module takes the lowest index unused
 * in either cycle.  No module may be added to the cycle afterwards.
 */
vln_int_t vln_count_modules(vln_cycle_t *cycle, vln_uint_t type);

/*
 * Adds module, read from the library file, to cf's cycle: checks its
 * version, signature and name, numbers it, places it before the modules
 * that order (the library's null-terminated list, or null) names after
 * it, and for a CORE module creates its configuration.  Errors are
 * logged through vln_conf_log_error.  VLN_OK or VLN_ERROR.
 */
vln_int_t vln_add_module(vln_conf_t *cf, vln_str_t *file,
    vln_module_t *module, char **order);

/*
 * The handler of "load_module": loads the library named by the argument
 * (relative to the prefix) and adds every module it exports.  Refused once
 * a block has numbered the modules ("is specified too late").
 */
char *vln_load_module(vln_conf_t *cf, vln_command_t *cmd, void *conf);

/*
 * The built-in modules and their names, in their fixed order, each ended
 * by a null pointer.  A module library exports arrays of these names and
 * types (and optionally "vln_module_order", the null-terminated names its
 * modules must precede), with C linkage.
 */
extern "C" {
extern vln_module_t  *vln_modules[];
extern const char    *vln_module_names[];
}

/* Module slots of a cycle: the built-in count plus 128. */
extern vln_uint_t     vln_max_module;
/* The number of built-in modules. */
extern vln_uint_t     vln_modules_n;

/* A module's record in an array of configurations indexed globally. */
#define vln_get_conf(conf_ctx, module)  (conf_ctx)[(module).index]

#endif /* VLN_MODULE_H */
