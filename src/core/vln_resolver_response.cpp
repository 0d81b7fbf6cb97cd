/*
 * Reading DNS responses.  Every message is hostile until checked: names
 * are walked a bounded number of steps inside the message, every fixed
 * part and every record's data must lie inside it, and an answer is
 * taken only for the pending node whose question and identifier it
 * matches.  A message that is rejected changes nothing.
 */
#include "vln_resolver_internal.h"


// A step is one label, one pointer or the closing zero. A name at the 255-byte limit holds up to
// 127 one-letter labels (127 * 2 + 1 = 255), so with its zero it takes exactly 128 steps. More
// steps than that are treated as a pointer loop.
#define VLN_RESOLVER_NAME_STEPS  128

/* The header's flags. */
#define VLN_RESOLVER_QR          0x8000
#define VLN_RESOLVER_TC          0x0200
// The bits that must match in a plain answer: QR, the opcode, Z, AD and CD. Only QR may be set
// among them. Flags of 0x8180 (RD and RA set) give 0x8000 under this mask and pass; AA, TC and the
// response code lie outside it.
#define VLN_RESOLVER_CHECK_MASK  0xf870


/* What the header and the question of a message gave. */
typedef struct {
    u_char      *buf;
    size_t       n;
    vln_uint_t   ident;
    // The low four bits of the flags; zero is success.
    vln_uint_t   code;
    // The announced answer count. It is only a claim by the sender until vln_resolver_question()
    // has checked that the message has room for that many fixed parts.
    vln_uint_t   nan;
    vln_uint_t   qtype;
    // Holds the TC bit itself, 0x0200 or 0, so test it for non-zero and do not compare it with 1.
    vln_uint_t   trunc;
    size_t       ans;       /* where the answer records begin */
} vln_resolver_msg_t;

/* One answer record's fixed part. */
typedef struct {
    vln_uint_t   type;
    vln_uint_t   klass;
    uint32_t     ttl;
    // The length the record announces. vln_resolver_next_rr() does not compare it with the end of
    // the message, so whoever reads the data must do that.
    size_t       len;
    size_t       data;      /* where its data begins */
} vln_resolver_rr_t;


static vln_int_t vln_resolver_question(vln_resolver_t *r,
    vln_resolver_msg_t *m);
static const char *vln_resolver_next_rr(vln_resolver_msg_t *m, size_t *i,
    vln_resolver_rr_t *rr, const char *invalid_name);
static vln_int_t vln_resolver_read_rr(vln_resolver_t *r, vln_resolver_msg_t *m,
    size_t *i, vln_resolver_rr_t *rr, const char *invalid_name,
    uint32_t *ttl);
static void vln_resolver_process_a(vln_resolver_t *r, vln_resolver_msg_t *m);
static vln_int_t vln_resolver_store_addrs(vln_resolver_t *r,
    vln_resolver_msg_t *m, vln_resolver_node_t *rn, vln_uint_t naddrs);
static void vln_resolver_complete_a(vln_resolver_t *r,
    vln_resolver_node_t *rn, vln_str_t *cname, uint32_t ttl);
static void vln_resolver_process_srv(vln_resolver_t *r,
    vln_resolver_msg_t *m);
static vln_int_t vln_resolver_store_srvs(vln_resolver_t *r,
    vln_resolver_msg_t *m, vln_resolver_node_t *rn, vln_uint_t nsrvs);
static void vln_resolver_process_ptr(vln_resolver_t *r,
    vln_resolver_msg_t *m);
static void vln_resolver_answer_ptr(vln_resolver_t *r, vln_resolver_msg_t *m,
    vln_resolver_node_t *rn, vln_rbtree_t *tree, vln_queue_t *expire_queue,
    size_t i);
static void vln_resolver_follow_cname(vln_resolver_t *r,
    vln_resolver_node_t *rn, vln_str_t *name, vln_queue_t *expire_queue,
    uint32_t ttl);
static vln_uint_t vln_resolver_match(vln_resolver_t *r,
    vln_resolver_msg_t *m, vln_resolver_node_t *rn, u_char *query,
    vln_str_t *name);
static void vln_resolver_retry_tcp(vln_resolver_t *r, vln_resolver_node_t *rn,
    vln_rbtree_t *tree, vln_queue_t *resend_queue, u_char *query);
static void vln_resolver_drop_node(vln_resolver_t *r, vln_resolver_node_t *rn,
    vln_rbtree_t *tree, vln_uint_t code);
static vln_int_t vln_resolver_cmp_srvs(const void *one, const void *two);


// Reads two bytes in network order, so 0x01 0x02 gives 258. The caller must already know that both
// bytes lie inside the message.
static inline vln_uint_t
vln_resolver_u16(u_char *p)
{
    return ((vln_uint_t) p[0] << 8) + p[1];
}


