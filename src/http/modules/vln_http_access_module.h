/*
 * Address rules (allow, deny): the rule lists of one configuration level
 * and the first-match test of a socket address against them.  The test
 * takes no request, so the stream twin of the module shares it.
 */
#ifndef VLN_HTTP_ACCESS_MODULE_H
#define VLN_HTTP_ACCESS_MODULE_H

#include "vln_http.h"

/* One IPv4 rule; mask and addr in network order, addr already masked. */
typedef struct {
    in_addr_t         mask;
    in_addr_t         addr;
    vln_uint_t        deny;       /* 0 allow, 1 deny */
} vln_http_access_rule_t;

typedef struct {
    struct in6_addr   addr;
    struct in6_addr   mask;
    vln_uint_t        deny;
} vln_http_access_rule6_t;

/* The rules of one level; either list null when it has none. */
typedef struct {
    vln_array_t      *rules;      /* of vln_http_access_rule_t */
    vln_array_t      *rules6;     /* of vln_http_access_rule6_t */
} vln_http_access_rules_t;

/*
 * Appends the rule text value ("all", an address or address/prefix) to
 * rules, deny set for "deny".  Host bits past the prefix are cleared with
 * the warning "low address bits of %V are meaningless"; anything else is
 * "invalid parameter \"%V\"".  VLN_CONF_OK or VLN_CONF_ERROR.
 */
char *vln_http_access_add_rule(vln_conf_t *cf, vln_http_access_rules_t *rules,
    vln_str_t *value, vln_uint_t deny);

/*
 * The first rule of rules that holds sa: 0 when it allows, 1 when it
 * denies; VLN_DECLINED when none matches, when the level has no list for
 * the family, or for a family other than IPv4 and IPv6.  An IPv4-mapped
 * IPv6 address is tested against the IPv4 list when there is one.
 */
vln_int_t vln_http_access_match(vln_http_access_rules_t *rules,
    struct sockaddr *sa, vln_log_t *log);

/* Merges a level's rules: a level without any rule takes prev's lists. */
void vln_http_access_merge_rules(vln_http_access_rules_t *conf,
    vln_http_access_rules_t *prev);

#endif /* VLN_HTTP_ACCESS_MODULE_H */
