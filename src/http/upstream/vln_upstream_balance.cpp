/*
 * The arithmetic of the load balancers, shared by HTTP and stream
 * groups: no request, peer record or lock is seen here.
 */
#include "vln_upstream_balance.h"
#include "vln_crc32.h"
#include "vln_resolver.h"


// Maps a key to 0..32767. A retry puts its number in front of the key as decimal text, so key
// "abc" hashes as "abc" at first and as "2abc" with rehash 2, which gives another point for the
// same key.
uint32_t
vln_upstream_hash_round(vln_str_t *key, vln_uint_t rehash)
{
    u_char    buf[VLN_INT_T_LEN];
    size_t    size;
    uint32_t  hash;

    vln_crc32_init(&hash);

    if (rehash > 0) {
        size = vln_sprintf(buf, "%ui", rehash) - buf;
        vln_crc32_update(&hash, buf, size);
    }

    vln_crc32_update(&hash, key->data, key->len);
    vln_crc32_final(&hash);

    return (hash >> 16) & 0x7fff;
}


// Bytes for the ring header and the points of the whole weight. Each step is checked, since a
// wrapped size would give a block too small for the points; on overflow *size is left untouched.
vln_int_t
vln_upstream_chash_size(vln_uint_t total_weight, size_t *size)
{
    size_t  n, bytes;

    if (__builtin_mul_overflow((size_t) total_weight,
                               (size_t) VLN_UPSTREAM_CHASH_POINTS, &n)
        || __builtin_mul_overflow(n, sizeof(vln_upstream_chash_point_t),
                                  &bytes)
        || __builtin_add_overflow(bytes, sizeof(vln_upstream_chash_points_t),
                                  &bytes))
    {
        return VLN_ERROR;
    }

    *size = bytes;

    return VLN_OK;
}


/* Host and port of a server text: "unix:" names have no port; a port is
 * the digits after the last ':'. */
static void
vln_upstream_chash_split(vln_str_t *server, vln_str_t *host, vln_str_t *port)
{
    size_t   j;
    u_char   c;

    if (server->len >= 5
        && vln_strncasecmp(server->data, (u_char *) "unix:", 5) == 0)
    {
        host->data = server->data + 5;
        host->len = server->len - 5;
        port->data = NULL;
        port->len = 0;
        return;
    }

    *host = *server;
    port->data = NULL;
    port->len = 0;

    for (j = 0; j < server->len; j++) {
        c = server->data[server->len - j - 1];

        if (c == ':') {
            host->len = server->len - j - 1;
            port->data = server->data + server->len - j;
            port->len = j;
            return;
        }

        if (c < '0' || c > '9') {
            return;
        }
    }
}


// Appends the points of one server. The array must have room for weight *
// VLN_UPSTREAM_CHASH_POINTS more, and server must outlive the ring because the points keep its
// address. The ring has to be sorted before a search.
void
vln_upstream_chash_add(vln_upstream_chash_points_t *points,
    vln_str_t *server, vln_uint_t weight)
{
    u_char      prev_bytes[4];
    uint32_t    base, hash, prev;
    vln_str_t   host, port;
    vln_uint_t  j, npoints;

    vln_upstream_chash_split(server, &host, &port);

    vln_crc32_init(&base);
    vln_crc32_update(&base, host.data, host.len);
    vln_crc32_update(&base, (u_char *) "", 1);
    vln_crc32_update(&base, port.data, port.len);

    prev = 0;
    npoints = weight * VLN_UPSTREAM_CHASH_POINTS;

    // Each point hashes the base plus the previous point, so the sequence depends on the server
    // alone. Raising a weight from 1 to 2 keeps the earlier points and adds new ones, which moves
    // few keys.
    for (j = 0; j < npoints; j++) {
        hash = base;

        // The bytes are laid out low first by hand, so machines of either byte order build the
        // same ring.
        prev_bytes[0] = (u_char) (prev & 0xff);
        prev_bytes[1] = (u_char) ((prev >> 8) & 0xff);
        prev_bytes[2] = (u_char) ((prev >> 16) & 0xff);
        prev_bytes[3] = (u_char) ((prev >> 24) & 0xff);

        vln_crc32_update(&hash, prev_bytes, 4);
        vln_crc32_final(&hash);

        points->point[points->number].hash = hash;
        points->point[points->number].server = server;
        points->number++;

        prev = hash;
    }
}


