/*
 * The HTTP core module's record and its directive table.  The records
 * and their merges are in vln_http_core_conf.cpp; the blocks, listen and
 * server names and the other special directives in the files named in
 * vln_http_core_handlers.h.
 */
#include "vln_http_core_handlers.h"


// Hooks the check of send_lowat to its directive. The table entry passes the address of this
// record in its last field, and the generic size setter, having parsed and stored the number,
// calls the handler with the address of the stored field. The handler therefore sees a size_t and
// not the text of the argument, and it may change the value, as this one does by writing 0. The
// directive has to stay on a setter that stores a size_t, because the handler casts the pointer
// without a check.
static vln_conf_post_t  vln_http_core_lowat_post = {
    vln_http_core_lowat_check
};

// One record serves both connection_pool_size and request_pool_size, since the handler knows the
// field only by the address it is given and its messages do not name the directive. As with
// send_lowat, the number is stored first and checked afterwards, so an error returned by the
// handler has to stop the load. The defaults used when neither directive is present do not come
// through here, as the handler runs only for a directive that was actually read.
static vln_conf_post_t  vln_http_core_pool_size_p = {
    vln_http_core_pool_size
};


// Words of client_body_in_file_only and the values they stand for. The directive has a third word
// beside "on" and "off", so it uses the enum setter and takes one argument, not the flag type. The
// entry with the null string ends the table: the setter gets just an address, without a count, and
// would read past the array without that entry. New words go in front of it. The same holds for
// the other word tables below.
static vln_conf_enum_t  vln_http_core_request_body_in_file[] = {
    { vln_string("off"), VLN_HTTP_REQUEST_BODY_FILE_OFF },
    { vln_string("on"), VLN_HTTP_REQUEST_BODY_FILE_ON },
    { vln_string("clean"), VLN_HTTP_REQUEST_BODY_FILE_CLEAN },
    { vln_null_string, 0 }
};

// Words of satisfy. The enum setter stores the constant of the matching word in a single field, so
// one directive selects either "all" or "any" and never a mixture; a word that is in neither entry
// is a configuration error. The table is found through the last field of the directive's entry,
// where &vln_http_core_satisfy is the address of the array and so also that of its first element.
static vln_conf_enum_t  vln_http_core_satisfy[] = {
    { vln_string("all"), VLN_HTTP_SATISFY_ALL },
    { vln_string("any"), VLN_HTTP_SATISFY_ANY },
    { vln_null_string, 0 }
};

// Words of lingering_close. "always" is a separate value beside "on", so code that reads the field
// has to compare it with the constants and not merely test it for being nonzero, which would treat
// the two alike. The related lingering_time and lingering_timeout are plain times with setters of
// their own and do not pass through this table.
static vln_conf_enum_t  vln_http_core_lingering_close[] = {
    { vln_string("off"), VLN_HTTP_LINGERING_OFF },
    { vln_string("on"), VLN_HTTP_LINGERING_ON },
    { vln_string("always"), VLN_HTTP_LINGERING_ALWAYS },
    { vln_null_string, 0 }
};

// Words of server_tokens. "build" is a third choice beside "on" and "off", which is why the
// directive is declared with VLN_CONF_TAKE1 and the enum setter although it looks like a flag.
// Changing it to VLN_CONF_FLAG would make "build" an invalid argument. The constants, not the
// positions in the table, are what gets stored, so the entries may be reordered as long as the
// null one stays last.
static vln_conf_enum_t  vln_http_core_server_tokens[] = {
    { vln_string("off"), VLN_HTTP_SERVER_TOKENS_OFF },
    { vln_string("on"), VLN_HTTP_SERVER_TOKENS_ON },
    { vln_string("build"), VLN_HTTP_SERVER_TOKENS_BUILD },
    { vln_null_string, 0 }
};

// Words of if_modified_since. There is no "on" here: a configuration has to say which comparison
// it wants, "exact" or "before", or turn the check off. The words are configuration syntax, so
// renaming one would break existing configuration files, while the constant beside it can be
// changed freely together with the code that reads it.
static vln_conf_enum_t  vln_http_core_if_modified_since[] = {
    { vln_string("off"), VLN_HTTP_IMS_OFF },
    { vln_string("exact"), VLN_HTTP_IMS_EXACT },
    { vln_string("before"), VLN_HTTP_IMS_BEFORE },
    { vln_null_string, 0 }
};

