/*
 * Generic directive setters: one handler per kind of value, storing into
 * the field at the directive's offset in the module's configuration
 * record, with optional post data (a check or a table of words).
 *
 * A field still holding its unset marker (VLN_CONF_UNSET*) was not given
 * at its level; the merge macros below give it the enclosing level's
 * value, or the default when that is unset too.
 */
#ifndef VLN_CONF_SETTERS_H
#define VLN_CONF_SETTERS_H

/* Checks or transforms a stored value; post is the directive's post
 * data, data the address of the field (for the array setters, of the new
 * element).  VLN_CONF_OK, VLN_CONF_ERROR or a message. */
typedef char *(*vln_conf_post_handler_pt)(vln_conf_t *cf, void *post,
    void *data);

/* Post data of the setters that take it: its first field is always the
 * handler. */
typedef struct {
    vln_conf_post_handler_pt  post_handler;
} vln_conf_post_t;

/* A directive kept under an old name: post handler vln_conf_deprecated. */
typedef struct {
    vln_conf_post_handler_pt  post_handler;
    const char               *old_name;
    const char               *new_name;
} vln_conf_deprecated_t;

/* Bounds of a number: post handler vln_conf_check_num_bounds; high -1
 * means no upper bound. */
typedef struct {
    vln_conf_post_handler_pt  post_handler;
    vln_int_t                 low;
    vln_int_t                 high;
} vln_conf_num_bounds_t;

/* A row of the allowed words of an enumeration; a table ends with an
 * empty name. */
typedef struct {
    vln_str_t                 name;
    vln_uint_t                value;
} vln_conf_enum_t;

/* A row of the words of a bit mask; a table ends with an empty name. */
typedef struct {
    vln_str_t                 name;
    vln_uint_t                mask;
} vln_conf_bitmask_t;

/* vln_bufs_t, the count and size of buffers, comes with the buffers. */


/*
 * The setters.  Each reads its arguments from cf->args (element 1 is the
 * first) and writes the field at conf + cmd->offset.  A field already
 * given at this level makes them return "is duplicate"; a bad value
 * gives "invalid value" or "invalid number" (the failure value -1 is
 * stored first), unless the setter says it logs its own message and
 * returns VLN_CONF_ERROR.
 */

/* "on" 1, "off" 0 (any case) into a vln_flag_t; other words are logged
 * and give VLN_CONF_ERROR.  Post handler: yes. */
char *vln_conf_set_flag_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf);

/* The argument into a vln_str_t (given when its data is set).  Post
 * handler: yes. */
char *vln_conf_set_str_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf);

/* Appends the argument to a vln_array_t * of vln_str_t, created from
 * cf's pool while the field holds VLN_CONF_UNSET_PTR.  Never duplicate.
 * Post handler: yes, with the new element. */
char *vln_conf_set_str_array_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

/* Appends key and value (arguments 1 and 2) to a vln_array_t * of
 * vln_keyval_t, created while the field is null or unset.  Post handler:
 * yes, with the new element. */
char *vln_conf_set_keyval_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

/* vln_atoi into a vln_int_t; "invalid number".  Post handler: yes. */
char *vln_conf_set_num_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf);

/* vln_parse_size into a size_t.  Post handler: yes. */
char *vln_conf_set_size_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf);

/* vln_parse_offset into a vln_off_t.  Post handler: yes. */
char *vln_conf_set_off_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf);

/* vln_parse_time in milliseconds into a vln_msec_t.  Post handler: yes. */
char *vln_conf_set_msec_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf);

/* vln_parse_time in seconds into a vln_time_sec_t.  Post handler: yes. */
char *vln_conf_set_sec_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf);

/* Count and size (arguments 1 and 2) into a vln_bufs_t, given when num
 * is not 0; a count or size of 0 is invalid too. */
char *vln_conf_set_bufs_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf);

/* The value of the row of the vln_conf_enum_t table (cmd->post) whose
 * name is the argument, into a vln_uint_t; a word of no row is logged
 * and gives VLN_CONF_ERROR. */
char *vln_conf_set_enum_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf);

/* ORs into a vln_uint_t the mask of each argument's row of the
 * vln_conf_bitmask_t table (cmd->post); never duplicate, but a mask
 * already present is warned about.  A word of no row is logged and gives
 * VLN_CONF_ERROR. */
