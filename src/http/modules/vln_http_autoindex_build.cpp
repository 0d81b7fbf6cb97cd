/*
 * The bodies of directory listings.  Each format's size is summed from
 * the same pieces its builder writes, at their longest, so the one
 * buffer always suffices: names are measured once, dates never pass
 * year 9999, sizes never pass 19 digits.
 */
#include "vln_http.h"
#include "vln_http_autoindex.h"

#include <string.h>


// Turns an array of directory entries into the text of a listing in one of four formats. Measuring
// stores in each entry how many bytes escaping adds to its name and how many characters it shows;
// sizing adds these to the fixed text, and building then writes through a bare pointer that no
// builder checks against the end of the buffer. The three steps must therefore run in that order
// on the same page and entries, and a change to what a builder writes needs a matching change in
// the sizing.
static u_char  *vln_http_autoindex_months[] = {
    (u_char *) "Jan", (u_char *) "Feb", (u_char *) "Mar", (u_char *) "Apr",
    (u_char *) "May", (u_char *) "Jun", (u_char *) "Jul", (u_char *) "Aug",
    (u_char *) "Sep", (u_char *) "Oct", (u_char *) "Nov", (u_char *) "Dec"
};


// Leaves out the closing NUL. It works on string literals only: for a pointer, sizeof would give
// the size of the pointer.
#define vln_lit_len(s)  (sizeof(s) - 1)

#define VLN_HTTP_AUTOINDEX_HTML_HEAD1  "<html>\r\n<head><title>Index of "
#define VLN_HTTP_AUTOINDEX_HTML_HEAD2  "</title></head>\r\n<body>\r\n<h1>Index of "
// The link to the parent directory is part of the fixed head, so the entries need not hold one.
#define VLN_HTTP_AUTOINDEX_HTML_HEAD3                                         \
    "</h1><hr><pre><a href=\"../\">../</a>\r\n"
#define VLN_HTTP_AUTOINDEX_HTML_TAIL   "</pre><hr></body>\r\n</html>\r\n"

/* the widest date, its separating spaces included */
#define VLN_HTTP_AUTOINDEX_HTML_DATE   " 28-Sep-1970 12:00 "
/* the size column at its widest: 19 digits, or 10 digits and a unit */
#define VLN_HTTP_AUTOINDEX_HTML_SIZE   20

// The JSON pieces interlock: one ends with the quote that opens a value and the next starts with
// the quote that closes it, so none can be moved or dropped alone.
#define VLN_HTTP_AUTOINDEX_JSON_NAME   "\r\n{ \"name\":\""
#define VLN_HTTP_AUTOINDEX_JSON_TYPE   "\", \"type\":\""
#define VLN_HTTP_AUTOINDEX_JSON_MTIME  "\", \"mtime\":\""
#define VLN_HTTP_AUTOINDEX_JSON_SIZE   "\", \"size\":"
#define VLN_HTTP_AUTOINDEX_JSON_END    " },"

#define VLN_HTTP_AUTOINDEX_XML_HEAD    "<?xml version=\"1.0\"?>\r\n<list>\r\n"
#define VLN_HTTP_AUTOINDEX_XML_TAIL    "</list>\r\n"
#define VLN_HTTP_AUTOINDEX_XML_MTIME   " mtime=\""
#define VLN_HTTP_AUTOINDEX_XML_SIZE    "\" size=\""
// Only its length is used: 20 bytes, as the builder's date format gives for a four-digit year.
#define VLN_HTTP_AUTOINDEX_XML_DATE    "1970-09-28T12:00:00Z"


