/*
 * Syslog targets: the "syslog:" parameters, the header, the sender and
 * the error-log writer.
 */
#include "vln_core.h"
#include "vln_syslog.h"


// Turns the text after "syslog:" into a peer and sends log lines to that peer as datagrams.
// vln_syslog_process_conf splits the text, fills the peer, adds the defaults and registers the
// pool cleanup, so it has to run before anything is sent. For an error-log line, vln_syslog_writer
// takes the peer, puts the header and the line into one buffer and passes it to vln_syslog_send,
// which opens the socket when there is none. The peer's lock, owner and busy fields keep threads
// apart, and the cleanup leaves busy set so that later lines are dropped.
static void vln_syslog_cleanup(void *data);


// The position is the facility number that goes into the header, so the order must not change:
// "kern" is 0 and "local7" is 23.
static const char  *vln_syslog_facilities[] = {
    "kern", "user", "mail", "daemon", "auth", "intern", "lpr", "news",
    "uucp", "clock", "authpriv", "ftp", "ntp", "audit", "alert", "cron",
    "local0", "local1", "local2", "local3", "local4", "local5", "local6",
    "local7", NULL
};

/* the same names as the error log's levels 1-8 */
static const char  *vln_syslog_severities[] = {
    "emerg", "alert", "crit", "error", "warn", "notice", "info", "debug", NULL
};


#define VLN_SYSLOG_DEFAULT_FACILITY  23     /* local7 */
#define VLN_SYSLOG_DEFAULT_SEVERITY  6      /* info */
#define VLN_SYSLOG_DEFAULT_PORT      514


static vln_uint_t
vln_syslog_param_is(u_char *p, const char *name)
{
    // Only the length of name is compared, so "tag=web" matches "tag=" and the caller steps over
    // the prefix to reach the value.
    return vln_strncmp(p, name, vln_strlen(name)) == 0;
}


/* The index of name in a null-ended table, or VLN_CONF_UNSET_UINT. */
static vln_uint_t
vln_syslog_lookup(const char **names, u_char *name)
{
    vln_uint_t  i;

    for (i = 0; names[i]; i++) {
        // The whole word has to match, so an empty value or a mere prefix of a name is not found.
        if (vln_strcmp(name, names[i]) == 0) {
            return i;
        }
    }

    return VLN_CONF_UNSET_UINT;
}


static vln_int_t
vln_syslog_parse_server(vln_conf_t *cf, vln_syslog_peer_t *peer, u_char *p)
{
    vln_url_t  u;

    // A set sockaddr doubles as the mark that a server was given, which relies on the peer being
    // zeroed beforehand.
    if (peer->server.sockaddr) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "duplicate syslog \"server\"");
        return VLN_ERROR;
    }

    vln_memzero(&u, sizeof(vln_url_t));

    u.url.data = p;
    u.url.len = vln_strlen(p);
    u.default_port = VLN_SYSLOG_DEFAULT_PORT;

    if (vln_parse_url(cf->pool, &u) != VLN_OK) {
        // The parser may fail without giving a reason; only a reason is reported here, but the
        // parameter is refused either way.
        if (u.err) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "%s in syslog server \"%V\"", u.err, &u.url);
        }

        return VLN_ERROR;
    }

    peer->server = u.addrs[0];

    return VLN_OK;
}


static vln_uint_t
vln_syslog_tag_char(u_char ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')
           || (ch >= '0' && ch <= '9') || ch == '_';
}


static vln_int_t
vln_syslog_parse_tag(vln_conf_t *cf, vln_syslog_peer_t *peer, u_char *p)
{
    size_t  i, len;

    // The data pointer, not the length, marks a tag as given, so an empty "tag=" counts as one
    // too.
    if (peer->tag.data) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "duplicate syslog \"tag\"");
        return VLN_ERROR;
    }

    len = vln_strlen(p);

    // 32 characters pass and 33 are refused. The message spells the limit out, so it has to change
    // together with VLN_SYSLOG_MAX_TAG.
    if (len > VLN_SYSLOG_MAX_TAG) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "syslog tag length exceeds 32");
        return VLN_ERROR;
    }

    /* the tag ends at ":" or a blank for a syslog reader: nothing that
     * could be mistaken for either */
    for (i = 0; i < len; i++) {
        if (!vln_syslog_tag_char(p[i])) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "syslog \"tag\" only allows "
                               "alphanumeric characters and underscore");
            return VLN_ERROR;
        }
    }

    // The tag is not copied: it points into the parameter text, which must live as long as the
    // peer.
    peer->tag.data = p;
    peer->tag.len = len;

    return VLN_OK;
}


