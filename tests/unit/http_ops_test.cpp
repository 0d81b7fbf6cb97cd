/*
 * The request operations content and access modules call: extension and
 * content type, ETags, the path of a URI, Basic credentials, gzip
 * acceptance, forwarded addresses and repeated header lines.
 */
#include "http_output_util.h"

using httptest::HttpOut;


// Runs single request operations against a request built by request() and checks their return
// codes and the fields they leave in r_. Most tests walk a table and call request() for each row,
// which reads the row's configuration and allocates a new r_, so nothing carries over between
// rows. request() has to come before add(), which appends to header lists that request() creates.
// Fields a real header parser would fill, such as headers_in.via, are set by hand after add(),
// because add() only appends to the list.
class HttpOps : public HttpOut {
protected:
    // A null pointer becomes "(null)" and not "", so a comparison with "" also proves that data
    // was set.
    std::string s(const vln_str_t &v)
    {
        return v.data ? std::string((char *) v.data, v.len) : "(null)";
    }
};


TEST_F(HttpOps, Extension)
{
    struct {
        const char  *uri;
        // The part after the last "." of the last path segment, in its original case:
        // "/archive.TAR.GZ" gives "GZ". A "." in a directory name, right after a "/" or at the
        // very end gives none.
        const char  *exten;
    } cases[] = {
        { "/archive.TAR.GZ", "GZ" },
        { "/a.html", "html" },
        { "/dir.d/file", "" },
        { "/.hidden", "" },
        { "/dir/.hidden", "" },
        { "/a.", "" },
        { "/ab", "" },
        { "a.b", "" },      /* a "." at position 1 */
        { "/x/y.js", "js" },
    };

    ASSERT_TRUE(request(""));

    for (auto &t : cases) {
        SCOPED_TRACE(t.uri);
        r_->uri = str(t.uri);
        // r_ is shared by all rows, so a row expecting "" after one that found "html" also shows
        // that the old extension is cleared.
        vln_http_set_exten(r_);
        EXPECT_EQ(std::string((char *) r_->exten.data, r_->exten.len),
                  t.exten);
    }
}


TEST_F(HttpOps, ContentTypeByExtension)
{
    struct {
        const char  *uri;
        const char  *type;
    } cases[] = {
        { "/archive.TAR.GZ", "application/x-gzip" },
        { "/a.gz", "application/x-gzip" },
        { "/a.Txt", "text/plain" },
        { "/a.unknown", "application/x-default" },
        { "/noext", "application/x-default" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.uri);
        // Only gz and txt are listed, so "/a.unknown" and "/noext" fall through to default_type,
        // while "GZ" and "Txt" have to be found regardless of case.
        ASSERT_TRUE(request("types { application/x-gzip gz; text/plain txt; }"
                            "default_type application/x-default;"));
        r_->uri = str(t.uri);
        vln_http_set_exten(r_);
        // Copied before the call, because vln_http_set_content_type() changes the case of
        // r_->exten.
        std::string original = s(r_->exten);

        EXPECT_EQ(vln_http_set_content_type(r_), VLN_OK);
        EXPECT_EQ(s(r_->headers_out.content_type), t.type);
        EXPECT_EQ(r_->headers_out.content_type_len, strlen(t.type));

        /* the extension is left lower-cased */
        std::string lower = original;
        for (auto &c : lower) {
            c = (char) tolower(c);
        }
        // "GZ" must have become "gz". For "/noext" lower is empty, so the comparison holds even if
        // s() returns "(null)".
        EXPECT_EQ(s(r_->exten).substr(0, lower.size()), lower);
    }

    /* a type already chosen stays */
    ASSERT_TRUE(request(""));
    r_->headers_out.content_type = str("image/gif");
    r_->uri = str("/a.html");
    vln_http_set_exten(r_);
    EXPECT_EQ(vln_http_set_content_type(r_), VLN_OK);
    EXPECT_EQ(s(r_->headers_out.content_type), "image/gif");
}


