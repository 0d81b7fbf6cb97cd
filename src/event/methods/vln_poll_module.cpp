/*
 * The poll method: waits with the socket library's WSAPoll, found at
 * start (the method refuses to run without it).  One poll entry per
 * socket serves both directions; both events of a connection carry the
 * entry's index.  Ready events are posted, never run here.
 */
#include "vln_core.h"
#include "velno.h"


// Turns interest in reading and writing into one WSAPOLLFD per socket, and the bits WSAPoll
// returns back into posted events. Init sizes two parallel arrays and installs the method's
// actions; add and delete then edit the arrays through the index kept in the event, and a
// processing pass waits on the first nevents entries and queues what became ready. The arrays stay
// dense, so a delete may move another connection's entry and rewrite the index in its events. Init
// has to run before events are added or processed, since those paths use the arrays without
// checking them.
static vln_int_t vln_poll_init(vln_cycle_t *cycle, vln_msec_t timer);
static void vln_poll_done(vln_cycle_t *cycle);
static vln_int_t vln_poll_add_event(vln_event_t *ev, vln_int_t event,
    vln_uint_t flags);
static vln_int_t vln_poll_del_event(vln_event_t *ev, vln_int_t event,
    vln_uint_t flags);
static vln_int_t vln_poll_process_events(vln_cycle_t *cycle,
    vln_msec_t timer, vln_uint_t flags);
static char *vln_poll_init_conf(vln_cycle_t *cycle, void *conf);


/* the poll list and, at the same positions, the connections */
static win32::WSAPOLLFD   *event_list;
static vln_connection_t  **event_index;
// Entries in use, not registered events: a connection waiting in both directions counts once. It
// is also the position the next new entry takes.
static vln_uint_t          nevents;


static vln_str_t           poll_name = vln_string("poll");

// Enable and disable share the add and delete functions, so a disabled event gives up its bit, or
// the whole entry, and has to be added again.
static vln_event_module_t  vln_poll_module_ctx = {
    &poll_name,
    NULL,                                  /* create configuration */
    vln_poll_init_conf,                    /* init configuration */

    {
        vln_poll_add_event,                /* add an event */
        vln_poll_del_event,                /* delete an event */
        vln_poll_add_event,                /* enable an event */
        vln_poll_del_event,                /* disable an event */
        NULL,                              /* add an connection */
        NULL,                              /* delete an connection */
        NULL,                              /* trigger a notify */
        vln_poll_process_events,           /* process the events */
        vln_poll_init,                     /* init the events */
        vln_poll_done                      /* done the events */
    }
};

vln_module_t  vln_poll_module = {
    VLN_MODULE_V1,
    &vln_poll_module_ctx,                  /* module context */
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


// Prepares the arrays and makes poll the active method. It may run again for a later cycle:
// entries already registered are then kept at their positions, because the events hold those
// positions as indexes.
static vln_int_t
vln_poll_init(vln_cycle_t *cycle, vln_msec_t timer)
{
    win32::WSAPOLLFD   *list;
    vln_connection_t  **index;

    (void) timer;

    if (!vln_have_wsapoll || vln_wsapoll == NULL) {
        vln_log_error(VLN_LOG_EMERG, cycle->log, 0,
                      "poll is not available on this platform");
        return VLN_ERROR;
    }

    // With no list there are no entries either; this also resets the count after vln_poll_done,
    // which leaves nevents as it was.
    if (event_list == NULL) {
        nevents = 0;
    }

    // A worker, a first cycle or a cycle with more connections gets new arrays; otherwise the
    // present ones are large enough and stay. One element per connection suffices because both
    // directions share an entry.
    if (vln_process == VLN_PROCESS_WORKER
        || cycle->old_cycle == NULL
        || cycle->old_cycle->connection_n < cycle->connection_n)
    {
        list = (win32::WSAPOLLFD *) vln_alloc(sizeof(win32::WSAPOLLFD)
                                              * cycle->connection_n,
                                              cycle->log);
        if (list == NULL) {
            return VLN_ERROR;
        }

        index = (vln_connection_t **) vln_alloc(sizeof(vln_connection_t *)
                                                * cycle->connection_n,
                                                cycle->log);
        // The old arrays are still untouched here, so a failure only has to give back the new
        // list.
        if (index == NULL) {
            vln_free(list);
            return VLN_ERROR;
        }

        if (event_list) {
            vln_memcpy(list, event_list, sizeof(win32::WSAPOLLFD) * nevents);
            vln_memcpy(index, event_index,
                       sizeof(vln_connection_t *) * nevents);
            vln_free(event_list);
            vln_free(event_index);
        }

        event_list = list;
        event_index = index;
    }

    vln_io = vln_os_io;

    vln_event_actions = vln_poll_module_ctx.actions;

    vln_event_flags = VLN_USE_LEVEL_EVENT;

    return VLN_OK;
}


// Clearing the pointers matters as much as freeing: a later init takes a NULL event_list as the
// sign to start from zero entries.
static void
vln_poll_done(vln_cycle_t *cycle)
{
    (void) cycle;

    vln_free(event_list);
    vln_free(event_index);

    event_list = NULL;
    event_index = NULL;
}


// Registers one direction. A new entry is appended only when the opposite event has none;
// otherwise the bit is merged into that entry and the index copied. Adding an event that already
// has an index changes no entry and still returns VLN_OK.
static vln_int_t
vln_poll_add_event(vln_event_t *ev, vln_int_t event, vln_uint_t flags)
{
    vln_event_t       *e;
    vln_connection_t  *c;

    (void) flags;

    c = (vln_connection_t *) ev->data;

    ev->active = 1;

    if (ev->index != VLN_INVALID_INDEX) {
        vln_log_error(VLN_LOG_ALERT, ev->log, 0,
                      "poll event fd:%d ev:%i is already set",
                      (int) c->fd, event);
        return VLN_OK;
    }

    /* the connection's other direction may hold the socket's entry */
    e = (event == VLN_READ_EVENT) ? c->write : c->read;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, ev->log, 0,
                  "poll add event: fd:%d ev:%i", (int) c->fd, event);

    if (e == NULL || e->index == VLN_INVALID_INDEX) {
        event_list[nevents].fd = c->fd;
        // The event value is stored unchanged as the requested bits, so the read and write event
        // constants must be values WSAPoll accepts.
        event_list[nevents].events = (win32::SHORT) event;
        event_list[nevents].revents = 0;

        event_index[nevents] = c;

        ev->index = nevents;
        nevents++;

    } else {
        vln_log_debug(VLN_LOG_DEBUG_EVENT, ev->log, 0,
                      "poll add index: %i", (vln_int_t) e->index);

        // Both events now name the same entry. If the read event sits at index 3, adding the write
        // event sets its index to 3 too, and nevents does not grow.
        event_list[e->index].events |= (win32::SHORT) event;
        ev->index = e->index;
    }

    return VLN_OK;
}


