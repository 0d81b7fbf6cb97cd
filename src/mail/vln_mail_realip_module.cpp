/*
 * The real client address of a mail connection: a PROXY header from a
 * trusted sender (`set_real_ip_from`) replaces the connection's address
 * for the logs, Client-IP and XCLIENT.
 */
#include "vln_mail.h"


// Collects the networks given to set_real_ip_from while the configuration is read, and later swaps
// a connection's address for the one in its PROXY header when the peer lies in one of them.
// vln_mail_realip_from fills the server record's list, directly for an address or network and
// through vln_mail_realip_host for a name. The merge step hands an outer list down, and
// vln_mail_realip_handler reads the result. The handler needs c->proxy_protocol filled in before
// it runs, and whatever uses the client address must run after it.
static void *vln_mail_realip_create_conf(vln_conf_t *cf);
static char *vln_mail_realip_merge_conf(vln_conf_t *cf, void *parent,
    void *child);
static char *vln_mail_realip_from(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


// The directive is valid at mail and server level, and both levels write into a server record, so
// a list set at mail level reaches the servers through the merge.
static vln_command_t  vln_mail_realip_commands[] = {

    { vln_string("set_real_ip_from"),
      VLN_MAIL_MAIN_CONF|VLN_MAIL_SRV_CONF|VLN_CONF_TAKE1,
      vln_mail_realip_from,
      VLN_MAIL_SRV_CONF_OFFSET,
      0,
      NULL },

    vln_null_command
};


static vln_mail_module_t  vln_mail_realip_module_ctx = {
    NULL,                                  /* protocol */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_mail_realip_create_conf,           /* create server configuration */
    vln_mail_realip_merge_conf             /* merge server configuration */
};


vln_module_t  vln_mail_realip_module = {
    VLN_MODULE_V1,
    &vln_mail_realip_module_ctx,           /* module context */
    vln_mail_realip_commands,              /* module directives */
    VLN_MAIL_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


// The zeroed record leaves from at NULL, which means "not configured" to the directive handler,
// the merge and the session handler.
static void *
vln_mail_realip_create_conf(vln_conf_t *cf)
{
    return vln_pcalloc(cf->pool, sizeof(vln_mail_realip_srv_conf_t));
}


static char *
vln_mail_realip_merge_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_mail_realip_srv_conf_t  *prev, *conf;

    (void) cf;

    prev = (vln_mail_realip_srv_conf_t *) parent;
    conf = (vln_mail_realip_srv_conf_t *) child;

    if (conf->from == NULL) {
        conf->from = prev->from;
    }

    return VLN_CONF_OK;
}


/* A host name's addresses, each as a network of its own. */
static char *
vln_mail_realip_host(vln_conf_t *cf, vln_mail_realip_srv_conf_t *rscf,
    vln_str_t *value)
{
    vln_url_t    u;
    vln_uint_t   i;
    vln_cidr_t  *cidr;

    vln_memzero(&u, sizeof(vln_url_t));

    u.url = *value;
    // The port has no effect on the result, because the loop below keeps just the family and
    // address.
    u.default_port = 80;

    if (vln_parse_url(cf->pool, &u) != VLN_OK || u.naddrs == 0) {
        if (u.err) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "%s in set_real_ip_from "
                               "\"%V\"", u.err, &u.url);
        }

        return VLN_CONF_ERROR;
    }

    for (i = 0; i < u.naddrs; i++) {
        cidr = (vln_cidr_t *) vln_array_push(rscf->from);
        if (cidr == NULL) {
            return VLN_CONF_ERROR;
        }

        vln_memzero(cidr, sizeof(vln_cidr_t));

        cidr->family = u.addrs[i].sockaddr->sa_family;

        if (cidr->family == AF_INET6) {
            cidr->u.in6.addr = ((struct sockaddr_in6 *) u.addrs[i].sockaddr)
                                   ->sin6_addr;
            vln_memset(cidr->u.in6.mask.s6_addr, 0xff, 16);

        } else {
            cidr->u.in.addr = ((struct sockaddr_in *) u.addrs[i].sockaddr)
                                  ->sin_addr.s_addr;
            // All bits set compares the whole address, and the value reads the same in either byte
            // order.
            cidr->u.in.mask = 0xffffffff;
        }
    }

    return VLN_CONF_OK;
}


static char *
vln_mail_realip_from(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_int_t                    rc;
    vln_str_t                   *value;
    vln_cidr_t                   c, *cidr;
    vln_mail_realip_srv_conf_t  *rscf;

    (void) cmd;

    rscf = (vln_mail_realip_srv_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    if (rscf->from == NULL) {
        rscf->from = vln_array_create(cf->pool, 2, sizeof(vln_cidr_t));
        if (rscf->from == NULL) {
            return VLN_CONF_ERROR;
        }
    }

    rc = vln_ptocidr(&value[1], &c);

    // Text that is not an address or network is tried as a host name, so a mistyped network is
    // reported by the name lookup.
    if (rc == VLN_ERROR) {
        return vln_mail_realip_host(cf, rscf, &value[1]);
    }

    if (rc == VLN_DONE) {
        vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                           "low address bits of %V are meaningless",
                           &value[1]);
    }

    cidr = (vln_cidr_t *) vln_array_push(rscf->from);
    if (cidr == NULL) {
        return VLN_CONF_ERROR;
    }

    *cidr = c;

    return VLN_CONF_OK;
}


// VLN_OK means the session can go on, whether or not the address changed; VLN_ERROR means the
// header's address could not be used or memory ran out.
vln_int_t
vln_mail_realip_handler(vln_mail_session_t *s)
{
    u_char                       text[VLN_SOCKADDR_STRLEN];
    vln_int_t                    rc;
    vln_addr_t                   addr;
    vln_connection_t            *c;
    vln_mail_realip_srv_conf_t  *rscf;

    rscf = (vln_mail_realip_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_realip_module);

    c = s->connection;

    if (rscf->from == NULL || c->proxy_protocol == NULL) {
        return VLN_OK;
    }

    // The match is against the peer that sent the header, so it has to come before c->sockaddr is
    // overwritten.
    if (vln_cidr_match(c->sockaddr, rscf->from) != VLN_OK) {
        return VLN_OK;
    }

    rc = vln_parse_addr(c->pool, &addr, c->proxy_protocol->src_addr.data,
                        c->proxy_protocol->src_addr.len);

    if (rc != VLN_OK) {
        /* a header without addresses changes nothing */
        return rc == VLN_DECLINED ? VLN_OK : VLN_ERROR;
    }

    vln_inet_set_port(addr.sockaddr, c->proxy_protocol->src_port);

    addr.name.len = vln_sock_ntop(addr.sockaddr, addr.socklen, text,
                                  VLN_SOCKADDR_STRLEN, 0);
    if (addr.name.len == 0) {
        return VLN_ERROR;
    }

    // The text was built on the stack, while addr_text has to last as long as the connection,
    // hence the copy into its pool.
    addr.name.data = (u_char *) vln_pnalloc(c->pool, addr.name.len);
    if (addr.name.data == NULL) {
        return VLN_ERROR;
    }

    vln_memcpy(addr.name.data, text, addr.name.len);

    // The connection is touched once nothing can fail any more, so an error return leaves the old
    // address, length and text consistent.
    c->sockaddr = addr.sockaddr;
    c->socklen = addr.socklen;
    c->addr_text = addr.name;

    return VLN_OK;
}
