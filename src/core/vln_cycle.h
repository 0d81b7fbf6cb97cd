/*
 * The cycle: one configuration generation and everything it owns.
 */
#ifndef VLN_CYCLE_H
#define VLN_CYCLE_H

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
 * Builds a new cycle from old_cycle (at start the bootstrap cycle):
 * creates every CORE module's configuration, reads the -g text and the
 * configuration file, and applies the CORE modules' defaults.  Returns
 * the new cycle, or null once the failure has been logged; the old cycle
 * is left as it was.
 */
vln_cycle_t *vln_init_cycle(vln_cycle_t *old_cycle);

#endif /* VLN_CYCLE_H */