/* Drops entry i, moving the last entry into its place. */
static void
vln_poll_remove_entry(vln_log_t *log, vln_uint_t i)
{
    vln_connection_t  *c;

    // From here nevents is the old position of the last entry, which the copy and the index
    // comparisons below depend on.
    nevents--;

    if (i == nevents) {
        return;
    }

    vln_log_debug(VLN_LOG_DEBUG_EVENT, log, 0,
                  "index: copy event %ui to %i", nevents, (vln_int_t) i);

    event_list[i] = event_list[nevents];
    event_index[i] = event_index[nevents];

    c = event_index[i];

    if (c->fd == VLN_INVALID_SOCKET) {
        vln_log_error(VLN_LOG_ALERT, log, 0, "unexpected last event");
        return;
    }

    // Either or both directions may refer to the moved entry. With 5 entries and i = 1, nevents
    // becomes 4, entry 4 is copied to 1, and each index of that connection equal to 4 becomes 1.
    if (c->read->index == nevents) {
        c->read->index = i;
    }

    if (c->write->index == nevents) {
        c->write->index = i;
    }
}


// Withdraws one direction. The entry goes away only with its last user; while the opposite event
// still has an index, just this direction's bit is cleared.
static vln_int_t
vln_poll_del_event(vln_event_t *ev, vln_int_t event, vln_uint_t flags)
{
    vln_event_t       *e;
    vln_connection_t  *c;

    (void) flags;

    c = (vln_connection_t *) ev->data;

    ev->active = 0;

    if (ev->index == VLN_INVALID_INDEX) {
        vln_log_error(VLN_LOG_ALERT, ev->log, 0,
                      "poll event fd:%d ev:%i is already deleted",
                      (int) c->fd, event);
        return VLN_OK;
    }

    e = (event == VLN_READ_EVENT) ? c->write : c->read;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, ev->log, 0,
                  "poll del event: fd:%d ev:%i", (int) c->fd, event);

    if (e == NULL || e->index == VLN_INVALID_INDEX) {
        vln_poll_remove_entry(ev->log, ev->index);

    } else {
        vln_log_debug(VLN_LOG_DEBUG_EVENT, ev->log, 0,
                      "poll del index: %i", (vln_int_t) e->index);

        event_list[e->index].events &= (win32::SHORT) ~event;
    }

    // Reset only after the entry was dealt with, since the removal above needs the old index. An
    // invalid index is what lets the event be added again.
    ev->index = VLN_INVALID_INDEX;

    return VLN_OK;
}


/* Posts the events of entry i that its returned bits make ready; 1 when
 * something was posted. */