// Takes one message from either transport. The header is checked first, then the question, and the
// question's type picks the handler that finds the pending node. Until a handler runs no node is
// touched, so each early return here leaves the pending queries as they were.
void
vln_resolver_process_response(vln_resolver_t *r, u_char *buf, size_t n,
    vln_uint_t tcp)
{
    vln_uint_t            flags, nqs, times;
    vln_queue_t          *q;
    vln_resolver_msg_t    m;
    vln_resolver_node_t  *rn;

    // The header is 12 bytes, and everything up to buf + 11 is read below without another length
    // check.
    if (n < 12) {
        vln_log_error(r->log_level, r->log, 0, "short DNS response");
        return;
    }

    m.buf = buf;
    m.n = n;
    m.ident = vln_resolver_u16(buf);
    flags = vln_resolver_u16(buf + 2);
    nqs = vln_resolver_u16(buf + 4);
    m.nan = vln_resolver_u16(buf + 6);

    vln_log_debug(VLN_LOG_DEBUG_CORE, r->log, 0,
                  "resolver DNS response %ui fl:%04Xi %ui/%ui/%ud/%ud",
                  m.ident, flags, nqs, m.nan,
                  (uint32_t) vln_resolver_u16(buf + 8),
                  (uint32_t) vln_resolver_u16(buf + 10));

    m.trunc = flags & VLN_RESOLVER_TC;

    // Truncation makes sense only over UDP, where the query can be repeated over TCP. A truncated
    // message that came over TCP has nowhere to go next and is refused.
    if ((flags & VLN_RESOLVER_CHECK_MASK) != VLN_RESOLVER_QR
        || (m.trunc && tcp))
    {
        vln_log_error(r->log_level, r->log, 0,
                      "invalid %s DNS response %ui fl:%04Xi",
                      tcp ? "TCP" : "UDP", m.ident, flags);
        return;
    }

    m.code = flags & 0xf;

    // A server that could not parse the query need not repeat the question, so the node is looked
    // for by identifier instead of by name. The search serves only the log message: the node stays
    // queued and its requests keep waiting.
    if (m.code == VLN_RESOLVE_FORMERR) {

        times = 0;

        // The post-increment lets at most 100 nodes be looked at, which bounds the work one such
        // message can cause when the resend queue is long.
        for (q = vln_queue_head(&r->name_resend_queue);
             q != vln_queue_sentinel(&r->name_resend_queue) && times++ < 100;
             q = vln_queue_next(q))
        {
            rn = vln_queue_data(q, vln_resolver_node_t, queue);

            // A node can have an A and an AAAA query in flight, each with its own identifier, and
            // either one may have drawn the error.
            if ((rn->query && vln_resolver_ident(rn->query) == m.ident)
                || (rn->query6 && vln_resolver_ident(rn->query6) == m.ident))
            {
                vln_log_error(r->log_level, r->log, 0,
                              "DNS error (%ui: %s), query id:%ui, "
                              "name:\"%*s\"",
                              m.code,
                              vln_resolver_strerror((vln_int_t) m.code),
                              m.ident, (size_t) rn->nlen, rn->name);
                return;
            }
        }
    }

    // Success and the other errors up to REFUSED go on, because they are settled per name by the
    // handlers. These codes are only logged, and the node is left pending.
    if (m.code == VLN_RESOLVE_FORMERR || m.code > VLN_RESOLVE_REFUSED) {
        vln_log_error(r->log_level, r->log, 0,
                      "DNS error (%ui: %s), query id:%ui", m.code,
                      vln_resolver_strerror((vln_int_t) m.code), m.ident);
        return;
    }

    // The queries built by this resolver carry one question, and the handlers rely on it: they
    // read the name at byte 12 and the answers right after that single question.
    if (nqs != 1) {
        vln_log_error(r->log_level, r->log, 0,
                      "invalid number of questions in DNS response");
        return;
    }

    if (vln_resolver_question(r, &m) != VLN_OK) {
        return;
    }

    switch (m.qtype) {

    case VLN_RESOLVE_A:
    case VLN_RESOLVE_AAAA:
        vln_resolver_process_a(r, &m);
        break;

    case VLN_RESOLVE_SRV:
        vln_resolver_process_srv(r, &m);
        break;

    case VLN_RESOLVE_PTR:
        vln_resolver_process_ptr(r, &m);
        break;

    default:
        vln_log_error(r->log_level, r->log, 0,
                      "unknown query type %ui in DNS response", m.qtype);
    }
}


/* The question: plain labels from byte 12, its type and class, and room
 * for the fixed parts the answer count announces. */

static vln_int_t
vln_resolver_question(vln_resolver_t *r, vln_resolver_msg_t *m)
{
    size_t       i;
    vln_uint_t   qclass;
    u_char      *buf = m->buf;

    i = 12;

    if (i >= m->n) {
        goto short_response;
    }

    // A query is never built for an empty name, so the root as a question cannot belong to a
    // pending node.
    if (buf[i] == '\0') {
        vln_log_error(r->log_level, r->log, 0,
                      "zero-length domain name in DNS response");
        return VLN_ERROR;
    }

    for ( ;; ) {
        if (i >= m->n) {
            goto short_response;
        }

        // A length byte above the label limit has its top bits set and would be a pointer. The
        // question is the first name in the message, so there is nothing earlier for it to point
        // to. Refusing it lets the PTR handler read the labels in place.
        if (buf[i] > VLN_RESOLVER_LABEL_MAX) {
            vln_log_error(r->log_level, r->log, 0,
                          "unexpected compression pointer in DNS response");
            return VLN_ERROR;
        }

        if (buf[i] == '\0') {
            i++;
            break;
        }

        // Skips the length byte and the label. The new position may be past the end, which the
        // test at the top of the loop catches before the next read.
        i += 1 + buf[i];
    }

    // Each answer needs at least 12 bytes: a two-byte name and ten bytes of fixed part. For
    // example.com the walk ends at i = 25, so two answers need 25 + 4 + 24 = 53 bytes. The same
    // test covers the four bytes of type and class read next.
    if (i + 4 + m->nan * 12 > m->n) {
        goto short_response;
    }

    m->qtype = vln_resolver_u16(&buf[i]);
    qclass = vln_resolver_u16(&buf[i + 2]);

    vln_log_debug(VLN_LOG_DEBUG_CORE, r->log, 0,
                  "resolver DNS response qt:%ui cl:%ui", m->qtype, qclass);

    if (qclass != 1) {
        vln_log_error(r->log_level, r->log, 0,
                      "unknown query class %ui in DNS response", qclass);
        return VLN_ERROR;
    }

    // Past the type and class, so 29 in the case of example.com.
    m->ans = i + 4;

    return VLN_OK;

short_response:

    vln_log_error(r->log_level, r->log, 0, "short DNS response");
    return VLN_ERROR;
}


/*
 * Steps over the owner name of the record at *i and reads its fixed part
 * into rr; *i moves to the next record.  Null, or the text of what is
 * wrong (the class is left for the caller).
 */

static const char *
vln_resolver_next_rr(vln_resolver_msg_t *m, size_t *i, vln_resolver_rr_t *rr,
    const char *invalid_name)
{
    size_t   j, start;
    u_char  *buf = m->buf;

    j = *i;
    start = j;

    // The owner name is only stepped over, never compared with the question. Its labels may end in
    // a zero byte or in a two-byte pointer, and since a pointer always ends a name, it need not be
    // followed here.
    for ( ;; ) {
        if (j >= m->n) {
            return "short DNS response";
        }

        if (buf[j] > VLN_RESOLVER_LABEL_MAX) {
            j += 2;
            break;
        }

        if (buf[j] == '\0') {
            j++;

            // Only the bare root name is one byte long. A pointer leaves the loop above, so it
            // does not come through this test.
            if (j - start < 2) {
                return invalid_name;
            }

            break;
        }

        j += 1 + buf[j];
    }

    // The comparison is >= and not >, so at least one byte follows the fixed part and
    // &buf[rr->data] always points into the message. A record with no data at the very end is
    // refused as short.
    if (j + 10 >= m->n) {
        return "short DNS response";
    }

    rr->type = vln_resolver_u16(&buf[j]);
    rr->klass = vln_resolver_u16(&buf[j + 2]);
    rr->ttl = ((uint32_t) buf[j + 4] << 24) + ((uint32_t) buf[j + 5] << 16)
              + ((uint32_t) buf[j + 6] << 8) + buf[j + 7];
    rr->len = vln_resolver_u16(&buf[j + 8]);
    // The move to the next record trusts rr->len. If that leads past the end, the next call fails
    // on its first read; for the last record nothing notices here, which is why callers check the
    // data they use.
    rr->data = j + 10;

    /* a TTL with the top bit set is negative: no caching at all */
    if (rr->ttl & 0x80000000) {
        rr->ttl = 0;
    }

    *i = rr->data + rr->len;

    return NULL;
}


