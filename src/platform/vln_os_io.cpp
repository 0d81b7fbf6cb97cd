/*
 * The plain I/O table and the current one.
 */
#include "vln_core.h"


vln_os_io_t  vln_os_io = {
    vln_wsarecv,
    vln_wsarecv_chain,
    vln_udp_wsarecv,
    vln_wsasend,
    vln_udp_wsasend,
    vln_udp_wsasend_chain,
    vln_wsasend_chain,
    0
};

vln_os_io_t  vln_io;