TEST_F(HttpOps, TestContentType)
{
    // empty stays zeroed and serves as the list without entries.
    vln_hash_t       hash = {}, empty = {};
    vln_hash_init_t  hinit = {};
    vln_hash_key_t   keys[2];
    // The numbers do not matter: a lookup returns the stored pointer, and the two addresses tell
    // the entries apart.
    int              html = 1, css = 2;

    ASSERT_TRUE(request(""));

    // Keys are written in lower case because the response's type is lower-cased before it is
    // looked up.
    keys[0].key = str("text/html");
    keys[0].key_hash = vln_hash_key(keys[0].key.data, keys[0].key.len);
    keys[0].value = &html;
    keys[1].key = str("text/css");
    keys[1].key_hash = vln_hash_key(keys[1].key.data, keys[1].key.len);
    keys[1].value = &css;

    hinit.hash = &hash;
    hinit.key = vln_hash_key;
    hinit.max_size = 64;
    hinit.bucket_size = 64;
    hinit.name = (char *) "test";
    hinit.pool = pool_;
    ASSERT_EQ(vln_hash_init(&hinit, keys, 2), VLN_OK);

    /* nothing to test */
    EXPECT_EQ(vln_http_test_content_type(r_, &hash), nullptr);

    /* a list without entries matches every type, even none */
    EXPECT_NE(vln_http_test_content_type(r_, &empty), nullptr);

    /* the parameters are not part of the type, nor is its case */
    r_->headers_out.content_type = str("Text/HTML; charset=utf-8");
    // 9 is the length of "Text/HTML"; the length, not a search for ";", keeps the charset out of
    // the lookup.
    r_->headers_out.content_type_len = 9;
    EXPECT_EQ(vln_http_test_content_type(r_, &hash), &html);
    EXPECT_EQ(std::string((char *) r_->headers_out.content_type_lowcase, 9),
              "text/html");

    /* the hash is the request pool's: the same request tries another */
    r_->headers_out.content_type = str("text/plain");
    r_->headers_out.content_type_len = 10;
    // The earlier lookup left "text/html" here. It belongs to the previous type and has to be
    // cleared whenever the type changes, or the new type could be judged by the old text.
    r_->headers_out.content_type_lowcase = NULL;
    EXPECT_EQ(vln_http_test_content_type(r_, &hash), nullptr);
}


TEST_F(HttpOps, ETag)
{
    ASSERT_TRUE(request(""));
    r_->headers_out.last_modified_time = 0x5e0f1234;
    // The tag is the time and the length in hex, joined by "-": 42 is 2a, hence "5e0f1234-2a".
    r_->headers_out.content_length_n = 42;

    EXPECT_EQ(vln_http_set_etag(r_), VLN_OK);
    ASSERT_NE(r_->headers_out.etag, nullptr);
    EXPECT_EQ(s(r_->headers_out.etag->name), "ETag");
    EXPECT_EQ(s(r_->headers_out.etag->value), "\"5e0f1234-2a\"");

    vln_http_weak_etag(r_);
    EXPECT_EQ(s(r_->headers_out.etag->value), "W/\"5e0f1234-2a\"");

    /* the header writer sends it */
    EXPECT_EQ(vln_http_send_header(r_), VLN_OK);
    // The line breaks on both sides make this match the whole header line, not a part of one.
    EXPECT_NE(peer_.received.find("\r\nETag: W/\"5e0f1234-2a\"\r\n"),
              std::string::npos);

    ASSERT_TRUE(request("etag off;"));
    // With the directive off the call still succeeds; it just leaves no tag, so callers cannot
    // take VLN_OK to mean that etag is set.
    EXPECT_EQ(vln_http_set_etag(r_), VLN_OK);
    EXPECT_EQ(r_->headers_out.etag, nullptr);
}


