/*
 * The built-in modules in their fixed order.
 *
 * The order is part of the server's behaviour: configuration callbacks
 * run in it, phase handlers and filters are chained from it (backwards),
 * and the parser looks for a directive in it.  Global indexes are the
 * positions here, so this list is written once and never reordered; a
 * module whose code does not exist yet stands here as an empty record
 * (name, type, index only) so that no index moves when it arrives.
 */
#include "vln_core.h"


/*
 * Stand-ins for modules not written yet.  Each is weak, so the module's
 * own file can define the real record while its line here still stands;
 * the owner deletes the line when moving the record into its file.
 */
#define VLN_MODULE_STANDIN(name, type)                                        \
    __attribute__((weak)) vln_module_t  name = {                              \
        VLN_MODULE_V1, NULL, NULL, type,                                      \
        NULL, NULL, NULL, NULL, NULL, NULL, NULL,                             \
        VLN_MODULE_V1_PADDING                                                 \
    }


// These declarations let the table below take the address of records that are defined elsewhere.
// Nothing is read from a record here. The address of a module is a link-time constant, so the
// table is complete before any code runs, and a listed module that no linked object defines stops
// the build at the link step. The declarations follow the order of the table for easy comparison,
// but their own order has no effect. A module's number comes from its place in vln_modules, which
// makes vln_core_module index 0.
extern vln_module_t  vln_core_module;
extern vln_module_t  vln_errlog_module;
extern vln_module_t  vln_conf_module;
// No condition surrounds these entries or the others up to vln_stream_ssl_preread_module, so the
// OpenSSL, regex and event method modules hold their places in every build. Each therefore needs a
// record whatever the build options are. Wrapping one in a condition would shift the later ones:
// without the two OpenSSL entries, vln_regex_module would move from 5 to 3.
extern vln_module_t  vln_openssl_module;
extern vln_module_t  vln_openssl_cache_module;
extern vln_module_t  vln_regex_module;
// The module that gives a group its name stands in front of the group: this one at 6 before 7 to
// 10, vln_http_module at 11 before 12 to 75, vln_mail_module at 76 before 77 to 84, and
// vln_stream_module at 85 before 86 to 106. Since init_module hooks run in array order, a hook set
// on the leading module runs before those of its group, and if it fails theirs are not run at all.
extern vln_module_t  vln_events_module;
extern vln_module_t  vln_event_core_module;
extern vln_module_t  vln_iocp_module;
extern vln_module_t  vln_select_module;
extern vln_module_t  vln_poll_module;
// A record in the cycle's configuration array is reached through the global index, so vln_get_conf
// with this module reads slot 11. The index is a different number from ctx_index, which counts
// only modules of the same type and selects a slot inside a block. Using one in place of the other
// reads another module's record.
extern vln_module_t  vln_http_module;
// The parser searches in table order, so when two modules accept a directive of the same name in
// the same place, the one listed earlier is found first. Standing at 12, this module is searched
// before the other HTTP modules that follow it.
extern vln_module_t  vln_http_core_module;
extern vln_module_t  vln_http_log_module;
extern vln_module_t  vln_http_upstream_module;
extern vln_module_t  vln_http_v2_module;
// Handlers are chained backwards, so among modules that register in the same phase the higher
// index is asked first. For the run that starts here that means random_index (21), index (20),
// autoindex (19), dav (18), gzip_static (17) and finally static (16). A handler placed below 16
// would be reached only after static has passed the request on.
extern vln_module_t  vln_http_static_module;
extern vln_module_t  vln_http_gzip_static_module;
extern vln_module_t  vln_http_dav_module;
extern vln_module_t  vln_http_autoindex_module;
extern vln_module_t  vln_http_index_module;
extern vln_module_t  vln_http_random_index_module;
extern vln_module_t  vln_http_mirror_module;
extern vln_module_t  vln_http_try_files_module;
// The same backward rule decides which check sees a request first where these modules share a
// phase: access (26) comes before auth_basic (25), and auth_basic before auth_request (24).
// Swapping two lines in the table would change which check gets to answer first, with no error at
// build or start.
extern vln_module_t  vln_http_auth_request_module;
extern vln_module_t  vln_http_auth_basic_module;
extern vln_module_t  vln_http_access_module;
extern vln_module_t  vln_http_limit_conn_module;
extern vln_module_t  vln_http_limit_req_module;
extern vln_module_t  vln_http_realip_module;
extern vln_module_t  vln_http_geo_module;
extern vln_module_t  vln_http_map_module;
extern vln_module_t  vln_http_split_clients_module;
extern vln_module_t  vln_http_referer_module;
extern vln_module_t  vln_http_rewrite_module;
extern vln_module_t  vln_http_ssl_module;
extern vln_module_t  vln_http_proxy_module;
extern vln_module_t  vln_http_fastcgi_module;
extern vln_module_t  vln_http_uwsgi_module;
extern vln_module_t  vln_http_scgi_module;
extern vln_module_t  vln_http_grpc_module;
extern vln_module_t  vln_http_proxy_v2_module;
extern vln_module_t  vln_http_tunnel_module;
extern vln_module_t  vln_http_memcached_module;
extern vln_module_t  vln_http_empty_gif_module;
extern vln_module_t  vln_http_browser_module;
extern vln_module_t  vln_http_secure_link_module;
extern vln_module_t  vln_http_flv_module;
extern vln_module_t  vln_http_mp4_module;
// The modules that extend upstreams come well after vln_http_upstream_module, which is at 14.
// Configuration callbacks run in table order, so a callback here can rely on what the same
// callback of the upstream module has already set up, and keepalive (54), zone (55) and sticky
// (56) follow the balancing modules at 49 to 53.
extern vln_module_t  vln_http_upstream_hash_module;
extern vln_module_t  vln_http_upstream_ip_hash_module;
extern vln_module_t  vln_http_upstream_least_conn_module;
extern vln_module_t  vln_http_upstream_least_time_module;
extern vln_module_t  vln_http_upstream_random_module;
extern vln_module_t  vln_http_upstream_keepalive_module;
extern vln_module_t  vln_http_upstream_zone_module;
extern vln_module_t  vln_http_upstream_sticky_module;
extern vln_module_t  vln_http_stub_status_module;
// The filters start here at 58. Each filter that is added goes in front of those added before it,
// so the first one in the table is the last to run: write_filter ends the chain, and the filters
// with the highest indexes see a response first. A filter that must act on the output of another
// needs the lower index of the two.
extern vln_module_t  vln_http_write_filter_module;
extern vln_module_t  vln_http_header_filter_module;
extern vln_module_t  vln_http_chunked_filter_module;
extern vln_module_t  vln_http_v2_filter_module;
extern vln_module_t  vln_http_range_header_filter_module;
// As an example of the backward chain, gzip at 63 runs after sub (67), charset (66) and ssi (65),
// because all three have higher indexes. Moving gzip behind them in the table would make it run
// before them, and they would receive its output instead of supplying its input.
extern vln_module_t  vln_http_gzip_filter_module;
extern vln_module_t  vln_http_postpone_filter_module;
extern vln_module_t  vln_http_ssi_filter_module;
extern vln_module_t  vln_http_charset_filter_module;
extern vln_module_t  vln_http_sub_filter_module;
extern vln_module_t  vln_http_addition_filter_module;
extern vln_module_t  vln_http_gunzip_filter_module;
extern vln_module_t  vln_http_userid_filter_module;
extern vln_module_t  vln_http_headers_filter_module;
// A loaded library can place its own filter relative to a built-in one by name. If its
// vln_module_order lists this module after the new one, the new module goes ahead of this one in
// the cycle's array and so, by the backward chaining, runs after it. The names of built-in modules
// are therefore something libraries depend on, as well as text for messages.
extern vln_module_t  vln_http_copy_filter_module;
extern vln_module_t  vln_http_range_body_filter_module;
extern vln_module_t  vln_http_not_modified_filter_module;
extern vln_module_t  vln_http_slice_filter_module;
// Entries from here on show what an insertion costs. One more HTTP module added after slice (75)
// would move this module from 76 to 77, vln_stream_module from 85 to 86, and every later module by
// one. The names array would need the same insertion at the same place.
extern vln_module_t  vln_mail_module;
extern vln_module_t  vln_mail_core_module;
extern vln_module_t  vln_mail_ssl_module;
extern vln_module_t  vln_mail_pop3_module;
extern vln_module_t  vln_mail_imap_module;
extern vln_module_t  vln_mail_smtp_module;
extern vln_module_t  vln_mail_auth_http_module;
extern vln_module_t  vln_mail_proxy_module;
extern vln_module_t  vln_mail_realip_module;
extern vln_module_t  vln_stream_module;
extern vln_module_t  vln_stream_core_module;
extern vln_module_t  vln_stream_log_module;
extern vln_module_t  vln_stream_proxy_module;
extern vln_module_t  vln_stream_upstream_module;
extern vln_module_t  vln_stream_write_filter_module;
extern vln_module_t  vln_stream_ssl_module;
// Where these modules share a phase, access (94) runs before limit_conn (93), and limit_conn
// before realip (92). The HTTP list has access (26) and limit_conn (27) the other way round, so
// the two groups do not follow one pattern and should not be aligned with each other.
extern vln_module_t  vln_stream_realip_module;
extern vln_module_t  vln_stream_limit_conn_module;
extern vln_module_t  vln_stream_access_module;
extern vln_module_t  vln_stream_geo_module;
extern vln_module_t  vln_stream_map_module;
extern vln_module_t  vln_stream_split_clients_module;
extern vln_module_t  vln_stream_return_module;
extern vln_module_t  vln_stream_pass_module;
extern vln_module_t  vln_stream_set_module;
extern vln_module_t  vln_stream_upstream_hash_module;
extern vln_module_t  vln_stream_upstream_least_conn_module;
extern vln_module_t  vln_stream_upstream_least_time_module;
extern vln_module_t  vln_stream_upstream_random_module;
extern vln_module_t  vln_stream_upstream_zone_module;
// This is the last module of the normal build. Its index is 106, so there are 107 built-in
// modules. With the 128 places kept for loaded ones, vln_max_module becomes 235, and the array a
// cycle receives has 236 pointers, the extra one being the terminating null.
extern vln_module_t  vln_stream_ssl_preread_module;
#if VLN_TEST_HANDLER
/* the test build's own protocol, after every real module */
extern vln_module_t  vln_test_handler_module;
// The test modules are guarded by the same condition in three places: here, in vln_modules and in
// vln_module_names. All three must agree, or the arrays would differ in length. Because the four
// entries are appended, indexes 0 to 106 are the same in both builds. The test build has 111
// built-in modules, which makes vln_max_module 239 and a cycle's array 240 pointers long. When the
// condition is off nothing refers to these records, so they need not be linked.
extern vln_module_t  vln_http_test_module;
extern vln_module_t  vln_http_test_upstream_module;
extern vln_module_t  vln_stream_test_module;
#endif