/*
 * The next record of an answer, whose class must be IN: VLN_OK with ttl
 * (when given) lowered to the record's, or VLN_ERROR after logging why
 * the message is dropped.
 */

static vln_int_t
vln_resolver_read_rr(vln_resolver_t *r, vln_resolver_msg_t *m, size_t *i,
    vln_resolver_rr_t *rr, const char *invalid_name, uint32_t *ttl)
{
    const char  *err;

    err = vln_resolver_next_rr(m, i, rr, invalid_name);

    if (err) {
        vln_log_error(r->log_level, r->log, 0, "%s", err);
        return VLN_ERROR;
    }

    if (rr->klass != 1) {
        vln_log_error(r->log_level, r->log, 0,
                      "unexpected RR class %ui in DNS response", rr->klass);
        return VLN_ERROR;
    }

    // Over a whole answer this leaves the smallest TTL, so nothing is kept longer than its
    // shortest-lived record: 300, 60 and 120 give 60. The PTR handler passes null and uses the TTL
    // of the one record it takes.
    if (ttl) {
        *ttl = vln_min(*ttl, rr->ttl);
    }

    return VLN_OK;
}


/*
 * Whether the message answers the pending node's query: its identifier
 * must be the query's.  A truncated answer for a query already sent over
 * TCP is dropped silently.  1 to go on.
 */

static vln_uint_t
vln_resolver_match(vln_resolver_t *r, vln_resolver_msg_t *m,
    vln_resolver_node_t *rn, u_char *query, vln_str_t *name)
{
    vln_uint_t  qident;

    (void) rn;

    // The caller chooses the query. For an AAAA answer it must pass query6, since the two queries
    // of a node are given separate random identifiers.
    qident = vln_resolver_ident(query);

    if (m->ident != qident) {
        vln_log_error(r->log_level, r->log, 0,
                      "wrong ident %ui in DNS response for %V, expect %ui",
                      m->ident, name, qident);
        return 0;
    }

    return 1;
}


/* A truncated answer: the query goes again over TCP to the node's name
 * server, or the node goes when nobody waits for it. */

static void
vln_resolver_retry_tcp(vln_resolver_t *r, vln_resolver_node_t *rn,
    vln_rbtree_t *tree, vln_queue_t *resend_queue, u_char *query)
{
    vln_resolver_connection_t  *rec;

    // The node leaves its queue before either outcome, because both freeing it and queueing it
    // again need it unlinked.
    vln_queue_remove(&rn->queue);

    if (rn->waiting == NULL) {
        vln_rbtree_delete(tree, &rn->node);
        vln_resolver_free_node(r, rn);
        return;
    }

    // The TCP connection belongs to the same name server entry the node last used, found by its
    // index.
    rec = (vln_resolver_connection_t *) r->connections.elts;
    rec = &rec[rn->last_connection];

    (void) vln_resolver_send_tcp_query(r, rec, query, rn->qlen);

    // The result of sending is not looked at: sent or not, the node goes back to the resend queue
    // with a new deadline. Inserting at the head keeps the latest deadline first, as the timeout
    // added is the same for each node.
    rn->expire = vln_time() + r->resend_timeout;

    vln_queue_insert_head(resend_queue, &rn->queue);
}


/* An error answer: never cached, every waiting request gets the code. */

static void
vln_resolver_drop_node(vln_resolver_t *r, vln_resolver_node_t *rn,
    vln_rbtree_t *tree, vln_uint_t code)
{
    vln_resolver_ctx_t  *next;

    // The waiting list is detached and the node taken out of its queue and tree before the
    // requests are told. A handler that asks for the same name again then cannot find the node
    // that is about to be freed.
    next = rn->waiting;
    rn->waiting = NULL;

    vln_queue_remove(&rn->queue);

    vln_rbtree_delete(tree, &rn->node);

    vln_resolver_report_chain(r, next, (vln_int_t) code);

    vln_resolver_free_node(r, rn);
}


