/*
 * The notes of the lock words each process holds in an upstream zone: a
 * list and one peer at most.  The reader-writer words have no owner, so
 * when a worker dies holding one the master finds it here and releases
 * it, rather than leaving every other worker spinning on it for good.
 */
#include "vln_http_upstream_zone.h"
#include "velno.h"


/* The process's own note in the zone last asked about. */
static vln_http_upstream_zone_holds_t  *vln_http_upstream_zone_last_holds;
// Set together with the table pointer above, so when that one matches a table this one points into
// it.
static vln_http_upstream_zone_hold_t   *vln_http_upstream_zone_last_hold;


static vln_http_upstream_zone_hold_t *
vln_http_upstream_zone_own(vln_http_upstream_zone_holds_t *holds)
{
    vln_uint_t  i;

    if (holds == NULL) {
        return NULL;
    }

    // The pid is compared too, because a forked child starts with its parent's copy of these
    // pointers and must not write into the parent's note.
    if (holds == vln_http_upstream_zone_last_holds
        && vln_http_upstream_zone_last_hold->pid == (vln_atomic_uint_t) vln_pid)
    {
        return vln_http_upstream_zone_last_hold;
    }

    // A miss is not remembered, so a note claimed later is found by the next call.
    for (i = 0; i < VLN_HTTP_UPSTREAM_ZONE_HOLDERS; i++) {
        if (holds->hold[i].pid == (vln_atomic_uint_t) vln_pid) {
            vln_http_upstream_zone_last_holds = holds;
            vln_http_upstream_zone_last_hold = &holds->hold[i];
            return &holds->hold[i];
        }
    }

    return NULL;
}


vln_int_t
vln_http_upstream_zone_claim(vln_http_upstream_zone_holds_t *holds)
{
    vln_uint_t  i;

    // The groups of a zone share one table and each asks for a note at process start, so a
    // repeated call must not take a second one.
    if (vln_http_upstream_zone_own(holds) != NULL) {
        return VLN_OK;
    }

    for (i = 0; i < VLN_HTTP_UPSTREAM_ZONE_HOLDERS; i++) {
        // The atomic change from 0 keeps two processes that start together from taking the same
        // note.
        if (vln_atomic_cmp_set(&holds->hold[i].pid, 0, vln_pid)) {
            holds->hold[i].list = NULL;
            holds->hold[i].peer = NULL;
            return VLN_OK;
        }
    }

    return VLN_DECLINED;
}


void
vln_http_upstream_zone_lock(vln_http_upstream_rr_peers_t *peers,
    vln_atomic_t *word, vln_uint_t write, vln_uint_t peer)
{
    vln_http_upstream_zone_hold_t  *hold;

    if (write) {
        vln_rwlock_wlock(word);

    } else {
        vln_rwlock_rlock(word);
    }

    // Noted only once the lock is held: if a process died while waiting with the word already
    // noted, vln_http_upstream_zone_reap would release a lock that another process holds.
    hold = vln_http_upstream_zone_own(peers->holds);

    if (hold) {
        if (peer) {
            hold->peer = word;

        } else {
            hold->list = word;
        }
    }
}


void
vln_http_upstream_zone_unlock(vln_http_upstream_rr_peers_t *peers,
    vln_atomic_t *word, vln_uint_t peer)
{
    vln_http_upstream_zone_hold_t  *hold;

    // Cleared before the release for the same reason: a note that outlived the lock could make the
    // reaper undo another process's hold.
    hold = vln_http_upstream_zone_own(peers->holds);

    if (hold) {
        if (peer) {
            hold->peer = NULL;

        } else {
            hold->list = NULL;
        }
    }

    // The same call ends a read and a write hold, so neither the note nor the caller has to say
    // which it was.
    vln_rwlock_unlock(word);
}


void
vln_http_upstream_zone_reap(vln_shm_zone_t *zone, vln_pid_t pid,
    vln_log_t *log)
{
    vln_uint_t                       i;
    vln_slab_pool_t                 *shpool;
    vln_http_upstream_rr_peers_t    *peers;
    vln_http_upstream_zone_hold_t   *hold;
    vln_http_upstream_zone_holds_t  *holds;

    shpool = (vln_slab_pool_t *) zone->shm.addr;
    peers = (vln_http_upstream_rr_peers_t *) shpool->data;

    // The lists of a zone share one table, so the first list of the chain is enough to find it.
    if (peers == NULL || peers->holds == NULL) {
        return;
    }

    holds = peers->holds;

    // Both words are released before the pid goes back to 0, so no new process can claim the note
    // while it still names a lock.
    for (i = 0; i < VLN_HTTP_UPSTREAM_ZONE_HOLDERS; i++) {
        hold = &holds->hold[i];

        if (hold->pid != (vln_atomic_uint_t) pid) {
            continue;
        }

        if (hold->list) {
            vln_log_error(VLN_LOG_ALERT, log, 0,
                          "a peer list of upstream zone \"%V\" was locked "
                          "by %P", &zone->shm.name, pid);
            vln_rwlock_unlock(hold->list);
            hold->list = NULL;
        }

        if (hold->peer) {
            vln_log_error(VLN_LOG_ALERT, log, 0,
                          "a peer of upstream zone \"%V\" was locked by %P",
                          &zone->shm.name, pid);
            vln_rwlock_unlock(hold->peer);
            hold->peer = NULL;
        }

        (void) vln_atomic_cmp_set(&hold->pid, pid, 0);
    }
}
