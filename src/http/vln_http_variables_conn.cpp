/*
 * The core variables of the connection and the process: addresses and
 * ports, the PROXY protocol header, TLS, counters, times and the request
 * identifier.
 */
#include "vln_http_variables_getters.h"

#include <openssl/rand.h>

#include <cstdlib>


// The getters here fill v from the connection, the PROXY protocol header or state of the process,
// marking absent data as not found and returning VLN_ERROR only for real failures. Numbers and
// times are printed with room for their longest text, and the port getters share a helper. Where
// data is used, it either picks source or destination or points to the variable's full name.
// Request identifiers depend on a static key and counter, and the key must be filled before the
// counter first moves.
VLN_HTTP_VAR_GETTER(vln_http_variable_binary_remote_addr)
{
    vln_connection_t  *c;

    (void) data;

    c = r->connection;

    // The value is the raw address in network byte order, 16 bytes for IPv6 and 4 otherwise. It
    // may contain zero bytes, so only its length tells where it ends.
    if (c->sockaddr->sa_family == AF_INET6) {
        vln_http_variable_set(v,
            ((struct sockaddr_in6 *) c->sockaddr)->sin6_addr.s6_addr, 16);
        return VLN_OK;
    }

    vln_http_variable_set(v, (u_char *)
        &((struct sockaddr_in *) c->sockaddr)->sin_addr, 4);

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_remote_addr)
{
    (void) data;

    vln_http_variable_set(v, r->connection->addr_text.data,
                          r->connection->addr_text.len);

    return VLN_OK;
}


/* The port text of sa: empty for port 0. */
static vln_int_t
vln_http_variable_port_text(vln_http_request_t *r,
    vln_http_variable_value_t *v, vln_uint_t port)
{
    // The whole null value is copied over v, which gives an empty text instead of "0".
    if (port == 0) {
        *v = vln_http_variable_null_value;
        return VLN_OK;
    }

    return vln_http_variable_print(r, v, sizeof("65535") - 1, "%ui", port);
}


VLN_HTTP_VAR_GETTER(vln_http_variable_remote_port)
{
    (void) data;

    return vln_http_variable_port_text(r, v,
               vln_inet_get_port(r->connection->sockaddr));
}


/* data 0: the source of the PROXY header, 1: its destination. */
VLN_HTTP_VAR_GETTER(vln_http_variable_proxy_protocol_addr)
{
    vln_str_t             *addr;
    vln_proxy_protocol_t  *pp;

    pp = r->connection->proxy_protocol;

    // Without a PROXY header the variable counts as not found, which differs from the empty value
    // that a port of 0 gives.
    if (pp == NULL) {
        v->not_found = 1;
        return VLN_OK;
    }

    addr = data ? &pp->dst_addr : &pp->src_addr;

    vln_http_variable_set(v, addr->data, addr->len);

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_proxy_protocol_port)
{
    vln_proxy_protocol_t  *pp;

    pp = r->connection->proxy_protocol;

    if (pp == NULL) {
        v->not_found = 1;
        return VLN_OK;
    }

    return vln_http_variable_port_text(r, v,
                                       data ? pp->dst_port : pp->src_port);
}