// One node collects the answers to both the A and the AAAA query, in whichever order they come.
// The count for a type stays at VLN_RESOLVER_PENDING until that type is settled; the answer that
// settles the last one delivers the result. The records are walked twice: here they are checked
// and counted, then vln_resolver_store_addrs() copies them.
static void
vln_resolver_process_a(vln_resolver_t *r, vln_resolver_msg_t *m)
{
    size_t                i;
    u_char               *cname, *query;
    uint32_t              hash, ttl;
    vln_str_t             name;
    vln_uint_t            a, code, naddrs, pending6, pending4;
    const char           *err;
    vln_resolver_rr_t     rr;
    vln_resolver_node_t  *rn;

    // The copy is lowercased, so the hash and the lookup do not depend on how the server spelled
    // the name.
    if (vln_resolver_copy(r, &name, m->buf, m->buf + 12, m->buf + m->n)
        != VLN_OK)
    {
        return;
    }

    vln_log_debug(VLN_LOG_DEBUG_CORE, r->log, 0, "resolver qs:%V", &name);

    hash = vln_crc32_short(name.data, name.len);

    rn = vln_resolver_lookup_name(&r->name_rbtree, &name, hash);

    if (m->qtype == VLN_RESOLVE_AAAA) {
        // Once a type is settled its count is no longer pending, so a repeated answer for it ends
        // here and cannot overwrite the stored addresses or leak their array.
        if (rn == NULL || rn->query6 == NULL
            || rn->naddrs6 != VLN_RESOLVER_PENDING)
        {
            goto unexpected;
        }

        // The query has already gone out over TCP, so a repeated truncated UDP answer must not
        // send it once more.
        if (m->trunc && rn->tcp6) {
            goto drop;
        }

        query = rn->query6;

    } else {
        if (rn == NULL || rn->query == NULL
            || rn->naddrs != VLN_RESOLVER_PENDING)
        {
            goto unexpected;
        }

        if (m->trunc && rn->tcp) {
            goto drop;
        }

        query = rn->query;
    }

    if (!vln_resolver_match(r, m, rn, query, &name)) {
        goto drop;
    }

    // The name was needed only for the lookup and the log. The exits from here on are plain
    // returns or the invalid label; going to drop would free it a second time.
    if (name.data) {
        vln_resolver_free(r, name.data);
    }

    if (m->trunc) {
        if (m->qtype == VLN_RESOLVE_AAAA) {
            rn->tcp6 = 1;
        } else {
            rn->tcp = 1;
        }

        vln_resolver_retry_tcp(r, rn, &r->name_rbtree, &r->name_resend_queue,
                               query);
        return;
    }

    code = m->code;

    // An error kept from the first answer also decides the second one. If AAAA failed with code 2
    // and A now brings addresses, the name still fails with 2.
    if (code == 0 && rn->code) {
        code = rn->code;
    }

    // Whether the other type is still outstanding, worked out before the counts change. At most
    // one of the two is set, since each requires a different question type.
    pending4 = (m->qtype == VLN_RESOLVE_AAAA)
               && rn->naddrs == VLN_RESOLVER_PENDING;
    pending6 = (m->qtype == VLN_RESOLVE_A)
               && rn->naddrs6 == VLN_RESOLVER_PENDING;

    // Success with no records means the name has no address of this type, which is not yet a
    // failure. If A gave two addresses and AAAA comes back empty, the two are delivered; only when
    // both types are empty does it become NXDOMAIN.
    if (code == 0 && m->nan == 0) {

        if (m->qtype == VLN_RESOLVE_AAAA) {
            rn->naddrs6 = 0;
        } else {
            rn->naddrs = 0;
        }

        if (pending4 || pending6) {
            return;
        }

        if (rn->naddrs || rn->naddrs6) {
            vln_resolver_complete_a(r, rn, NULL, rn->ttl);
            return;
        }

        code = VLN_RESOLVE_NXDOMAIN;
    }

    if (code) {

        if (m->qtype == VLN_RESOLVE_AAAA) {
            rn->naddrs6 = 0;
        } else {
            rn->naddrs = 0;
        }

        // The requests are told only once, so with the other answer outstanding the code is parked
        // in the node and read back when that answer comes.
        if (pending4 || pending6) {
            rn->code = (u_char) code;
            return;
        }

        vln_resolver_drop_node(r, rn, &r->name_rbtree, code);
        return;
    }

    /* the node's TTL changes only once the whole message is accepted */
    ttl = rn->ttl;
    naddrs = 0;
    cname = NULL;
    i = m->ans;

    for (a = 0; a < m->nan; a++) {

        if (vln_resolver_read_rr(r, m, &i, &rr, "invalid name in DNS response",
                                 &ttl)
            != VLN_OK)
        {
            return;
        }

        switch (rr.type) {

        case VLN_RESOLVE_A:

            if (m->qtype != VLN_RESOLVE_A) {
                err = "unexpected A record in DNS response";
                goto invalid;
            }

            // The length must be exact, because the second pass copies a fixed four bytes into
            // each element.
            if (rr.len != 4) {
                err = "invalid A record in DNS response";
                goto invalid;
            }

            // The record reader vouches for only the first byte of the data, so the end has to be
            // tested here. The second pass copies without any checks of its own.
            if (rr.data + 4 > m->n) {
                err = "short DNS response";
                goto invalid;
            }

            naddrs++;
            break;

        case VLN_RESOLVE_AAAA:

            if (m->qtype != VLN_RESOLVE_AAAA) {
                err = "unexpected AAAA record in DNS response";
                goto invalid;
            }

            if (rr.len != 16) {
                err = "invalid AAAA record in DNS response";
                goto invalid;
            }

            if (rr.data + 16 > m->n) {
                err = "short DNS response";
                goto invalid;
            }

            naddrs++;
            break;

        // A later CNAME replaces an earlier one. For a chain listed in order, a to b and then b to
        // c, the target kept is c, which saves asking for b. The pointer is not read as a name
        // until it is known to be needed.
        case VLN_RESOLVE_CNAME:
            cname = &m->buf[rr.data];
            break;

        case VLN_RESOLVE_DNAME:
            break;

        // An unknown type is logged and stepped over; the records around it still count.
        default:
            vln_log_error(r->log_level, r->log, 0,
                          "unexpected RR type %ui in DNS response", rr.type);
        }
    }

    vln_log_debug(VLN_LOG_DEBUG_CORE, r->log, 0,
                  "resolver naddrs:%ui cname:%p ttl:%uD", naddrs, cname, ttl);

    // Addresses win over a CNAME in the same message, as the server has then already followed the
    // alias.
    if (naddrs) {
        if (vln_resolver_store_addrs(r, m, rn, naddrs) != VLN_OK) {
            return;
        }

        // Kept for the other answer, whose own minimum starts from this value. A records with 300
        // followed by AAAA records with 60 leave 60 for the whole node.
        rn->ttl = ttl;

        if (pending4 || pending6) {
            return;
        }

        vln_resolver_complete_a(r, rn, NULL, ttl);
        return;
    }

    /*
     * No address of this type.  The node changes only for an answer that
     * leads somewhere (the other type's addresses, or a CNAME that reads
     * well): otherwise this type stays outstanding and a genuine answer
     * that follows a bogus one is still taken.
     */

    name.len = 0;
    name.data = NULL;

    if (cname
        && vln_resolver_copy(r, &name, m->buf, cname, m->buf + m->n)
           != VLN_OK)
    {
        return;
    }

    if (cname == NULL
        && (pending4 || pending6
            || (m->qtype == VLN_RESOLVE_AAAA ? rn->naddrs : rn->naddrs6) == 0))
    {
        vln_log_error(r->log_level, r->log, 0,
                      "no A or CNAME types in DNS response");
        return;
    }

    // This type is now settled with no addresses. If the other type has some, they are delivered
    // and the CNAME is not followed.
    if (m->qtype == VLN_RESOLVE_AAAA) {
        rn->naddrs6 = 0;
    } else {
        rn->naddrs = 0;
    }

    rn->ttl = ttl;

    if (pending4 || pending6) {
        /* the other answer decides; a CNAME there is followed */
        if (name.data) {
            vln_resolver_free(r, name.data);
        }

        return;
    }

    // The copied target passes to vln_resolver_complete_a(), which either frees it or leaves it
    // with the node.
    vln_resolver_complete_a(r, rn, cname ? &name : NULL, ttl);
    return;

unexpected:

    vln_log_error(r->log_level, r->log, 0,
                  "unexpected DNS response for %V", &name);

drop:

    if (name.data) {
        vln_resolver_free(r, name.data);
    }

    return;

invalid:

    vln_log_error(r->log_level, r->log, 0, "%s", err);
}