// Works in two modes, chosen by dst. With NULL it writes nothing and returns how many bytes
// escaping would add, so 0 means the name can be copied as it is; otherwise it writes the escaped
// bytes and returns the position after them, without a NUL. Both passes must treat each byte
// alike, or the measured size no longer matches what is written.
uintptr_t
vln_http_autoindex_escape_xml(u_char *dst, u_char *src, size_t size)
{
    u_char  ch;
    size_t  len;

    if (dst == NULL) {
        len = 0;

        while (size) {
            ch = *src++;

            switch (ch) {
            case '<':
            case '>':
                // The byte itself is already counted in the name's length, so only the growth is
                // added. A name "a<b&c" grows by 3 + 4 = 7, from 5 bytes to 12.
                len += vln_lit_len("&lt;") - 1;
                break;
            case '&':
                len += vln_lit_len("&amp;") - 1;
                break;
            case '"':
                len += vln_lit_len("&quot;") - 1;
                break;
            default:
                // XML 1.0 allows no character below 0x20 but tab, line feed and carriage return,
                // not even escaped, so the others are replaced by a three-byte sequence, a growth
                // of 2. Bytes from 0x80 up pass unchanged, which keeps multi-byte characters
                // whole.
                if (ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') {
                    len += vln_lit_len("\xef\xbf\xbd") - 1;
                }
                break;
            }

            size--;
        }

        return (uintptr_t) len;
    }

    while (size) {
        ch = *src++;

        switch (ch) {
        case '<':
            dst = vln_cpymem(dst, "&lt;", 4);
            break;
        case '>':
            dst = vln_cpymem(dst, "&gt;", 4);
            break;
        case '&':
            dst = vln_cpymem(dst, "&amp;", 5);
            break;
        case '"':
            dst = vln_cpymem(dst, "&quot;", 6);
            break;
        default:
            if (ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') {
                dst = vln_cpymem(dst, "\xef\xbf\xbd", 3);
            } else {
                *dst++ = ch;
            }
            break;
        }

        size--;
    }

    return (uintptr_t) dst;
}


// Sets all three lengths in every format, since the sizing adds both growths without looking at
// the format. A growth of 0 also tells the builders to copy the name instead of escaping it.
void
vln_http_autoindex_measure(vln_http_autoindex_page_t *page,
    vln_http_autoindex_entry_t *entry)
{
    u_char  *name;
    size_t   len;

    name = entry->name.data;
    len = entry->name.len;

    switch (page->format) {

    case VLN_HTTP_AUTOINDEX_JSON:
    case VLN_HTTP_AUTOINDEX_JSONP:
        entry->escape_len = vln_escape_json(NULL, name, len);
        entry->html_escape_len = 0;
        entry->display_len = len;
        break;

    case VLN_HTTP_AUTOINDEX_XML:
        entry->escape_len = 0;
        entry->html_escape_len = vln_http_autoindex_escape_xml(NULL, name,
                                                               len);
        entry->display_len = len;
        break;

    default: /* HTML */
        // The call counts the bytes to escape, and each becomes "%XX", 2 bytes longer: a name with
        // 3 spaces grows by 6.
        entry->escape_len = 2 * vln_escape_uri(NULL, name, len,
                                               VLN_ESCAPE_URI_COMPONENT);
        entry->html_escape_len = vln_escape_html(NULL, name, len);
        // Columns are counted in characters only when the page goes out as UTF-8; otherwise each
        // byte counts as one.
        entry->display_len = page->utf8 ? vln_utf8_length(name, len) : len;
        break;
    }
}


/* a + b into *sum unless it wraps */
static vln_uint_t
vln_http_autoindex_add(size_t *sum, size_t n)
{
    // Compares with the room left instead of adding first, as an unsigned sum that wrapped would
    // look like a small valid size.
    if (*sum > (size_t) -1 - n) {
        return 0;
    }

    *sum += n;
    return 1;
}


// Bounds what one entry takes beyond its name and the name's growth, which the caller adds.
// "directory" is counted for every type because it is longer than "file" and "other".
static size_t
vln_http_autoindex_entry_size(vln_http_autoindex_page_t *page,
    vln_http_autoindex_entry_t *e)
{
    size_t  len;

    switch (page->format) {

    case VLN_HTTP_AUTOINDEX_JSON:
    case VLN_HTTP_AUTOINDEX_JSONP:
        len = vln_lit_len(VLN_HTTP_AUTOINDEX_JSON_NAME)
              + vln_lit_len(VLN_HTTP_AUTOINDEX_JSON_TYPE)
              + vln_lit_len("directory")
              + vln_lit_len(VLN_HTTP_AUTOINDEX_JSON_MTIME)
              + vln_lit_len("Mon, 28 Sep 1970 06:00:00 GMT")
              + vln_lit_len("\"")
              + vln_lit_len(VLN_HTTP_AUTOINDEX_JSON_END);

        // Has to match the builder's own test, which writes a size for files only.
        if (e->file) {
            len += vln_lit_len(VLN_HTTP_AUTOINDEX_JSON_SIZE) + VLN_OFF_T_LEN;
        }

        return len;

    case VLN_HTTP_AUTOINDEX_XML:
        len = vln_lit_len("<") + vln_lit_len("directory")
              + vln_lit_len(VLN_HTTP_AUTOINDEX_XML_MTIME)
              + vln_lit_len(VLN_HTTP_AUTOINDEX_XML_DATE)
              + vln_lit_len("\">")
              + vln_lit_len("</") + vln_lit_len("directory")
              + vln_lit_len(">\r\n");

        if (e->file) {
            len += vln_lit_len(VLN_HTTP_AUTOINDEX_XML_SIZE) + VLN_OFF_T_LEN;
        }

        return len;

    // The shown name is bounded by 50 + 3 bytes: 47 characters and the 6 bytes of "..&gt;" make
    // 53. The lone 1 is the "/" that ends a directory's link.
    default:
        /*
         * The link and the shown name (at most the name's bytes less the
         * characters not shown, or 47 of them and "..&gt;"), the column's
         * padding, the date and the size.
         */
        return vln_lit_len("<a href=\"") + 1 + vln_lit_len("\">")
               + VLN_HTTP_AUTOINDEX_NAME_LEN + vln_lit_len("&gt;") - 1
               + vln_lit_len("</a>")
               + vln_lit_len(VLN_HTTP_AUTOINDEX_HTML_DATE)
               + VLN_HTTP_AUTOINDEX_HTML_SIZE + vln_lit_len("\r\n");
    }
}