TEST_F(HttpOps, WeakETag)
{
    struct {
        const char  *value;
        // A value is kept only if it is a quoted string, with or without W/ before it; the bare
        // "W/", the unquoted abc and the empty value are dropped.
        const char  *weak;      /* null: dropped */
    } cases[] = {
        { "\"abc\"", "W/\"abc\"" },
        { "W/\"abc\"", "W/\"abc\"" },
        { "\"\"", "W/\"\"" },
        { "W/", nullptr },
        { "abc", nullptr },
        { "", nullptr },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.value);
        ASSERT_TRUE(request(""));
        vln_header_line_t *h = add("ETag", t.value);
        r_->headers_out.etag = h;

        vln_http_weak_etag(r_);

        if (t.weak) {
            // The line is rewritten in place: the pointer stays the same and only its value
            // changes.
            ASSERT_EQ(r_->headers_out.etag, h);
            EXPECT_EQ(s(h->value), t.weak);
            EXPECT_NE(h->hash, 0u);
        } else {
            EXPECT_EQ(r_->headers_out.etag, nullptr);
            // A dropped line remains in the header list with its hash at 0, so clearing the etag
            // pointer alone would not be enough.
            EXPECT_EQ(h->hash, 0u);
        }
    }

    ASSERT_TRUE(request(""));
    // A response without an ETag is a valid input and stays without one.
    vln_http_weak_etag(r_);
    EXPECT_EQ(r_->headers_out.etag, nullptr);
}


TEST_F(HttpOps, MapUriToPath)
{
    struct {
        const char  *conf;
        const char  *uri;
        const char  *path;
        // The length of the leading part that comes from the configuration: 8 for "/srv/www", 11
        // for "/data/pics/". With an alias the matched "/img/" is replaced, so only "x.png"
        // follows. In the regex location the alias is the whole path, nothing of the URI is
        // appended, and root covers all 13 bytes.
        size_t       root;
    } cases[] = {
        { "root /srv/www;", "/a/b.html", "/srv/www/a/b.html", 8 },
        { "location /img/ { alias /data/pics/; }", "/img/x.png",
          "/data/pics/x.png", 11 },
        { "location /img/ { alias /data/pics/; }", "/img/",
          "/data/pics/", 11 },
        { "location ~ \\.png$ { alias /one/file.png; }", "/any/x.png",
          "/one/file.png", 13 },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.uri);
        ASSERT_TRUE(request(t.conf, t.uri));

        vln_str_t  path;
        size_t     root = 0;
        // The 5 is the caller's own reserve. The result points at the terminating zero, which is
        // where a caller would append, for instance, an index name.
        u_char    *last = vln_http_map_uri_to_path(r_, &path, &root, 5);

        ASSERT_NE(last, nullptr);
        EXPECT_EQ(std::string((char *) path.data), t.path);
        EXPECT_EQ(root, t.root);
        EXPECT_EQ(*last, '\0');
        EXPECT_EQ((size_t) (last - path.data), strlen(t.path));
        /* room for the caller's reserved bytes after the path */
        EXPECT_GE(path.len, strlen(t.path) + 5);
    }

    /* an alias after the URI was rewritten would name the wrong file */
    ASSERT_TRUE(request("location /img/ { alias /data/; }", "/img/a"));
    // request() sets this flag to 1; 0 stands for a URI that was changed after the location was
    // chosen, when the prefix to cut off can no longer be relied on.
    r_->valid_location = 0;
    vln_str_t  path;
    size_t     root;
    EXPECT_EQ(vln_http_map_uri_to_path(r_, &path, &root, 0), nullptr);
    EXPECT_NE(log_.text().find("[alert]"), std::string::npos);
    EXPECT_NE(log_.text().find("\"alias\" cannot be used in location "
                               "\"/img/\" where URI was rewritten"),
              std::string::npos);

    /* a root with variables is evaluated for the request */
    ASSERT_TRUE(request("root /srv$uri;", "/a"));
    ASSERT_NE(vln_http_map_uri_to_path(r_, &path, &root, 0), nullptr);
    // $uri is "/a", so the root becomes "/srv/a", 6 bytes, and the URI is then appended to it as
    // usual.
    EXPECT_EQ(std::string((char *) path.data), "/srv/a/a");
    EXPECT_EQ(root, 6u);
}