// This expands to a complete record. Both index fields start as unset, the name is null until
// numbering fills it in, the version and signature are the usual ones, and the context, the
// directive table and all seven hooks are null. Its type is still HTTP, so it is given a context
// index and takes up a slot in each HTTP block like a finished module. Code that walks the HTTP
// modules must therefore test ctx before calling through it. If another object holds an ordinary
// definition, the linker takes that one and drops this.
VLN_MODULE_STANDIN(vln_http_fastcgi_module, VLN_HTTP_MODULE);


/*
 * Every module library exports arrays of these very names.  Kept out of
 * the program's exported symbols, so that a library's references to its
 * own arrays never resolve to the program's.
 */

__attribute__((visibility("hidden")))
vln_module_t  *vln_modules[] = {
    &vln_core_module,                                  /*   0 */
    &vln_errlog_module,                                /*   1 */
    &vln_conf_module,                                  /*   2 */
    &vln_openssl_module,                               /*   3 */
    &vln_openssl_cache_module,                         /*   4 */
    &vln_regex_module,                                 /*   5 */
    &vln_events_module,                                /*   6 */
    &vln_event_core_module,                            /*   7 */
    &vln_iocp_module,                                  /*   8 */
    &vln_select_module,                                /*   9 */
    &vln_poll_module,                                  /*  10 */
    &vln_http_module,                                  /*  11 */
    &vln_http_core_module,                             /*  12 */
    &vln_http_log_module,                              /*  13 */
    &vln_http_upstream_module,                         /*  14 */
    &vln_http_v2_module,                               /*  15 */
    &vln_http_static_module,                           /*  16 */
    &vln_http_gzip_static_module,                      /*  17 */
    &vln_http_dav_module,                              /*  18 */
    &vln_http_autoindex_module,                        /*  19 */
    &vln_http_index_module,                            /*  20 */
    &vln_http_random_index_module,                     /*  21 */
    &vln_http_mirror_module,                           /*  22 */
    &vln_http_try_files_module,                        /*  23 */
    &vln_http_auth_request_module,                     /*  24 */
    &vln_http_auth_basic_module,                       /*  25 */
    &vln_http_access_module,                           /*  26 */
    &vln_http_limit_conn_module,                       /*  27 */
    &vln_http_limit_req_module,                        /*  28 */
    &vln_http_realip_module,                           /*  29 */
    &vln_http_geo_module,                              /*  30 */
    &vln_http_map_module,                              /*  31 */
    &vln_http_split_clients_module,                    /*  32 */
    &vln_http_referer_module,                          /*  33 */
    &vln_http_rewrite_module,                          /*  34 */
    &vln_http_ssl_module,                              /*  35 */
    &vln_http_proxy_module,                            /*  36 */
    &vln_http_fastcgi_module,                          /*  37 */
    &vln_http_uwsgi_module,                            /*  38 */
    &vln_http_scgi_module,                             /*  39 */
    &vln_http_grpc_module,                             /*  40 */
    &vln_http_proxy_v2_module,                         /*  41 */
    &vln_http_tunnel_module,                           /*  42 */
    &vln_http_memcached_module,                        /*  43 */
    &vln_http_empty_gif_module,                        /*  44 */
    &vln_http_browser_module,                          /*  45 */
    &vln_http_secure_link_module,                      /*  46 */
    &vln_http_flv_module,                              /*  47 */
    &vln_http_mp4_module,                              /*  48 */
    &vln_http_upstream_hash_module,                    /*  49 */
    &vln_http_upstream_ip_hash_module,                 /*  50 */
    &vln_http_upstream_least_conn_module,              /*  51 */
    &vln_http_upstream_least_time_module,              /*  52 */
    &vln_http_upstream_random_module,                  /*  53 */
    &vln_http_upstream_keepalive_module,               /*  54 */
    &vln_http_upstream_zone_module,                    /*  55 */
    &vln_http_upstream_sticky_module,                  /*  56 */
    &vln_http_stub_status_module,                      /*  57 */
    &vln_http_write_filter_module,                     /*  58 */
    &vln_http_header_filter_module,                    /*  59 */
    &vln_http_chunked_filter_module,                   /*  60 */
    &vln_http_v2_filter_module,                        /*  61 */
    &vln_http_range_header_filter_module,              /*  62 */
    &vln_http_gzip_filter_module,                      /*  63 */
    &vln_http_postpone_filter_module,                  /*  64 */
    &vln_http_ssi_filter_module,                       /*  65 */
    &vln_http_charset_filter_module,                   /*  66 */
    &vln_http_sub_filter_module,                       /*  67 */
    &vln_http_addition_filter_module,                  /*  68 */
    &vln_http_gunzip_filter_module,                    /*  69 */
    &vln_http_userid_filter_module,                    /*  70 */
    &vln_http_headers_filter_module,                   /*  71 */
    &vln_http_copy_filter_module,                      /*  72 */
    &vln_http_range_body_filter_module,                /*  73 */
    &vln_http_not_modified_filter_module,              /*  74 */
    &vln_http_slice_filter_module,                     /*  75 */
    &vln_mail_module,                                  /*  76 */
    &vln_mail_core_module,                             /*  77 */
    &vln_mail_ssl_module,                              /*  78 */
    &vln_mail_pop3_module,                             /*  79 */
    &vln_mail_imap_module,                             /*  80 */
    &vln_mail_smtp_module,                             /*  81 */
    &vln_mail_auth_http_module,                        /*  82 */
    &vln_mail_proxy_module,                            /*  83 */
    &vln_mail_realip_module,                           /*  84 */
    &vln_stream_module,                                /*  85 */
    &vln_stream_core_module,                           /*  86 */
    &vln_stream_log_module,                            /*  87 */
    &vln_stream_proxy_module,                          /*  88 */
    &vln_stream_upstream_module,                       /*  89 */
    &vln_stream_write_filter_module,                   /*  90 */
    &vln_stream_ssl_module,                            /*  91 */
    &vln_stream_realip_module,                         /*  92 */
    &vln_stream_limit_conn_module,                     /*  93 */
    &vln_stream_access_module,                         /*  94 */
    &vln_stream_geo_module,                            /*  95 */
    &vln_stream_map_module,                            /*  96 */
    &vln_stream_split_clients_module,                  /*  97 */
    &vln_stream_return_module,                         /*  98 */
    &vln_stream_pass_module,                           /*  99 */
    &vln_stream_set_module,                            /* 100 */
    &vln_stream_upstream_hash_module,                  /* 101 */
    &vln_stream_upstream_least_conn_module,            /* 102 */
    &vln_stream_upstream_least_time_module,            /* 103 */
    &vln_stream_upstream_random_module,                /* 104 */
    &vln_stream_upstream_zone_module,                  /* 105 */
    &vln_stream_ssl_preread_module,                    /* 106 */
#if VLN_TEST_HANDLER
    &vln_test_handler_module,                          /* 107 */
    &vln_http_test_module,                             /* 108 */
    &vln_http_test_upstream_module,                    /* 109 */
    &vln_stream_test_module,                           /* 110 */
#endif
    NULL
};