// Returns 0 only when the sum would wrap, so the caller can take 0 as failure: the fixed text
// alone makes even an empty listing longer than that.
size_t
vln_http_autoindex_size(vln_http_autoindex_page_t *page,
    vln_http_autoindex_entry_t *entries, vln_uint_t n)
{
    size_t      len, uri;
    vln_uint_t  i, ok;

    switch (page->format) {

    case VLN_HTTP_AUTOINDEX_JSON:
        len = vln_lit_len("[") + vln_lit_len("\r\n]") + 2;
        break;

    case VLN_HTTP_AUTOINDEX_JSONP:
        len = vln_lit_len("/* callback */\r\n") + page->callback.len
              + vln_lit_len("(") + vln_lit_len("[") + vln_lit_len("\r\n]")
              + vln_lit_len(");") + 2;
        break;

    case VLN_HTTP_AUTOINDEX_XML:
        len = vln_lit_len(VLN_HTTP_AUTOINDEX_XML_HEAD)
              + vln_lit_len(VLN_HTTP_AUTOINDEX_XML_TAIL);
        break;

    default:
        // The URI stands in both the title and the heading, so its escaped length is added twice.
        // A URI of 10 bytes with one "&" counts 14 each time.
        uri = page->uri.len + vln_escape_html(NULL, page->uri.data,
                                              page->uri.len);
        len = vln_lit_len(VLN_HTTP_AUTOINDEX_HTML_HEAD1)
              + vln_lit_len(VLN_HTTP_AUTOINDEX_HTML_HEAD2)
              + vln_lit_len(VLN_HTTP_AUTOINDEX_HTML_HEAD3)
              + vln_lit_len(VLN_HTTP_AUTOINDEX_HTML_TAIL);

        if (!vln_http_autoindex_add(&len, uri)
            || !vln_http_autoindex_add(&len, uri))
        {
            return 0;
        }

        break;
    }

    for (i = 0; i < n; i++) {
        // Stops at the first addition that would wrap. The name's bytes count once here: for the
        // link in HTML, for the text in the other formats.
        ok = vln_http_autoindex_add(&len, entries[i].name.len)
             && vln_http_autoindex_add(&len, entries[i].escape_len)
             && vln_http_autoindex_add(&len, entries[i].html_escape_len)
             && vln_http_autoindex_add(&len,
                    vln_http_autoindex_entry_size(page, &entries[i]));

        /* HTML shows the name and links to it: it counts twice, less
         * the characters a multi-byte name does not show */
        if (ok && page->format == VLN_HTTP_AUTOINDEX_HTML) {
            // The entry size bounds the shown text in characters, so the extra bytes of multi-byte
            // ones are added here: a name of 10 bytes and 6 characters adds 4.
            ok = vln_http_autoindex_add(&len, entries[i].name.len
                                              - entries[i].display_len);
        }

        if (!ok) {
            return 0;
        }
    }

    return len;
}


