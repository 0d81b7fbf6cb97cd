/*
 * Shared-memory zones: one named mapping on the paging file per zone,
 * named after the zone and the master's unique id, so the master and all
 * of its workers open the same object.  Zones hold absolute pointers, so
 * every process must see a zone at the same address: views are placed at
 * addresses counted up from one start address, in the order the zones are
 * mapped, and a process that got another address moves its view to the
 * address recorded in the zone (vln_shm_remap).
 */
#ifndef VLN_SHMEM_H
#define VLN_SHMEM_H

typedef struct {
    u_char         *addr;      /* the view; null while there is none */
    size_t          size;
    vln_str_t       name;      /* the zone's name */
    win32::HANDLE   handle;    /* the mapping; 0 while there is none */
    vln_log_t      *log;
    vln_uint_t      exists;    /* another process had created the mapping */
    /* a mapping of this configuration load alone, never of another one */
    vln_uint_t      per_load;
} vln_shm_t;

/*
 * The configuration load the process maps its per-load zones for: the
 * master raises it before each reload (and takes it back when the reload
 * fails), its workers take it from the environment ("vln_shm_load").
 */
extern vln_uint_t  vln_shm_load;

/* Puts vln_shm_load into the environment the next workers inherit.
 * VLN_OK, or VLN_ERROR after an alert. */
vln_int_t vln_shm_export_load(vln_log_t *log);

/* Takes the load number a worker's master exported, if any. */
void vln_shm_import_load(void);

/* Where the first view of a process is placed.  Sanitizer builds keep
 * their shadow memory around the usual address, so they start higher. */
#if defined(VLN_SANITIZER_BUILD) && VLN_SANITIZER_BUILD
#define VLN_SHM_START  ((uintptr_t) 0x7e8000000000ULL)
#else
#define VLN_SHM_START  ((uintptr_t) 0x47047e00000ULL)
#endif

/*
 * Creates, or opens when another process of this master already has it,
 * the mapping "<name>_<vln_unique>" of shm->size bytes (with per_load,
 * "<name>_<vln_unique>_<vln_shm_load>", so that each configuration load
 * maps one of its own while the old one still serves), and maps all of it
 * writable at the placement base; when that address is taken the view
 * goes wherever the system puts it and the base stays where it was.
 * Needs size, name and log set; sets addr, handle and exists (1 when the
 * mapping already existed: its contents are another process's, and its
 * recorded address may differ from addr).  VLN_OK, or VLN_ERROR after an
 * alert, with nothing left open.
 */
vln_int_t vln_shm_alloc(vln_shm_t *shm);

/*
 * Moves the view to addr (a multiple of the allocation granularity).
 * VLN_OK when the view is now there.  VLN_ERROR after an alert: either
 * the old view could not be unmapped (it stays as it was), or it is gone
 * and the new one could not be placed, and then shm->addr is null so
 * nothing unmaps it again; vln_shm_free still closes the mapping, and a
 * later remap maps the view without unmapping first.
 */
vln_int_t vln_shm_remap(vln_shm_t *shm, u_char *addr);

/*
 * Unmaps the view and closes the mapping, each only when present, and
 * clears both in the record, so a second call does nothing.  Failures are
 * logged at alert.
 */
void vln_shm_free(vln_shm_t *shm);

/* The address at which the next zone of this process will be placed. */
u_char *vln_shm_next_base(void);

#endif /* VLN_SHMEM_H */