// Names are matched to modules by position alone: entry 37 here names the record that
// vln_modules[37] points to, and numbering copies that pointer into the record. Leaving out one
// string would give each later module its neighbour's name and the last one a null, and the
// compiler would not notice. Both arrays must therefore change together and end at the same
// position, 107 in the normal build and 111 in the test build. The definition needs no extern "C"
// of its own, since it takes its linkage from the earlier declaration in the header.
__attribute__((visibility("hidden")))
const char  *vln_module_names[] = {
    "vln_core_module",                                 /*   0 */
    "vln_errlog_module",                               /*   1 */
    "vln_conf_module",                                 /*   2 */
    "vln_openssl_module",                              /*   3 */
    "vln_openssl_cache_module",                        /*   4 */
    "vln_regex_module",                                /*   5 */
    "vln_events_module",                               /*   6 */
    "vln_event_core_module",                           /*   7 */
    "vln_iocp_module",                                 /*   8 */
    "vln_select_module",                               /*   9 */
    "vln_poll_module",                                 /*  10 */
    "vln_http_module",                                 /*  11 */
    "vln_http_core_module",                            /*  12 */
    "vln_http_log_module",                             /*  13 */
    "vln_http_upstream_module",                        /*  14 */
    "vln_http_v2_module",                              /*  15 */
    "vln_http_static_module",                          /*  16 */
    "vln_http_gzip_static_module",                     /*  17 */
    "vln_http_dav_module",                             /*  18 */
    "vln_http_autoindex_module",                       /*  19 */
    "vln_http_index_module",                           /*  20 */
    "vln_http_random_index_module",                    /*  21 */
    "vln_http_mirror_module",                          /*  22 */
    "vln_http_try_files_module",                       /*  23 */
    "vln_http_auth_request_module",                    /*  24 */
    "vln_http_auth_basic_module",                      /*  25 */
    "vln_http_access_module",                          /*  26 */
    "vln_http_limit_conn_module",                      /*  27 */
    "vln_http_limit_req_module",                       /*  28 */
    "vln_http_realip_module",                          /*  29 */
    "vln_http_geo_module",                             /*  30 */
    "vln_http_map_module",                             /*  31 */
    "vln_http_split_clients_module",                   /*  32 */
    "vln_http_referer_module",                         /*  33 */
    "vln_http_rewrite_module",                         /*  34 */
    "vln_http_ssl_module",                             /*  35 */
    "vln_http_proxy_module",                           /*  36 */
    "vln_http_fastcgi_module",                         /*  37 */
    "vln_http_uwsgi_module",                           /*  38 */
    "vln_http_scgi_module",                            /*  39 */
    "vln_http_grpc_module",                            /*  40 */
    "vln_http_proxy_v2_module",                        /*  41 */
    "vln_http_tunnel_module",                          /*  42 */
    "vln_http_memcached_module",                       /*  43 */
    "vln_http_empty_gif_module",                       /*  44 */
    "vln_http_browser_module",                         /*  45 */
    "vln_http_secure_link_module",                     /*  46 */
    "vln_http_flv_module",                             /*  47 */
    "vln_http_mp4_module",                             /*  48 */
    "vln_http_upstream_hash_module",                   /*  49 */
    "vln_http_upstream_ip_hash_module",                /*  50 */
    "vln_http_upstream_least_conn_module",             /*  51 */
    "vln_http_upstream_least_time_module",             /*  52 */
    "vln_http_upstream_random_module",                 /*  53 */
    "vln_http_upstream_keepalive_module",              /*  54 */
    "vln_http_upstream_zone_module",                   /*  55 */
    "vln_http_upstream_sticky_module",                 /*  56 */
    "vln_http_stub_status_module",                     /*  57 */
    "vln_http_write_filter_module",                    /*  58 */
    "vln_http_header_filter_module",                   /*  59 */
    "vln_http_chunked_filter_module",                  /*  60 */
    "vln_http_v2_filter_module",                       /*  61 */
    "vln_http_range_header_filter_module",             /*  62 */
    "vln_http_gzip_filter_module",                     /*  63 */
    "vln_http_postpone_filter_module",                 /*  64 */
    "vln_http_ssi_filter_module",                      /*  65 */
    "vln_http_charset_filter_module",                  /*  66 */
    "vln_http_sub_filter_module",                      /*  67 */
    "vln_http_addition_filter_module",                 /*  68 */
    "vln_http_gunzip_filter_module",                   /*  69 */
    "vln_http_userid_filter_module",                   /*  70 */
    "vln_http_headers_filter_module",                  /*  71 */
    "vln_http_copy_filter_module",                     /*  72 */
    "vln_http_range_body_filter_module",               /*  73 */
    "vln_http_not_modified_filter_module",             /*  74 */
    "vln_http_slice_filter_module",                    /*  75 */
    "vln_mail_module",                                 /*  76 */
    "vln_mail_core_module",                            /*  77 */
    "vln_mail_ssl_module",                             /*  78 */
    "vln_mail_pop3_module",                            /*  79 */
    "vln_mail_imap_module",                            /*  80 */
    "vln_mail_smtp_module",                            /*  81 */
    "vln_mail_auth_http_module",                       /*  82 */
    "vln_mail_proxy_module",                           /*  83 */
    "vln_mail_realip_module",                          /*  84 */
    "vln_stream_module",                               /*  85 */
    "vln_stream_core_module",                          /*  86 */
    "vln_stream_log_module",                           /*  87 */
    "vln_stream_proxy_module",                         /*  88 */
    "vln_stream_upstream_module",                      /*  89 */
    "vln_stream_write_filter_module",                  /*  90 */
    "vln_stream_ssl_module",                           /*  91 */
    "vln_stream_realip_module",                        /*  92 */
    "vln_stream_limit_conn_module",                    /*  93 */
    "vln_stream_access_module",                        /*  94 */
    "vln_stream_geo_module",                           /*  95 */
    "vln_stream_map_module",                           /*  96 */
    "vln_stream_split_clients_module",                 /*  97 */
    "vln_stream_return_module",                        /*  98 */
    "vln_stream_pass_module",                          /*  99 */
    "vln_stream_set_module",                           /* 100 */
    "vln_stream_upstream_hash_module",                 /* 101 */
    "vln_stream_upstream_least_conn_module",           /* 102 */
    "vln_stream_upstream_least_time_module",           /* 103 */
    "vln_stream_upstream_random_module",               /* 104 */
    "vln_stream_upstream_zone_module",                 /* 105 */
    "vln_stream_ssl_preread_module",                   /* 106 */
#if VLN_TEST_HANDLER
    "vln_test_handler_module",                         /* 107 */
    "vln_http_test_module",                            /* 108 */
    "vln_http_test_upstream_module",                   /* 109 */
    "vln_stream_test_module",                          /* 110 */
#endif
    NULL
};
