/*
 * The select method: the default, waiting with the system's select() over
 * Winsock descriptor sets.  A set is a count and a list of at most
 * FD_SETSIZE (1024) sockets, so at most 1024 sockets per worker can wait
 * for reading and 1024 for writing.  Ready events are posted, never run
 * here.
 */
#include "vln_core.h"
#include "velno.h"


static vln_int_t vln_select_init(vln_cycle_t *cycle, vln_msec_t timer);
static void vln_select_done(vln_cycle_t *cycle);
static vln_int_t vln_select_add_event(vln_event_t *ev, vln_int_t event,
    vln_uint_t flags);
static vln_int_t vln_select_del_event(vln_event_t *ev, vln_int_t event,
    vln_uint_t flags);
static vln_int_t vln_select_process_events(vln_cycle_t *cycle,
    vln_msec_t timer, vln_uint_t flags);
static void vln_select_repair_fd_sets(vln_cycle_t *cycle);
static char *vln_select_init_conf(vln_cycle_t *cycle, void *conf);


static win32::fd_set   master_read_fd_set;
static win32::fd_set   master_write_fd_set;
static win32::fd_set   work_read_fd_set;
static win32::fd_set   work_write_fd_set;
static win32::fd_set   work_except_fd_set;

/* registrations per direction, each bounded by the set size */
static vln_uint_t      max_read;
static vln_uint_t      max_write;

/* once a second at most: the set is full, idle connections are asked
 * to make room, and a registration is refused */
static vln_time_sec_t  select_reuse_logged;
static vln_time_sec_t  select_full_logged;
static vln_uint_t      select_draining;

/* the registered events; an event's index is its position here */
static vln_uint_t      nevents;
static vln_event_t   **event_index;


static vln_str_t       select_name = vln_string("select");

static vln_event_module_t  vln_select_module_ctx = {
    &select_name,
    NULL,                                  /* create configuration */
    vln_select_init_conf,                  /* init configuration */

    {
        vln_select_add_event,              /* add an event */
        vln_select_del_event,              /* delete an event */
        vln_select_add_event,              /* enable an event */
        vln_select_del_event,              /* disable an event */
        NULL,                              /* add an connection */
        NULL,                              /* delete an connection */
        NULL,                              /* trigger a notify */
        vln_select_process_events,         /* process the events */
        vln_select_init,                   /* init the events */
        vln_select_done                    /* done the events */
    }
};

