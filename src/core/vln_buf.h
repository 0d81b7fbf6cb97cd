/*
 * Buffers and chains: the description of every piece of data on its way
 * through the server, the output chain that copies or reads data only
 * when the next stage cannot take it as it is, and the chain writer.
 *
 * A buffer names memory, a file range, or both (the same bytes in memory
 * and on disk), or carries only a signal (flush, sync, end of data).
 * Producers tag their buffers and get them back through free and busy
 * chains once sent; chain links are recycled through the pool.
 */
#ifndef VLN_BUF_H
#define VLN_BUF_H

typedef void *            vln_buf_tag_t;

typedef struct vln_buf_s  vln_buf_t;

struct vln_buf_s {
    u_char           *pos;        /* first byte not yet sent or processed */
    u_char           *last;       /* end of the data in memory */
    vln_off_t         file_pos;   /* first byte not yet sent in the file */
    vln_off_t         file_last;

    u_char           *start;      /* the memory block, for reuse */
    u_char           *end;

    vln_buf_tag_t     tag;        /* owner: only it recycles the buffer */
    vln_file_t       *file;
    vln_buf_t        *shadow;     /* the buffer this one was made from */

    /* memory the owner may change */
    unsigned          temporary:1;

    /* memory that must not be changed: static text, cached data */
    unsigned          memory:1;

    /* mapped memory that must not be changed */
    unsigned          mmap:1;

    /* one of a fixed set: must be sent and given back quickly */
    unsigned          recycled:1;

    unsigned          in_file:1;  /* the file range is valid */
    unsigned          flush:1;
    unsigned          sync:1;
    unsigned          last_buf:1;       /* end of the response or stream */
    unsigned          last_in_chain:1;  /* end of a subrequest's output */

    unsigned          last_shadow:1;    /* the last one made from shadow */
    unsigned          temp_file:1;      /* the range is in a temporary file */

    int32_t           num;        /* event pipe bookkeeping */
};


struct vln_chain_s {
    vln_buf_t        *buf;
    vln_chain_t      *next;       /* null ends the chain */
};


/* Number and size of buffers, as "8 4k". */
typedef struct {
    vln_int_t         num;
    size_t            size;
} vln_bufs_t;


/* The next stage of an output chain: filter_ctx and the chain to send. */
typedef vln_int_t (*vln_output_chain_filter_pt)(void *ctx, vln_chain_t *in);

/* Filled by its user before the first vln_output_chain. */
typedef struct {
    vln_buf_t                   *buf;      /* being filled, or null */
    vln_chain_t                 *in;       /* input not yet passed on */
    vln_chain_t                 *free;     /* own buffers ready for reuse */
    vln_chain_t                 *busy;     /* own buffers not yet sent */

    unsigned                     sendfile:1;  /* the stage sends file ranges */
    unsigned                     directio:1;  /* set once direct I/O was met */
    unsigned                     unaligned:1; /* not used on this platform */
    unsigned                     need_in_memory:1;
    unsigned                     need_in_temp:1;  /* copy unchangeable memory */
    /* set by the output stage: stop after this stage call, keeping the
     * rest of the input for the next vln_output_chain */
    unsigned                     yield:1;

    vln_off_t                    alignment;   /* of direct-I/O reads */

    vln_pool_t                  *pool;
    vln_int_t                    allocated;   /* own buffers so far */
    vln_bufs_t                   bufs;        /* at most this many, this big */
    vln_buf_tag_t                tag;         /* put on own buffers */

    vln_output_chain_filter_pt   output_filter;
    void                        *filter_ctx;
} vln_output_chain_ctx_t;

/* The state of vln_chain_writer, its output_filter ctx. */
typedef struct {
    vln_chain_t                 *out;     /* links waiting to be sent */
    vln_chain_t                **last;    /* where the next link goes */
    vln_connection_t            *connection;
    vln_pool_t                  *pool;    /* links; its log takes alerts */
    vln_off_t                    limit;   /* bytes per send, 0: no limit */
} vln_chain_writer_ctx_t;


/* The rest-of-chain result of a failed send_chain. */
#ifndef VLN_CHAIN_ERROR
#define VLN_CHAIN_ERROR  ((vln_chain_t *) VLN_ERROR)
#endif


/* Temporary, memory or mmap. */
static inline bool
vln_buf_in_memory(vln_buf_t *b)
{
    return b->temporary || b->memory || b->mmap;
}

static inline bool
vln_buf_in_memory_only(vln_buf_t *b)
{
    return vln_buf_in_memory(b) && !b->in_file;
}

/* A signal without data: flush, last_buf or sync and no range at all. */
static inline bool
vln_buf_special(vln_buf_t *b)
{
    return (b->flush || b->last_buf || b->sync)
           && !vln_buf_in_memory(b) && !b->in_file;
}

