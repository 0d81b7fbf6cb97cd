/*
 * The 23 core variables of the stream block: the client's and the
 * server's addresses, the PROXY header's fields, byte counts, times and
 * the process's own facts.
 */
#include "vln_stream.h"
#include "velno.h"


// Turns facts about a session, its connection and the process into variable values. The table at
// the end pairs a name with a getter and a data word; the getter either points the value at bytes
// that already exist or prints into a buffer from the connection's pool. One getter can serve
// several rows, because data picks the field or string to read. A missing PROXY header or field
// gives VLN_OK with not_found set, while a failed allocation or address lookup gives VLN_ERROR.
#define VLN_STREAM_VAR_GETTER(name)                                           \
    static vln_int_t name(vln_stream_session_t *s,                            \
        vln_stream_variable_value_t *v, uintptr_t data)


/* v becomes the len bytes at p: valid, cacheable, found. */
static void
vln_stream_variable_set(vln_stream_variable_value_t *v, u_char *p, size_t len)
{
    // The bytes are not copied, so p must stay valid for as long as v is read.
    v->len = (unsigned) len;
    v->valid = 1;
    // Rows flagged VLN_STREAM_VAR_NOCACHEABLE come through here too, so the value itself does not
    // show that flag when the getter returns.
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = p;
}


/* A port in decimal, empty for 0, in a new 5-byte buffer. */
static vln_int_t
vln_stream_variable_port_text(vln_stream_session_t *s,
    vln_stream_variable_value_t *v, in_port_t port)
{
    u_char  *p;

    // Room for the longest port, 65535, and no terminating null; the length comes from where
    // printing stopped.
    p = (u_char *) vln_pnalloc(s->connection->pool, sizeof("65535") - 1);
    if (p == NULL) {
        return VLN_ERROR;
    }

    // Port 8080 gives four bytes. Port 0 leaves the buffer unwritten and gives a value that is
    // found but empty.
    vln_stream_variable_set(v, p,
                            port ? (size_t) (vln_sprintf(p, "%ui",
                                                         (vln_uint_t) port)
                                             - p)
                                 : 0);
    return VLN_OK;
}


VLN_STREAM_VAR_GETTER(vln_stream_variable_binary_remote_addr)
{
    struct sockaddr_in   *sin;
    struct sockaddr_in6  *sin6;

    (void) data;

    if (s->connection->sockaddr->sa_family == AF_INET6) {
        sin6 = (struct sockaddr_in6 *) s->connection->sockaddr;
        vln_stream_variable_set(v, sin6->sin6_addr.s6_addr, 16);
        return VLN_OK;
    }

    sin = (struct sockaddr_in *) s->connection->sockaddr;
    vln_stream_variable_set(v, (u_char *) &sin->sin_addr, 4);

    return VLN_OK;
}


VLN_STREAM_VAR_GETTER(vln_stream_variable_remote_addr)
{
    (void) data;

    vln_stream_variable_set(v, s->connection->addr_text.data,
                            s->connection->addr_text.len);
    return VLN_OK;
}


VLN_STREAM_VAR_GETTER(vln_stream_variable_remote_port)
{
    (void) data;

    return vln_stream_variable_port_text(s, v,
               vln_inet_get_port(s->connection->sockaddr));
}


/* data: 0 source address, 1 destination address. */
VLN_STREAM_VAR_GETTER(vln_stream_variable_proxy_protocol_addr)
{
    vln_str_t             *addr;
    vln_proxy_protocol_t  *pp;

    pp = s->connection->proxy_protocol;

    // Without a PROXY header just not_found is set. The data and len of v stay as they came, so
    // not_found has to be checked before they are read.
    if (pp == NULL) {
        v->not_found = 1;
        return VLN_OK;
    }

    addr = data ? &pp->dst_addr : &pp->src_addr;

    vln_stream_variable_set(v, addr->data, addr->len);

    return VLN_OK;
}


