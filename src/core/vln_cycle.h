/*
 * The cycle: one configuration generation and everything it owns.
 */
#ifndef VLN_CYCLE_H
#define VLN_CYCLE_H


typedef struct vln_shm_zone_s  vln_shm_zone_t;

/*
 * A zone's init callback: data is the previous cycle's data of the zone
 * when the zone is handed over or made anew for the same owner, else
 * null.  Sets zone->data; VLN_OK or VLN_ERROR.
 */
typedef vln_int_t (*vln_shm_zone_init_pt)(vln_shm_zone_t *zone, void *data);

/* One element of the cycle's shared_memory list. */
struct vln_shm_zone_s {
    void                     *data;    /* the owner's, set by init */
    vln_shm_t                 shm;
    vln_shm_zone_init_pt      init;
    /* the owner: a module record or the owner's configuration */
    void                     *tag;
    void                     *sync;    /* the zone user's */
    /* never take over the previous cycle's mapping of the zone */
    vln_uint_t                noreuse;
    /* no slab header: the owner lays the zone out itself */
    vln_uint_t                noslab;
    /* the owner's release of what a dead process pid held in the zone
     * beyond its mutex; null when there is nothing of the kind */
    void                    (*reap)(vln_shm_zone_t *zone, vln_pid_t pid,
                                    vln_log_t *log);
};


struct vln_cycle_s {
    /* each module's configuration record, by the module's global index */
    void                  ****conf_ctx;
    vln_pool_t               *pool;         /* 16384-byte blocks */

    /* the previous cycle's log while building, then &new_log */
    vln_log_t                *log;
    vln_log_t                 new_log;      /* head of the error-log chain */

    vln_uint_t                log_use_stderr;

    vln_connection_t        **files;        /* not used on this platform */
    vln_connection_t         *free_connections;
    vln_uint_t                free_connection_n;

    vln_module_t            **modules;
    vln_uint_t                modules_n;
    vln_uint_t                modules_used; /* no module may be added */

    vln_queue_t               reusable_connections_queue;
    vln_uint_t                reusable_connections_n;
    vln_time_sec_t            connections_reuse_time;

    vln_array_t               listening;    /* of vln_listening_t */
    vln_array_t               paths;        /* of vln_path_t * */

    vln_array_t               config_dump;  /* of vln_conf_dump_t */
    vln_rbtree_t              config_dump_rbtree;
    vln_rbtree_node_t         config_dump_sentinel;

    vln_list_t                open_files;   /* of vln_open_file_t */
    vln_list_t                shared_memory; /* of vln_shm_zone_t */

    vln_uint_t                connection_n;
    vln_uint_t                files_n;      /* not used on this platform */

    vln_connection_t         *connections;
    vln_event_t              *read_events;
    vln_event_t              *write_events;

    vln_cycle_t              *old_cycle;    /* null once committed */

    vln_str_t                 conf_file;    /* zero-terminated */
    vln_str_t                 conf_param;
    vln_str_t                 conf_prefix;
    vln_str_t                 prefix;
    vln_str_t                 error_log;    /* empty: standard error */
    vln_str_t                 lock_file;    /* not used on this platform */
    vln_str_t                 hostname;     /* lower case */
};


/*
 * Builds a new cycle from old_cycle (at start the bootstrap cycle, on a
 * reload the current one): reads the configuration, then creates its
 * paths, opens its files and logs, maps its shared zones (taking over the
 * old cycle's zones of the same name, owner and size), takes over the old
 * cycle's listening sockets of the same address and opens the others,
 * and runs every module's init_module hook.  What the old cycle held and
 * the new one did not take over is then released, and the old cycle's
 * pool destroyed.  A signaller's cycle stops once the CORE modules have
 * their settings and leaves old_cycle alone.  Returns the new cycle, or
 * null once the failure has been logged, with everything the build
 * opened given back and the old cycle as it was.  A failing init_module
 * hook ends the process with exit code 1.
 */
vln_cycle_t *vln_init_cycle(vln_cycle_t *old_cycle);

/*
 * Declares the zone name of size bytes for the owner tag in cf's cycle,
 * or finds the one already declared.  Size 0 leaves the size to another
 * declaration; a zone declared with 0 takes the first non-zero size
 * given later.  The caller sets init (and noreuse or noslab when
 * needed).  The zone, or null after an emerg message when the name is
 * declared for another owner or with another size.
 */
vln_shm_zone_t *vln_shared_memory_add(vln_conf_t *cf, vln_str_t *name,
    size_t size, void *tag);

#endif /* VLN_CYCLE_H */
