/*
 * Request header lines read as lists: the client address a chain of
 * trusted proxies forwarded, and the links between lines of one name.
 */
#include "vln_http.h"


// Finds the client address behind proxies by walking forwarded header values from right to left,
// and links request header lines that share a name. The address walk starts from the address in
// *addr and moves one item left only while the current address matches the proxies list. One
// function walks the lines and its static helper walks the items of one line, both updating the
// same *addr. The linking is separate: it rebuilds the next pointers of the request's header list
// once per request.
static vln_int_t vln_http_get_forwarded_value(vln_http_request_t *r,
    vln_addr_t *addr, u_char *xff, size_t xfflen, vln_array_t *proxies,
    int recursive);


// VLN_OK means an item was taken and, with recursive, that all lines were used up; VLN_DONE means
// *addr moved but the walk stopped early; VLN_DECLINED leaves *addr as it was. value is read only
// when headers is null.
vln_int_t
vln_http_get_forwarded_addr(vln_http_request_t *r, vln_addr_t *addr,
    vln_header_line_t *headers, vln_str_t *value, vln_array_t *proxies,
    int recursive)
{
    vln_int_t           rc;
    vln_uint_t          found;
    vln_header_line_t  *h, *next, *prev;

    if (headers == NULL) {
        return vln_http_get_forwarded_value(r, addr, value->data, value->len,
                                            proxies, recursive);
    }

    /* the last line was added by the nearest proxy: walk backwards */
    for (prev = NULL, h = headers; h; h = next) {
        next = h->next;
        h->next = prev;
        prev = h;
    }

    headers = prev;
    rc = VLN_DECLINED;
    found = 0;

    for (h = headers; h; h = h->next) {
        rc = vln_http_get_forwarded_value(r, addr, h->value.data,
                                          h->value.len, proxies, recursive);

        if (!recursive) {
            break;
        }

        // An earlier line already changed *addr, so a refusal here only ends the walk.
        if (rc == VLN_DECLINED && found) {
            rc = VLN_DONE;
            break;
        }

        if (rc != VLN_OK) {
            break;
        }

        found = 1;
    }

    /* the chain as it was */
    for (prev = NULL, h = headers; h; h = next) {
        next = h->next;
        h->next = prev;
        prev = h;
    }

    return rc;
}


/*
 * One value: while *addr is trusted, its last item (after "," or " ")
 * becomes *addr; with recursive the items left of it follow.
 */
static vln_int_t
vln_http_get_forwarded_value(vln_http_request_t *r, vln_addr_t *addr,
    u_char *xff, size_t xfflen, vln_array_t *proxies, int recursive)
{
    u_char      *p;
    vln_addr_t   paddr;
    vln_uint_t   found;

    found = 0;

    for ( ;; ) {
        // The address held so far is tested, not the item about to be read. For "A, B" with an
        // untrusted B, B is taken and the next pass stops with VLN_DONE.
        if (vln_cidr_match(addr->sockaddr, proxies) != VLN_OK) {
            return found ? VLN_DONE : VLN_DECLINED;
        }

        if (xfflen == 0) {
            return found ? VLN_DONE : VLN_DECLINED;
        }

        // Trailing separators are cut from xfflen as p moves, so the length passed to the parser
        // ends with the item.
        for (p = xff + xfflen - 1; p > xff; p--, xfflen--) {
            if (*p != ' ' && *p != ',') {
                break;
            }
        }

        for ( /* void */ ; p > xff; p--) {
            if (*p == ' ' || *p == ',') {
                p++;
                break;
            }
        }

        if (vln_parse_addr_port(r->pool, &paddr, p, xfflen - (p - xff))
            != VLN_OK)
        {
            return found ? VLN_DONE : VLN_DECLINED;
        }

        *addr = paddr;
        found = 1;

        if (!recursive || p == xff) {
            return VLN_OK;
        }

        // An item starting at offset 9 leaves 8 bytes; the last of them is a separator, which the
        // next pass trims.
        xfflen = p - 1 - xff;
    }
}


void
vln_http_link_multi_headers(vln_http_request_t *r)
{
    vln_uint_t          i, j;
    vln_list_part_t    *part, *ppart;
    vln_header_line_t  *header, *pheader, **ph;

    if (r->headers_in.multi_linked) {
        return;
    }

    r->headers_in.multi_linked = 1;

    for (part = &r->headers_in.headers.part; part; part = part->next) {
        header = (vln_header_line_t *) part->elts;

        for (i = 0; i < part->nelts; i++) {
            header[i].next = NULL;

            /* the first earlier line of the name takes this one last */
            for (ppart = &r->headers_in.headers.part; ppart;
                 ppart = ppart->next)
            {
                pheader = (vln_header_line_t *) ppart->elts;

                for (j = 0; j < ppart->nelts; j++) {
                    // Reaching the line itself means no earlier line has its name, so it heads its
                    // own chain.
                    if (&pheader[j] == &header[i]) {
                        goto next;
                    }

                    if (header[i].name.len == pheader[j].name.len
                        && vln_strncasecmp(header[i].name.data,
                                           pheader[j].name.data,
                                           header[i].name.len)
                           == 0)
                    {
                        for (ph = &pheader[j].next; *ph; ph = &(*ph)->next) {
                            /* void */
                        }

                        *ph = &header[i];
                        r->headers_in.multi = 1;
                        goto next;
                    }
                }
            }

        next:
            continue;
        }
    }
}