TEST_F(HttpOps, AuthBasicUser)
{
    struct {
        // The method decides which header is read, so a row with valid credentials in the other
        // header has to be declined.
        vln_uint_t   method;
        const char  *header;
        // The scheme name matches in any case and several spaces may follow it. The decoded text
        // is split at its first ":", and an empty user name is refused along with a missing ":".
        const char  *value;
        vln_int_t    rc;
        const char  *user;
        const char  *passwd;
    } cases[] = {
        /* user:pass */
        { VLN_HTTP_GET, "Authorization", "Basic dXNlcjpwYXNz", VLN_OK,
          "user", "pass" },
        { VLN_HTTP_GET, "Authorization", "bAsIc    dXNlcjpwYXNz", VLN_OK,
          "user", "pass" },
        /* a:b:c: the password may hold ":" */
        { VLN_HTTP_GET, "Authorization", "Basic YTpiOmM=", VLN_OK,
          "a", "b:c" },
        /* ":" alone, and no ":" at all */
        { VLN_HTTP_GET, "Authorization", "Basic Og==", VLN_DECLINED, "", "" },
        { VLN_HTTP_GET, "Authorization", "Basic dXNlcg==", VLN_DECLINED,
          "", "" },
        { VLN_HTTP_GET, "Authorization", "Basic ", VLN_DECLINED, "", "" },
        { VLN_HTTP_GET, "Authorization", "Basic !!!!", VLN_DECLINED, "", "" },
        { VLN_HTTP_GET, "Authorization", "Bearer dXNlcjpwYXNz", VLN_DECLINED,
          "", "" },
        { VLN_HTTP_GET, "Authorization", "Basi", VLN_DECLINED, "", "" },
        /* CONNECT reads the proxy's credentials */
        { VLN_HTTP_CONNECT, "Proxy-Authorization", "Basic dXNlcjpwYXNz",
          VLN_OK, "user", "pass" },
        { VLN_HTTP_CONNECT, "Authorization", "Basic dXNlcjpwYXNz",
          VLN_DECLINED, "", "" },
        { VLN_HTTP_GET, "Proxy-Authorization", "Basic dXNlcjpwYXNz",
          VLN_DECLINED, "", "" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.value);
        ASSERT_TRUE(request(""));
        r_->method = t.method;
        vln_header_line_t *h = add(t.header, t.value, false);

        // The matching pointer is set by hand, and the other one stays null, as it would for a
        // client that sent just one of the headers.
        if (strcmp(t.header, "Authorization") == 0) {
            r_->headers_in.authorization = h;
        } else {
            r_->headers_in.proxy_authorization = h;
        }

        EXPECT_EQ(vln_http_auth_basic_user(r_), t.rc);
        EXPECT_EQ(s(r_->headers_in.user), t.user);
        // After a failure only user has a defined value here, so passwd is compared on success
        // alone.
        if (t.rc == VLN_OK) {
            EXPECT_EQ(s(r_->headers_in.passwd), t.passwd);
        }

        /* a failure is remembered */
        if (t.rc == VLN_DECLINED) {
            // Non-null data with zero length marks an attempt that failed, as opposed to none made
            // yet; the second call has to give the same answer.
            EXPECT_NE(r_->headers_in.user.data, nullptr);
            EXPECT_EQ(vln_http_auth_basic_user(r_), VLN_DECLINED);
        }
    }
}


