/*
 * allow and deny: the first rule whose network holds the client address
 * decides, in the access phase.  The address is the connection's current
 * one, so a real address put in place by realip is what is checked.
 */
#include "vln_http_access_module.h"


static vln_int_t vln_http_access_handler(vln_http_request_t *r);
static char *vln_http_access_rule(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static void *vln_http_access_create_loc_conf(vln_conf_t *cf);
static char *vln_http_access_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_http_access_init(vln_conf_t *cf);


// Both directives share one setter and one location-level rule set, so "allow" and "deny" lines
// end up in the same lists in the order they are written. The setter tells them apart by the
// directive name alone.
static vln_command_t  vln_http_access_commands[] = {

    { vln_string("allow"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_LMT_CONF
                        |VLN_CONF_TAKE1,
      vln_http_access_rule,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("deny"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_LMT_CONF
                        |VLN_CONF_TAKE1,
      vln_http_access_rule,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_access_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_http_access_init,                  /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    vln_http_access_create_loc_conf,       /* create location configuration */
    vln_http_access_merge_loc_conf         /* merge location configuration */
};


vln_module_t  vln_http_access_module = {
    VLN_MODULE_V1,
    &vln_http_access_module_ctx,           /* module context */
    vln_http_access_commands,              /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


// Returns the deny flag of the first rule that matches, 0 or 1, or VLN_DECLINED when none does, so
// a narrow rule must stand before a wider one to have an effect. The list must not be NULL;
// callers check that.
static vln_int_t
vln_http_access_match_v4(vln_array_t *rules, in_addr_t addr, vln_log_t *log)
{
    vln_uint_t               i;
    vln_http_access_rule_t  *rule;

    rule = (vln_http_access_rule_t *) rules->elts;

    for (i = 0; i < rules->nelts; i++) {

        vln_log_debug(VLN_LOG_DEBUG_HTTP, log, 0,
                      "access: %08XD %08XD %08XD",
                      (uint32_t) addr, (uint32_t) rule[i].mask,
                      (uint32_t) rule[i].addr);

        if ((addr & rule[i].mask) == rule[i].addr) {
            return (vln_int_t) rule[i].deny;
        }
    }

    return VLN_DECLINED;
}


// The IPv6 counterpart of the match above, with the same results and the same first-match order; p
// points to the 16 address bytes.
static vln_int_t
vln_http_access_match_v6(vln_array_t *rules, u_char *p, vln_log_t *log)
{
    vln_uint_t                n, i;
    vln_http_access_rule6_t  *rule6;

    rule6 = (vln_http_access_rule6_t *) rules->elts;

    for (i = 0; i < rules->nelts; i++) {

        // The level is tested here so that three addresses per rule are turned into text only when
        // the debug output is wanted.
        if (log->log_level & VLN_LOG_DEBUG_HTTP) {
        size_t  cl, ml, al;
        u_char  ct[VLN_INET6_ADDRSTRLEN];
        u_char  mt[VLN_INET6_ADDRSTRLEN];
        u_char  at[VLN_INET6_ADDRSTRLEN];

        cl = vln_inet6_ntop(p, ct, VLN_INET6_ADDRSTRLEN);
        ml = vln_inet6_ntop(rule6[i].mask.s6_addr, mt, VLN_INET6_ADDRSTRLEN);
        al = vln_inet6_ntop(rule6[i].addr.s6_addr, at, VLN_INET6_ADDRSTRLEN);

        vln_log_debug(VLN_LOG_DEBUG_HTTP, log, 0, "access: %*s %*s %*s",
                      cl, ct, ml, mt, al, at);
        }

        // One differing byte rules out the whole rule, and the goto leaves this inner loop for the
        // next rule. With 2001:db8::/32 the first four bytes are compared in full, while the other
        // twelve have a zero mask and compare 0 with 0.
        for (n = 0; n < 16; n++) {
            if ((p[n] & rule6[i].mask.s6_addr[n]) != rule6[i].addr.s6_addr[n]) {
                goto next;
            }
        }

        return (vln_int_t) rule6[i].deny;

    next:
        continue;
    }

    return VLN_DECLINED;
}


// Picks the list by address family and passes on its result: 0 for allow, 1 for deny, VLN_DECLINED
// when no rule applies. The order between IPv4 and IPv6 rules is not kept, which is harmless
// because an address is tested against one list only.
vln_int_t
vln_http_access_match(vln_http_access_rules_t *rules, struct sockaddr *sa,
    vln_log_t *log)
{
    u_char               *p;
    in_addr_t             addr;
    struct sockaddr_in   *sin;
    struct sockaddr_in6  *sin6;

    switch (sa->sa_family) {

    case AF_INET:
        if (rules->rules == NULL) {
            return VLN_DECLINED;
        }

        sin = (struct sockaddr_in *) sa;
        return vln_http_access_match_v4(rules->rules, sin->sin_addr.s_addr,
                                        log);

    case AF_INET6:
        sin6 = (struct sockaddr_in6 *) sa;
        p = sin6->sin6_addr.s6_addr;

        if (rules->rules && IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
            /* the four bytes are in network order already */
            vln_memcpy(&addr, p + 12, sizeof(in_addr_t));
            return vln_http_access_match_v4(rules->rules, addr, log);
        }

        if (rules->rules6 == NULL) {
            return VLN_DECLINED;
        }

        return vln_http_access_match_v6(rules->rules6, p, log);

    // Families without an IP address, such as unix sockets, match no rule, not even "all".
    default:
        return VLN_DECLINED;
    }
}


static vln_int_t
vln_http_access_handler(vln_http_request_t *r)
{
    vln_int_t                  rc;
    vln_http_access_rules_t   *alcf;
    vln_http_core_loc_conf_t  *clcf;

    alcf = (vln_http_access_rules_t *)
               r->loc_conf[vln_http_access_module.ctx_index];

    rc = vln_http_access_match(alcf, r->connection->sockaddr,
                               r->connection->log);

    // This must come before the test for 0, since whatever remains after that test ends as a 403.
    if (rc == VLN_DECLINED) {
        return VLN_DECLINED;
    }

    if (rc == 0) {
        return VLN_OK;
    }

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    /* with satisfy any the post-access step says it, once */
    if (clcf->satisfy == VLN_HTTP_SATISFY_ALL) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "access forbidden by rule");
    }

    return VLN_HTTP_FORBIDDEN;
}


// The array is created with the first rule, so a NULL list means no rule of this family; matching
// and merging both depend on that. Four is only the initial capacity.
static vln_int_t
vln_http_access_push4(vln_conf_t *cf, vln_http_access_rules_t *rules,
    in_addr_t addr, in_addr_t mask, vln_uint_t deny)
{
    vln_http_access_rule_t  *rule;

    if (rules->rules == NULL) {
        rules->rules = vln_array_create(cf->pool, 4,
                                        sizeof(vln_http_access_rule_t));
        if (rules->rules == NULL) {
            return VLN_ERROR;
        }
    }

    rule = (vln_http_access_rule_t *) vln_array_push(rules->rules);
    if (rule == NULL) {
        return VLN_ERROR;
    }

    rule->mask = mask;
    rule->addr = addr;
    rule->deny = deny;

    return VLN_OK;
}


// A NULL cidr stands for every IPv6 address.
static vln_int_t
vln_http_access_push6(vln_conf_t *cf, vln_http_access_rules_t *rules,
    vln_in6_cidr_t *cidr, vln_uint_t deny)
{
    vln_http_access_rule6_t  *rule6;

    if (rules->rules6 == NULL) {
        rules->rules6 = vln_array_create(cf->pool, 4,
                                         sizeof(vln_http_access_rule6_t));
        if (rules->rules6 == NULL) {
            return VLN_ERROR;
        }
    }

    rule6 = (vln_http_access_rule6_t *) vln_array_push(rules->rules6);
    if (rule6 == NULL) {
        return VLN_ERROR;
    }

    if (cidr) {
        rule6->addr = cidr->addr;
        rule6->mask = cidr->mask;

    } else {
        // With a zero mask each byte compares 0 with 0, so the rule matches any address.
        vln_memzero(&rule6->addr, sizeof(struct in6_addr));
        vln_memzero(&rule6->mask, sizeof(struct in6_addr));
    }

    rule6->deny = deny;

    return VLN_OK;
}


char *
vln_http_access_add_rule(vln_conf_t *cf, vln_http_access_rules_t *rules,
    vln_str_t *value, vln_uint_t deny)
{
    vln_int_t   rc;
    vln_cidr_t  cidr;

    if (value->len == 3 && vln_strncmp(value->data, "all", 3) == 0) {
        if (vln_http_access_push4(cf, rules, 0, 0, deny) != VLN_OK
            || vln_http_access_push6(cf, rules, NULL, deny) != VLN_OK)
        {
            return VLN_CONF_ERROR;
        }

        return VLN_CONF_OK;
    }

    vln_memzero(&cidr, sizeof(vln_cidr_t));

    rc = vln_ptocidr(value, &cidr);

    if (rc == VLN_ERROR) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid parameter \"%V\"", value);
        return VLN_CONF_ERROR;
    }

    if (rc == VLN_DONE) {
        vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                           "low address bits of %V are meaningless", value);
    }

    if (cidr.family == AF_INET6) {
        if (vln_http_access_push6(cf, rules, &cidr.u.in6, deny) != VLN_OK) {
            return VLN_CONF_ERROR;
        }

        return VLN_CONF_OK;
    }

    if (vln_http_access_push4(cf, rules, cidr.u.in.addr, cidr.u.in.mask, deny)
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


static char *
vln_http_access_rule(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t  *value;

    value = (vln_str_t *) cf->args->elts;

    // value[0] is the directive's own name, value[1] its argument. The comparison yields 1 for
    // "deny" and 0 for "allow", the value later returned by the match.
    return vln_http_access_add_rule(cf, (vln_http_access_rules_t *) conf,
                                    &value[1], cmd->name.data[0] == 'd');
}


void
vln_http_access_merge_rules(vln_http_access_rules_t *conf,
    vln_http_access_rules_t *prev)
{
    if (conf->rules == NULL && conf->rules6 == NULL) {
        conf->rules = prev->rules;
        conf->rules6 = prev->rules6;
    }
}


static void *
vln_http_access_create_loc_conf(vln_conf_t *cf)
{
    // The zeroed memory leaves both lists NULL, which the merge reads as "no rules set here".
    return vln_pcalloc(cf->pool, sizeof(vln_http_access_rules_t));
}


static char *
vln_http_access_merge_loc_conf(vln_conf_t *cf, void *parent, void *child)
{
    (void) cf;

    vln_http_access_merge_rules((vln_http_access_rules_t *) child,
                                (vln_http_access_rules_t *) parent);

    return VLN_CONF_OK;
}


// Registers the handler for the access phase of the whole http block; locations without rules
// still run it and get VLN_DECLINED.
static vln_int_t
vln_http_access_init(vln_conf_t *cf)
{
    vln_http_handler_t         *h;
    vln_http_core_main_conf_t  *cmcf;

    cmcf = (vln_http_core_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_core_module);

    h = (vln_http_handler_t *)
            vln_array_push(&cmcf->phases[VLN_HTTP_ACCESS_PHASE].handlers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    *h = vln_http_access_handler;

    return VLN_OK;
}