static inline bool
vln_buf_sync_only(vln_buf_t *b)
{
    return b->sync && !vln_buf_in_memory(b) && !b->in_file && !b->flush
           && !b->last_buf;
}

/* The bytes left: of the memory range when in memory, else of the file
 * range.  Negative only for a broken buffer. */
static inline vln_off_t
vln_buf_size(vln_buf_t *b)
{
    return vln_buf_in_memory(b) ? (vln_off_t) (b->last - b->pos)
                                : b->file_last - b->file_pos;
}

/*
 * Whether a stage takes b, whose size bsize is vln_buf_size(b): VLN_OK
 * for data or a signal; VLN_DECLINED for an empty buffer, a producer's
 * mistake to skip; VLN_ERROR for a negative size.  Either mistake raises
 * an alert on log naming the stage, where.
 */
vln_int_t vln_buf_check_size(vln_buf_t *b, vln_off_t bsize, vln_log_t *log,
    const char *where);

/* A record from the pool, not cleared / zeroed; null on failure. */
#define vln_alloc_buf(pool)   (vln_buf_t *) vln_palloc(pool, sizeof(vln_buf_t))
#define vln_calloc_buf(pool)  (vln_buf_t *) vln_pcalloc(pool, sizeof(vln_buf_t))

/* Gives the link cl back to the pool's free links; the buffer stays. */
static inline void
vln_free_chain(vln_pool_t *pool, vln_chain_t *cl)
{
    cl->next = pool->chain;
    pool->chain = cl;
}


/*
 * A zeroed buffer with a new block of size bytes from pool: start = pos =
 * last, end = start + size, temporary.  Null on failure.
 */
vln_buf_t *vln_create_temp_buf(vln_pool_t *pool, size_t size);

/*
 * bufs->num temporary buffers of bufs->size bytes cut from one pool
 * allocation, each in its own link, chained in order.  The chain, or null
 * when memory is refused (or num or size is not positive).
 */
vln_chain_t *vln_create_chain_of_bufs(vln_pool_t *pool, vln_bufs_t *bufs);

/* A link from the pool's free links, else a new one; its fields are not
 * cleared.  Null on failure. */
vln_chain_t *vln_alloc_chain_link(vln_pool_t *pool);

/*
 * Appends to *chain a new link for each buffer of in (the buffers are
 * shared, not copied).  VLN_OK, or VLN_ERROR with *chain still properly
 * ended.
 */
vln_int_t vln_chain_add_copy(vln_pool_t *pool, vln_chain_t **chain,
    vln_chain_t *in);

/*
 * The first link of *free, taken off it with next cleared, or a new link
 * with a new zeroed buffer.  Null on failure.
 */
vln_chain_t *vln_chain_get_free_buf(vln_pool_t *p, vln_chain_t **free);

/*
 * For a producer after each call of its output stage: appends *out to
 * *busy and empties *out; then, from the head of busy, gives links of
 * other owners' buffers back to the pool and moves own (tag) buffers
 * that are fully sent, rewound, to *free, stopping at the first own
 * buffer with data left.
 */
void vln_chain_update_chains(vln_pool_t *p, vln_chain_t **free,
    vln_chain_t **busy, vln_chain_t **out, vln_buf_tag_t tag);

/*
 * The bytes of the consecutive file buffers at *in (in_file, same file,
 * each starting where the previous ended) that one file send may take,
 * at most limit, except that a cut range is rounded up to a page
 * boundary when the range reaches it.  *in moves to the first link not
 * wholly taken.  *in must hold a file buffer.
 */
vln_off_t vln_chain_coalesce_file(vln_chain_t **in, vln_off_t limit);

/*
 * Marks sent bytes of in as consumed, in memory and file ranges alike;
 * special buffers are skipped.  The first link with data left (null when
 * everything went).
 */
vln_chain_t *vln_chain_update_sent(vln_chain_t *in, vln_off_t sent);


/*
 * Passes in on to ctx->output_filter, unchanged where the next stage can
 * take a buffer as it is, otherwise copied or read from its file into at
 * most ctx->bufs own buffers.  A null in continues with what is held.
 * The stage's result; VLN_AGAIN when input is left that cannot be
 * processed until the stage frees a buffer; VLN_ERROR.
 */
vln_int_t vln_output_chain(vln_output_chain_ctx_t *ctx, vln_chain_t *in);

/*
 * An output_filter over a vln_chain_writer_ctx_t: queues in behind what
 * is held and sends through the connection's send_chain.  VLN_OK when
 * everything went, VLN_AGAIN while data (or data buffered by the
 * connection, as TLS does) remains, VLN_ERROR.
 */
vln_int_t vln_chain_writer(void *ctx, vln_chain_t *in);

#endif /* VLN_BUF_H */