vln_module_t  vln_select_module = {
    VLN_MODULE_V1,
    &vln_select_module_ctx,                /* module context */
    NULL,                                  /* module directives */
    VLN_EVENT_MODULE,                      /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


static vln_int_t
vln_select_init(vln_cycle_t *cycle, vln_msec_t timer)
{
    vln_event_t  **index;

    (void) timer;

    if (event_index == NULL) {
        FD_ZERO(&master_read_fd_set);
        FD_ZERO(&master_write_fd_set);
        nevents = 0;
    }

    if (vln_process == VLN_PROCESS_WORKER
        || cycle->old_cycle == NULL
        || cycle->old_cycle->connection_n < cycle->connection_n)
    {
        index = (vln_event_t **) vln_alloc(sizeof(vln_event_t *) * 2
                                           * cycle->connection_n,
                                           cycle->log);
        if (index == NULL) {
            return VLN_ERROR;
        }

        if (event_index) {
            vln_memcpy(index, event_index, sizeof(vln_event_t *) * nevents);
            vln_free(event_index);
        }

        event_index = index;
    }

    vln_io = vln_os_io;

    vln_event_actions = vln_select_module_ctx.actions;

    vln_event_flags = VLN_USE_LEVEL_EVENT;

    max_read = 0;
    max_write = 0;

    select_reuse_logged = 0;
    select_full_logged = 0;

    return VLN_OK;
}


static void
vln_select_done(vln_cycle_t *cycle)
{
    (void) cycle;

    vln_free(event_index);

    event_index = NULL;
}


/*
 * The read set is full: idle connections (keepalive, or waiting for a
 * first request) give up their places, as they give up their slots when
 * worker_connections run out, so that a flood of idle clients cannot
 * lock everybody else out.  c, which asks, is never one of them.
 */
static void
vln_select_make_room(vln_connection_t *c)
{
    /* closing an idle connection never registers one, but a drain must
     * not start another from inside itself */
    if (select_draining
        || vln_queue_empty(&vln_cycle->reusable_connections_queue))
    {
        return;
    }

    if (select_reuse_logged != vln_time()) {
        select_reuse_logged = vln_time();

        vln_log_error(VLN_LOG_WARN, vln_cycle->log, 0,
                      vln_select_n " waits on %d sockets at most, "
                      "reusing connections", (int) FD_SETSIZE);
    }

    select_draining = 1;
    vln_drain_reusable_connections(vln_cycle, c);
    select_draining = 0;
}


static vln_int_t
vln_select_add_event(vln_event_t *ev, vln_int_t event, vln_uint_t flags)
{
    vln_connection_t  *c;

    (void) flags;

    c = (vln_connection_t *) ev->data;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, ev->log, 0,
                  "select add event fd:%d ev:%i", (int) c->fd, event);

    if (ev->index != VLN_INVALID_INDEX) {
        vln_log_error(VLN_LOG_ALERT, ev->log, 0,
                      "select event fd:%d ev:%i is already set",
                      (int) c->fd, event);
        return VLN_OK;
    }

    if ((event == VLN_READ_EVENT && ev->write)
        || (event == VLN_WRITE_EVENT && !ev->write))
    {
        vln_log_error(VLN_LOG_ALERT, ev->log, 0,
                      "invalid select %s event fd:%d ev:%i",
                      ev->write ? "write" : "read", (int) c->fd, event);
        return VLN_ERROR;
    }

    if (event == VLN_READ_EVENT && max_read >= FD_SETSIZE) {
        vln_select_make_room(c);
    }

    if ((event == VLN_READ_EVENT && max_read >= FD_SETSIZE)
        || (event == VLN_WRITE_EVENT && max_write >= FD_SETSIZE))
    {
        /* a flood of new connections would write one line each */
        if (select_full_logged != vln_time()) {
            select_full_logged = vln_time();

            vln_log_error(VLN_LOG_ERR, ev->log, 0,
                          "maximum number of descriptors "
                          "supported by " vln_select_n " is %d",
                          (int) FD_SETSIZE);
        }

        return VLN_ERROR;
    }

    if (event == VLN_READ_EVENT) {
        FD_SET(c->fd, &master_read_fd_set);
        max_read++;

    } else if (event == VLN_WRITE_EVENT) {
        FD_SET(c->fd, &master_write_fd_set);
        max_write++;
    }

    ev->active = 1;

    event_index[nevents] = ev;
    ev->index = nevents;
    nevents++;

    return VLN_OK;
}


static vln_int_t
vln_select_del_event(vln_event_t *ev, vln_int_t event, vln_uint_t flags)
{
    vln_event_t       *e;
    vln_connection_t  *c;

    (void) flags;

    c = (vln_connection_t *) ev->data;

    ev->active = 0;

    if (ev->index == VLN_INVALID_INDEX) {
        return VLN_OK;
    }

    vln_log_debug(VLN_LOG_DEBUG_EVENT, ev->log, 0,
                  "select del event fd:%d ev:%i", (int) c->fd, event);

    if (event == VLN_READ_EVENT) {
        FD_CLR(c->fd, &master_read_fd_set);
        max_read--;

    } else if (event == VLN_WRITE_EVENT) {
        FD_CLR(c->fd, &master_write_fd_set);
        max_write--;
    }

    /* keep the list dense: the last event moves into the hole */
    if (ev->index < --nevents) {
        e = event_index[nevents];
        event_index[ev->index] = e;
        e->index = ev->index;
    }

    ev->index = VLN_INVALID_INDEX;

    return VLN_OK;
}


/* Waits without sockets: the system's select() refuses empty sets. */
static int
vln_select_sleep(vln_msec_t timer)
{
    /* unreachable in practice (the loop bounds every wait), but a method
     * must never sleep without limit */
    if (timer == VLN_TIMER_INFINITE) {
        timer = VLN_EVENT_MAX_WAIT;
    }

    win32::Sleep((win32::DWORD) timer);

    return 0;
}


/* Sets ready and posts every listed event whose socket the work sets
 * report; the number of set memberships found. */