/* The addresses of this message's type into the node, in answer order:
 * one inline, several in an array. */

static vln_int_t
vln_resolver_store_addrs(vln_resolver_t *r, vln_resolver_msg_t *m,
    vln_resolver_node_t *rn, vln_uint_t naddrs)
{
    size_t              i;
    vln_uint_t          a, j;
    in_addr_t          *addr;
    struct in6_addr    *addr6;
    vln_resolver_rr_t   rr;

    addr = NULL;
    addr6 = NULL;

    // A single address goes straight into the node and needs no allocation. If an array cannot be
    // allocated, the node has not been changed and this type stays outstanding.
    if (m->qtype == VLN_RESOLVE_AAAA) {
        addr6 = (naddrs == 1) ? &rn->u6.addr6
                : (struct in6_addr *) vln_resolver_alloc(r,
                                             naddrs * sizeof(struct in6_addr));
        if (addr6 == NULL) {
            return VLN_ERROR;
        }

    } else {
        addr = (naddrs == 1) ? &rn->u.addr
               : (in_addr_t *) vln_resolver_alloc(r,
                                                  naddrs * sizeof(in_addr_t));
        if (addr == NULL) {
            return VLN_ERROR;
        }
    }

    // The same walk as in vln_resolver_process_a(), so results need no second check. That pass
    // refused addresses of the other type and counted the rest, hence j ends at naddrs and stays
    // within the array.
    i = m->ans;
    j = 0;

    for (a = 0; a < m->nan; a++) {
        (void) vln_resolver_next_rr(m, &i, &rr, "");

        if (rr.type != m->qtype) {
            continue;
        }

        if (addr6) {
            vln_memcpy(addr6[j].s6_addr, &m->buf[rr.data], 16);

        } else {
            // The four bytes are copied as they stand on the wire, so the stored address is in
            // network order.
            vln_memcpy(&addr[j], &m->buf[rr.data], 4);
        }

        j++;
    }

    if (addr6) {
        if (naddrs > 1) {
            rn->u6.addrs6 = addr6;
        }

        // The count is written last. It replaces the pending mark, so from here on the type is
        // settled. It fits in 16 bits, as each AAAA record takes at least 28 bytes of the message.
        rn->naddrs6 = (u_short) naddrs;

    } else {
        if (naddrs > 1) {
            rn->u.addrs = addr;
        }

        rn->naddrs = (u_short) naddrs;
    }

    return VLN_OK;
}


/* Both answers are in: deliver the addresses, or follow the CNAME (its
 * target already copied). */

static void
vln_resolver_complete_a(vln_resolver_t *r, vln_resolver_node_t *rn,
    vln_str_t *cname, uint32_t ttl)
{
    vln_uint_t            n;
    vln_resolver_ctx_t   *next;
    vln_resolver_addr_t  *addrs;

    // Neither count may still be pending, or the mark itself would be added as a number of
    // addresses. The callers return early while the other type is outstanding.
    n = rn->naddrs + rn->naddrs6;

    if (n) {

        // A lone IPv4 address is already in the node and vln_resolver_deliver() is given the node,
        // so no list is built. Every other mix, a lone IPv6 address included, gets an exported
        // list that is freed after delivery.
        if (rn->naddrs == 1 && rn->naddrs6 == 0) {
            addrs = NULL;

        } else {
            addrs = vln_resolver_export(r, rn, 0);
            if (addrs == NULL) {
                if (cname && cname->data) {
                    vln_resolver_free(r, cname->data);
                }

                return;
            }
        }

        if (cname && cname->data) {
            vln_resolver_free(r, cname->data);
        }

        vln_queue_remove(&rn->queue);

        rn->ttl = ttl;
        // A configured validity replaces the TTL entirely: with r->valid of 30 and a TTL of 300
        // the answer is good for 30 seconds, and with r->valid of 0 for 300.
        rn->valid = vln_time() + (r->valid ? r->valid : (time_t) ttl);
        rn->expire = vln_time() + r->expire;

        vln_queue_insert_head(&r->name_expire_queue, &rn->queue);

        // The list is taken off the node before any request is completed, so a request added
        // meanwhile would not join the list being delivered.
        next = rn->waiting;
        rn->waiting = NULL;

        vln_resolver_deliver(next, rn, addrs, n);

        if (addrs) {
            vln_resolver_free_addrs(r, addrs);
        }

        // vln_resolver_create_name_query() puts both queries in one block that starts at
        // rn->query, and query6 only points into it. One free releases both, and both pointers
        // have to be cleared together.
        vln_resolver_free(r, rn->query);
        rn->query = NULL;
        rn->query6 = NULL;

        return;
    }

    if (cname == NULL) {
        vln_log_error(r->log_level, r->log, 0,
                      "no A or CNAME types in DNS response");
        return;
    }

    vln_log_debug(VLN_LOG_DEBUG_CORE, r->log, 0, "resolver cname:\"%V\"",
                  cname);

    vln_resolver_follow_cname(r, rn, cname, &r->name_expire_queue, ttl);
}


/* The node caches the CNAME target; its requests go on with the target. */

static void
vln_resolver_follow_cname(vln_resolver_t *r, vln_resolver_node_t *rn,
    vln_str_t *name, vln_queue_t *expire_queue, uint32_t ttl)
{
    vln_resolver_ctx_t  *ctx, *next;

    vln_queue_remove(&rn->queue);

    // The node takes over the copied target; the caller must not free it. The name structure still
    // points at the same bytes when it is resolved below.
    rn->cnlen = (u_short) name->len;
    rn->u.cname = name->data;

    rn->ttl = ttl;
    rn->valid = vln_time() + (r->valid ? r->valid : (time_t) ttl);
    rn->expire = vln_time() + r->expire;

    vln_queue_insert_head(expire_queue, &rn->queue);

    vln_resolver_free(r, rn->query);
    rn->query = NULL;
    rn->query6 = NULL;

    ctx = rn->waiting;
    rn->waiting = NULL;

    // With nobody waiting the target is still cached, but no query is sent for it.
    if (ctx == NULL) {
        return;
    }

    // Ends alias loops such as a to b to a. The counter of the first request stands for the whole
    // list. It is compared before it grows, so the number of aliases followed equals the limit and
    // the next one reports NXDOMAIN.
    if (ctx->recursion++ >= VLN_RESOLVER_MAX_RECURSION) {
        vln_resolver_report_chain(r, ctx, VLN_RESOLVE_NXDOMAIN);
        return;
    }

    // The requests leave this node, so their link to it is cleared before they are handed on as
    // one list to the lookup of the target.
    for (next = ctx; next; next = next->next) {
        next->node = NULL;
    }

    if (vln_resolve_name_locked(r, ctx, name) != VLN_OK) {
        /* out of memory: the requests must not wait for nothing */
        vln_resolver_report_chain(r, ctx, VLN_ERROR);
    }
}