static vln_int_t
vln_syslog_parse_param(vln_conf_t *cf, vln_syslog_peer_t *peer, u_char *p)
{
    if (vln_syslog_param_is(p, "server=")) {
        // sizeof counts the closing NUL, hence the -1: "server=" gives 8 - 1 = 7, the offset of
        // the value.
        return vln_syslog_parse_server(cf, peer, p + sizeof("server=") - 1);
    }

    if (vln_syslog_param_is(p, "facility=")) {
        if (peer->facility != VLN_CONF_UNSET_UINT) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "duplicate syslog \"facility\"");
            return VLN_ERROR;
        }

        p += sizeof("facility=") - 1;
        // The lookup's "not found" is the same value as "not given", so it must be refused here or
        // the default would silently replace a misspelt name.
        peer->facility = vln_syslog_lookup(vln_syslog_facilities, p);

        if (peer->facility == VLN_CONF_UNSET_UINT) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "unknown syslog facility \"%s\"", p);
            return VLN_ERROR;
        }

        return VLN_OK;
    }

    if (vln_syslog_param_is(p, "severity=")) {
        if (peer->severity != VLN_CONF_UNSET_UINT) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "duplicate syslog \"severity\"");
            return VLN_ERROR;
        }

        p += sizeof("severity=") - 1;
        peer->severity = vln_syslog_lookup(vln_syslog_severities, p);

        if (peer->severity == VLN_CONF_UNSET_UINT) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "unknown syslog severity \"%s\"", p);
            return VLN_ERROR;
        }

        return VLN_OK;
    }

    if (vln_syslog_param_is(p, "tag=")) {
        return vln_syslog_parse_tag(cf, peer, p + sizeof("tag=") - 1);
    }

    // This parameter has no value, so the whole word is compared and not just a prefix.
    if (vln_strcmp(p, "nohostname") == 0) {
        peer->nohostname = 1;
        return VLN_OK;
    }

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "unknown syslog parameter \"%s\"",
                       p);

    return VLN_ERROR;
}


vln_int_t
vln_syslog_process_conf(vln_conf_t *cf, vln_syslog_peer_t *peer)
{
    u_char              *p, *next;
    vln_str_t           *value;
    vln_pool_cleanup_t  *cln;

    // Zero is a valid facility (kern) and severity (emerg), so a zeroed peer cannot show that
    // these were not given.
    peer->facility = VLN_CONF_UNSET_UINT;
    peer->severity = VLN_CONF_UNSET_UINT;

    value = (vln_str_t *) cf->args->elts;

    /* the words of the parser end in a NUL: so does the last parameter */
    p = value[1].data + sizeof("syslog:") - 1;

    for ( ;; ) {
        next = (u_char *) vln_strchr(p, ',');

        // Cutting at the comma makes each parameter a string of its own: "facility=cron,tag=web"
        // becomes "facility=cron" and "tag=web". A trailing comma leaves an empty last parameter,
        // which is refused as unknown.
        if (next) {
            *next = '\0';
        }

        if (vln_syslog_parse_param(cf, peer, p) != VLN_OK) {
            return VLN_ERROR;
        }

        if (next == NULL) {
            break;
        }

        p = next + 1;
    }

    if (peer->server.sockaddr == NULL) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "no syslog server specified");
        return VLN_ERROR;
    }

    // Defaults wait until every parameter is parsed; set earlier, they would make the first
    // facility= or severity= look like a duplicate.
    if (peer->facility == VLN_CONF_UNSET_UINT) {
        peer->facility = VLN_SYSLOG_DEFAULT_FACILITY;
    }

    if (peer->severity == VLN_CONF_UNSET_UINT) {
        peer->severity = VLN_SYSLOG_DEFAULT_SEVERITY;
    }

    if (peer->tag.data == NULL) {
        vln_str_set(&peer->tag, "velno");
    }

    // Both are pointers into the cycle, followed only when a line is sent, so the cycle has to
    // outlive the peer's use.
    peer->hostname = &cf->cycle->hostname;
    peer->logp = &cf->cycle->new_log;

    // A zeroed descriptor would pass for an open socket; this value makes the first send open one
    // and the cleanup skip the close.
    peer->conn.fd = VLN_INVALID_SOCKET;
    peer->conn.read = &peer->event;
    peer->conn.write = &peer->event;
    peer->event.log = &peer->log;

    cln = vln_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        return VLN_ERROR;
    }

    cln->data = peer;
    cln->handler = vln_syslog_cleanup;

    return VLN_OK;
}



