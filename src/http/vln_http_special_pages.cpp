/*
 * The built-in pages of special responses, their tails and the padding
 * some browsers need to show them instead of their own pages.
 */
#include "vln_http.h"


// Keeps the fixed HTML of the built-in responses in one table and finds an entry by status.
// vln_http_special_index maps three separate ranges of statuses onto consecutive slots, and the
// page lookups read the table by such an index, so the order of the table and the subtractions
// there must change together. A page leaves body and html open; the tail picked by
// vln_http_special_tail closes them. The text given to the page macros must be a string literal,
// because it is joined to the markup around it at compile time.
#define VLN_HTTP_PAGE(text)                                                   \
    vln_string("<html>" CRLF "<head><title>" text "</title></head>" CRLF     \
               "<body>" CRLF "<center><h1>" text "</h1></center>" CRLF)

/* the client errors of this server: a bad request with its reason */
#define VLN_HTTP_PAGE_400(why)                                                \
    vln_string("<html>" CRLF "<head><title>400 " why "</title></head>" CRLF  \
               "<body>" CRLF "<center><h1>400 Bad Request</h1></center>"    \
               CRLF "<center>" why "</center>" CRLF)


// The slots are 0 for no page, 1 to 8 for 301 to 308, 9 to 38 for 400 to 429 and 39 to 52 for 494
// to 507. A status without a page inside a range still needs its empty entry, or the statuses
// after it would get a neighbour's page.
static vln_str_t  vln_http_error_pages[] = {
    vln_null_string,                    /* any other status */

    VLN_HTTP_PAGE("301 Moved Permanently"),
    VLN_HTTP_PAGE("302 Found"),
    VLN_HTTP_PAGE("303 See Other"),
    vln_null_string,                    /* 304 */
    vln_null_string,                    /* 305 */
    vln_null_string,                    /* 306 */
    VLN_HTTP_PAGE("307 Temporary Redirect"),
    VLN_HTTP_PAGE("308 Permanent Redirect"),

    VLN_HTTP_PAGE("400 Bad Request"),
    VLN_HTTP_PAGE("401 Authorization Required"),
    VLN_HTTP_PAGE("402 Payment Required"),
    VLN_HTTP_PAGE("403 Forbidden"),
    VLN_HTTP_PAGE("404 Not Found"),
    VLN_HTTP_PAGE("405 Not Allowed"),
    VLN_HTTP_PAGE("406 Not Acceptable"),
    VLN_HTTP_PAGE("407 Proxy Authentication Required"),
    VLN_HTTP_PAGE("408 Request Time-out"),
    VLN_HTTP_PAGE("409 Conflict"),
    VLN_HTTP_PAGE("410 Gone"),
    VLN_HTTP_PAGE("411 Length Required"),
    VLN_HTTP_PAGE("412 Precondition Failed"),
    VLN_HTTP_PAGE("413 Request Entity Too Large"),
    VLN_HTTP_PAGE("414 Request-URI Too Large"),
    VLN_HTTP_PAGE("415 Unsupported Media Type"),
    VLN_HTTP_PAGE("416 Requested Range Not Satisfiable"),
    vln_null_string,                    /* 417 */
    vln_null_string,                    /* 418 */
    vln_null_string,                    /* 419 */
    vln_null_string,                    /* 420 */
    VLN_HTTP_PAGE("421 Misdirected Request"),
    vln_null_string,                    /* 422 */
    vln_null_string,                    /* 423 */
    vln_null_string,                    /* 424 */
    vln_null_string,                    /* 425 */
    vln_null_string,                    /* 426 */
    vln_null_string,                    /* 427 */
    vln_null_string,                    /* 428 */
    VLN_HTTP_PAGE("429 Too Many Requests"),

    VLN_HTTP_PAGE_400("Request Header Or Cookie Too Large"),      /* 494 */
    VLN_HTTP_PAGE_400("The SSL certificate error"),               /* 495 */
    VLN_HTTP_PAGE_400("No required SSL certificate was sent"),    /* 496 */
    VLN_HTTP_PAGE_400("The plain HTTP request was sent to HTTPS port"),

    VLN_HTTP_PAGE("404 Not Found"),     /* 498 */
    vln_null_string,                    /* 499: the client went away */
    VLN_HTTP_PAGE("500 Internal Server Error"),
    VLN_HTTP_PAGE("501 Not Implemented"),
    VLN_HTTP_PAGE("502 Bad Gateway"),
    VLN_HTTP_PAGE("503 Service Temporarily Unavailable"),
    VLN_HTTP_PAGE("504 Gateway Time-out"),
    VLN_HTTP_PAGE("505 HTTP Version Not Supported"),
    vln_null_string,                    /* 506 */
    VLN_HTTP_PAGE("507 Insufficient Storage"),
};

// 1 + 8 + 30 + 14 = 53. An entry added or dropped stops the build, but two entries swapped do not.
static_assert(sizeof(vln_http_error_pages) / sizeof(vln_str_t) == 53,
              "one page a status of the four groups, and none");


static vln_str_t  vln_http_tail_full =
    vln_string("<hr><center>" VELNO_VER "</center>" CRLF
               "</body>" CRLF "</html>" CRLF);

static vln_str_t  vln_http_tail =
    vln_string("<hr><center>velno</center>" CRLF
               "</body>" CRLF "</html>" CRLF);

#define VLN_HTTP_PADDING_LINE                                                 \
    "<!-- a padding to disable MSIE and Chrome friendly error page -->" CRLF

// Six lines of 67 bytes each, 65 characters and CRLF, make the 402 bytes. They are HTML comments,
// so they add length without showing on the page.
vln_str_t  vln_http_msie_padding =
    vln_string(VLN_HTTP_PADDING_LINE VLN_HTTP_PADDING_LINE
               VLN_HTTP_PADDING_LINE VLN_HTTP_PADDING_LINE
               VLN_HTTP_PADDING_LINE VLN_HTTP_PADDING_LINE);


vln_uint_t
vln_http_special_index(vln_uint_t status)
{
    if (status >= 301 && status <= 308) {
        return status - 300;
    }

    // The offset continues where the redirects end: 308 gives 8, 400 gives 9 and 429 gives 38.
    if (status >= 400 && status <= 429) {
        return status - 391;
    }

    // Continues again from 38: 494 gives 39 and 507 gives 52, the last slot.
    if (status >= 494 && status <= 507) {
        return status - 455;
    }

    return 0;
}


// The index is not checked, so it must be 0 to 52, as the results of vln_http_special_index are.
// An empty slot comes back as a string of length 0, not as null.
vln_str_t *
vln_http_special_page_at(vln_uint_t index)
{
    return &vln_http_error_pages[index];
}


vln_str_t *
vln_http_special_page(vln_uint_t status)
{
    vln_str_t  *page;

    page = &vln_http_error_pages[vln_http_special_index(status)];

    // Turns an empty entry into null. For example 499 maps to slot 44, which is empty, and 430
    // falls outside the ranges to slot 0; both give null.
    return page->len ? page : NULL;
}


vln_str_t *
vln_http_special_tail(vln_uint_t server_tokens)
{
    return server_tokens == VLN_HTTP_SERVER_TOKENS_OFF ? &vln_http_tail
                                                       : &vln_http_tail_full;
}
