/*
 * Ordering a level's locations into the exact/prefix part, the named
 * part and the expression part, and building the static tree of the
 * exact and prefix locations with nested subtrees for the names that
 * extend a prefix.
 */
#include "vln_http_core_handlers.h"


static vln_int_t vln_http_cmp_locations(const vln_queue_t *one,
    const vln_queue_t *two);
static vln_int_t vln_http_join_exact_locations(vln_conf_t *cf,
    vln_queue_t *locations);
static void vln_http_create_locations_list(vln_queue_t *locations,
    vln_queue_t *q);
static vln_http_location_tree_node_t *
    vln_http_create_locations_tree(vln_conf_t *cf, vln_queue_t *locations,
    size_t prefix);


// Gives the record of an entry, the exact one if both are set. The cast from the queue link to the
// entry requires the link to remain the first member of vln_http_location_queue_t.
static vln_http_core_loc_conf_t *
vln_http_location_of(const vln_queue_t *q)
{
    const vln_http_location_queue_t  *lq;

    lq = (const vln_http_location_queue_t *) q;

    return lq->exact ? lq->exact : lq->inclusive;
}


/* A null-terminated array of the records from q to the end of locations,
 * which are then cut off the queue.  Null when memory is refused. */
static vln_http_core_loc_conf_t **
vln_http_cut_locations(vln_conf_t *cf, vln_queue_t *locations, vln_queue_t *q,
    vln_uint_t n)
{
    vln_queue_t                tail;
    vln_http_core_loc_conf_t **clcfp, **p;

    // The extra slot is for the null that ends the loop in vln_http_find_location. The caller's n
    // must equal the number of entries from q to the end, as the copy below does not check it.
    clcfp = (vln_http_core_loc_conf_t **)
                vln_palloc(cf->pool, (n + 1) * sizeof(vln_http_core_loc_conf_t *));
    if (clcfp == NULL) {
        return NULL;
    }

    // The head of the cut part lives on the stack, so the cut entries must not be walked after the
    // return. Only the records in the array remain in use.
    vln_queue_split(locations, q, &tail);

    p = clcfp;

    for (q = vln_queue_head(&tail);
         q != vln_queue_sentinel(&tail);
         q = vln_queue_next(q))
    {
        *p++ = vln_http_location_of(q);
    }

    *p = NULL;

    return clcfp;
}


