/*
 * The steps of building a cycle that live outside vln_cycle.cpp: shared
 * zones, open files, listening sockets and the pid file.  Each step works
 * on the cycle being built (cycle) and the one it replaces (old); the
 * bootstrap cycle stands for old at start.  Only the cycle builder and
 * its tests call these.
 */
#ifndef VLN_CYCLE_STEPS_H
#define VLN_CYCLE_STEPS_H

/* The cycle's pool and the parser's temporary pool. */
#define VLN_CYCLE_POOL_SIZE  16384

/* Whether old is the bootstrap cycle of start-up (no configuration). */
#define vln_is_init_cycle(cycle)  ((cycle)->conf_ctx == NULL)


/* Copies the prefixes, the configuration file's and the default error
 * log's names (zero-terminated) and the -g text from old.  VLN_OK or
 * VLN_ERROR. */
vln_int_t vln_cycle_copy_names(vln_cycle_t *cycle, vln_cycle_t *old);

/* Creates the containers that directives fill (paths, the dump, open
 * files, shared zones, listening records, conf_ctx), sized after old's.
 * VLN_OK or VLN_ERROR. */
vln_int_t vln_cycle_containers(vln_cycle_t *cycle, vln_cycle_t *old);

/* The host name in lower case; VLN_ERROR after an emerg message. */
vln_int_t vln_cycle_hostname(vln_cycle_t *cycle);

/* Every CORE module's create_conf, in order.  VLN_OK or VLN_ERROR. */
vln_int_t vln_cycle_create_confs(vln_cycle_t *cycle);

/* Sets up the parser state conf (its temporary pool included) and reads
 * the -g text, then the configuration file.  VLN_OK, or VLN_ERROR once
 * the error is logged; conf->temp_pool is the caller's to destroy. */
vln_int_t vln_cycle_read_conf(vln_cycle_t *cycle, vln_conf_t *conf);

/* Every CORE module's init_conf, in order.  VLN_OK or VLN_ERROR. */
vln_int_t vln_cycle_init_confs(vln_cycle_t *cycle);


/*
 * Maps every zone of cycle, in list order: a zone that old holds under
 * the same name, tag and size is handed over, any other is mapped anew
 * with its slab header made or checked, and each zone's init callback
 * runs.  A zone that would have to be mapped anew while old still holds
 * a zone of that name fails (the mapping name does not change with size
 * or owner, so the new mapping would be the old one).  VLN_OK, or
 * VLN_ERROR after an emerg message; zones mapped so far stay mapped for
 * vln_cycle_free_new_zones.
 */
vln_int_t vln_cycle_init_zones(vln_cycle_t *cycle, vln_cycle_t *old);

/* Whether zone (of the new cycle) takes over ozone's mapping: the same
 * name, tag and size, and the new zone may reuse a mapping. */
vln_uint_t vln_cycle_zone_reused(vln_shm_zone_t *zone, vln_shm_zone_t *ozone);

/* After the commit: unmaps every zone of old that no zone of cycle took
 * over. */
void vln_cycle_free_old_zones(vln_cycle_t *cycle, vln_cycle_t *old);

/* Rollback: unmaps every zone of cycle that holds a view or a mapping
 * handle of its own (not one taken over from old). */
void vln_cycle_free_new_zones(vln_cycle_t *cycle, vln_cycle_t *old);


/*
 * Opens every named open file of cycle for appending, creating it when
 * missing.  VLN_OK, or VLN_ERROR after an emerg message; the files opened
 * so far stay open for vln_cycle_close_files.
 */
vln_int_t vln_cycle_open_files(vln_cycle_t *cycle);

/* Closes every open file of cycle that has a handle other than standard
 * error; failures are logged on log at emerg. */
void vln_cycle_close_files(vln_cycle_t *cycle, vln_log_t *log);


/*
 * Hands the sockets of old's listening records to the records of cycle
 * with the same type and address: the new record takes the socket and
 * points previous at the old one; with the same protocol the old record
 * is marked remain (kept open), with another the new record gets
 * protocol_changed (a new socket will be opened); a backlog that differs
 * sets listen.
 */
void vln_cycle_take_over_listening(vln_cycle_t *cycle, vln_cycle_t *old);

/* After the commit: closes every socket of old that was not handed over. */
void vln_cycle_close_old_listening(vln_cycle_t *cycle, vln_cycle_t *old);

/* Rollback: closes the sockets this build opened itself, never the ones
 * handed over from old. */
void vln_cycle_close_new_listening(vln_cycle_t *cycle);


/*
 * The pid file of a reload whose pid name changed: the new file is
 * written and the old one deleted.  Runs only once the new cycle is
 * committed, so that a reload that fails later keeps the running
 * master's pid file; when the new file cannot be written the old one is
 * kept.
 */
void vln_cycle_move_pidfile(vln_cycle_t *cycle, vln_cycle_t *old);

#if VLN_TEST_HANDLER
/* Adds the test build's zone and path directives to cf's cycle.  VLN_OK
 * or VLN_ERROR. */
vln_int_t vln_cycle_add_test_module(vln_conf_t *cf);
#endif

#endif /* VLN_CYCLE_STEPS_H */