/* Heap sort by hash: rings of many thousand points are rebuilt at run
 * time, so no quadratic sort. */
static void
vln_upstream_chash_sift(vln_upstream_chash_point_t *p, vln_uint_t i,
    vln_uint_t n)
{
    vln_uint_t                  c;
    vln_upstream_chash_point_t  t;

    for ( ;; ) {
        c = 2 * i + 1;

        if (c >= n) {
            return;
        }

        // The larger child has to move up; with the smaller one the parent would end up below its
        // other child.
        if (c + 1 < n && p[c + 1].hash > p[c].hash) {
            c++;
        }

        if (p[i].hash >= p[c].hash) {
            return;
        }

        t = p[i];
        p[i] = p[c];
        p[c] = t;
        i = c;
    }
}


void
vln_upstream_chash_sort(vln_upstream_chash_points_t *points)
{
    vln_uint_t                   i, j, n;
    vln_upstream_chash_point_t  *p, t;

    p = points->point;
    n = points->number;

    // Builds the heap from the last parent back to the root; the leaves are heaps already.
    for (i = n / 2; i > 0; i--) {
        vln_upstream_chash_sift(p, i - 1, n);
    }

    // The root is the largest hash left, so it goes to the end and the heap shrinks by one.
    for (i = n; i > 1; i--) {
        t = p[0];
        p[0] = p[i - 1];
        p[i - 1] = t;
        vln_upstream_chash_sift(p, 0, i - 1);
    }

    /* one point per hash; which server keeps a (rare) shared hash is
     * the sort's choice, the same in every process of one list */
    for (i = 0, j = 1; j < n; j++) {
        if (p[i].hash != p[j].hash) {
            p[++i] = p[j];
        }
    }

    // i is the index of the last point kept: hashes 5, 5, 9 end with i = 1 and number 2. An empty
    // ring also has i = 0, hence the separate test.
    points->number = n ? i + 1 : 0;
}


// Index of the first point whose hash is not below the given one; the ring must be sorted. With
// 10, 20, 30, hash 15 gives 1 and hash 35 gives 3, one past the end, so the caller must wrap it to
// 0.
vln_uint_t
vln_upstream_chash_find(vln_upstream_chash_points_t *points, uint32_t hash)
{
    vln_uint_t                   i, j, k;
    vln_upstream_chash_point_t  *point;

    point = points->point;

    i = 0;
    j = points->number;

    while (i < j) {
        k = (i + j) / 2;

        if (hash > point[k].hash) {
            i = k + 1;

        } else if (hash < point[k].hash) {
            j = k;

        } else {
            return k;
        }
    }

    return i;
}


// Folds the address into hash, which callers can pass back in for another round. From 0, bytes 10,
// 0, 1 give 10, 1130 and then 127691 % 6271 = 2271.
vln_uint_t
vln_upstream_ip_hash_round(vln_uint_t hash, u_char *addr, vln_uint_t len)
{
    vln_uint_t  i;

    for (i = 0; i < len; i++) {
        hash = (hash * 113 + addr[i]) % 6271;
    }

    return hash;
}


// Compares a/wa with b/wb without dividing: 3/2 against 4/3 becomes 9 against 8, so 1. The
// products of two 64-bit values need 128 bits, or large ones would wrap and reverse the order.
int
vln_upstream_ratio_cmp(uint64_t a, uint64_t wa, uint64_t b, uint64_t wb)
{
    unsigned __int128  x, y;

    x = (unsigned __int128) a * wb;
    y = (unsigned __int128) b * wa;

    return (x < y) ? -1 : (x > y) ? 1 : 0;
}


uint64_t
vln_upstream_time_average(uint64_t x, uint64_t s)
{
    // Zero stands for no average yet, so the first sample is taken whole. Later ones count for a
    // twentieth: x = 100 and s = 200 give 105.
    if (x == 0) {
        return s;
    }

    return (uint64_t) (s * 0.05 + x * 0.95 + 0.5);
}