// Follows the same path as the address handler, but with a tree of its own and a single query per
// node, so one accepted answer settles it. Having the SRV records is only half the work: each
// waiting request then goes on to have the target names resolved.
static void
vln_resolver_process_srv(vln_resolver_t *r, vln_resolver_msg_t *m)
{
    size_t                i;
    u_char               *cname;
    uint32_t              hash, ttl;
    vln_str_t             name;
    vln_uint_t            a, code, nsrvs;
    const char           *err;
    vln_resolver_rr_t     rr;
    vln_resolver_node_t  *rn;

    if (vln_resolver_copy(r, &name, m->buf, m->buf + 12, m->buf + m->n)
        != VLN_OK)
    {
        return;
    }

    vln_log_debug(VLN_LOG_DEBUG_CORE, r->log, 0, "resolver qs:%V", &name);

    hash = vln_crc32_short(name.data, name.len);

    rn = vln_resolver_lookup_name(&r->srv_rbtree, &name, hash);

    // The query is freed as soon as an answer is accepted, so a node without one is not waiting
    // for anything and a repeated answer stops here.
    if (rn == NULL || rn->query == NULL) {
        vln_log_error(r->log_level, r->log, 0,
                      "unexpected DNS response for %V", &name);
        goto drop;
    }

    if (m->trunc && rn->tcp) {
        goto drop;
    }

    if (!vln_resolver_match(r, m, rn, rn->query, &name)) {
        goto drop;
    }

    if (name.data) {
        vln_resolver_free(r, name.data);
    }

    if (m->trunc) {
        rn->tcp = 1;
        vln_resolver_retry_tcp(r, rn, &r->srv_rbtree, &r->srv_resend_queue,
                               rn->query);
        return;
    }

    code = m->code;

    if (code == 0 && rn->code) {
        code = rn->code;
    }

    // For SRV there is no second query to wait for, so an empty answer is final at once.
    if (code == 0 && m->nan == 0) {
        code = VLN_RESOLVE_NXDOMAIN;
    }

    if (code) {
        vln_resolver_drop_node(r, rn, &r->srv_rbtree, code);
        return;
    }

    ttl = rn->ttl;
    nsrvs = 0;
    cname = NULL;
    i = m->ans;

    for (a = 0; a < m->nan; a++) {

        if (vln_resolver_read_rr(r, m, &i, &rr, "invalid name DNS response",
                                 &ttl)
            != VLN_OK)
        {
            return;
        }

        switch (rr.type) {

        case VLN_RESOLVE_SRV:

            // Priority, weight and port take the first six bytes, and the target name needs at
            // least one byte after them.
            if (rr.data + 6 >= m->n) {
                err = "short DNS response";
                goto invalid;
            }

            // With a null name the target is only checked, not copied. A bad name in any record
            // thus rejects the message before memory is allocated or the node changed.
            if (vln_resolver_copy(r, NULL, m->buf, &m->buf[rr.data + 6],
                                  m->buf + m->n)
                != VLN_OK)
            {
                return;
            }

            nsrvs++;
            break;

        case VLN_RESOLVE_CNAME:
            cname = &m->buf[rr.data];
            break;

        case VLN_RESOLVE_DNAME:
            break;

        default:
            vln_log_error(r->log_level, r->log, 0,
                          "unexpected RR type %ui in DNS response", rr.type);
        }
    }

    vln_log_debug(VLN_LOG_DEBUG_CORE, r->log, 0,
                  "resolver nsrvs:%ui cname:%p ttl:%uD", nsrvs, cname, ttl);

    if (cname && cname >= m->buf + m->n) {
        err = "name is out of DNS response";
        goto invalid;
    }

    if (nsrvs) {
        // Must succeed before the query is freed. On failure the node keeps its query and its
        // place in the resend queue and is still pending.
        if (vln_resolver_store_srvs(r, m, rn, nsrvs) != VLN_OK) {
            return;
        }

        vln_resolver_free(r, rn->query);
        rn->query = NULL;

        vln_queue_remove(&rn->queue);

        rn->ttl = ttl;
        rn->valid = vln_time() + (r->valid ? r->valid : (time_t) ttl);
        rn->expire = vln_time() + r->expire;

        vln_queue_insert_head(&r->srv_expire_queue, &rn->queue);

        vln_resolver_ctx_t  *ctx, *next;

        next = rn->waiting;
        rn->waiting = NULL;

        // The next pointer is read first, because the request may be gone or linked elsewhere
        // after the call.
        while (next) {
            ctx = next;
            next = ctx->next;

            vln_resolver_resolve_srv_names(ctx, rn);
        }

        return;
    }

    rn->nsrvs = 0;

    if (cname) {
        if (vln_resolver_copy(r, &name, m->buf, cname, m->buf + m->n)
            != VLN_OK)
        {
            return;
        }

        vln_log_debug(VLN_LOG_DEBUG_CORE, r->log, 0, "resolver cname:\"%V\"",
                      &name);

        vln_resolver_follow_cname(r, rn, &name, &r->srv_expire_queue, ttl);
        return;
    }

    vln_log_error(r->log_level, r->log, 0, "no SRV type in DNS response");
    return;

drop:

    if (name.data) {
        vln_resolver_free(r, name.data);
    }

    return;

invalid:

    vln_log_error(r->log_level, r->log, 0, "%s", err);
}