/* data: 0 source port, 1 destination port. */
VLN_STREAM_VAR_GETTER(vln_stream_variable_proxy_protocol_port)
{
    vln_proxy_protocol_t  *pp;

    pp = s->connection->proxy_protocol;

    if (pp == NULL) {
        v->not_found = 1;
        return VLN_OK;
    }

    // A header that carries port 0 gives an empty value here, unlike a missing header, which is
    // marked not found.
    return vln_stream_variable_port_text(s, v,
                                         data ? pp->dst_port : pp->src_port);
}


VLN_STREAM_VAR_GETTER(vln_stream_variable_proxy_protocol_tlv)
{
    vln_str_t  *name, tlv, value;
    vln_int_t   rc;

    // The table row holds 0 for data, but the pointer is dereferenced here, so a prefix lookup has
    // to pass the address of the full requested name.
    name = (vln_str_t *) data;

    // Cuts the 19-byte prefix off: proxy_protocol_tlv_alpn has 23 bytes, which leaves the 4 of
    // "alpn". The name must start with the prefix, or the subtraction would wrap around.
    tlv.len = name->len - (sizeof("proxy_protocol_tlv_") - 1);
    tlv.data = name->data + sizeof("proxy_protocol_tlv_") - 1;

    rc = vln_proxy_protocol_get_tlv(s->connection, &tlv, &value);

    if (rc == VLN_ERROR) {
        return VLN_ERROR;
    }

    if (rc == VLN_DECLINED) {
        v->not_found = 1;
        return VLN_OK;
    }

    vln_stream_variable_set(v, value.data, value.len);

    return VLN_OK;
}


