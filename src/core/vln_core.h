/*
 * The core header: result codes, the shared record names and every core
 * interface.  Server code includes this one header.
 */
#ifndef VLN_CORE_H
#define VLN_CORE_H

#include "vln_config.h"

/* Gives the core its shared vocabulary: record names, handler types and result codes, followed by
   the core interfaces. The names and codes stand before the includes because the headers below can
   then use them whatever their own order. The typedefs only announce the structs, which is enough
   for pointers; code that reads members or takes a size needs the full definition. */
typedef struct vln_module_s          vln_module_t;
typedef struct vln_conf_s            vln_conf_t;
typedef struct vln_cycle_s           vln_cycle_t;
typedef struct vln_pool_s            vln_pool_t;
typedef struct vln_chain_s           vln_chain_t;
typedef struct vln_log_s             vln_log_t;
typedef struct vln_open_file_s       vln_open_file_t;
typedef struct vln_command_s         vln_command_t;
/* A second name for the same struct as vln_command_t, so the two are one type and pointers to them
   mix without a cast. */
typedef struct vln_command_s         vln_directive_t;
typedef struct vln_file_s            vln_file_t;
typedef struct vln_event_s           vln_event_t;
typedef struct vln_event_aio_s       vln_event_aio_t;
typedef struct vln_connection_s      vln_connection_t;
typedef struct vln_thread_task_s     vln_thread_task_t;
typedef struct vln_ssl_s             vln_ssl_t;
typedef struct vln_proxy_protocol_s  vln_proxy_protocol_t;
typedef struct vln_ssl_connection_s  vln_ssl_connection_t;
typedef struct vln_udp_connection_s  vln_udp_connection_t;

/* Handlers get only a pointer to their event or connection, so any other state has to be reached
   through that record. */
typedef void (*vln_event_handler_pt)(vln_event_t *ev);
typedef void (*vln_connection_handler_pt)(vln_connection_t *c);

#define  VLN_OK          0
/* The codes other than VLN_OK are negative, so a function that yields a count or a number can
   report failure in the same return value, as vln_atoi does for vln_set_worker_processes. */
#define  VLN_ERROR      -1
#define  VLN_AGAIN      -2
#define  VLN_BUSY       -3
#define  VLN_DONE       -4
#define  VLN_DECLINED   -5
#define  VLN_ABORT      -6

#include "vln_os.h"
#include "vln_errno.h"
#include "vln_time.h"
#include "vln_string.h"
#include "vln_files.h"
#include "vln_printf.h"
#include "vln_atomic.h"
#include "vln_queue.h"
#include "vln_rbtree.h"
#include "vln_radix_tree.h"
#include "vln_times.h"
#include "vln_log.h"
#include "vln_os_init.h"
#include "vln_palloc.h"
#include "vln_file.h"
#include "vln_array.h"
#include "vln_list.h"
#include "vln_buf.h"
#include "vln_inet.h"
#include "vln_socket.h"
#include "vln_os_io.h"
#include "vln_connection.h"
#include "vln_event.h"
#include "vln_hash.h"
#include "vln_crc32.h"
#include "vln_murmurhash.h"
#include "vln_siphash.h"
#include "vln_md5.h"
#include "vln_sha1.h"
#include "vln_regex.h"
#include "vln_shmtx.h"
#include "vln_slab.h"
#include "vln_shmem.h"
#include "vln_thread.h"
#include "vln_exec.h"
#include "vln_conf_file.h"
#include "vln_parse.h"
#include "vln_parse_time.h"
#include "vln_conf_setters.h"
#include "vln_log_conf.h"
#include "vln_syslog.h"
#include "vln_proxy_protocol.h"
#include "vln_open_file_cache.h"
#include "vln_file_conf.h"
#include "vln_module.h"
#include "vln_cycle.h"
#include "vln_event_timer.h"
#include "vln_event_posted.h"
#include "vln_event_core.h"


#endif /* VLN_CORE_H */