uint64_t
vln_upstream_time_score(uint64_t t, vln_time_sec_t now,
    vln_time_sec_t checked, vln_time_sec_t fail_timeout,
    uint64_t inflight_count, uint64_t inflight_time, vln_uint_t conns)
{
    uint64_t  q, shift;

    // An old time fades, so a peer once slow gets another chance: with fail_timeout 10 and 25
    // seconds idle the shift is 25 / 11 = 2, and 400 becomes 100. The modulo keeps the shift below
    // the width of t.
    if (now > checked && now - checked > fail_timeout) {
        shift = (uint64_t) ((now - checked) / (fail_timeout + 1)) % 64;
        t >>= shift;
    }

    // Requests still waiting can show a slowdown before any of them finishes; they only ever raise
    // the time.
    if (inflight_count && t < inflight_time) {
        t = inflight_time;
    }

    // Steps of 20 make nearly equal times tie, so the connections decide: 45 gives 60, and with 2
    // connections the score is 180. A time of 0 still gives 20, so load counts there too.
    q = (t > 5000) ? 5000 : (t / 20) * 20 + 20;

    return q * ((uint64_t) conns + 1);
}


/* Milliseconds from last to now; a clock stepped back gives 0. */
static uint64_t
vln_upstream_inflight_elapsed(uint64_t last, uint64_t now)
{
    return (now > last) ? now - last : 0;
}


// total is the summed age of the requests as of last. It is brought up to now before count grows,
// or the new request would be charged for time before it came. Requests entering at 100 and 130
// leave total 30, last 130, count 2.
void
vln_upstream_inflight_enter(vln_upstream_inflight_t *f, uint64_t now)
{
    if (*f->count) {
        *f->total += *f->count * vln_upstream_inflight_elapsed(*f->last, now);
    }

    *f->last = now;
    (*f->count)++;
}


// Takes out a request of age a. In that example, at 150 the first leaves with a = 50: total is 30
// + 2 * 20 - 50 = 20, the age of the other.
void
vln_upstream_inflight_leave(vln_upstream_inflight_t *f, uint64_t now,
    uint64_t a)
{
    uint64_t  total;

    if (*f->count == 0) {
        return;
    }

    // The last request resets total to 0, so errors from clock steps do not build up.
    if (*f->count == 1) {
        *f->total = 0;

    } else {
        total = *f->total
                + *f->count * vln_upstream_inflight_elapsed(*f->last, now);
        *f->total = (total > a) ? total - a : 0;
        *f->last = now;
    }

    (*f->count)--;
}


// Mean age of the waiting requests: total 30, count 2 and last 130 give 30 / 2 + 20 = 35 at 150.
// Nothing is written, so sampling does not disturb the sums.
uint64_t
vln_upstream_inflight_sample(vln_upstream_inflight_t *f, uint64_t now)
{
    if (*f->count == 0) {
        return 0;
    }

    return *f->total / *f->count
           + vln_upstream_inflight_elapsed(*f->last, now);
}


uint64_t
vln_upstream_random_point(uint64_t total_weight)
{
    uint64_t  x;

    if (total_weight == 0) {
        return 0;
    }

    // One random value has 31 bits, too few to reach every point of a larger weight, so two are
    // joined into 62 bits.
    if (total_weight <= 0x7fffffff) {
        x = vln_random();

    } else {
        x = ((uint64_t) vln_random() << 31) | vln_random();
    }

    return x % total_weight;
}


// Finds the last range that starts at or below x. The starts must ascend from 0 and n must be at
// least 1: with weights 5, 1, 4 they are 0, 5, 6, and x = 5 gives index 1.
vln_uint_t
vln_upstream_random_bisect(vln_upstream_random_range_t *ranges,
    vln_uint_t n, uint64_t x)
{
    vln_uint_t  i, j, k;

    i = 0;
    j = n;

    while (j - i > 1) {
        k = (i + j) / 2;

        if (x < ranges[k].range) {
            j = k;

        } else {
            i = k;
        }
    }

    return i;
}