/*
 * Takes the peer for the calling thread: 0 when this thread holds it
 * already (a line its own send produced) or the peer was stopped.
 */
static vln_uint_t
vln_syslog_lock(vln_syslog_peer_t *peer)
{
    vln_tid_t  tid;

    tid = vln_log_tid;

    // Tested before the lock, since a thread coming back here from its own send would spin forever
    // on the lock it holds. Only the thread itself stores its own id as owner, so the test needs
    // no lock.
    if (vln_atomic_load(&peer->owner) == tid) {
        return 0;
    }

    /* a send is one non-blocking system call: no point in sleeping */
    while (!vln_trylock(&peer->lock)) {
        (void) win32::SwitchToThread();
    }

    // A normal release clears busy before it frees the lock, so finding it set here means the peer
    // was stopped.
    if (peer->busy) {
        vln_unlock(&peer->lock);
        return 0;
    }

    peer->busy = 1;
    vln_atomic_store(&peer->owner, tid);

    return 1;
}


static void
vln_syslog_unlock(vln_syslog_peer_t *peer, vln_uint_t stop)
{
    if (!stop) {
        peer->busy = 0;
    }

    // The owner is cleared while the lock is still held; done afterwards, it could wipe the id of
    // the next holder.
    vln_atomic_store(&peer->owner, (vln_tid_t) 0);
    vln_unlock(&peer->lock);
}


static void
vln_syslog_close(vln_syslog_peer_t *peer)
{
    if (vln_close_socket(peer->conn.fd) == -1) {
        vln_log_error(VLN_LOG_ALERT, &peer->log, vln_socket_errno,
                      vln_close_socket_n " failed");
    }

    // Reset even when the close failed, so the descriptor is not closed twice and the next send
    // opens a new socket.
    peer->conn.fd = VLN_INVALID_SOCKET;
}


/* The configuration's pool is going: no line is sent after this. */
static void
vln_syslog_cleanup(void *data)
{
    vln_syslog_peer_t  *peer;

    peer = (vln_syslog_peer_t *) data;

    // Waits for a send in another thread to finish, so the socket is not closed under it.
    if (!vln_syslog_lock(peer)) {
        return;
    }

    if (peer->conn.fd != VLN_INVALID_SOCKET) {
        vln_syslog_close(peer);
    }

    vln_syslog_unlock(peer, 1);
}


u_char *
vln_syslog_add_header(vln_syslog_peer_t *peer, u_char *buf)
{
    vln_uint_t  pri;

    // The severity takes the low three bits and must stay below 8: local7 with info gives 23 * 8 +
    // 6 = 190.
    pri = peer->facility * 8 + peer->severity;

    if (peer->nohostname) {
        return vln_sprintf(buf, "<%ui>%V %V: ", pri, &vln_cached_syslog_time,
                           &peer->tag);
    }

    return vln_sprintf(buf, "<%ui>%V %V %V: ", pri, &vln_cached_syslog_time,
                       peer->hostname, &peer->tag);
}