TEST_F(HttpOps, GzipAcceptEncoding)
{
    struct {
        // The coding has to stand as a whole word: "xgzip" and "gzipx" do not count, but in
        // "xgzip, gzip" the search goes on to the second entry. A weight must be above 0, at most
        // 1 and have no more than three decimals, so 0.001 passes while 0.0001, 1.5 and 0.5x are
        // declined.
        const char  *value;
        vln_int_t    rc;
    } cases[] = {
        { "gzip", VLN_OK },
        { "GZIP", VLN_OK },
        { "gzip, deflate", VLN_OK },
        { "deflate, gzip", VLN_OK },
        { "deflate,gzip", VLN_OK },
        { "gzip ;q=0.5", VLN_OK },
        { "gzip;q=1", VLN_OK },
        { "gzip;q=1.000", VLN_OK },
        { "gzip; q=0.001", VLN_OK },
        { "gzip;Q=0.5, br", VLN_OK },
        { "xgzip", VLN_DECLINED },
        { "xgzip, gzip", VLN_OK },
        { "gzipx", VLN_DECLINED },
        { "gzip;q=0", VLN_DECLINED },
        { "gzip;q=0.000", VLN_DECLINED },
        { "gzip;q=0.0001", VLN_DECLINED },
        { "gzip;q=1.5", VLN_DECLINED },
        { "gzip;q=2", VLN_DECLINED },
        { "gzip;q=0.5x", VLN_DECLINED },
        { "gzip;x=1", VLN_DECLINED },
        { "gzip;q", VLN_DECLINED },
        { "deflate", VLN_DECLINED },
        { "gzi", VLN_DECLINED },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.value);
        ASSERT_TRUE(request("gzip_http_version 1.0;"));
        r_->headers_in.accept_encoding = add("Accept-Encoding", t.value,
                                             false);
        EXPECT_EQ(vln_http_gzip_ok(r_), t.rc);
        EXPECT_EQ(r_->gzip_ok, t.rc == VLN_OK);
        // Set for either outcome, so that a refusal is recorded as well as an acceptance; gzip_ok
        // alone could not tell "no" from "not tested".
        EXPECT_TRUE(r_->gzip_tested);
    }

    /* without the header nothing is compressed */
    ASSERT_TRUE(request(""));
    EXPECT_EQ(vln_http_gzip_ok(r_), VLN_DECLINED);
}


TEST_F(HttpOps, GzipClientAndProxyRules)
{
    struct {
        const char  *conf;
        // HTTP/1.0 is declined unless gzip_http_version lowers the limit.
        vln_uint_t   version;
        // The flag counts only when gzip_disable names msie6; the same flag under an empty
        // configuration passes.
        bool         msie6;
        // A Via line marks a request that came through a proxy. It is declined by default and
        // passes only if the response meets a condition that gzip_proxied names.
        bool         via;
        // Only the named condition counts: an Expires in the past passes under "expired" but not
        // under "no-cache". An Expires that cannot be read does not count as expired.
        const char  *out;        /* a response line, "" for none */
        const char  *ua;
        vln_int_t    rc;
    } cases[] = {
        { "", VLN_HTTP_VERSION_11, false, false, "", "", VLN_OK },
        { "", VLN_HTTP_VERSION_10, false, false, "", "", VLN_DECLINED },
        { "gzip_http_version 1.0;", VLN_HTTP_VERSION_10, false, false, "",
          "", VLN_OK },
        { "gzip_disable msie6;", VLN_HTTP_VERSION_11, true, false, "", "",
          VLN_DECLINED },
        { "", VLN_HTTP_VERSION_11, true, false, "", "", VLN_OK },
        { "gzip_disable \"Mozilla/4\";", VLN_HTTP_VERSION_11, false, false,
          "", "Mozilla/4.0", VLN_DECLINED },
        { "gzip_disable \"Mozilla/4\";", VLN_HTTP_VERSION_11, false, false,
          "", "curl", VLN_OK },
        /* through a proxy */
        { "", VLN_HTTP_VERSION_11, false, true, "", "", VLN_DECLINED },
        { "gzip_proxied any;", VLN_HTTP_VERSION_11, false, true, "", "",
          VLN_OK },
        { "gzip_proxied no-cache;", VLN_HTTP_VERSION_11, false, true,
          "Cache-Control: private, no-cache", "", VLN_OK },
        { "gzip_proxied no-store;", VLN_HTTP_VERSION_11, false, true,
          "Cache-Control: no-cache", "", VLN_DECLINED },
        { "gzip_proxied expired;", VLN_HTTP_VERSION_11, false, true,
          "Expires: Thu, 01 Jan 1970 00:00:01 GMT", "", VLN_OK },
        { "gzip_proxied expired;", VLN_HTTP_VERSION_11, false, true,
          "Expires: Thu, 01 Jan 2099 00:00:01 GMT", "", VLN_DECLINED },
        { "gzip_proxied expired;", VLN_HTTP_VERSION_11, false, true,
          "Expires: soon", "", VLN_DECLINED },
        { "gzip_proxied no-cache;", VLN_HTTP_VERSION_11, false, true,
          "Expires: Thu, 01 Jan 1970 00:00:01 GMT", "", VLN_DECLINED },
        { "gzip_proxied no_last_modified;", VLN_HTTP_VERSION_11, false, true,
          "", "", VLN_OK },
        { "gzip_proxied no_last_modified;", VLN_HTTP_VERSION_11, false, true,
          "Last-Modified: x", "", VLN_DECLINED },
        { "gzip_proxied no_etag;", VLN_HTTP_VERSION_11, false, true,
          "ETag: \"x\"", "", VLN_DECLINED },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(std::string(t.conf) + " " + t.out + " " + t.ua);
        ASSERT_TRUE(request(t.conf));
        r_->http_version = t.version;
        r_->headers_in.msie6 = t.msie6;
        r_->headers_in.accept_encoding = add("Accept-Encoding", "gzip", false);

        if (t.via) {
            r_->headers_in.via = add("Via", "1.1 proxy", false);
        }

        // The msie6 row has no User-Agent line, so there the flag alone decides.
        if (*t.ua) {
            r_->headers_in.user_agent = add("User-Agent", t.ua, false);
        }

        std::string out = t.out;
        if (!out.empty()) {
            // Splits the row at the first ": ", two bytes, so "Expires: soon" becomes "Expires"
            // and "soon".
            size_t colon = out.find(": ");
            vln_header_line_t *h = add(out.substr(0, colon),
                                       out.substr(colon + 2));
            std::string name = out.substr(0, colon);
            if (name == "Cache-Control") r_->headers_out.cache_control = h;
            if (name == "Expires") r_->headers_out.expires = h;
            if (name == "Last-Modified") r_->headers_out.last_modified = h;
            if (name == "ETag") r_->headers_out.etag = h;
        }

        EXPECT_EQ(vln_http_gzip_ok(r_), t.rc);
    }

    /* a subrequest never passes */
    ASSERT_TRUE(request(""));
    // The request otherwise equals the first row, which passes; only the different main makes it
    // decline.
    vln_http_request_t main = {};
    r_->main = &main;
    r_->headers_in.accept_encoding = add("Accept-Encoding", "gzip", false);
    EXPECT_EQ(vln_http_gzip_ok(r_), VLN_DECLINED);
}