// Words of gzip_http_version. The numbers are the major version times 1000 plus the minor one:
// "1.0" gives 1 * 1000 + 0 = 1000 and "1.1" gives 1 * 1000 + 1 = 1001. In this form a later
// version is a larger integer, so a minimum can be tested with one comparison. They have to follow
// the same scheme as the version kept for a request. The words are matched as text and not parsed,
// so "1" or "2.0" is refused even though it could be written in the same way.
static vln_conf_enum_t  vln_http_gzip_http_version[] = {
    { vln_string("1.0"), 1000 },
    { vln_string("1.1"), 1001 },
    { vln_null_string, 0 }
};

// Words of keepalive_disable, each with a bit mask and not a plain value. The bitmask setter
// combines the masks of the arguments with OR, so "msie6 safari" leaves the bits of both in one
// field. The directive is declared with VLN_CONF_TAKE12, which limits it to two of the three
// words; a further browser would need a wider argument count as well as a new entry. "none" has a
// constant of its own, so that an explicit choice of nothing can be told from a directive that was
// not given.
static vln_conf_bitmask_t  vln_http_core_keepalive_disable[] = {
    { vln_string("none"),
      VLN_HTTP_KEEPALIVE_DISABLE_NONE },
    { vln_string("msie6"),
      VLN_HTTP_KEEPALIVE_DISABLE_MSIE6 },
    { vln_string("safari"),
      VLN_HTTP_KEEPALIVE_DISABLE_SAFARI },
    { vln_null_string, 0 }
};

// Words of gzip_proxied, combined with OR in the same way. VLN_CONF_1MORE sets no limit of two
// here, so a line such as "expired no-cache auth" collects three masks in the field. The spelling
// is part of the configuration syntax and is not uniform: "no-cache" and "no-store" have a hyphen,
// "no_last_modified" and "no_etag" an underscore. A new condition needs a mask that does not
// overlap the others, or it could not be tested separately.
static vln_conf_bitmask_t  vln_http_gzip_proxied_mask[] = {
    { vln_string("off"), VLN_HTTP_GZIP_PROXIED_OFF },
    { vln_string("expired"),
      VLN_HTTP_GZIP_PROXIED_EXPIRED },
    { vln_string("no-cache"),
      VLN_HTTP_GZIP_PROXIED_NO_CACHE },
    { vln_string("no-store"),
      VLN_HTTP_GZIP_PROXIED_NO_STORE },
    { vln_string("private"),
      VLN_HTTP_GZIP_PROXIED_PRIVATE },
    { vln_string("no_last_modified"),
      VLN_HTTP_GZIP_PROXIED_NO_LM },
    { vln_string("no_etag"),
      VLN_HTTP_GZIP_PROXIED_NO_ETAG },
    { vln_string("auth"), VLN_HTTP_GZIP_PROXIED_AUTH },
    { vln_string("any"), VLN_HTTP_GZIP_PROXIED_ANY },
    { vln_null_string, 0 }
};