// The second pass over an SRV answer that has already been checked and counted. The array is
// filled completely and sorted before it is attached, so the node sees either the whole set or,
// when memory runs out, no change.
static vln_int_t
vln_resolver_store_srvs(vln_resolver_t *r, vln_resolver_msg_t *m,
    vln_resolver_node_t *rn, vln_uint_t nsrvs)
{
    size_t               i;
    vln_uint_t           a, j;
    vln_resolver_rr_t    rr;
    vln_resolver_srv_t  *srvs;

    srvs = (vln_resolver_srv_t *) vln_resolver_calloc(r,
                                          nsrvs * sizeof(vln_resolver_srv_t));
    if (srvs == NULL) {
        return VLN_ERROR;
    }

    i = m->ans;
    j = 0;

    for (a = 0; a < m->nan; a++) {
        (void) vln_resolver_next_rr(m, &i, &rr, "");

        if (rr.type != VLN_RESOLVE_SRV) {
            continue;
        }

        srvs[j].priority = (u_short) vln_resolver_u16(&m->buf[rr.data]);
        srvs[j].weight = (u_short) vln_resolver_u16(&m->buf[rr.data + 2]);
        srvs[j].port = (u_short) vln_resolver_u16(&m->buf[rr.data + 4]);

        // No stored weight is zero: weights of 0, 0 and 10 become 1, 1 and 10.
        if (srvs[j].weight == 0) {
            srvs[j].weight = 1;
        }

        // The first pass has walked this name, so what can still fail is the allocation. A target
        // that is the root name succeeds with a null name.
        if (vln_resolver_copy(r, &srvs[j].name, m->buf, &m->buf[rr.data + 6],
                              m->buf + m->n)
            != VLN_OK)
        {
            // Entry j got no name, so just the j names before it are freed, then the array.
            // Reusing a as the index does no harm because the function returns from here.
            for (a = 0; a < j; a++) {
                if (srvs[a].name.data) {
                    vln_resolver_free(r, srvs[a].name.data);
                }
            }

            vln_resolver_free(r, srvs);
            return VLN_ERROR;
        }

        j++;
    }

    vln_sort(srvs, nsrvs, sizeof(vln_resolver_srv_t), vln_resolver_cmp_srvs);

    rn->u.srvs = srvs;
    rn->nsrvs = (u_short) nsrvs;

    return VLN_OK;
}


// Orders by ascending priority, the lowest number being the one to try first: 10 against 20 gives
// -10. Weight plays no part. Both values are 16-bit, so the difference cannot overflow.
static vln_int_t
vln_resolver_cmp_srvs(const void *one, const void *two)
{
    const vln_resolver_srv_t  *first = (const vln_resolver_srv_t *) one;
    const vln_resolver_srv_t  *second = (const vln_resolver_srv_t *) two;

    return (vln_int_t) first->priority - (vln_int_t) second->priority;
}


// Returns 0 when the text at p begins with s, whatever its case, and 1 otherwise. The string s
// must be in lower case. Lengths are passed in because the suffixes compared hold label lengths
// and a closing zero, so they cannot be treated as C strings.
static vln_uint_t
vln_resolver_casecmp(u_char *p, size_t avail, const char *s, size_t len)
{
    size_t  k;

    if (avail < len) {
        return 1;
    }

    for (k = 0; k < len; k++) {
        if (vln_tolower(p[k]) != (u_char) s[k]) {
            return 1;
        }
    }

    return 0;
}


// Rebuilds the address from the question and finds the node by that address, not by its text. Four
// decimal labels with the in-addr.arpa suffix are tried first; whatever does not fit is read again
// from the start as 32 hexadecimal labels under ip6.arpa.
static void
vln_resolver_process_ptr(vln_resolver_t *r, vln_resolver_msg_t *m)
{
    size_t                i;
    u_char               *buf;
    uint32_t              hash;
    in_addr_t             addr;
    vln_int_t             digit, octet;
    vln_str_t             name;
    vln_uint_t            mask;
    struct in6_addr       addr6;
    vln_resolver_node_t  *rn;

    buf = m->buf;

    if (vln_resolver_copy(r, &name, buf, buf + 12, buf + m->n) != VLN_OK) {
        return;
    }

    vln_log_debug(VLN_LOG_DEBUG_CORE, r->log, 0, "resolver qs:%V", &name);

    /* the question was checked to be plain labels inside the message */

    i = 12;
    addr = 0;

    for (mask = 0; mask < 32; mask += 8) {
        digit = buf[i++];

        // An octet has at most three digits, so a longer label cannot be IPv4. This is not an
        // error yet, as the name may still be an IPv6 one.
        if (digit > 3 || i + digit > m->n) {
            goto ip6;
        }

        octet = vln_atoi(&buf[i], (size_t) digit);
        if (octet == VLN_ERROR || octet > 255) {
            goto ip6;
        }

        addr += (in_addr_t) octet << mask;
        i += digit;
    }

    // Digits alone do not decide. An IPv6 name starting with labels 1, 0, 0, 0 also passes the
    // loop above, and only the suffix shows that it is not IPv4.
    if (vln_resolver_casecmp(&buf[i], m->n - i, "\7in-addr\4arpa\0", 14) == 0)
    {
        rn = vln_resolver_lookup_addr(r, addr);
        goto found4;
    }

ip6:

    // Starts over at the first label, since the IPv4 attempt may have moved on by several.
    i = 12;

    for (mask = 0; mask < 32; mask++) {
        if (i + 2 > m->n || buf[i++] != 1) {
            goto invalid;
        }

        digit = vln_hextoi(&buf[i++], 1);
        if (digit == VLN_ERROR) {
            goto invalid;
        }

        // The lowest half-byte comes first, so even steps set a byte and odd steps add its upper
        // half. Labels b and then a give 0xab in the last byte. The even step must assign, because
        // addr6 starts out uninitialized.
        if (mask % 2 == 0) {
            addr6.s6_addr[15 - mask / 2] = (u_char) digit;

        } else {
            addr6.s6_addr[15 - mask / 2] |= (u_char) (digit << 4);
        }
    }

    if (vln_resolver_casecmp(&buf[i], m->n - i, "\3ip6\4arpa\0", 10) != 0) {
        goto invalid;
    }

    hash = vln_crc32_short(addr6.s6_addr, 16);

    rn = vln_resolver_lookup_addr6(r, &addr6, hash);

    if (rn == NULL || rn->query == NULL) {
        goto unexpected;
    }

    if (!vln_resolver_match(r, m, rn, rn->query, &name)) {
        goto drop;
    }

    if (name.data) {
        vln_resolver_free(r, name.data);
    }

    // The answers begin after the 10-byte suffix and the 4 bytes of type and class. With 64 bytes
    // of address labels that is 12 + 64 + 14 = 90.
    vln_resolver_answer_ptr(r, m, rn, &r->addr6_rbtree,
                            &r->addr6_expire_queue, i + 10 + 4);
    return;

found4:

    if (rn == NULL || rn->query == NULL) {
        goto unexpected;
    }

    if (!vln_resolver_match(r, m, rn, rn->query, &name)) {
        goto drop;
    }

    if (name.data) {
        vln_resolver_free(r, name.data);
    }

    vln_resolver_answer_ptr(r, m, rn, &r->addr_rbtree, &r->addr_expire_queue,
                            i + 14 + 4);
    return;

invalid:

    vln_log_error(r->log_level, r->log, 0,
                  "invalid in-addr.arpa or ip6.arpa name in DNS response");
    goto drop;

unexpected:

    vln_log_error(r->log_level, r->log, 0,
                  "unexpected DNS response for %V", &name);

drop:

    if (name.data) {
        vln_resolver_free(r, name.data);
    }
}