VLN_STREAM_VAR_GETTER(vln_stream_variable_server_addr)
{
    vln_str_t  text;

    (void) data;

    // The length goes in as the size of the buffer and is read back below as the length of the
    // text.
    text.len = VLN_SOCKADDR_STRLEN;
    text.data = (u_char *) vln_pnalloc(s->connection->pool, text.len);
    if (text.data == NULL) {
        return VLN_ERROR;
    }

    if (vln_connection_local_sockaddr(s->connection, &text, 0) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_stream_variable_set(v, text.data, text.len);

    return VLN_OK;
}


VLN_STREAM_VAR_GETTER(vln_stream_variable_server_port)
{
    (void) data;

    // Called before local_sockaddr is read, so that the address is there for the port; NULL is
    // passed because no text is wanted.
    if (vln_connection_local_sockaddr(s->connection, NULL, 0) != VLN_OK) {
        return VLN_ERROR;
    }

    return vln_stream_variable_port_text(s, v,
               vln_inet_get_port(s->connection->local_sockaddr));
}


VLN_STREAM_VAR_GETTER(vln_stream_variable_server_name)
{
    vln_stream_core_srv_conf_t  *cscf;

    (void) data;

    cscf = (vln_stream_core_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_core_module);

    // Points into the server configuration, so nothing is allocated per session.
    vln_stream_variable_set(v, cscf->server_name.data, cscf->server_name.len);

    return VLN_OK;
}


/* data: 0 bytes sent to the client, 1 bytes received from it. */
VLN_STREAM_VAR_GETTER(vln_stream_variable_bytes)
{
    u_char  *p;

    p = (u_char *) vln_pnalloc(s->connection->pool, VLN_OFF_T_LEN);
    if (p == NULL) {
        return VLN_ERROR;
    }

    // The two counters live in different places: bytes sent on the connection, bytes received on
    // the session.
    vln_stream_variable_set(v, p,
        vln_sprintf(p, "%O", data ? s->received : s->connection->sent) - p);

    return VLN_OK;
}


/* milliseconds as "%T.%03M", negative shown as 0 */
static vln_int_t
vln_stream_variable_msec_text(vln_stream_session_t *s,
    vln_stream_variable_value_t *v, int64_t ms)
{
    u_char  *p;

    // The 4 extra bytes are for the dot and the three digits of milliseconds.
    p = (u_char *) vln_pnalloc(s->connection->pool,
                               VLN_TIME_T_LEN + 4);
    if (p == NULL) {
        return VLN_ERROR;
    }

    // The times come from the wall clock, so a clock set back during a session can make the
    // difference negative.
    if (ms < 0) {
        ms = 0;
    }

    // The padding keeps the fraction right: 1234 gives "1.234" and 5 gives "0.005".
    vln_stream_variable_set(v, p,
        vln_sprintf(p, "%T.%03M", (vln_time_sec_t) (ms / 1000),
                    (vln_msec_t) (ms % 1000))
        - p);

    return VLN_OK;
}


VLN_STREAM_VAR_GETTER(vln_stream_variable_session_time)
{
    vln_time_t  *tp;

    (void) data;

    tp = vln_timeofday();

    // The signed casts let the millisecond part go below zero. From 10 s 900 ms to 12 s 100 ms it
    // is 2000 + 100 - 900 = 1200, shown as "1.200".
    return vln_stream_variable_msec_text(s, v,
               (int64_t) (tp->sec - s->start_sec) * 1000
               + (int64_t) tp->msec - (int64_t) s->start_msec);
}


VLN_STREAM_VAR_GETTER(vln_stream_variable_status)
{
    u_char  *p;

    (void) data;

    p = (u_char *) vln_pnalloc(s->connection->pool, VLN_INT_T_LEN);
    if (p == NULL) {
        return VLN_ERROR;
    }

    // Padded to three digits, so a status still at 0 shows as "000".
    vln_stream_variable_set(v, p, vln_sprintf(p, "%03ui", s->status) - p);

    return VLN_OK;
}


VLN_STREAM_VAR_GETTER(vln_stream_variable_connection)
{
    u_char  *p;

    (void) data;

    p = (u_char *) vln_pnalloc(s->connection->pool, VLN_INT64_LEN);
    if (p == NULL) {
        return VLN_ERROR;
    }

    vln_stream_variable_set(v, p,
                            vln_sprintf(p, "%uA", s->connection->number) - p);

    return VLN_OK;
}


VLN_STREAM_VAR_GETTER(vln_stream_variable_text)
{
    vln_str_t  *text;

    (void) s;

    // Here data is the address of a vln_str_t, which must not be null and must outlive the value,
    // as the static strings below do.
    text = (vln_str_t *) data;

    vln_stream_variable_set(v, text->data, text->len);

    return VLN_OK;
}


VLN_STREAM_VAR_GETTER(vln_stream_variable_hostname)
{
    (void) s;
    (void) data;

    vln_stream_variable_set(v, vln_cycle->hostname.data,
                            vln_cycle->hostname.len);
    return VLN_OK;
}


VLN_STREAM_VAR_GETTER(vln_stream_variable_pid)
{
    u_char  *p;

    (void) data;

    p = (u_char *) vln_pnalloc(s->connection->pool, VLN_INT64_LEN);
    if (p == NULL) {
        return VLN_ERROR;
    }

    vln_stream_variable_set(v, p, vln_sprintf(p, "%P", vln_pid) - p);

    return VLN_OK;
}


VLN_STREAM_VAR_GETTER(vln_stream_variable_msec)
{
    vln_time_t  *tp;

    (void) data;

    tp = vln_timeofday();

    // Seconds since the epoch with a fraction: 1700000000 s and 42 ms give "1700000000.042".
    return vln_stream_variable_msec_text(s, v,
               (int64_t) tp->sec * 1000 + (int64_t) tp->msec);
}


/* data: the cached log time to copy. */
VLN_STREAM_VAR_GETTER(vln_stream_variable_time)
{
    u_char     *p;
    vln_str_t  *t;

    t = (vln_str_t *) data;

    // The text is copied because the cached time moves on, while a value already handed out has to
    // keep the time it was computed with.
    p = (u_char *) vln_pnalloc(s->connection->pool, t->len);
    if (p == NULL) {
        return VLN_ERROR;
    }

    vln_memcpy(p, t->data, t->len);

    vln_stream_variable_set(v, p, t->len);

    return VLN_OK;
}


// Kept as vln_str_t objects so that table rows can pass their addresses through data.
static vln_str_t  vln_stream_version_text = vln_string(VELNO_VERSION);
static vln_str_t  vln_stream_protocol_tcp = vln_string("TCP");


// No row has a set handler, so these variables are read-only. The flag VLN_STREAM_VAR_NOCACHEABLE
// marks the session time, the status and the clock values, which can differ between two reads in
// one session. A new row must go before the closing null row, and its data must have the form its
// getter expects: 0 or 1 as a selector, or the address of a string.
vln_stream_variable_t  vln_stream_core_variables[] = {

    { vln_string("binary_remote_addr"), NULL,
      vln_stream_variable_binary_remote_addr, 0, 0, 0 },

    { vln_string("remote_addr"), NULL,
      vln_stream_variable_remote_addr, 0, 0, 0 },

    { vln_string("remote_port"), NULL,
      vln_stream_variable_remote_port, 0, 0, 0 },

    { vln_string("proxy_protocol_addr"), NULL,
      vln_stream_variable_proxy_protocol_addr, 0, 0, 0 },

    { vln_string("proxy_protocol_port"), NULL,
      vln_stream_variable_proxy_protocol_port, 0, 0, 0 },

    { vln_string("proxy_protocol_server_addr"), NULL,
      vln_stream_variable_proxy_protocol_addr, 1, 0, 0 },

    { vln_string("proxy_protocol_server_port"), NULL,
      vln_stream_variable_proxy_protocol_port, 1, 0, 0 },

    { vln_string("proxy_protocol_tlv_"), NULL,
      vln_stream_variable_proxy_protocol_tlv, 0,
      VLN_STREAM_VAR_PREFIX, 0 },

    { vln_string("server_addr"), NULL,
      vln_stream_variable_server_addr, 0, 0, 0 },

    { vln_string("server_port"), NULL,
      vln_stream_variable_server_port, 0, 0, 0 },

    { vln_string("server_name"), NULL,
      vln_stream_variable_server_name, 0, 0, 0 },

    { vln_string("bytes_sent"), NULL, vln_stream_variable_bytes,
      0, 0, 0 },

    { vln_string("bytes_received"), NULL, vln_stream_variable_bytes,
      1, 0, 0 },

    { vln_string("session_time"), NULL, vln_stream_variable_session_time,
      0, VLN_STREAM_VAR_NOCACHEABLE, 0 },

    { vln_string("status"), NULL, vln_stream_variable_status,
      0, VLN_STREAM_VAR_NOCACHEABLE, 0 },

    { vln_string("connection"), NULL,
      vln_stream_variable_connection, 0, 0, 0 },

    { vln_string("velno_version"), NULL, vln_stream_variable_text,
      (uintptr_t) &vln_stream_version_text, 0, 0 },

    { vln_string("hostname"), NULL, vln_stream_variable_hostname,
      0, 0, 0 },

    { vln_string("pid"), NULL, vln_stream_variable_pid,
      0, 0, 0 },

    { vln_string("msec"), NULL, vln_stream_variable_msec,
      0, VLN_STREAM_VAR_NOCACHEABLE, 0 },

    { vln_string("time_iso8601"), NULL, vln_stream_variable_time,
      (uintptr_t) &vln_cached_http_log_iso8601,
      VLN_STREAM_VAR_NOCACHEABLE, 0 },

    { vln_string("time_local"), NULL, vln_stream_variable_time,
      (uintptr_t) &vln_cached_http_log_time,
      VLN_STREAM_VAR_NOCACHEABLE, 0 },

    { vln_string("protocol"), NULL, vln_stream_variable_text,
      (uintptr_t) &vln_stream_protocol_tcp, 0, 0 },

    vln_stream_null_variable
};