/* The shown name, its padding and the closing tag. */
static u_char *
vln_http_autoindex_html_name(vln_http_autoindex_entry_t *e, u_char *p)
{
    u_char  *last, *start;
    size_t   len, chars, n;
    u_char   scratch[4 * VLN_HTTP_AUTOINDEX_NAME_LEN + 1];

    len = e->display_len;
    // A name of more than 50 characters is cut to 47 to leave three columns for "..>"; one of
    // exactly 50 stays whole.
    chars = len > VLN_HTTP_AUTOINDEX_NAME_LEN ? VLN_HTTP_AUTOINDEX_NAME_LEN - 3
                                              : len;

    // Equal lengths mean that each byte counts as one column, so the name can be cut by bytes.
    // Otherwise it goes through scratch, where the cut is made by characters and does not split
    // one.
    if (len == e->name.len) {
        if (e->html_escape_len) {
            p = (u_char *) vln_escape_html(p, e->name.data, chars);
        } else {
            p = vln_cpymem(p, e->name.data, chars);
        }

    } else {
        /* at most 50 characters of at most 4 bytes each */
        last = vln_utf8_cpystrn(scratch, e->name.data, chars + 1,
                                e->name.len);
        start = scratch;
        n = last - start;

        // The growth was measured over the whole name, so a cut part may be escaped with nothing
        // in it to escape; the bytes come out the same.
        if (e->html_escape_len) {
            p = (u_char *) vln_escape_html(p, start, n);
        } else {
            p = vln_cpymem(p, start, n);
        }
    }

    if (len > VLN_HTTP_AUTOINDEX_NAME_LEN) {
        // Needs no padding, as the 50 columns are full. A cut directory name shows no "/", though
        // its link still ends with one.
        return vln_cpymem(p, "..&gt;</a>", sizeof("..&gt;</a>") - 1);
    }

    // The slash takes a column, so it is added only while one is free: "docs" becomes 5 columns
    // and gets 45 spaces, while a directory name of 50 characters shows none.
    if (e->dir && len < VLN_HTTP_AUTOINDEX_NAME_LEN) {
        *p++ = '/';
        len++;
    }

    p = vln_cpymem(p, "</a>", sizeof("</a>") - 1);

    // The spaces follow the closing tag so that they are not part of the link.
    if (VLN_HTTP_AUTOINDEX_NAME_LEN > len) {
        n = VLN_HTTP_AUTOINDEX_NAME_LEN - len;
        vln_memset(p, ' ', n);
        p += n;
    }

    return p;
}


// Right-aligns the size in a column of 19 for exact bytes or 7 for rounded ones, with "-" for a
// directory. A rounded size of more than 6 digits widens its column but stays within the 20 bytes
// counted for it.
static u_char *
vln_http_autoindex_html_size(vln_http_autoindex_page_t *page,
    vln_http_autoindex_entry_t *e, u_char *p)
{
    char       scale;
    vln_off_t  length;

    if (page->exact_size) {
        if (e->dir) {
            return vln_cpymem(p, "                  -", 19);
        }

        return vln_sprintf(p, "%19O", e->size);
    }

    if (e->dir) {
        return vln_cpymem(p, "      -", 7);
    }

    length = e->size;

    // The space in front makes up for the missing unit letter, so the right edge lines up with the
    // scaled sizes.
    if (length < 10000) {
        return vln_sprintf(p, " %6i", (vln_int_t) length);
    }

    if (length < 1024 * 1024) {
        scale = 'K';
        // Rounds to the nearest unit, halves up: 10000 is 9 * 1024 + 784, and 784 > 511 makes it
        // 10K. The unit is chosen before rounding, so 1048575 shows as 1024K.
        length = length / 1024 + (length % 1024 > 511);

    } else if (length < 1024 * 1024 * 1024) {
        scale = 'M';
        length = length / (1024 * 1024) + (length % (1024 * 1024) > 524287);

    } else {
        scale = 'G';
        length = length / (1024 * 1024 * 1024)
                 + (length % (1024 * 1024 * 1024) > 536870911);
    }

    p = vln_sprintf(p, "%6i", (vln_int_t) length);
    *p++ = (u_char) scale;

    return p;
}