/* The first PTR record answers the node's requests. */

static void
vln_resolver_answer_ptr(vln_resolver_t *r, vln_resolver_msg_t *m,
    vln_resolver_node_t *rn, vln_rbtree_t *tree, vln_queue_t *expire_queue,
    size_t i)
{
    vln_str_t             name;
    vln_uint_t            a, code;
    vln_resolver_rr_t     rr;
    vln_resolver_ctx_t   *ctx, *next;

    code = m->code;

    if (code == 0 && m->nan == 0) {
        code = VLN_RESOLVE_NXDOMAIN;
    }

    if (code) {
        vln_resolver_drop_node(r, rn, tree, code);
        return;
    }

    // Stops at the first PTR record; the ones after it are not read. A CNAME is passed over
    // without a message, since delegated reverse zones commonly place one before the PTR.
    for (a = 0; a < m->nan; a++) {

        if (vln_resolver_read_rr(r, m, &i, &rr, "invalid name in DNS response",
                                 NULL)
            != VLN_OK)
        {
            return;
        }

        vln_log_debug(VLN_LOG_DEBUG_CORE, r->log, 0,
                      "resolver qt:%ui cl:%ui len:%uz", rr.type, rr.klass,
                      rr.len);

        if (rr.type == VLN_RESOLVE_PTR) {
            goto ptr;
        }

        if (rr.type != VLN_RESOLVE_CNAME) {
            vln_log_error(r->log_level, r->log, 0,
                          "unexpected RR type %ui in DNS response", rr.type);
        }
    }

    vln_log_error(r->log_level, r->log, 0, "no PTR type in DNS response");
    return;

ptr:

    if (vln_resolver_copy(r, &name, m->buf, &m->buf[rr.data], m->buf + m->n)
        != VLN_OK)
    {
        return;
    }

    vln_log_debug(VLN_LOG_DEBUG_CORE, r->log, 0, "resolver an:%V", &name);

    // The node caches the name between queries. If it is unchanged, the old copy stays and the new
    // one serves the requests alone.
    if (name.len != rn->nlen
        || (name.len && vln_memcmp(name.data, rn->name, name.len) != 0))
    {
        if (rn->name) {
            vln_resolver_free(r, rn->name);
        }

        // The node takes this copy and the requests get a duplicate. If duplicating fails, the
        // node still has its query and its place in the queue, and the requests go on waiting.
        rn->name = name.data;
        rn->nlen = (u_short) name.len;

        if (name.len) {
            name.data = vln_resolver_dup(r, rn->name, name.len);
            if (name.data == NULL) {
                return;
            }
        }
    }

    vln_queue_remove(&rn->queue);

    rn->valid = vln_time() + (r->valid ? r->valid : (time_t) rr.ttl);
    rn->expire = vln_time() + r->expire;

    vln_queue_insert_head(expire_queue, &rn->queue);

    vln_resolver_free(r, rn->query);
    rn->query = NULL;

    next = rn->waiting;
    rn->waiting = NULL;

    // All requests get the same name buffer, which is freed after the last handler returns, so a
    // handler that needs the name for longer must copy it. The next pointer is read before the
    // call because the handler may free its request.
    while (next) {
        ctx = next;
        next = ctx->next;

        ctx->state = VLN_OK;
        ctx->valid = rn->valid;
        ctx->name = name;

        ctx->handler(ctx);
    }

    if (name.data) {
        vln_resolver_free(r, name.data);
    }
}


// Reads the name at src, following pointers as offsets from buf; last is one past the end of the
// message. A first walk checks every step and measures the name, a second one copies it in lower
// case with dots. With a null name only the check is made. On success the caller owns name->data,
// which is null for the root name.
vln_int_t
vln_resolver_copy(vln_resolver_t *r, vln_str_t *name, u_char *buf,
    u_char *src, u_char *last)
{
    size_t       len;
    u_char      *p, *dst;
    vln_uint_t   i, n, first;
    const char  *err;

    if (src >= last) {
        err = "name is out of DNS response";
        goto invalid;
    }

    p = src;
    len = 0;

    for (i = 0; i < VLN_RESOLVER_NAME_STEPS; i++) {
        n = *p++;

        if (n == 0) {
            goto done;
        }

        // Top bits 01 and 10 are neither a label length nor a pointer, so only 11 is followed.
        if (n & 0xc0) {
            if ((n & 0xc0) != 0xc0) {
                err = "invalid label type in DNS response";
                goto invalid;
            }

            // A pointer is two bytes long and its second byte may already be outside the message.
            if (p >= last) {
                err = "name is out of DNS response";
                goto invalid;
            }

            // The lower 14 bits are the offset: 0xc0 0x0c gives 12, the name of the question. An
            // offset may lead forward or back to itself, and only the step limit ends such a loop.
            n = ((n & 0x3f) << 8) + *p;
            p = &buf[n];

        } else {
            len += 1 + n;
            p = &p[n];
        }

        // Tested after every move, so the read at the top of the loop is always inside the
        // message.
        if (p >= last) {
            err = "name is out of DNS response";
            goto invalid;
        }
    }

    err = "compression pointers loop in DNS response";

invalid:

    vln_log_error(r->log_level, r->log, 0, "%s", err);

    return VLN_ERROR;

done:

    if (name == NULL) {
        return VLN_OK;
    }

    if (len == 0) {
        vln_str_null(name);
        return VLN_OK;
    }

    len--;

    dst = (u_char *) vln_resolver_alloc(r, len);
    if (dst == NULL) {
        return VLN_ERROR;
    }

    name->data = dst;
    p = src;
    first = 1;

    /* the walk above proved every step of this one */
    for ( ;; ) {
        n = *p++;

        if (n == 0) {
            break;
        }

        if (n & 0xc0) {
            n = ((n & 0x3f) << 8) + *p;
            p = &buf[n];
            continue;
        }

        // The dot goes before each label but the first, so none is left at the end and the text
        // fills exactly the len bytes allocated.
        if (!first) {
            *dst++ = '.';
        }

        first = 0;

        vln_strlow(dst, p, n);
        dst += n;
        p += n;
    }

    name->len = dst - name->data;

    return VLN_OK;
}
