/*
 * Locks that live in shared memory: the zone mutex, whose word holds the
 * owner's process id, and the read-write lock of shared peer lists.
 *
 * Both are spin locks on atomic compare-and-swap with no kernel object
 * behind them: every process maps a zone at the same address, so a word
 * in the zone is all the processes need to agree on.
 */
#ifndef VLN_SHMTX_H
#define VLN_SHMTX_H

/* The lock word as it sits in a zone: 0 when free, else the holder's
 * process id.  In a slab-managed zone it is the header's first word. */
typedef struct {
    vln_atomic_t   lock;
} vln_shmtx_sh_t;

/* A process's view of a zone mutex. */
typedef struct {
    vln_atomic_t  *lock;
    /* bound of the spinning phase; VLN_SHMTX_TRY_ONLY marks a mutex that
     * is only ever tried and keeps its unlock quiet */
    vln_uint_t     spin;
} vln_shmtx_t;

#define VLN_SHMTX_SPIN       2048
#define VLN_SHMTX_TRY_ONLY   ((vln_uint_t) -1)

/* The read-write lock word's value while a writer holds it; n > 0 means
 * n readers hold it, 0 that it is free. */
#define VLN_RWLOCK_WLOCK     ((vln_atomic_uint_t) -1)


/*
 * Points mtx at the lock word addr.  spin becomes VLN_SHMTX_SPIN unless
 * the caller preset it to VLN_SHMTX_TRY_ONLY.  name is unused (there is
 * no kernel object to name).  Always VLN_OK.
 */
vln_int_t vln_shmtx_create(vln_shmtx_t *mtx, vln_shmtx_sh_t *addr,
    u_char *name);

/* Nothing to release: the word belongs to the zone. */
void vln_shmtx_destroy(vln_shmtx_t *mtx);

/* One attempt to take the mutex for this process (vln_pid): nonzero when
 * it was free and is now ours, else 0.  Never waits. */
vln_uint_t vln_shmtx_trylock(vln_shmtx_t *mtx);

/*
 * Returns once this process holds the mutex, spinning and then yielding
 * the processor while another holds it.  Not recursive: taking it twice
 * from one process never returns, and threads of one process exclude
 * each other as processes do.
 */
void vln_shmtx_lock(vln_shmtx_t *mtx);

/* Frees the mutex when this process holds it; a word that holds another
 * process's id is left as it is. */
void vln_shmtx_unlock(vln_shmtx_t *mtx);

/*
 * Frees the mutex on behalf of pid, a process known to be dead: only a
 * word that holds exactly pid is cleared, so a live holder that took the
 * lock meanwhile keeps it.  Nonzero when the word held pid.  Called when
 * a worker is reaped, so that a zone it died in does not stay locked.
 */
vln_uint_t vln_shmtx_force_unlock(vln_shmtx_t *mtx, vln_pid_t pid);

/*
 * The loop behind vln_shmtx_lock, on any word and any non-zero value:
 * returns once the word went from 0 to value.  On more than one processor
 * it retries after busy waits of 1, 2, 4 ... rounds below spin before
 * yielding; on one processor it yields after each failed try.
 */
void vln_spinlock(vln_atomic_t *lock, vln_atomic_uint_t value,
    vln_uint_t spin);

/* Returns holding lock for writing: the word went from 0 to
 * VLN_RWLOCK_WLOCK. */
void vln_rwlock_wlock(vln_atomic_t *lock);

/* Returns holding lock for reading: the reader count went up by one,
 * never while a writer held the word. */
void vln_rwlock_rlock(vln_atomic_t *lock);

/* Releases a write lock, or one read lock.  A word that is already free
 * stays free. */
void vln_rwlock_unlock(vln_atomic_t *lock);

/* Turns a held write lock into one read lock, so readers may join while
 * the holder goes on reading; any other value is left. */
void vln_rwlock_downgrade(vln_atomic_t *lock);

#endif /* VLN_SHMTX_H */
