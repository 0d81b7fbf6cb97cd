/*
 * Atomic operations on words shared between threads or processes.
 *
 * The operations are templates over the word's type so the same names
 * serve the 32-bit lock words that live in shared zones, the 64-bit
 * counters (vln_atomic_t) and published pointers.  Every read-modify-write
 * is sequentially consistent: lock words are few and contention is rare,
 * and a full barrier keeps the lock protocols easy to reason about.
 */
#ifndef VLN_ATOMIC_H
#define VLN_ATOMIC_H

/* Compare-and-swap: when *lock holds old, store set and return 1; else
 * leave *lock as it is and return 0.  A full barrier either way. */
template <typename T, typename O, typename S>
inline vln_uint_t
vln_atomic_cmp_set(volatile T *lock, O old, S set)
{
    T  expected = (T) old;

    return __atomic_compare_exchange_n(lock, &expected, (T) set, false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
           ? 1 : 0;
}

/* Adds add to *value and returns the value it held before. */
template <typename T, typename A>
inline T
vln_atomic_fetch_add(volatile T *value, A add)
{
    return __atomic_fetch_add(value, (T) add, __ATOMIC_SEQ_CST);
}

/* A full memory barrier: no load or store moves across it, in the
 * compiler or in the processor. */
#define vln_memory_barrier()  __atomic_thread_fence(__ATOMIC_SEQ_CST)

/* Stops the compiler, not the processor, from moving memory accesses. */
#define vln_compiler_barrier()  __atomic_signal_fence(__ATOMIC_SEQ_CST)

/* A load that no later access of this thread moves before; pairs with
 * vln_atomic_store_release so the reader sees everything written before
 * the publishing store. */
template <typename T>
inline T
vln_atomic_load_acquire(volatile T *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

/* A store that no earlier access of this thread moves after: writers fill
 * a record, then publish its address (or free a lock) with this store. */
template <typename T, typename V>
inline void
vln_atomic_store_release(volatile T *p, V v)
{
    __atomic_store_n(p, (T) v, __ATOMIC_RELEASE);
}

/* A plain but untorn read, for the tests made before a compare-and-swap
 * and for counters read without ordering needs. */
template <typename T>
inline T
vln_atomic_load(volatile T *p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

/* An untorn store with no ordering. */
template <typename T, typename V>
inline void
vln_atomic_store(volatile T *p, V v)
{
    __atomic_store_n(p, (T) v, __ATOMIC_RELAXED);
}

/* One attempt at a lock word (0 free, 1 held): nonzero when this call
 * took it.  The plain read first keeps a held word's cache line shared
 * instead of bouncing it with failed swaps. */
template <typename T>
inline vln_uint_t
vln_trylock(volatile T *lock)
{
    return vln_atomic_load(lock) == 0 && vln_atomic_cmp_set(lock, 0, 1);
}

/* Frees a lock word taken by vln_trylock; everything written while it was
 * held is visible to the next holder. */
template <typename T>
inline void
vln_unlock(volatile T *lock)
{
    vln_atomic_store_release(lock, 0);
}

/*
 * A process-wide order word that one thread sets and others read (a
 * worker's main thread sets quit, terminate and reopen; its event and
 * cache threads read them).  Every read and every store is an atomic,
 * sequentially consistent access, so a reader sees the order with
 * everything written before it, and the compiler can neither cache nor
 * tear the word.  Reads and stores keep the look of a plain word:
 * "if (vln_quit)" and "vln_quit = 1".  Zero-initialised as a global.
 */
struct vln_order_t {
    vln_uint_t  word;

    operator vln_uint_t() const
    {
        return __atomic_load_n(&word, __ATOMIC_SEQ_CST);
    }

    vln_order_t &operator=(vln_uint_t v)
    {
        __atomic_store_n(&word, v, __ATOMIC_SEQ_CST);
        return *this;
    }

    /* a copy would be a plain, non-atomic access of both words */
    vln_order_t &operator=(const vln_order_t &) = delete;
};

#endif /* VLN_ATOMIC_H */