static u_char *
vln_http_autoindex_html(vln_http_autoindex_page_t *page,
    vln_http_autoindex_entry_t *entries, vln_uint_t n, u_char *p)
{
    vln_uint_t                   i, escape;
    vln_tm_t                     tm;
    vln_http_autoindex_entry_t  *e;

    escape = vln_escape_html(NULL, page->uri.data, page->uri.len);

    p = vln_cpymem(p, VLN_HTTP_AUTOINDEX_HTML_HEAD1,
                   vln_lit_len(VLN_HTTP_AUTOINDEX_HTML_HEAD1));

    if (escape) {
        p = (u_char *) vln_escape_html(p, page->uri.data, page->uri.len);
    } else {
        p = vln_cpymem(p, page->uri.data, page->uri.len);
    }

    p = vln_cpymem(p, VLN_HTTP_AUTOINDEX_HTML_HEAD2,
                   vln_lit_len(VLN_HTTP_AUTOINDEX_HTML_HEAD2));

    if (escape) {
        p = (u_char *) vln_escape_html(p, page->uri.data, page->uri.len);
    } else {
        p = vln_cpymem(p, page->uri.data, page->uri.len);
    }

    p = vln_cpymem(p, VLN_HTTP_AUTOINDEX_HTML_HEAD3,
                   vln_lit_len(VLN_HTTP_AUTOINDEX_HTML_HEAD3));

    for (i = 0; i < n; i++) {
        e = &entries[i];

        p = vln_cpymem(p, "<a href=\"", sizeof("<a href=\"") - 1);

        // The link needs URI escaping and the shown text HTML escaping, which is why an entry
        // holds two growths.
        if (e->escape_len) {
            p = (u_char *) vln_escape_uri(p, e->name.data, e->name.len,
                                          VLN_ESCAPE_URI_COMPONENT);
        } else {
            p = vln_cpymem(p, e->name.data, e->name.len);
        }

        // Added after the escaping, which would turn the slash into "%2F".
        if (e->dir) {
            *p++ = '/';
        }

        *p++ = '"';
        *p++ = '>';

        p = vln_http_autoindex_html_name(e, p);

        // The offset is in minutes and mtime in seconds: an offset of 120 adds 7200. Only this
        // format applies it.
        vln_gmtime(e->mtime + page->gmtoff * 60, &tm);

        // Months count from 1 in tm and from 0 in the table.
        p = vln_sprintf(p, " %02d-%s-%d %02d:%02d ",
                        (int) tm.mday, vln_http_autoindex_months[tm.mon - 1],
                        (int) tm.year, (int) tm.hour, (int) tm.min);

        p = vln_http_autoindex_html_size(page, e, p);

        *p++ = '\r';
        *p++ = '\n';
    }

    return vln_cpymem(p, VLN_HTTP_AUTOINDEX_HTML_TAIL,
                      vln_lit_len(VLN_HTTP_AUTOINDEX_HTML_TAIL));
}


static u_char *
vln_http_autoindex_json(vln_http_autoindex_page_t *page,
    vln_http_autoindex_entry_t *entries, vln_uint_t n, u_char *p)
{
    vln_uint_t                   i;
    vln_http_autoindex_entry_t  *e;

    // Wraps the same array in a call: for the callback "cb", an empty listing ends up as "cb(",
    // "[", a line break, "]" and ");".
    if (page->format == VLN_HTTP_AUTOINDEX_JSONP) {
        p = vln_cpymem(p, "/* callback */\r\n",
                       vln_lit_len("/* callback */\r\n"));
        p = vln_cpymem(p, page->callback.data, page->callback.len);
        *p++ = '(';
    }

    *p++ = '[';

    for (i = 0; i < n; i++) {
        e = &entries[i];

        p = vln_cpymem(p, VLN_HTTP_AUTOINDEX_JSON_NAME,
                       vln_lit_len(VLN_HTTP_AUTOINDEX_JSON_NAME));

        if (e->escape_len) {
            p = (u_char *) vln_escape_json(p, e->name.data, e->name.len);
        } else {
            p = vln_cpymem(p, e->name.data, e->name.len);
        }

        p = vln_cpymem(p, VLN_HTTP_AUTOINDEX_JSON_TYPE,
                       vln_lit_len(VLN_HTTP_AUTOINDEX_JSON_TYPE));

        if (e->dir) {
            p = vln_cpymem(p, "directory", vln_lit_len("directory"));
        } else if (e->file) {
            p = vln_cpymem(p, "file", vln_lit_len("file"));
        } else {
            p = vln_cpymem(p, "other", vln_lit_len("other"));
        }

        p = vln_cpymem(p, VLN_HTTP_AUTOINDEX_JSON_MTIME,
                       vln_lit_len(VLN_HTTP_AUTOINDEX_JSON_MTIME));

        p = vln_http_time(p, e->mtime);

        // The size piece begins with the quote that closes the mtime string; an entry without a
        // size needs that quote written alone.
        if (e->file) {
            p = vln_cpymem(p, VLN_HTTP_AUTOINDEX_JSON_SIZE,
                           vln_lit_len(VLN_HTTP_AUTOINDEX_JSON_SIZE));
            p = vln_sprintf(p, "%O", e->size);

        } else {
            *p++ = '"';
        }

        p = vln_cpymem(p, VLN_HTTP_AUTOINDEX_JSON_END,
                       vln_lit_len(VLN_HTTP_AUTOINDEX_JSON_END));
    }

    // Each entry ends in " },", so one step back lets the next write cover the last comma. With no
    // entries p stands just after "[", which must stay.
    if (n) {
        p--;   /* the last "," */
    }

    p = vln_cpymem(p, "\r\n]", vln_lit_len("\r\n]"));

    if (page->format == VLN_HTTP_AUTOINDEX_JSONP) {
        *p++ = ')';
        *p++ = ';';
    }

    return p;
}


