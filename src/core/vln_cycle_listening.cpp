/*
 * Listening sockets across cycles.  A socket is never closed and bound
 * again while its address stays configured: the new cycle takes it over
 * from the old one, so the connections queued on it survive a reload and
 * the new workers get the very same socket.
 */
#include "vln_core.h"
#include "vln_cycle_steps.h"


static vln_listening_t *vln_cycle_old_listening(vln_cycle_t *old,
    vln_listening_t *ls);


void
vln_cycle_take_over_listening(vln_cycle_t *cycle, vln_cycle_t *old)
{
    vln_uint_t        i;
    vln_listening_t  *ls, *ols;

    if (old->listening.nelts == 0) {
        return;
    }

    /* a failed build may have left marks on the old records */
    ols = (vln_listening_t *) old->listening.elts;

    for (i = 0; i < old->listening.nelts; i++) {
        ols[i].remain = 0;
    }

    ls = (vln_listening_t *) cycle->listening.elts;

    for (i = 0; i < cycle->listening.nelts; i++) {

        ols = vln_cycle_old_listening(old, &ls[i]);
        if (ols == NULL) {
            continue;
        }

        ls[i].fd = ols->fd;
        ls[i].previous = ols;

        if (ls[i].protocol == ols->protocol) {
            ls[i].inherited = ols->inherited;
            ols->remain = 1;

        } else {
            ls[i].protocol_changed = 1;
        }

        if (ls[i].backlog != ols->backlog) {
            ls[i].listen = 1;
        }
    }
}


void
vln_cycle_close_old_listening(vln_cycle_t *cycle, vln_cycle_t *old)
{
    vln_uint_t        i;
    vln_listening_t  *ls;

    ls = (vln_listening_t *) old->listening.elts;

    for (i = 0; i < old->listening.nelts; i++) {

        if (ls[i].remain || ls[i].fd == VLN_INVALID_SOCKET) {
            continue;
        }

        if (vln_close_socket(ls[i].fd) == -1) {
            vln_log_error(VLN_LOG_EMERG, cycle->log, vln_socket_errno,
                          vln_close_socket_n " listening socket on %V failed",
                          &ls[i].addr_text);
        }

        ls[i].fd = VLN_INVALID_SOCKET;
    }
}


void
vln_cycle_close_new_listening(vln_cycle_t *cycle)
{
    vln_uint_t        i;
    vln_listening_t  *ls;

    ls = (vln_listening_t *) cycle->listening.elts;

    for (i = 0; i < cycle->listening.nelts; i++) {

        /* without the open flag the socket is the old cycle's */
        if (ls[i].fd == VLN_INVALID_SOCKET || !ls[i].open) {
            continue;
        }

        if (vln_close_socket(ls[i].fd) == -1) {
            vln_log_error(VLN_LOG_EMERG, cycle->log, vln_socket_errno,
                          vln_close_socket_n " %V failed", &ls[i].addr_text);
        }

        ls[i].fd = VLN_INVALID_SOCKET;
    }
}


/* The first old record, neither unusable nor handed over already, of the
 * same socket type and address (port included). */

static vln_listening_t *
vln_cycle_old_listening(vln_cycle_t *old, vln_listening_t *ls)
{
    vln_uint_t        i;
    vln_listening_t  *ols;

    ols = (vln_listening_t *) old->listening.elts;

    for (i = 0; i < old->listening.nelts; i++) {

        if (ols[i].ignore || ols[i].remain) {
            continue;
        }

        if (ols[i].type != ls->type) {
            continue;
        }

        if (vln_cmp_sockaddr(ols[i].sockaddr, ols[i].socklen,
                             ls->sockaddr, ls->socklen, 1)
            == VLN_OK)
        {
            return &ols[i];
        }
    }

    return NULL;
}