TEST_F(HttpOps, ForwardedAddress)
{
    struct {
        const char  *client;
        const char  *value;
        int          recursive;
        vln_int_t    rc;
        const char  *addr;
    } cases[] = {
        { "10.0.0.1", "1.2.3.4, 10.0.0.2", 0, VLN_OK, "10.0.0.2" },
        { "10.0.0.1", "1.2.3.4, 10.0.0.2", 1, VLN_OK, "1.2.3.4" },
        { "10.0.0.1", "1.2.3.4, 10.0.0.2, ", 0, VLN_OK, "10.0.0.2" },
        { "10.0.0.1", "5.5.5.5 1.2.3.4, 10.0.0.2", 1, VLN_DONE, "1.2.3.4" },
        { "10.0.0.1", "junk, 10.0.0.2", 1, VLN_DONE, "10.0.0.2" },
        { "10.0.0.1", "junk", 0, VLN_DECLINED, "10.0.0.1" },
        { "10.0.0.1", "[::1]:80", 0, VLN_OK, "::1" },
        { "10.0.0.1", "", 0, VLN_DECLINED, "10.0.0.1" },
        { "192.168.0.1", "1.2.3.4", 0, VLN_DECLINED, "192.168.0.1" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(std::string(t.value) + (t.recursive ? " r" : ""));
        ASSERT_TRUE(request(""));

        vln_array_t *proxies = vln_array_create(pool_, 1, sizeof(vln_cidr_t));
        vln_str_t    net = str("10.0.0.0/8");
        ASSERT_EQ(vln_ptocidr(&net, (vln_cidr_t *) vln_array_push(proxies)),
                  VLN_OK);

        vln_addr_t   addr = {};
        sockaddr_in  sin = {};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, t.client, &sin.sin_addr);
        // addr only points at sin, so sin has to live until the result has been printed below.
        addr.sockaddr = (sockaddr *) &sin;
        addr.socklen = sizeof(sin);

        vln_str_t value = str(t.value);
        EXPECT_EQ(vln_http_get_forwarded_addr(r_, &addr, nullptr, &value,
                                              proxies, t.recursive),
                  t.rc);

        u_char text[VLN_SOCKADDR_STRLEN];
        // The last argument, 0, leaves the port out, which is why "[::1]:80" is expected as "::1".
        // The text is taken by its returned length n.
        size_t n = vln_sock_ntop(addr.sockaddr, addr.socklen, text,
                                 sizeof(text), 0);
        EXPECT_EQ(std::string((char *) text, n), t.addr);
    }
}