static int
vln_select_post_ready(vln_cycle_t *cycle)
{
    int                found, nready;
    vln_uint_t         i;
    vln_event_t       *ev;
    vln_queue_t       *queue;
    vln_connection_t  *c;

    (void) cycle;

    nready = 0;

    for (i = 0; i < nevents; i++) {
        ev = event_index[i];
        c = (vln_connection_t *) ev->data;
        found = 0;

        if (ev->write) {
            if (FD_ISSET(c->fd, &work_write_fd_set)) {
                found++;
                vln_log_debug(VLN_LOG_DEBUG_EVENT, cycle->log, 0,
                              "select write %d", (int) c->fd);
            }

            /* a failed connect shows here */
            if (FD_ISSET(c->fd, &work_except_fd_set)) {
                found++;
                vln_log_debug(VLN_LOG_DEBUG_EVENT, cycle->log, 0,
                              "select except %d", (int) c->fd);
            }

        } else {
            if (FD_ISSET(c->fd, &work_read_fd_set)) {
                found++;
                vln_log_debug(VLN_LOG_DEBUG_EVENT, cycle->log, 0,
                              "select read %d", (int) c->fd);
            }
        }

        if (found) {
            ev->ready = 1;
            ev->available = -1;

            queue = ev->accept ? &vln_posted_accept_events
                               : &vln_posted_events;

            vln_event_post(ev, queue);

            nready += found;
        }
    }

    return nready;
}


static vln_int_t
vln_select_process_events(vln_cycle_t *cycle, vln_msec_t timer,
    vln_uint_t flags)
{
    int                 ready, nready;
    vln_err_t           err;
    vln_uint_t          i;
    vln_event_t        *ev;
    vln_connection_t   *c;
    win32::TIMEVAL      tv, *tp;

    if (cycle->log->log_level & VLN_LOG_DEBUG_ALL) {
        for (i = 0; i < nevents; i++) {
            ev = event_index[i];
            c = (vln_connection_t *) ev->data;
            vln_log_debug(VLN_LOG_DEBUG_EVENT, cycle->log, 0,
                          "select event: fd:%d wr:%d",
                          (int) c->fd, (int) ev->write);
        }
    }

    if (timer == VLN_TIMER_INFINITE) {
        tp = NULL;

    } else {
        tv.tv_sec = (long) (timer / 1000);
        tv.tv_usec = (long) ((timer % 1000) * 1000);
        tp = &tv;
    }

    vln_log_debug(VLN_LOG_DEBUG_EVENT, cycle->log, 0,
                  "select timer: %M", timer);

    work_read_fd_set = master_read_fd_set;
    work_write_fd_set = master_write_fd_set;
    work_except_fd_set = master_write_fd_set;

    if (max_read || max_write) {
        ready = win32::select(0, &work_read_fd_set, &work_write_fd_set,
                              &work_except_fd_set, tp);

    } else {
        ready = vln_select_sleep(timer);
    }

    err = (ready == -1) ? vln_socket_errno : 0;

    if (flags & VLN_UPDATE_TIME) {
        vln_time_update();
    }

    vln_log_debug(VLN_LOG_DEBUG_EVENT, cycle->log, 0,
                  "select ready %d", ready);

    if (err) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, err, vln_select_n " failed");

        if (err == win32::WSAENOTSOCK) {
            vln_select_repair_fd_sets(cycle);
        }

        return VLN_ERROR;
    }

    if (ready == 0) {
        if (timer != VLN_TIMER_INFINITE) {
            return VLN_OK;
        }

        vln_log_error(VLN_LOG_ALERT, cycle->log, 0,
                      vln_select_n " returned no events without timeout");
        return VLN_ERROR;
    }

    nready = vln_select_post_ready(cycle);

    if (ready != nready) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, 0,
                      "select ready != events: %d:%d", ready, nready);

        vln_select_repair_fd_sets(cycle);
    }

    return VLN_OK;
}


/* Takes out of the master set every socket the system no longer knows. */
static void
vln_select_repair_fd_set(vln_cycle_t *cycle, win32::fd_set *set,
    const char *which)
{
    int           n, len;
    vln_err_t     err;
    vln_uint_t    i;
    vln_socket_t  s;

    i = 0;

    while (i < set->fd_count) {
        s = set->fd_array[i];
        len = sizeof(int);

        if (win32::getsockopt(s, SOL_SOCKET, SO_TYPE, (char *) &n, &len)
            == -1)
        {
            err = vln_socket_errno;

            vln_log_error(VLN_LOG_ALERT, cycle->log, err,
                          "invalid descriptor #%d in %s fd_set",
                          (int) s, which);

            /* the rest of the list moves down into the hole */
            FD_CLR(s, set);
            continue;
        }

        i++;
    }
}


static void
vln_select_repair_fd_sets(vln_cycle_t *cycle)
{
    vln_select_repair_fd_set(cycle, &master_read_fd_set, "read");
    vln_select_repair_fd_set(cycle, &master_write_fd_set, "write");
}


static char *
vln_select_init_conf(vln_cycle_t *cycle, void *conf)
{
    (void) cycle;
    (void) conf;

    return VLN_CONF_OK;
}
