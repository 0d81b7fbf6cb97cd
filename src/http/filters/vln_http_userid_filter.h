/*
 * The user identification cookie's records, shared by the filter and
 * its tests.
 */
#ifndef VLN_HTTP_USERID_FILTER_H
#define VLN_HTTP_USERID_FILTER_H

#include "vln_http.h"


/* userid */
#define VLN_HTTP_USERID_OFF   0
#define VLN_HTTP_USERID_LOG   1
#define VLN_HTTP_USERID_V1    2
#define VLN_HTTP_USERID_ON    3

/* userid_flags */
#define VLN_HTTP_USERID_COOKIE_OFF              0x0002
#define VLN_HTTP_USERID_COOKIE_SECURE           0x0004
#define VLN_HTTP_USERID_COOKIE_HTTPONLY         0x0008
#define VLN_HTTP_USERID_COOKIE_SAMESITE         0x0010
#define VLN_HTTP_USERID_COOKIE_SAMESITE_STRICT  0x0020
#define VLN_HTTP_USERID_COOKIE_SAMESITE_LAX     0x0040
#define VLN_HTTP_USERID_COOKIE_SAMESITE_NONE    0x0080

/* userid_expires max: the last expiry written as a fixed text */
#define VLN_HTTP_USERID_MAX_EXPIRES  2145916555


typedef struct {
    vln_uint_t       enable;
    vln_uint_t       flags;

    vln_int_t        service;     /* -1: none */

    vln_str_t        name;
    vln_str_t        domain;      /* "; domain=..." or empty */
    vln_str_t        path;        /* "; path=..." */
    vln_str_t        p3p;

    vln_time_sec_t   expires;     /* 0: a session cookie */

    u_char           mark;        /* 0: none */
} vln_http_userid_conf_t;

typedef struct {
    uint32_t         uid_got[4];
    uint32_t         uid_set[4];
    vln_str_t        cookie;      /* the value the client sent */
    vln_uint_t       reset;
} vln_http_userid_ctx_t;


extern vln_module_t  vln_http_userid_filter_module;

#endif /* VLN_HTTP_USERID_FILTER_H */
