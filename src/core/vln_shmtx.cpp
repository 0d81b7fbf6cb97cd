/*
 * Shared-memory spin locks.
 *
 * A waiter first retries after growing busy waits, betting that the
 * holder runs on another processor and is about to finish (zone critical
 * sections are a few hundred instructions), then gives up its time slice
 * so that a holder preempted on this processor can run.
 */
#include "velno.h"


typedef vln_uint_t (*vln_lock_try_pt)(vln_atomic_t *lock,
    vln_atomic_uint_t value);

static void vln_lock_loop(vln_atomic_t *lock, vln_atomic_uint_t value,
    vln_uint_t spin, vln_lock_try_pt try_lock);
static vln_uint_t vln_lock_try_value(vln_atomic_t *lock,
    vln_atomic_uint_t value);
static vln_uint_t vln_lock_try_read(vln_atomic_t *lock,
    vln_atomic_uint_t unused);


/* The locks have no log of their own; debug lines go to the cycle's,
 * which does not exist yet in the earliest start-up code and in tools. */
#define vln_shmtx_debug(text)                                                 \
    do {                                                                      \
        if (vln_cycle != NULL && vln_cycle->log != NULL) {                    \
            vln_log_debug(VLN_LOG_DEBUG_CORE, vln_cycle->log, 0, text);       \
        }                                                                     \
    } while (0)


vln_int_t
vln_shmtx_create(vln_shmtx_t *mtx, vln_shmtx_sh_t *addr, u_char *name)
{
    (void) name;

    mtx->lock = &addr->lock;

    if (mtx->spin != VLN_SHMTX_TRY_ONLY) {
        mtx->spin = VLN_SHMTX_SPIN;
    }

    return VLN_OK;
}


void
vln_shmtx_destroy(vln_shmtx_t *mtx)
{
    (void) mtx;
}


vln_uint_t
vln_shmtx_trylock(vln_shmtx_t *mtx)
{
    return vln_lock_try_value(mtx->lock, vln_pid);
}


void
vln_shmtx_lock(vln_shmtx_t *mtx)
{
    vln_shmtx_debug("shmtx lock");

    vln_spinlock(mtx->lock, vln_pid, mtx->spin);
}


void
vln_shmtx_unlock(vln_shmtx_t *mtx)
{
    if (mtx->spin != VLN_SHMTX_TRY_ONLY) {
        vln_shmtx_debug("shmtx unlock");
    }

    (void) vln_atomic_cmp_set(mtx->lock, vln_pid, 0);
}


vln_uint_t
vln_shmtx_force_unlock(vln_shmtx_t *mtx, vln_pid_t pid)
{
    vln_shmtx_debug("shmtx forced unlock");

    /* the swap, not a store: if the dead holder's lock was already freed
     * and taken by a live process, that holder must keep it */
    return vln_atomic_cmp_set(mtx->lock, pid, 0);
}


void
vln_spinlock(vln_atomic_t *lock, vln_atomic_uint_t value, vln_uint_t spin)
{
    vln_lock_loop(lock, value, spin, vln_lock_try_value);
}


void
vln_rwlock_wlock(vln_atomic_t *lock)
{
    vln_lock_loop(lock, VLN_RWLOCK_WLOCK, VLN_SHMTX_SPIN, vln_lock_try_value);
}


void
vln_rwlock_rlock(vln_atomic_t *lock)
{
    vln_lock_loop(lock, 0, VLN_SHMTX_SPIN, vln_lock_try_read);
}


void
vln_rwlock_unlock(vln_atomic_t *lock)
{
    vln_atomic_uint_t  readers;

    if (vln_atomic_load(lock) == VLN_RWLOCK_WLOCK) {
        (void) vln_atomic_cmp_set(lock, VLN_RWLOCK_WLOCK, 0);
        return;
    }

    /* A plain decrement of a free word would make it the writer's value
     * and lock everybody out for good after one stray unlock; only a
     * reader count is lowered. */
    for ( ;; ) {
        readers = vln_atomic_load(lock);

        if (readers == 0 || readers == VLN_RWLOCK_WLOCK) {
            return;
        }

        if (vln_atomic_cmp_set(lock, readers, readers - 1)) {
            return;
        }
    }
}


void
vln_rwlock_downgrade(vln_atomic_t *lock)
{
    (void) vln_atomic_cmp_set(lock, VLN_RWLOCK_WLOCK, 1);
}


static void
vln_lock_loop(vln_atomic_t *lock, vln_atomic_uint_t value, vln_uint_t spin,
    vln_lock_try_pt try_lock)
{
    vln_uint_t  i, n;

    for ( ;; ) {

        if (try_lock(lock, value)) {
            return;
        }

        /* on one processor the holder cannot run while we spin */
        if (vln_ncpu > 1) {

            /* n != 0: a bound of all ones would otherwise shift n out to
             * zero and spin without ever yielding */
            for (n = 1; n < spin && n != 0; n <<= 1) {

                for (i = 0; i < n; i++) {
                    vln_cpu_pause();
                }

                if (try_lock(lock, value)) {
                    return;
                }
            }
        }

        (void) win32::SwitchToThread();
    }
}


/* The plain read first keeps a held word's cache line shared among the
 * waiters instead of bouncing it with swaps that must fail. */
static vln_uint_t
vln_lock_try_value(vln_atomic_t *lock, vln_atomic_uint_t value)
{
    return vln_atomic_load(lock) == 0 && vln_atomic_cmp_set(lock, 0, value);
}


static vln_uint_t
vln_lock_try_read(vln_atomic_t *lock, vln_atomic_uint_t unused)
{
    vln_atomic_uint_t  readers;

    (void) unused;

    readers = vln_atomic_load(lock);

    return readers != VLN_RWLOCK_WLOCK
           && vln_atomic_cmp_set(lock, readers, readers + 1);
}