TEST_F(HttpOps, ForwardedAddressOverLines)
{
    ASSERT_TRUE(request(""));

    vln_array_t *proxies = vln_array_create(pool_, 1, sizeof(vln_cidr_t));
    vln_str_t    net = str("10.0.0.0/8");
    ASSERT_EQ(vln_ptocidr(&net, (vln_cidr_t *) vln_array_push(proxies)),
              VLN_OK);

    vln_header_line_t *h1 = add("X-Forwarded-For", "1.2.3.4", false);
    vln_header_line_t *h2 = add("X-Forwarded-For", "10.0.0.3", false);
    // Linked by hand, since add() leaves next null and vln_http_link_multi_headers() is not called
    // here.
    h1->next = h2;

    // Both passes use the same two lines, so the second also depends on the first having left the
    // chain intact.
    for (int recursive = 0; recursive < 2; recursive++) {
        SCOPED_TRACE(recursive);
        vln_addr_t   addr = {};
        sockaddr_in  sin = {};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, "10.0.0.1", &sin.sin_addr);
        addr.sockaddr = (sockaddr *) &sin;
        addr.socklen = sizeof(sin);

        EXPECT_EQ(vln_http_get_forwarded_addr(r_, &addr, h1, nullptr,
                                              proxies, recursive),
                  VLN_OK);

        u_char text[VLN_SOCKADDR_STRLEN];
        size_t n = vln_sock_ntop(addr.sockaddr, addr.socklen, text,
                                 sizeof(text), 0);
        /* the last line first; recursion goes on to the earlier one */
        EXPECT_EQ(std::string((char *) text, n),
                  recursive ? "1.2.3.4" : "10.0.0.3");

        /* the chain is as it was */
        EXPECT_EQ(h1->next, h2);
        EXPECT_EQ(h2->next, nullptr);
    }
}


TEST_F(HttpOps, LinkMultiHeaders)
{
    ASSERT_TRUE(request(""));

    // The two names alternate and differ in case, so lines have to be joined by name over the
    // whole list and not by position. add() stores lowcase_name in the case given, so the
    // comparison itself has to ignore case.
    vln_header_line_t *a1 = add("Accept", "a", false);
    vln_header_line_t *c1 = add("Cookie", "c=1", false);
    vln_header_line_t *a2 = add("accept", "b", false);
    vln_header_line_t *c2 = add("COOKIE", "c=2", false);
    vln_header_line_t *a3 = add("Accept", "c", false);
    vln_header_line_t *x = add("X", "x", false);
    c1->next = x;   /* stale links are cleared */

    vln_http_link_multi_headers(r_);

    EXPECT_TRUE(r_->headers_in.multi);
    EXPECT_TRUE(r_->headers_in.multi_linked);
    EXPECT_EQ(a1->next, a2);
    EXPECT_EQ(a2->next, a3);
    EXPECT_EQ(a3->next, nullptr);
    EXPECT_EQ(c1->next, c2);
    EXPECT_EQ(c2->next, nullptr);
    // A name that occurs once gets no link, even though c1 pointed here before the call.
    EXPECT_EQ(x->next, nullptr);

    /* once per request */
    a3->next = x;
    vln_http_link_multi_headers(r_);
    // A second run would have reset this link to null; multi_linked, set by the first run, keeps
    // it from happening. Lines added afterwards are therefore not linked either.
    EXPECT_EQ(a3->next, x);
}