// Here data is the address of the full variable name, as the prefix lookup and the binding pass
// it, and not a 0 or 1 as in the two getters above.
VLN_HTTP_VAR_GETTER(vln_http_variable_proxy_protocol_tlv)
{
    vln_int_t   rc;
    vln_str_t  *name, tlv, value;

    name = (vln_str_t *) data;

    // The name must begin with the whole prefix, or the subtraction would wrap.
    // "proxy_protocol_tlv_alpn" has 23 bytes and the prefix 19, which leaves the 4 bytes "alpn".
    tlv.len = name->len - (sizeof("proxy_protocol_tlv_") - 1);
    tlv.data = name->data + sizeof("proxy_protocol_tlv_") - 1;

    rc = vln_proxy_protocol_get_tlv(r->connection, &tlv, &value);

    if (rc == VLN_ERROR) {
        return VLN_ERROR;
    }

    // A field that is absent is an ordinary outcome, kept apart from the VLN_ERROR above.
    if (rc == VLN_DECLINED) {
        v->not_found = 1;
        return VLN_OK;
    }

    vln_http_variable_set(v, value.data, value.len);

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_server_addr)
{
    vln_str_t  s;

    (void) data;

    // The length goes in as the room in the buffer and is read back after the call as the length
    // of the text.
    s.len = VLN_SOCKADDR_STRLEN;
    s.data = (u_char *) vln_pnalloc(r->pool, s.len);
    if (s.data == NULL) {
        return VLN_ERROR;
    }

    if (vln_connection_local_sockaddr(r->connection, &s, 0) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_http_variable_set(v, s.data, s.len);

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_server_port)
{
    (void) data;

    // No text is wanted, hence the null string; the call must succeed before local_sockaddr is
    // read for its port.
    if (vln_connection_local_sockaddr(r->connection, NULL, 0) != VLN_OK) {
        return VLN_ERROR;
    }

    return vln_http_variable_port_text(r, v,
               vln_inet_get_port(r->connection->local_sockaddr));
}


VLN_HTTP_VAR_GETTER(vln_http_variable_scheme)
{
    (void) data;

    if (r->connection->ssl) {
        vln_http_variable_set(v, (u_char *) "https", 5);
        return VLN_OK;
    }

    vln_http_variable_set(v, (u_char *) "http", 4);

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_https)
{
    (void) data;

    // The value is "on" or empty, so a connection without TLS does not count as not found.
    if (r->connection->ssl) {
        vln_http_variable_set(v, (u_char *) "on", 2);
        return VLN_OK;
    }

    *v = vln_http_variable_null_value;

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_connection)
{
    (void) data;

    return vln_http_variable_print(r, v, VLN_ATOMIC_T_LEN, "%uA",
                                   r->connection->number);
}


VLN_HTTP_VAR_GETTER(vln_http_variable_connection_requests)
{
    (void) data;

    return vln_http_variable_print(r, v, VLN_INT_T_LEN, "%uL",
                                   (uint64_t) r->connection->requests);
}


vln_int_t
vln_http_variable_msec_text(vln_http_request_t *r,
    vln_http_variable_value_t *v, vln_msec_int_t ms)
{
    // A negative span is written as 0.000.
    if (ms < 0) {
        ms = 0;
    }

    // The 4 extra bytes hold the dot and three digits. The padding keeps the fraction correct:
    // 1005 ms splits into 1 and 5 and is written "1.005".
    return vln_http_variable_print(r, v, VLN_TIME_T_LEN + 4, "%T.%03M",
                                   (vln_time_sec_t) (ms / 1000),
                                   (vln_msec_t) (ms % 1000));
}


VLN_HTTP_VAR_GETTER(vln_http_variable_connection_time)
{
    (void) data;

    return vln_http_variable_msec_text(r, v, (vln_msec_int_t)
               (vln_current_msec - r->connection->start_time));
}


VLN_HTTP_VAR_GETTER(vln_http_variable_velno_version)
{
    (void) r;
    (void) data;

    // The size of the literal includes its closing zero byte, which is not part of the value.
    vln_http_variable_set(v, (u_char *) VELNO_VERSION,
                          sizeof(VELNO_VERSION) - 1);

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_hostname)
{
    (void) r;
    (void) data;

    vln_http_variable_set(v, vln_cycle->hostname.data,
                          vln_cycle->hostname.len);

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_pid)
{
    (void) data;

    return vln_http_variable_print(r, v, VLN_INT64_LEN, "%P", vln_pid);
}


VLN_HTTP_VAR_GETTER(vln_http_variable_msec)
{
    vln_time_t  *tp;

    (void) data;

    // Seconds and milliseconds are read through one pointer, so both belong to the same cached
    // time.
    tp = vln_timeofday();

    return vln_http_variable_print(r, v, VLN_TIME_T_LEN + 4, "%T.%03M",
                                   tp->sec, tp->msec);
}


/* A copy of a cached time text, which changes under a long request. */
static vln_int_t
vln_http_variable_time_text(vln_http_request_t *r,
    vln_http_variable_value_t *v, vln_str_t *text)
{
    u_char  *p;

    p = (u_char *) vln_pnalloc(r->pool, text->len);
    if (p == NULL) {
        return VLN_ERROR;
    }

    vln_memcpy(p, text->data, text->len);
    vln_http_variable_set(v, p, text->len);

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_time_iso8601)
{
    (void) data;

    return vln_http_variable_time_text(r, v, &vln_cached_http_log_iso8601);
}


VLN_HTTP_VAR_GETTER(vln_http_variable_time_local)
{
    (void) data;

    return vln_http_variable_time_text(r, v, &vln_cached_http_log_time);
}


/* The key and counter of this process's request identifiers. */
static uint64_t  vln_http_request_id_key[2];
// Zero means that no key has been drawn yet in this process.
static uint64_t  vln_http_request_id_counter;


/* 31 bits from three draws of the C library's generator. */
static uint64_t
vln_http_request_id_random(void)
{
    uint64_t  a, b, c;

    a = (uint64_t) rand();
    b = (uint64_t) rand();
    c = (uint64_t) rand();

    // The shifts reach the high bits even where rand() gives only 15 bits, the least the C
    // standard allows: a then covers bits 16 to 30, b bits 8 to 22 and c bits 0 to 14. The mask
    // cuts wider draws to 31 bits.
    return ((a << 16) ^ (b << 8) ^ c) & 0x7fffffff;
}


/* Fills the key: random bytes of the TLS library, else the C library's
 * generator mixed with the process id and the time. */
static void
vln_http_request_id_init(void)
{
    vln_uint_t  i;
    uint64_t    half[2];

    // RAND_bytes reports success with 1 alone; 0 and negative results both lead to the fallback.
    // One call fills both halves of the key.
    if (RAND_bytes((u_char *) vln_http_request_id_key,
                   sizeof(vln_http_request_id_key)) == 1)
    {
        return;
    }

    for (i = 0; i < 2; i++) {
        // Two 31-bit numbers are set side by side, the first in bits 31 to 61 and the second in
        // bits 0 to 30, so they do not overlap.
        half[i] = (vln_http_request_id_random() << 31)
                  | vln_http_request_id_random();
    }

    // The process id makes the keys of two processes differ even if their generators gave the same
    // numbers in the same second.
    vln_http_request_id_key[0] = half[0] ^ ((uint64_t) vln_pid << 16);
    vln_http_request_id_key[1] = half[1] ^ (uint64_t) vln_time();
}


VLN_HTTP_VAR_GETTER(vln_http_variable_request_id)
{
    uint64_t  h[2];

    (void) data;

    // The key is drawn at the first use, and the increments below keep the counter from being 0 at
    // the next call. Each run yields a new identifier, so a text that stays the same within a
    // request comes from its cached slot.
    if (vln_http_request_id_counter == 0) {
        vln_http_request_id_init();
    }

    // The counter moves before each hash, so the first identifier is made from 1 and 2 and the
    // next from 3 and 4. The two halves therefore hash different inputs under the same key.
    h[0] = vln_siphash(vln_http_request_id_key[0], vln_http_request_id_key[1],
                       (u_char *) &(++vln_http_request_id_counter), 8);
    h[1] = vln_siphash(vln_http_request_id_key[0], vln_http_request_id_key[1],
                       (u_char *) &(++vln_http_request_id_counter), 8);

    // Each half is padded with zeros to 16 hexadecimal digits, so the text is 32 characters long
    // even when a hash is small.
    return vln_http_variable_print(r, v, 32, "%016xL%016xL", h[0], h[1]);
}