/* The context of the sender's own errors. */
static u_char *
vln_syslog_log_error(vln_log_t *log, u_char *buf, size_t len)
{
    u_char             *p;
    vln_syslog_peer_t  *peer;

    p = buf;

    if (log->action) {
        p = vln_snprintf(p, len, " while %s", log->action);
        // The room shrinks by what the action took, so the server name cannot run past the buffer.
        len -= p - buf;
    }

    peer = (vln_syslog_peer_t *) log->data;

    return vln_snprintf(p, len, ", server: %V", &peer->server.name);
}


static vln_int_t
vln_syslog_init_peer(vln_syslog_peer_t *peer)
{
    vln_socket_t  fd;

    fd = vln_socket(peer->server.sockaddr->sa_family, SOCK_DGRAM, 0);
    if (fd == VLN_INVALID_SOCKET) {
        vln_log_error(VLN_LOG_ALERT, &peer->log, vln_socket_errno,
                      vln_socket_n " failed");
        return VLN_ERROR;
    }

    // Stored before the steps that can fail, because the close at the failed label works on the
    // peer's descriptor.
    peer->conn.fd = fd;

    if (vln_nonblocking(fd) == -1) {
        vln_log_error(VLN_LOG_ALERT, &peer->log, vln_socket_errno,
                      vln_nonblocking_n " failed");
        goto failed;
    }

    // Connecting a datagram socket exchanges no packets; it only fixes the destination, so later
    // sends need no address.
    if (win32::connect(fd, peer->server.sockaddr, peer->server.socklen)
        == win32::SOCKET_ERROR)
    {
        vln_log_error(VLN_LOG_ALERT, &peer->log, vln_socket_errno,
                      "connect() failed");
        goto failed;
    }

    peer->conn.log = &peer->log;

    return VLN_OK;

failed:

    vln_syslog_close(peer);

    return VLN_ERROR;
}


ssize_t
vln_syslog_send(vln_syslog_peer_t *peer, u_char *buf, size_t len)
{
    ssize_t  n;

    // A null handler marks the first send. The log must be filled in before the socket is opened,
    // as a failure there is already reported on it.
    if (peer->log.handler == NULL) {
        peer->log = *peer->logp;
        peer->log.handler = vln_syslog_log_error;
        peer->log.data = peer;
        peer->log.action = "logging to syslog";
    }

    if (peer->conn.fd == VLN_INVALID_SOCKET) {
        if (vln_syslog_init_peer(peer) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    /* every datagram is tried once: an earlier one that found the socket
     * full must not stop the later ones */
    peer->event.ready = 1;

    /* the master has no event method and so no send entry of its own */
    if (vln_send) {
        n = vln_send(&peer->conn, buf, len);

    } else {
        n = vln_os_io.send(&peer->conn, buf, len);
    }

    // Only a real error closes the socket; after VLN_AGAIN it stays open for the next line, and
    // this datagram is not retried.
    if (n == VLN_ERROR) {
        vln_syslog_close(peer);
    }

    return n;
}


void
vln_syslog_writer(vln_log_t *log, vln_uint_t level, u_char *buf, size_t len)
{
    u_char             *p, msg[VLN_SYSLOG_MAX_STR];
    size_t              room;
    vln_syslog_peer_t  *peer;

    peer = (vln_syslog_peer_t *) log->wdata;

    if (!vln_syslog_lock(peer)) {
        return;
    }

    // Levels 1-8 become severities 0-7, so error, level 4, is sent as 3. This overwrites a shared
    // field and therefore needs the peer to be held.
    peer->severity = level - 1;

    p = vln_syslog_add_header(peer, msg);

    /* the datagram is the line; syslog ends it itself */
    if (len >= VLN_LINEFEED_SIZE
        && vln_memcmp(buf + len - VLN_LINEFEED_SIZE, VLN_LINEFEED,
                      VLN_LINEFEED_SIZE) == 0)
    {
        len -= VLN_LINEFEED_SIZE;
    }

    // What the header left of the buffer: after a 40-byte header, 2359 - 40 = 2319 bytes remain
    // and a longer line loses its end.
    room = (msg + VLN_SYSLOG_MAX_STR) - p;
    if (len > room) {
        len = room;
    }

    p = vln_cpymem(p, buf, len);

    (void) vln_syslog_send(peer, msg, p - msg);

    vln_syslog_unlock(peer, 0);
}