// Each entry gives the name, the contexts and argument count, the setter, the record passed as
// conf, the offset of the field and the setter's extra data. For the generic setters the record
// and the structure in offsetof must agree, or the value lands in the wrong memory. Special
// handlers cast conf and pick the field themselves, so their offset is mostly 0. They also index
// the arguments without checking, relying on the count declared here: error_page needs
// VLN_CONF_2MORE. VLN_HTTP_LIF_CONF marks the few directives also allowed inside "if" in a
// location. vln_null_command must stay last.
static vln_command_t  vln_http_core_commands[] = {

    { vln_string("variables_hash_max_size"),
      VLN_HTTP_MAIN_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_MAIN_CONF_OFFSET,
      offsetof(vln_http_core_main_conf_t, variables_hash_max_size),
      NULL },

    { vln_string("variables_hash_bucket_size"),
      VLN_HTTP_MAIN_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_MAIN_CONF_OFFSET,
      offsetof(vln_http_core_main_conf_t, variables_hash_bucket_size),
      NULL },

    { vln_string("server_names_hash_max_size"),
      VLN_HTTP_MAIN_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_MAIN_CONF_OFFSET,
      offsetof(vln_http_core_main_conf_t, server_names_hash_max_size),
      NULL },

    { vln_string("server_names_hash_bucket_size"),
      VLN_HTTP_MAIN_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_MAIN_CONF_OFFSET,
      offsetof(vln_http_core_main_conf_t, server_names_hash_bucket_size),
      NULL },

    { vln_string("server"),
      VLN_HTTP_MAIN_CONF|VLN_CONF_BLOCK|VLN_CONF_NOARGS,
      vln_http_core_server,
      0,
      0,
      NULL },

    { vln_string("connection_pool_size"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_HTTP_SRV_CONF_OFFSET,
      offsetof(vln_http_core_srv_conf_t, connection_pool_size),
      &vln_http_core_pool_size_p },

    { vln_string("request_pool_size"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_HTTP_SRV_CONF_OFFSET,
      offsetof(vln_http_core_srv_conf_t, request_pool_size),
      &vln_http_core_pool_size_p },

    { vln_string("client_header_timeout"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_msec_slot,
      VLN_HTTP_SRV_CONF_OFFSET,
      offsetof(vln_http_core_srv_conf_t, client_header_timeout),
      NULL },

    { vln_string("client_header_buffer_size"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_HTTP_SRV_CONF_OFFSET,
      offsetof(vln_http_core_srv_conf_t, client_header_buffer_size),
      NULL },

    { vln_string("large_client_header_buffers"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_CONF_TAKE2,
      vln_conf_set_bufs_slot,
      VLN_HTTP_SRV_CONF_OFFSET,
      offsetof(vln_http_core_srv_conf_t, large_client_header_buffers),
      NULL },

    { vln_string("max_headers"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_SRV_CONF_OFFSET,
      offsetof(vln_http_core_srv_conf_t, max_headers),
      NULL },

    { vln_string("ignore_invalid_headers"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_SRV_CONF_OFFSET,
      offsetof(vln_http_core_srv_conf_t, ignore_invalid_headers),
      NULL },

    { vln_string("merge_slashes"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_SRV_CONF_OFFSET,
      offsetof(vln_http_core_srv_conf_t, merge_slashes),
      NULL },

    { vln_string("underscores_in_headers"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_SRV_CONF_OFFSET,
      offsetof(vln_http_core_srv_conf_t, underscores_in_headers),
      NULL },

    { vln_string("location"),
      VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_BLOCK|VLN_CONF_TAKE12,
      vln_http_core_location,
      VLN_HTTP_SRV_CONF_OFFSET,
      0,
      NULL },

    { vln_string("listen"),
      VLN_HTTP_SRV_CONF|VLN_CONF_1MORE,
      vln_http_core_listen,
      VLN_HTTP_SRV_CONF_OFFSET,
      0,
      NULL },

    { vln_string("server_name"),
      VLN_HTTP_SRV_CONF|VLN_CONF_1MORE,
      vln_http_core_server_name,
      VLN_HTTP_SRV_CONF_OFFSET,
      0,
      NULL },

    { vln_string("types_hash_max_size"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, types_hash_max_size),
      NULL },

    { vln_string("types_hash_bucket_size"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, types_hash_bucket_size),
      NULL },

    { vln_string("types"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_BLOCK|VLN_CONF_NOARGS,
      vln_http_core_types,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("default_type"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_str_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, default_type),
      NULL },

    { vln_string("root"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF|VLN_CONF_TAKE1,
      vln_http_core_root,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("alias"),
      VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_http_core_root,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("limit_except"),
      VLN_HTTP_LOC_CONF|VLN_CONF_BLOCK|VLN_CONF_1MORE,
      vln_http_core_limit_except,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("client_max_body_size"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_off_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, client_max_body_size),
      NULL },

    { vln_string("client_body_buffer_size"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, client_body_buffer_size),
      NULL },

    { vln_string("client_body_timeout"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_msec_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, client_body_timeout),
      NULL },

    { vln_string("client_body_temp_path"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1234,
      vln_conf_set_path_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, client_body_temp_path),
      NULL },

    { vln_string("client_body_in_file_only"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_enum_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, client_body_in_file_only),
      &vln_http_core_request_body_in_file },

    { vln_string("client_body_in_single_buffer"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, client_body_in_single_buffer),
      NULL },

    { vln_string("sendfile"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, sendfile),
      NULL },

    { vln_string("sendfile_max_chunk"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, sendfile_max_chunk),
      NULL },

    { vln_string("subrequest_output_buffer_size"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, subrequest_output_buffer_size),
      NULL },

    { vln_string("aio"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_http_core_set_aio,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("aio_write"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, aio_write),
      NULL },

    { vln_string("read_ahead"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, read_ahead),
      NULL },

    { vln_string("directio"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_http_core_directio,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("directio_alignment"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_off_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, directio_alignment),
      NULL },

    { vln_string("tcp_nopush"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, tcp_nopush),
      NULL },

    { vln_string("tcp_nodelay"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, tcp_nodelay),
      NULL },

    { vln_string("send_timeout"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_msec_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, send_timeout),
      NULL },

    { vln_string("send_lowat"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, send_lowat),
      &vln_http_core_lowat_post },

    { vln_string("postpone_output"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_size_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, postpone_output),
      NULL },

    { vln_string("limit_rate"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF|VLN_CONF_TAKE1,
      vln_http_set_complex_value_size_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, limit_rate),
      NULL },

    { vln_string("limit_rate_after"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF|VLN_CONF_TAKE1,
      vln_http_set_complex_value_size_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, limit_rate_after),
      NULL },

    { vln_string("keepalive_time"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_msec_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, keepalive_time),
      NULL },

    { vln_string("keepalive_timeout"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE12,
      vln_http_core_keepalive,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("keepalive_min_timeout"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_msec_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, keepalive_min_timeout),
      NULL },

    { vln_string("keepalive_requests"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, keepalive_requests),
      NULL },

    { vln_string("keepalive_disable"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE12,
      vln_conf_set_bitmask_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, keepalive_disable),
      &vln_http_core_keepalive_disable },

    { vln_string("satisfy"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_enum_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, satisfy),
      &vln_http_core_satisfy },

    { vln_string("auth_delay"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_msec_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, auth_delay),
      NULL },

    { vln_string("internal"),
      VLN_HTTP_LOC_CONF|VLN_CONF_NOARGS,
      vln_http_core_internal,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("lingering_close"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_enum_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, lingering_close),
      &vln_http_core_lingering_close },

    { vln_string("lingering_time"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_msec_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, lingering_time),
      NULL },

    { vln_string("lingering_timeout"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_msec_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, lingering_timeout),
      NULL },

    { vln_string("reset_timedout_connection"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, reset_timedout_connection),
      NULL },

    { vln_string("absolute_redirect"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, absolute_redirect),
      NULL },

    { vln_string("server_name_in_redirect"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, server_name_in_redirect),
      NULL },

    { vln_string("port_in_redirect"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, port_in_redirect),
      NULL },

    { vln_string("msie_padding"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, msie_padding),
      NULL },

    { vln_string("msie_refresh"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, msie_refresh),
      NULL },

    { vln_string("log_not_found"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, log_not_found),
      NULL },

    { vln_string("log_subrequest"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, log_subrequest),
      NULL },

    { vln_string("recursive_error_pages"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, recursive_error_pages),
      NULL },

    { vln_string("server_tokens"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_enum_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, server_tokens),
      &vln_http_core_server_tokens },

    { vln_string("if_modified_since"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_enum_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, if_modified_since),
      &vln_http_core_if_modified_since },

    { vln_string("max_ranges"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, max_ranges),
      NULL },

    { vln_string("chunked_transfer_encoding"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, chunked_transfer_encoding),
      NULL },

    { vln_string("etag"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, etag),
      NULL },

    { vln_string("early_hints"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_1MORE,
      vln_http_set_predicate_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, early_hints),
      NULL },

    { vln_string("error_page"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF|VLN_CONF_2MORE,
      vln_http_core_error_page,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("post_action"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF|VLN_CONF_TAKE1,
      vln_conf_set_str_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, post_action),
      NULL },

    { vln_string("error_log"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_1MORE,
      vln_http_core_error_log,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("open_file_cache"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE12,
      vln_http_core_open_file_cache,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, open_file_cache),
      NULL },

    { vln_string("open_file_cache_valid"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_sec_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, open_file_cache_valid),
      NULL },

    { vln_string("open_file_cache_min_uses"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, open_file_cache_min_uses),
      NULL },

    { vln_string("open_file_cache_errors"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, open_file_cache_errors),
      NULL },

    { vln_string("open_file_cache_events"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, open_file_cache_events),
      NULL },

    { vln_string("resolver"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_1MORE,
      vln_http_core_resolver,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("resolver_timeout"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_msec_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, resolver_timeout),
      NULL },

    { vln_string("gzip_vary"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, gzip_vary),
      NULL },

    { vln_string("gzip_http_version"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_enum_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, gzip_http_version),
      &vln_http_gzip_http_version },

    { vln_string("gzip_proxied"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_1MORE,
      vln_conf_set_bitmask_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_core_loc_conf_t, gzip_proxied),
      &vln_http_gzip_proxied_mask },

    { vln_string("gzip_disable"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_1MORE,
      vln_http_core_gzip_disable,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    vln_null_command
};


/* Request bodies end in the save filter; body filter modules go in
 * front of it. */
static vln_int_t
vln_http_core_postconfiguration(vln_conf_t *cf)
{
    (void) cf;

    // A plain assignment: the previous value is not saved, since this filter is the end of the
    // chain. It must therefore run before the postconfiguration of the body filter modules, which
    // save the current top and put themselves in its place. A filter installed earlier would be
    // cut off here and never called. The pointer is global, so it is set again on each
    // configuration load, which also starts the chain afresh.
    vln_http_top_request_body_filter = vln_http_request_body_save_filter;

    return VLN_OK;
}


// The callbacks are matched by position, so an absent one would have to be NULL and not left out.
// The core variables are added before the configuration is parsed, so that directives can refer to
// them. The create functions also run before the directives of their level, and the handlers
// depend on the initial marks: keepalive_timeout, aio, directio and internal must start as unset
// values, root.data and error_pages as NULL. A field created with another value would make its
// first directive look like a duplicate. The merges come after parsing and receive the parent's
// record and the child's.
static vln_http_module_t  vln_http_core_module_ctx = {
    vln_http_variables_add_core_vars,      /* preconfiguration */
    vln_http_core_postconfiguration,       /* postconfiguration */

    vln_http_core_create_main_conf,        /* create main configuration */
    vln_http_core_init_main_conf,          /* init main configuration */

    vln_http_core_create_srv_conf,         /* create server configuration */
    vln_http_core_merge_srv_conf,          /* merge server configuration */

    vln_http_core_create_loc_conf,         /* create location configuration */
    vln_http_core_merge_loc_conf           /* merge location configuration */
};


// The method name as a counted string, with a length of 3 that leaves out the terminating NUL. It
// is not static, unlike the tables above, so other files can share this one object by declaring it
// extern. Since it is shared and writable, code that points a request's method at it must not
// modify it in place.
vln_str_t  vln_http_core_get_method = vln_string("GET");


// Ties the directive table and the callbacks together under the symbol by which the rest of the
// program refers to this module. The type VLN_HTTP_MODULE tells the configuration code that the
// context is a vln_http_module_t, so the two have to be changed together. The master, process and
// thread hooks are all NULL: the work of this module's record is done while the configuration is
// loaded, and nothing is started or released with a process. The fields are positional, so a hook
// has to replace the NULL in its own place.
vln_module_t  vln_http_core_module = {
    VLN_MODULE_V1,
    &vln_http_core_module_ctx,             /* module context */
    vln_http_core_commands,                /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};