static u_char *
vln_http_autoindex_xml(vln_http_autoindex_entry_t *entries, vln_uint_t n,
    u_char *p)
{
    vln_str_t                    type;
    vln_tm_t                     tm;
    vln_uint_t                   i;
    vln_http_autoindex_entry_t  *e;

    p = vln_cpymem(p, VLN_HTTP_AUTOINDEX_XML_HEAD,
                   vln_lit_len(VLN_HTTP_AUTOINDEX_XML_HEAD));

    for (i = 0; i < n; i++) {
        e = &entries[i];

        // The type serves as the element's name, so it is kept for the closing tag too.
        if (e->dir) {
            vln_str_set(&type, "directory");
        } else if (e->file) {
            vln_str_set(&type, "file");
        } else {
            vln_str_set(&type, "other");
        }

        *p++ = '<';
        p = vln_cpymem(p, type.data, type.len);
        p = vln_cpymem(p, VLN_HTTP_AUTOINDEX_XML_MTIME,
                       vln_lit_len(VLN_HTTP_AUTOINDEX_XML_MTIME));

        vln_gmtime(e->mtime, &tm);

        p = vln_sprintf(p, "%4d-%02d-%02dT%02d:%02d:%02dZ",
                        (int) tm.year, (int) tm.mon, (int) tm.mday,
                        (int) tm.hour, (int) tm.min, (int) tm.sec);

        // The size attribute starts with the quote that closes mtime, so the quote and ">" after
        // this block end whichever attribute came last.
        if (e->file) {
            p = vln_cpymem(p, VLN_HTTP_AUTOINDEX_XML_SIZE,
                           vln_lit_len(VLN_HTTP_AUTOINDEX_XML_SIZE));
            p = vln_sprintf(p, "%O", e->size);
        }

        *p++ = '"';
        *p++ = '>';

        if (e->html_escape_len) {
            p = (u_char *) vln_http_autoindex_escape_xml(p, e->name.data,
                                                         e->name.len);
        } else {
            p = vln_cpymem(p, e->name.data, e->name.len);
        }

        *p++ = '<';
        *p++ = '/';
        p = vln_cpymem(p, type.data, type.len);
        p = vln_cpymem(p, ">\r\n", vln_lit_len(">\r\n"));
    }

    return vln_cpymem(p, VLN_HTTP_AUTOINDEX_XML_TAIL,
                      vln_lit_len(VLN_HTTP_AUTOINDEX_XML_TAIL));
}


// Returns the position after the last byte; no NUL is written. buf must hold at least what the
// sizing returned for this page and these entries.
u_char *
vln_http_autoindex_build(vln_http_autoindex_page_t *page,
    vln_http_autoindex_entry_t *entries, vln_uint_t n, u_char *buf)
{
    switch (page->format) {

    case VLN_HTTP_AUTOINDEX_JSON:
    case VLN_HTTP_AUTOINDEX_JSONP:
        return vln_http_autoindex_json(page, entries, n, buf);

    case VLN_HTTP_AUTOINDEX_XML:
        return vln_http_autoindex_xml(entries, n, buf);

    default:
        return vln_http_autoindex_html(page, entries, n, buf);
    }
}


// Order for qsort: directories first, then names by byte value, so "Zeta" comes before "alpha".
// strcmp needs a NUL after each name, which name.len does not count.
int
vln_http_autoindex_compare(const void *one, const void *two)
{
    const vln_http_autoindex_entry_t  *first, *second;

    first = (const vln_http_autoindex_entry_t *) one;
    second = (const vln_http_autoindex_entry_t *) two;

    if (first->dir && !second->dir) {
        return -1;
    }

    if (!first->dir && second->dir) {
        return 1;
    }

    return strcmp((const char *) first->name.data,
                  (const char *) second->name.data);
}