static vln_uint_t
vln_poll_post_entry(vln_cycle_t *cycle, vln_uint_t i)
{
    int                revents;
    vln_uint_t         found;
    vln_event_t       *ev;
    vln_queue_t       *queue;
    vln_connection_t  *c;

    c = event_index[i];
    revents = event_list[i].revents;

    // The connection has lost its socket while its entry is still listed. A last entry is cut off;
    // any other stays in place with an invalid fd, which the scan skips.
    if (c->fd == VLN_INVALID_SOCKET) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, 0, "unexpected event");

        if (i == nevents - 1) {
            nevents--;
        } else {
            event_list[i].fd = VLN_INVALID_SOCKET;
        }

        return 0;
    }

    /* an error or a hang-up is for whichever handler looks first */
    if (revents & (win32::POLLERR|win32::POLLHUP|win32::POLLNVAL)) {
        // WSAPoll can report these bits without POLLIN or POLLOUT, and then no handler would run.
        // A lone POLLHUP with only the read event active posts the read event, because the checks
        // below still require active.
        revents |= win32::POLLIN|win32::POLLOUT;
    }

    found = 0;

    if ((revents & win32::POLLIN) && c->read->active) {
        found = 1;

        ev = c->read;
        ev->ready = 1;
        // Poll tells that the socket is readable but not how much is waiting, so the amount is
        // marked unknown.
        ev->available = -1;

        // Listening sockets go to a queue of their own, apart from ordinary reads.
        queue = ev->accept ? &vln_posted_accept_events : &vln_posted_events;

        vln_event_post(ev, queue);
    }

    if ((revents & win32::POLLOUT) && c->write->active) {
        found = 1;

        ev = c->write;
        ev->ready = 1;

        vln_event_post(ev, &vln_posted_events);
    }

    // At most 1 even when both directions were posted, because WSAPoll counts entries and the
    // caller subtracts this from its count.
    return found;
}


// Waits once, then scans the entries until all those reported are accounted for. Handlers do not
// run during the scan, so no add or delete can shift entries under the loop index.
static vln_int_t
vln_poll_process_events(vln_cycle_t *cycle, vln_msec_t timer,
    vln_uint_t flags)
{
    int         ready, revents, events;
    vln_err_t   err;
    vln_uint_t  i;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, cycle->log, 0,
                  "poll timer: %M", timer);

    // A negative timeout makes WSAPoll wait without limit; 0 makes it return at once.
    ready = vln_wsapoll(event_list, (win32::ULONG) nevents,
                        timer == VLN_TIMER_INFINITE ? -1 : (int) timer);

    // Taken before the time update and logging, which could overwrite the thread's last error.
    err = (ready == -1) ? vln_socket_errno : 0;

    if (flags & VLN_UPDATE_TIME) {
        vln_time_update();
    }

    vln_log_debug(VLN_LOG_DEBUG_EVENT, cycle->log, 0,
                  "poll ready %d of %ui", ready, nevents);

    if (err) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, err, "WSAPoll() failed");
        return VLN_ERROR;
    }

    if (ready == 0) {
        if (timer != VLN_TIMER_INFINITE) {
            return VLN_OK;
        }

        vln_log_error(VLN_LOG_ALERT, cycle->log, 0,
                      "WSAPoll() returned no events without timeout");
        return VLN_ERROR;
    }

    for (i = 0; i < nevents && ready; i++) {

        // The fields are signed 16-bit; going through unsigned short keeps a set top bit from
        // spreading into the upper half of the int, where the mask test below would see it.
        revents = (unsigned short) event_list[i].revents;
        events = (unsigned short) event_list[i].events;

        vln_log_debug(VLN_LOG_DEBUG_EVENT, cycle->log, 0,
                      "poll: %ui: fd:%d ev:%04Xd rev:%04Xd",
                      i, (int) event_list[i].fd, events, revents);

        if (revents & win32::POLLNVAL) {
            vln_log_error(VLN_LOG_ALERT, cycle->log, 0,
                          vln_poll_n " error fd:%d ev:%04Xd rev:%04Xd",
                          (int) event_list[i].fd, events, revents);
        }

        if (revents & ~(win32::POLLIN|win32::POLLOUT|win32::POLLERR
                        |win32::POLLHUP|win32::POLLNVAL))
        {
            vln_log_error(VLN_LOG_ALERT, cycle->log, 0,
                          "strange " vln_poll_n " events "
                          "fd:%d ev:%04Xd rev:%04Xd",
                          (int) event_list[i].fd, events, revents);
        }

        if (event_list[i].fd == VLN_INVALID_SOCKET) {
            continue;
        }

        if (revents == 0) {
            continue;
        }

        if (vln_poll_post_entry(cycle, i)) {
            ready--;
        }
    }

    // Something is left over when a reported entry posted nothing, for instance because the
    // direction it reported is not active. It is logged, and the pass still succeeds.
    if (ready != 0) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, 0, "poll ready != events");
    }

    return VLN_OK;
}


static char *
vln_poll_init_conf(vln_cycle_t *cycle, void *conf)
{
    vln_event_conf_t  *ecf;

    (void) conf;

    ecf = (vln_event_conf_t *) vln_event_get_conf(cycle->conf_ctx,
                                                  vln_event_core_module);

    // The check applies only when poll is the selected method, so a platform without WSAPoll can
    // still run with another one.
    if (ecf->use != vln_poll_module.ctx_index) {
        return VLN_CONF_OK;
    }

    if (!vln_have_wsapoll) {
        vln_log_error(VLN_LOG_EMERG, cycle->log, 0,
                      "poll is not available on this platform");
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}
