/*
 * The shared zones of a cycle: declaring them, mapping them when the
 * cycle is built (or taking over the previous cycle's mappings), and
 * unmapping what neither cycle needs any more.
 */
#include "vln_core.h"
#include "vln_cycle_steps.h"


/* The slab allocator's smallest chunk is 1 << this. */
#define VLN_CYCLE_SLAB_MIN_SHIFT  3


static vln_shm_zone_t *vln_cycle_find_zone(vln_list_t *zones,
    vln_str_t *name);
static vln_int_t vln_cycle_init_zone(vln_cycle_t *cycle,
    vln_shm_zone_t *zone, vln_cycle_t *old);
static vln_int_t vln_cycle_zone_conflict(vln_cycle_t *cycle,
    vln_shm_zone_t *zone, vln_shm_zone_t *ozone);
static vln_int_t vln_cycle_map_zone(vln_cycle_t *cycle, vln_shm_zone_t *zone);
static vln_int_t vln_cycle_init_slab(vln_cycle_t *cycle,
    vln_shm_zone_t *zone);


vln_shm_zone_t *
vln_shared_memory_add(vln_conf_t *cf, vln_str_t *name, size_t size, void *tag)
{
    vln_shm_zone_t  *zone;

    zone = vln_cycle_find_zone(&cf->cycle->shared_memory, name);

    if (zone != NULL) {

        if (zone->tag != tag) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "the shared memory zone \"%V\" is "
                               "already declared for a different use",
                               &zone->shm.name);
            return NULL;
        }

        if (zone->shm.size == 0) {
            zone->shm.size = size;
        }

        if (size && size != zone->shm.size) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "the size %uz of shared memory zone \"%V\" "
                               "conflicts with already declared size %uz",
                               size, &zone->shm.name, zone->shm.size);
            return NULL;
        }

        return zone;
    }

    zone = (vln_shm_zone_t *) vln_list_push(&cf->cycle->shared_memory);
    if (zone == NULL) {
        return NULL;
    }

    vln_memzero(zone, sizeof(vln_shm_zone_t));

    zone->shm.size = size;
    zone->shm.name = *name;
    zone->shm.log = cf->cycle->log;
    zone->tag = tag;

    return zone;
}


vln_int_t
vln_cycle_init_zones(vln_cycle_t *cycle, vln_cycle_t *old)
{
    vln_uint_t        i;
    vln_list_part_t  *part;
    vln_shm_zone_t   *zone;

    part = &cycle->shared_memory.part;
    zone = (vln_shm_zone_t *) part->elts;

    for (i = 0; /* void */ ; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            zone = (vln_shm_zone_t *) part->elts;
            i = 0;
        }

        if (vln_cycle_init_zone(cycle, &zone[i], old) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


vln_uint_t
vln_cycle_zone_reused(vln_shm_zone_t *zone, vln_shm_zone_t *ozone)
{
    return zone->tag == ozone->tag
           && zone->shm.size == ozone->shm.size
           && !zone->noreuse;
}


/*
 * The old zone stays mapped exactly when a new zone took it over; asking
 * the same question as the hand-over does means a mapping is never both
 * kept by the new cycle and unmapped here, whatever the two cycles'
 * noreuse flags say.
 */

void
vln_cycle_free_old_zones(vln_cycle_t *cycle, vln_cycle_t *old)
{
    vln_uint_t        i;
    vln_list_part_t  *part;
    vln_shm_zone_t   *ozone, *zone;

    part = &old->shared_memory.part;
    ozone = (vln_shm_zone_t *) part->elts;

    for (i = 0; /* void */ ; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            ozone = (vln_shm_zone_t *) part->elts;
            i = 0;
        }

        zone = vln_cycle_find_zone(&cycle->shared_memory, &ozone[i].shm.name);

        if (zone != NULL && vln_cycle_zone_reused(zone, &ozone[i])) {
            continue;
        }

        vln_shm_free(&ozone[i].shm);
    }
}


/*
 * A zone whose remap failed has no view but still its mapping handle,
 * so either one left set means there is something to give back.
 */

void
vln_cycle_free_new_zones(vln_cycle_t *cycle, vln_cycle_t *old)
{
    vln_uint_t        i;
    vln_list_part_t  *part;
    vln_shm_zone_t   *zone, *ozone;

    part = &cycle->shared_memory.part;
    zone = (vln_shm_zone_t *) part->elts;

    for (i = 0; /* void */ ; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            zone = (vln_shm_zone_t *) part->elts;
            i = 0;
        }

        if (zone[i].shm.addr == NULL && zone[i].shm.handle == 0) {
            continue;
        }

        ozone = vln_cycle_find_zone(&old->shared_memory, &zone[i].shm.name);

        if (ozone != NULL && vln_cycle_zone_reused(&zone[i], ozone)) {
            /* the old cycle's mapping, still serving */
            continue;
        }

        vln_shm_free(&zone[i].shm);
    }
}


static vln_shm_zone_t *
vln_cycle_find_zone(vln_list_t *zones, vln_str_t *name)
{
    vln_uint_t        i;
    vln_list_part_t  *part;
    vln_shm_zone_t   *zone;

    part = &zones->part;
    zone = (vln_shm_zone_t *) part->elts;

    for (i = 0; /* void */ ; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            zone = (vln_shm_zone_t *) part->elts;
            i = 0;
        }

        if (name->len == zone[i].shm.name.len
            && vln_strncmp(name->data, zone[i].shm.name.data, name->len) == 0)
        {
            return &zone[i];
        }
    }

    return NULL;
}


