/*
 * The rewrite module's directives as the configuration reads them: every
 * refusal with its message and line, and the programs that compile.
 */
#include "http_conf_util.h"

#include "vln_http_rewrite_module.h"

namespace {

using httptest::HttpConf;

// Feeds small directive bodies to the configuration parser, then looks at the code arrays the
// parser leaves behind. The first test wraps a table body in a server and a location and compares
// the output of http() with the message for that body, or with nothing where it must be accepted.
// The second reads one configuration with directives at the http, server and location levels and
// walks the compiled records by hand: rewrite_conf() takes the module's record from a level's
// loc_conf, and offsets added up from record sizes lead from one code to the next.
struct conf_case {
    const char  *body;        /* inside "server { location / { ... } }" */
    const char  *message;     /* "" when the configuration is accepted */
};

TEST_F(HttpConf, RewriteDirectivesAndTheirMessages)
{
    static const conf_case cases[] = {
        { "rewrite ^/a /b;", "" },
        { "rewrite ^/a /b?;", "" },
        { "rewrite ^/a /b last;", "" },
        { "rewrite ^/a /b break;", "" },
        { "rewrite ^/a /b redirect;", "" },
        { "rewrite ^/a http://x/ permanent;", "" },
        { "rewrite ^/a \"\";", "[emerg] empty replacement in {F}:4" },
        { "rewrite ^/a /b sideways;",
          "[emerg] invalid parameter \"sideways\" in {F}:4" },
        { "rewrite ^/(a /b;",
          "[emerg] pcre2_compile() failed: missing closing parenthesis in "
          "\"^/(a\" in {F}:4" },
        { "return 200;", "" },
        { "return 999 x;", "" },
        { "return 1000;", "[emerg] invalid return code \"1000\" in {F}:4" },
        { "return abc;", "[emerg] invalid return code \"abc\" in {F}:4" },
        { "return abc def;", "[emerg] invalid return code \"abc\" in {F}:4" },
        { "return http://a/ b;",
          "[emerg] invalid return code \"http://a/\" in {F}:4" },
        { "return https://a/$uri;", "" },
        { "return $scheme://a;", "" },
        { "set $x 1;", "" },
        { "set x 1;", "[emerg] invalid variable name \"x\" in {F}:4" },
        { "set $uri /x;", "[emerg] the duplicate \"uri\" variable in {F}:4" },
        { "break;", "" },
        { "if ($uri) { }", "" },
        { "if ( $uri ) { }", "" },
        { "if ($uri = /a) { }", "" },
        { "if ($uri != \"/a$args\") { }", "" },
        { "if ($uri ~ ^/a) { }", "" },
        { "if ($uri ~* ^/a) { }", "" },
        { "if ($uri !~ ^/a) { }", "" },
        { "if ($uri !~* ^/a) { }", "" },
        { "if (-f $request_filename) { }", "" },
        { "if (!-e /x) { }", "" },
        { "if (!-x /x) { }", "" },
        { "if ($uri) { rewrite ^ /b; return 200; set $v 1; break; }", "" },
        { "if $uri { }", "[emerg] invalid condition \"$uri\" in {F}:4" },
        { "if ($uri { }", "[emerg] invalid condition \"$uri\" in {F}:4" },
        { "if (uri) { }", "[emerg] invalid condition \"uri\" in {F}:4" },
        { "if ($) { }", "[emerg] invalid condition \"$\" in {F}:4" },
        { "if ($uri =) { }", "[emerg] invalid condition \"$uri\" in {F}:4" },
        { "if ($uri == /a) { }",
          "[emerg] unexpected \"==\" in condition in {F}:4" },
        { "if ($uri ~~ a) { }",
          "[emerg] unexpected \"~~\" in condition in {F}:4" },
        { "if (-q /x) { }", "[emerg] invalid condition \"-q\" in {F}:4" },
        { "if (!-q /x) { }", "[emerg] invalid condition \"!-q\" in {F}:4" },
        { "if (-f) { }", "[emerg] invalid condition \"-f\" in {F}:4" },
        { "if (-f a b) { }", "[emerg] invalid condition \"-f\" in {F}:4" },
        { "if (-fx a) { }", "[emerg] invalid condition \"-fx\" in {F}:4" },
        { "if ($uri ~ \"(\") { }",
          "[emerg] pcre2_compile() failed: missing closing parenthesis in "
          "\"(\" in {F}:4" },
        { "if (() { }", "[emerg] invalid condition \"(\" in {F}:4" },
        { "if ($uri) { location /x { } }",
          "[emerg] \"location\" directive is not allowed here in {F}:4" },
        { "if ($uri) { if ($uri) { } }",
          "[emerg] \"if\" directive is not allowed here in {F}:4" },
    };

    // The fixture serves all rows, so reset() has to come before the next http() call; otherwise
    // the outcome of the previous row could show up in this one.
    for (const conf_case &c : cases) {
        SCOPED_TRACE(c.body);
        reset();

        std::string got = http(std::string("server {\nlocation / {\n")
                               + c.body + "\n}\n}");
        // An accepted body must also be silent, so a warning fails the row. A refused one is
        // searched for its message, which leaves room for other text around it.
        if (c.message[0] == '\0') {
            EXPECT_TRUE(ok()) << got;
            EXPECT_EQ(got, "");

        } else {
            EXPECT_FALSE(ok());
            EXPECT_NE(got.find(c.message), std::string::npos) << got;
        }
    }
}

/* The level record of the one location of the first server. */
static vln_http_rewrite_loc_conf_t *
rewrite_conf(void **loc_conf)
{
    return (vln_http_rewrite_loc_conf_t *)
               loc_conf[vln_http_rewrite_module.ctx_index];
}

TEST_F(HttpConf, ProgramsBelongToTheirOwnLevel)
{
    // The http level only switches the log on, the server and /a have a rewrite each, /n has no
    // rewrite directive, and /i has its only one inside an if. The checks below take these levels
    // in turn.
    ASSERT_EQ(http("rewrite_log on;\n"
                   "server {\nrewrite ^/s /t;\n"
                   "location /a { rewrite ^/a /b; }\n"
                   "location /n { root /x; }\n"
                   "location /i { if ($uri) { return 200; } }\n}"), "");
    ASSERT_TRUE(ok());

    // The server's own directives are kept in the location configuration of the server level, not
    // in that of a named location.
    vln_http_rewrite_loc_conf_t *srv = rewrite_conf(server_loc(0)->loc_conf);
    ASSERT_NE(srv->codes, nullptr);
    EXPECT_EQ(srv->stack_size, (vln_uint_t) VLN_HTTP_SCRIPT_STACK_SIZE);
    // Set at the http level and read here at the server, so the value was inherited. The warning
    // flag below is not set in the configuration and shows its default.
    EXPECT_EQ(srv->log, 1);
    EXPECT_EQ(srv->uninitialized_variable_warn, 1);

    vln_http_core_loc_conf_t *ca, *cn, *ci;
    EXPECT_EQ(find(0, "/a", &ca), "/a");
    EXPECT_EQ(find(0, "/n", &cn), "/n");
    /* the search never lands in the block of an if */
    EXPECT_EQ(find(0, "/i/x", &ci), "/i");
    // The core record of a location points back to the location's whole loc_conf array, from which
    // rewrite_conf() can pick another module's record.
    void **a = ca->loc_conf, **n = cn->loc_conf, **i = ci->loc_conf;

    /* a level without directives has no program, so the server's does
     * not run a second time; a level with one ends it with a null */
    EXPECT_EQ(rewrite_conf(n)->codes, nullptr);
    ASSERT_NE(rewrite_conf(a)->codes, nullptr);
    EXPECT_NE(rewrite_conf(a)->codes, srv->codes);
    // The array counts bytes, not records, so elts + nelts is the end of the program and the last
    // pointer-sized word before it is the terminator.
    vln_array_t *codes = rewrite_conf(a)->codes;
    EXPECT_EQ(*(uintptr_t *) ((u_char *) codes->elts + codes->nelts
                              - sizeof(uintptr_t)), (uintptr_t) 0);
    EXPECT_EQ(rewrite_conf(a)->log, 1);

    /* the if block is an unnamed location of /i with no program of its
     * own; its jump, after the pushed variable, leads to it */
    vln_array_t *icodes = rewrite_conf(i)->codes;
    ASSERT_NE(icodes, nullptr);
    // The program of /i is a variable code, an if code, a return code and a null. The if record
    // therefore starts one variable record into the array; a change in what the condition compiles
    // to moves it.
    vln_http_script_if_code_t *ifc = (vln_http_script_if_code_t *)
        ((u_char *) icodes->elts + sizeof(vln_http_script_var_code_t));
    // Confirms that the offset has hit an if record before its other fields are read through the
    // cast pointer.
    ASSERT_EQ(ifc->code, vln_http_script_if_code);
    ASSERT_NE(ifc->loc_conf, nullptr);
    EXPECT_TRUE(core_loc(ifc->loc_conf)->noname);
    // The "return 200" of the block was compiled into the program of /i, right behind the if code.
    // The block's location only supplies configuration.
    EXPECT_EQ(rewrite_conf(ifc->loc_conf)->codes, nullptr);
    /* past the block: the return code, then the null that ends it */
    EXPECT_EQ(ifc->next, sizeof(vln_http_script_if_code_t)
                         + sizeof(vln_http_script_return_code_t));
}

} // namespace