char *vln_conf_set_bitmask_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


/* Post handler of vln_conf_deprecated_t: warns with the new name and
 * succeeds. */
char *vln_conf_deprecated(vln_conf_t *cf, void *post, void *data);

/* Post handler of vln_conf_num_bounds_t: logs a value out of bounds and
 * gives VLN_CONF_ERROR. */
char *vln_conf_check_num_bounds(vln_conf_t *cf, void *post, void *data);


/* Defaults at the one level of a module (create-configuration, then
 * init-configuration). */
#define vln_conf_init_value(conf, default)                                    \
    if (conf == VLN_CONF_UNSET) {                                             \
        conf = default;                                                       \
    }

#define vln_conf_init_ptr_value(conf, default)                                \
    if (conf == VLN_CONF_UNSET_PTR) {                                         \
        conf = default;                                                       \
    }

#define vln_conf_init_uint_value(conf, default)                               \
    if (conf == VLN_CONF_UNSET_UINT) {                                        \
        conf = default;                                                       \
    }

#define vln_conf_init_size_value(conf, default)                               \
    if (conf == VLN_CONF_UNSET_SIZE) {                                        \
        conf = default;                                                       \
    }

#define vln_conf_init_msec_value(conf, default)                               \
    if (conf == VLN_CONF_UNSET_MSEC) {                                        \
        conf = default;                                                       \
    }


/* Merges of nested levels: an unset field takes prev, or default when
 * prev is unset too. */
#define vln_conf_merge_value(conf, prev, default)                             \
    if (conf == VLN_CONF_UNSET) {                                             \
        conf = (prev == VLN_CONF_UNSET) ? default : prev;                     \
    }

#define vln_conf_merge_ptr_value(conf, prev, default)                         \
    if (conf == VLN_CONF_UNSET_PTR) {                                         \
        conf = (prev == VLN_CONF_UNSET_PTR) ? default : prev;                 \
    }

#define vln_conf_merge_uint_value(conf, prev, default)                        \
    if (conf == VLN_CONF_UNSET_UINT) {                                        \
        conf = (prev == VLN_CONF_UNSET_UINT) ? default : prev;                \
    }

#define vln_conf_merge_msec_value(conf, prev, default)                        \
    if (conf == VLN_CONF_UNSET_MSEC) {                                        \
        conf = (prev == VLN_CONF_UNSET_MSEC) ? default : prev;                \
    }

#define vln_conf_merge_sec_value(conf, prev, default)                         \
    if (conf == VLN_CONF_UNSET) {                                             \
        conf = (prev == VLN_CONF_UNSET) ? default : prev;                     \
    }

#define vln_conf_merge_size_value(conf, prev, default)                        \
    if (conf == VLN_CONF_UNSET_SIZE) {                                        \
        conf = (prev == VLN_CONF_UNSET_SIZE) ? default : prev;                \
    }

#define vln_conf_merge_off_value(conf, prev, default)                         \
    if (conf == VLN_CONF_UNSET) {                                             \
        conf = (prev == VLN_CONF_UNSET) ? default : prev;                     \
    }

/* Strings count as unset while their data is null. */
#define vln_conf_merge_str_value(conf, prev, default)                         \
    if (conf.data == NULL) {                                                  \
        if (prev.data) {                                                      \
            conf.len = prev.len;                                              \
            conf.data = prev.data;                                            \
        } else {                                                              \
            conf.len = sizeof(default) - 1;                                   \
            conf.data = (u_char *) default;                                   \
        }                                                                     \
    }

#define vln_conf_merge_bufs_value(conf, prev, default_num, default_size)      \
    if (conf.num == 0) {                                                      \
        if (prev.num) {                                                       \
            conf.num = prev.num;                                              \
            conf.size = prev.size;                                            \
        } else {                                                              \
            conf.num = default_num;                                           \
            conf.size = default_size;                                         \
        }                                                                     \
    }

/* A bit mask is unset while it is 0.  Tables put VLN_CONF_BITMASK_SET in
 * every row's mask, so a level that gave the directive never reads as
 * unset. */
#define VLN_CONF_BITMASK_SET  1

#define vln_conf_merge_bitmask_value(conf, prev, default)                     \
    if (conf == 0) {                                                          \
        conf = (prev == 0) ? default : prev;                                  \
    }

#endif /* VLN_CONF_SETTERS_H */