static vln_int_t
vln_cycle_init_zone(vln_cycle_t *cycle, vln_shm_zone_t *zone,
    vln_cycle_t *old)
{
    void            *data;
    vln_shm_zone_t  *ozone;

    if (zone->shm.size == 0) {
        vln_log_error(VLN_LOG_EMERG, cycle->log, 0,
                      "zero size shared memory zone \"%V\"", &zone->shm.name);
        return VLN_ERROR;
    }

    zone->shm.log = cycle->log;

    data = NULL;

    ozone = vln_cycle_find_zone(&old->shared_memory, &zone->shm.name);

    if (ozone != NULL) {

        if (vln_cycle_zone_reused(zone, ozone)) {
            zone->shm.addr = ozone->shm.addr;
            zone->shm.handle = ozone->shm.handle;
            data = ozone->data;

            goto init;
        }

        if (vln_cycle_zone_conflict(cycle, zone, ozone) != VLN_OK) {
            return VLN_ERROR;
        }

        /* an owner that never reuses its mapping still carries its data
         * over into the fresh zone */
        if (zone->tag == ozone->tag && zone->noreuse) {
            data = ozone->data;
        }
    }

    if (vln_cycle_map_zone(cycle, zone) != VLN_OK) {
        return VLN_ERROR;
    }

init:

    if (zone->init && zone->init(zone, data) != VLN_OK) {
        return VLN_ERROR;
    }

    return VLN_OK;
}


/*
 * A zone that is not handed over must be mapped anew.  The mapping is
 * named after the zone and the master alone, so while the old cycle
 * still holds its zone of that name, "anew" would open that very mapping:
 * another size would map past its end, another owner would read the old
 * owner's data as its own, and a zone that is never reused would share
 * the old one's contents (and fail to be placed where the old view
 * already is).  The reload is refused instead, and the old configuration
 * goes on serving.
 */

static vln_int_t
vln_cycle_zone_conflict(vln_cycle_t *cycle, vln_shm_zone_t *zone,
    vln_shm_zone_t *ozone)
{
    if (ozone->shm.addr == NULL && ozone->shm.handle == 0) {
        return VLN_OK;
    }

    /* a zone made anew for each load has a mapping name of that load:
     * the old mapping is another object, of whatever size */
    if (zone->noreuse && zone->tag == ozone->tag) {
        return VLN_OK;
    }

    if (zone->shm.size != ozone->shm.size) {
        vln_log_error(VLN_LOG_EMERG, cycle->log, 0,
                      "the size of shared memory zone \"%V\" cannot change "
                      "from %uz to %uz while the server runs, "
                      "restart the server to apply it",
                      &zone->shm.name, ozone->shm.size, zone->shm.size);
        return VLN_ERROR;
    }

    if (zone->tag != ozone->tag) {
        vln_log_error(VLN_LOG_EMERG, cycle->log, 0,
                      "shared memory zone \"%V\" cannot change to a "
                      "different use while the server runs, "
                      "restart the server to apply it",
                      &zone->shm.name);
        return VLN_ERROR;
    }

    vln_log_error(VLN_LOG_EMERG, cycle->log, 0,
                  "shared memory zone \"%V\" cannot be made anew while "
                  "the server runs, restart the server to apply it",
                  &zone->shm.name);

    return VLN_ERROR;
}


static vln_int_t
vln_cycle_map_zone(vln_cycle_t *cycle, vln_shm_zone_t *zone)
{
    /* a zone never reused is a mapping of this load alone */
    zone->shm.per_load = zone->noreuse;

    if (vln_shm_alloc(&zone->shm) != VLN_OK) {
        return VLN_ERROR;
    }

    if (zone->noslab) {
        return VLN_OK;
    }

    return vln_cycle_init_slab(cycle, zone);
}


/*
 * A mapping another process of this master created already has its
 * header, which records where the zone lives: its pointers are only
 * good at that address, so the view moves there.  A new mapping gets
 * its header here.
 */

static vln_int_t
vln_cycle_init_slab(vln_cycle_t *cycle, vln_shm_zone_t *zone)
{
    u_char           *addr;
    vln_slab_pool_t  *sp;

    sp = (vln_slab_pool_t *) zone->shm.addr;

    if (zone->shm.exists) {
        addr = (u_char *) sp->addr;

        if (addr == zone->shm.addr) {
            return VLN_OK;
        }

        if (vln_shm_remap(&zone->shm, addr) == VLN_OK
            && zone->shm.addr == addr)
        {
            return VLN_OK;
        }

        vln_log_error(VLN_LOG_EMERG, cycle->log, 0,
                      "shared zone \"%V\" has no equal addresses: %p vs %p",
                      &zone->shm.name, addr, zone->shm.addr);
        return VLN_ERROR;
    }

    sp->end = zone->shm.addr + zone->shm.size;
    sp->min_shift = VLN_CYCLE_SLAB_MIN_SHIFT;
    sp->addr = zone->shm.addr;

    if (vln_shmtx_create(&sp->mutex, &sp->lock, NULL) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_slab_init(sp);

    return VLN_OK;
}
