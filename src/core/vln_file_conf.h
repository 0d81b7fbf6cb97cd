/*
 * Directives and registry of the directories that hold temporary and
 * cache files, and the access-rights directive.
 */
#ifndef VLN_FILE_CONF_H
#define VLN_FILE_CONF_H

/*
 * Setter of a path directive: a directory and up to three level widths
 * ("proxy_temp_path /var/tmp/p 1 2").  The slot is a vln_path_t *, null
 * while unset; the widths must be positive and together at most 10.
 * The path is registered with vln_add_path.
 */
char *vln_conf_set_path_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf);

/*
 * Merge of a path slot: keeps a set path, else inherits prev, else
 * registers the default that init describes (its name made absolute
 * against the prefix).  VLN_CONF_OK or VLN_CONF_ERROR.
 */
char *vln_conf_merge_path_value(vln_conf_t *cf, vln_path_t **path,
    vln_path_t *prev, vln_path_init_t *init);

/*
 * Registers *slot in the cycle's paths.  A directory already registered
 * with the same owner and levels replaces *slot with the registered
 * path; with another owner or other levels it is an error (logged).
 * VLN_OK or VLN_ERROR.
 */
vln_int_t vln_add_path(vln_conf_t *cf, vln_path_t **slot);

/* Creates the directory of every registered path; one that exists is
 * fine.  VLN_OK, or VLN_ERROR once the failure has been logged. */
vln_int_t vln_create_paths(vln_cycle_t *cycle);

/*
 * Setter of access rights: 1 to 3 words "user:", "group:" or "all:"
 * followed by "rw" or "r"; unless a user word is given the user gets
 * rw.  The slot is a vln_uint_t, VLN_CONF_UNSET_UINT while unset.
 */
char *vln_conf_set_access_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

#endif /* VLN_FILE_CONF_H */