// Sorts a level, does the same for the levels inside it, and cuts the queue down to exact and
// prefix locations. Nested levels get no server record: cscf is used only for named locations,
// which the nesting check refuses there.
vln_int_t
vln_http_init_locations(vln_conf_t *cf, vln_http_core_srv_conf_t *cscf,
    vln_http_core_loc_conf_t *pclcf)
{
    vln_uint_t                 n, r;
    vln_queue_t               *q, *locations, *named, *regex, tail;
    vln_http_core_loc_conf_t  *clcf;

    locations = pclcf->locations;

    if (locations == NULL) {
        return VLN_OK;
    }

    // Two expressions compare as equal, so their order in the configuration, which decides the
    // match, survives only if the sort is stable.
    vln_queue_sort(locations, vln_http_cmp_locations);

    named = NULL;
    n = 0;
    regex = NULL;
    r = 0;

    for (q = vln_queue_head(locations);
         q != vln_queue_sentinel(locations);
         q = vln_queue_next(q))
    {
        clcf = vln_http_location_of(q);

        // Unnamed blocks sort last, so the first one ends the walk, and the levels inside them are
        // not visited.
        if (clcf->noname) {
            break;
        }

        if (vln_http_init_locations(cf, NULL, clcf) != VLN_OK) {
            return VLN_ERROR;
        }

        if (clcf->regex) {
            r++;

            // Only the first expression is remembered, since sorting has put them side by side.
            // The same goes for named locations below.
            if (regex == NULL) {
                regex = q;
            }

            continue;
        }

        if (clcf->named) {
            n++;

            if (named == NULL) {
                named = q;
            }
        }
    }

    /* unnamed blocks are reached through their own mechanism only */
    if (q != vln_queue_sentinel(locations)) {
        vln_queue_split(locations, q, &tail);
    }

    // Each cut runs to the end of the queue, so the named part, which lies behind the expressions,
    // has to go first. With "/", two expressions and "@c", the first cut takes "@c" (n = 1), the
    // second both expressions (r = 2), and "/" stays.
    if (named) {
        cscf->named_locations = vln_http_cut_locations(cf, locations, named,
                                                       n);
        if (cscf->named_locations == NULL) {
            return VLN_ERROR;
        }
    }

    if (regex) {
        pclcf->regex_locations = vln_http_cut_locations(cf, locations, regex,
                                                        r);
        if (pclcf->regex_locations == NULL) {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


// Must run after vln_http_init_locations: whatever is still in the queue goes into the tree as a
// path, so expressions and named locations have to be gone by then.
vln_int_t
vln_http_init_static_location_trees(vln_conf_t *cf,
    vln_http_core_loc_conf_t *pclcf)
{
    vln_queue_t  *q, *locations;

    locations = pclcf->locations;

    // A level that held only expressions or named locations is empty by now. The steps below need
    // at least one entry.
    if (locations == NULL || vln_queue_empty(locations)) {
        return VLN_OK;
    }

    // The nested levels come first, while each record still has its own entry. After the join, an
    // exact and a prefix location of one name share an entry, and vln_http_location_of would give
    // only the exact one.
    for (q = vln_queue_head(locations);
         q != vln_queue_sentinel(locations);
         q = vln_queue_next(q))
    {
        if (vln_http_init_static_location_trees(cf, vln_http_location_of(q))
            != VLN_OK)
        {
            return VLN_ERROR;
        }
    }

    // Joining looks only at neighbours, so it needs the sorted queue and must come before names
    // are moved into sublists.
    if (vln_http_join_exact_locations(cf, locations) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_http_create_locations_list(locations, vln_queue_head(locations));

    pclcf->static_locations = vln_http_create_locations_tree(cf, locations,
                                                             0);
    if (pclcf->static_locations == NULL) {
        return VLN_ERROR;
    }

    return VLN_OK;
}


/*
 * Unnamed blocks last in their order, then named locations by name, then
 * expressions in their order, before them exact and prefix locations by
 * name, a name before the names it begins, an exact location before a
 * prefix one of the same name.
 */
static vln_int_t
vln_http_cmp_locations(const vln_queue_t *one, const vln_queue_t *two)
{
    size_t                     len;
    vln_int_t                  rc;
    vln_http_core_loc_conf_t  *first, *second;

    first = vln_http_location_of(one);
    second = vln_http_location_of(two);

    if (first->noname || second->noname) {
        return (vln_int_t) first->noname - (vln_int_t) second->noname;
    }

    if (first->named && second->named) {
        // Named locations are compared as C strings, so their names must end with a zero byte.
        return vln_strcmp(first->name.data, second->name.data);
    }

    if (first->named || second->named) {
        return (vln_int_t) first->named - (vln_int_t) second->named;
    }

    if (first->regex || second->regex) {
        return (vln_int_t) (first->regex != NULL)
               - (vln_int_t) (second->regex != NULL);
    }

    // The extra byte takes in the zero byte that must follow each name. For "/a" and "/ab" three
    // bytes are compared, and the zero after "/a" is less than "b", so the shorter name comes
    // first.
    len = vln_min(first->name.len, second->name.len) + 1;

    rc = vln_filename_cmp(first->name.data, second->name.data, len);

    if (rc == 0) {
        // When the first is exact and the second is not, this gives 0 - 1 = -1 and the exact one
        // leads. The join relies on that order.
        return (vln_int_t) second->exact_match - (vln_int_t) first->exact_match;
    }

    return rc;
}


/* Equal names become one entry with both records; two of one kind are a
 * duplicate. */
static vln_int_t
vln_http_join_exact_locations(vln_conf_t *cf, vln_queue_t *locations)
{
    vln_queue_t                *q, *x;
    vln_http_location_queue_t  *lq, *lx;

    q = vln_queue_head(locations);

    // Each entry is compared with the next one, so the walk stops at the last.
    while (q != vln_queue_last(locations)) {

        x = vln_queue_next(q);

        lq = (vln_http_location_queue_t *) q;
        lx = (vln_http_location_queue_t *) x;

        if (lq->name->len == lx->name->len
            && vln_filename_cmp(lq->name->data, lx->name->data, lx->name->len)
               == 0)
        {
            if ((lq->exact && lx->exact) || (lq->inclusive && lx->inclusive)) {
                vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                              "duplicate location \"%V\" in %s:%ui",
                              lx->name, lx->file_name, lx->line);

                return VLN_ERROR;
            }

            // The exact entry sorts first, so the prefix record is the one taken over from lx. The
            // walk then stays on the merged entry: a third location of the same name meets both
            // pointers set and is reported as a duplicate.
            lq->inclusive = lx->inclusive;

            vln_queue_remove(x);

            continue;
        }

        q = vln_queue_next(q);
    }

    return VLN_OK;
}


/* Moves every entry whose name extends a prefix entry's name into that
 * entry's list, at every depth. */
static void
vln_http_create_locations_list(vln_queue_t *locations, vln_queue_t *q)
{
    u_char                     *name;
    size_t                      len;
    vln_queue_t                *x, tail;
    vln_http_location_queue_t  *lq, *lx;

    if (q == vln_queue_last(locations)) {
        return;
    }

    lq = (vln_http_location_queue_t *) q;

    // An exact location covers no longer names, so it gets no sublist.
    if (lq->inclusive == NULL) {
        vln_http_create_locations_list(locations, vln_queue_next(q));
        return;
    }

    len = lq->name->len;
    name = lq->name->data;

    // In sorted order the names that extend this one follow it directly, so the first that does
    // not fit ends the run.
    for (x = vln_queue_next(q);
         x != vln_queue_sentinel(locations);
         x = vln_queue_next(x))
    {
        lx = (vln_http_location_queue_t *) x;

        if (len > lx->name->len
            || vln_filename_cmp(name, lx->name->data, len) != 0)
        {
            break;
        }
    }

    q = vln_queue_next(q);

    if (q == x) {
        vln_http_create_locations_list(locations, x);
        return;
    }

    // Everything behind the entry moves into its list, and whatever starts at x is handed back
    // further down. With "/a", "/ab", "/ac", "/b", the list first receives the last three, then
    // "/b" returns to the queue.
    vln_queue_split(locations, q, &tail);
    vln_queue_add(&lq->list, &tail);

    if (x == vln_queue_sentinel(locations)) {
        vln_http_create_locations_list(&lq->list, vln_queue_head(&lq->list));
        return;
    }

    vln_queue_split(&lq->list, x, &tail);
    vln_queue_add(locations, &tail);

    // The list is treated the same way for deeper prefixes, and then the rest of this queue from x
    // on.
    vln_http_create_locations_list(&lq->list, vln_queue_head(&lq->list));

    vln_http_create_locations_list(locations, x);
}


/* A balanced tree of the queue's names with prefix bytes already
 * consumed by the enclosing nodes.  Null when memory is refused. */
static vln_http_location_tree_node_t *
vln_http_create_locations_tree(vln_conf_t *cf, vln_queue_t *locations,
    size_t prefix)
{
    size_t                          len;
    vln_queue_t                    *q, tail;
    vln_http_location_queue_t      *lq;
    vln_http_location_tree_node_t  *node;

    // Taking the middle entry as the root keeps both sides about equal. The queue must not be
    // empty, and it is used up by the splits below.
    q = vln_queue_middle(locations);

    lq = (vln_http_location_queue_t *) q;
    // Only the part after the enclosing names is stored. "/img/icons/" in the list of "/img/" has
    // 11 - 5 = 6 bytes left, "icons/", just as the search drops matched bytes from the path.
    len = lq->name->len - prefix;

    // The name is the tail of the node and is allocated with it. It has no zero byte at the end,
    // so readers must go by node->len.
    node = (vln_http_location_tree_node_t *)
               vln_palloc(cf->pool,
                          offsetof(vln_http_location_tree_node_t, name) + len);
    if (node == NULL) {
        return NULL;
    }

    node->left = NULL;
    node->right = NULL;
    node->tree = NULL;
    node->exact = lq->exact;
    node->inclusive = lq->inclusive;

    node->auto_redirect = (u_char) ((lq->exact && lq->exact->auto_redirect)
                                    || (lq->inclusive
                                        && lq->inclusive->auto_redirect));

    node->len = (u_short) len;
    vln_memcpy(node->name, &lq->name->data[prefix], len);

    // The split puts the middle entry at the head of the tail, and the removal then takes it out.
    // What is left in the queue sorts before the node, what is in the tail after it.
    vln_queue_split(locations, q, &tail);
    vln_queue_remove(q);

    // An empty side is skipped, leaving its pointer null, so a null result from the call can only
    // mean a failed allocation.
    if (!vln_queue_empty(locations)) {
        node->left = vln_http_create_locations_tree(cf, locations, prefix);
        if (node->left == NULL) {
            return NULL;
        }
    }

    if (!vln_queue_empty(&tail)) {
        node->right = vln_http_create_locations_tree(cf, &tail, prefix);
        if (node->right == NULL) {
            return NULL;
        }
    }

    // The names in the list all begin with the full name of this node, which is prefix + len bytes
    // long.
    if (!vln_queue_empty(&lq->list)) {
        node->tree = vln_http_create_locations_tree(cf, &lq->list,
                                                    prefix + len);
        if (node->tree == NULL) {
            return NULL;
        }
    }

    return node;
}
