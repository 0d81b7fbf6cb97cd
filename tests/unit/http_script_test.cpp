/*
 * The script compiler and engine over a table of sources, their errors,
 * the bound on what the value pass writes, complex-value sizes,
 * predicates, and the codes of stack programs.
 */
#include "http_request_util.h"

namespace {

using httptest::HttpReq;

// Runs the script compiler and its engine on sources whose results are known. The table tests go
// through early_hints, whose compiled value page() fetches and eval() runs against a request from
// request(). Others call the compiler directly with hand-filled parameters, to reach flags and
// array growth, and the last ones assemble programs of stack codes record by record. Evaluation
// takes two passes, one that counts the length and one that writes the value, and several tests
// check that the two agree or what happens when they don't.
struct source_case {
    const char  *source;
    const char  *value;       /* for "/c/abc/42?x=1&y=%41" */
    bool         constant;
};

/* Every source is the value of an early_hints of its own location
 * /tN, matched by an expression location that captures abc and 42. */
TEST_F(HttpReq, SourcesEvaluateToWhatTheLengthProgramCounts)
{
    // "{U}" stands for the path of the row's own location, such as /t3/abc/42, which is known only
    // in the loop. "$3$9" names groups the expression doesn't have and gives an empty value, not
    // an error.
    static const source_case cases[] = {
        { "/plain", "/plain", true },
        { "/p/$1/$2", "/p/abc/42", false },
        { "$2$1", "42abc", false },
        { "/u$uri", "/u{U}", false },
        { "${uri}x", "{U}x", false },
        { "$1$1", "abcabc", false },
        { "/q?a=$1&$args", "/q?a=abc&x=1&y=%41", false },
        { "$3$9", "", false },
        { "x${arg_x}y", "x1y", false },
        { "$arg_y.$is_args", "%41.?", false },
        { "$http_x_a", "1, 2", false },
        { "$http_cookie", "a=1; b=2", false },
        { "$cookie_b", "2", false },
        { "$http_missing|", "|", false },
        { "$scheme://$host$request_uri", "http://box/c/abc/42?x=1&y=%41",
          false },
    };

    std::string conf = "server { server_name box;\n";
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        // The row number in the path ties a request to its source. The slash behind the number
        // keeps /t1 from matching the request for /t10.
        conf += "location ~ ^/t" + std::to_string(i)
                + "/(\\w+)/(\\d+)$ { early_hints \""
                + cases[i].source + "\"; }\n";
    }
    conf += "}";

    ASSERT_EQ(http(conf), "");

    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        SCOPED_TRACE(cases[i].source);

        std::string uri = "/t" + std::to_string(i) + "/abc/42";
        vln_http_request_t *r = request(uri + "?x=1&y=%41",
                                        { { "X-A", "1" }, { "X-A", "2" },
                                          { "Cookie", "a=1" },
                                          { "Cookie", "b=2" } });
        // $request_uri would otherwise contain the /tN path. With a fixed text here the last row
        // can spell out its whole result.
        r->unparsed_uri = text("/c/abc/42?x=1&y=%41");
        r->headers_in.cookie = nullptr;

        /* the parser links lines of one name; do the same here */
        vln_list_part_t *part = &r->headers_in.headers.part;
        // The four lines sit side by side in the first part of the list, which request() creates
        // with room for 8. Indexing from elts would not work for lines that spill into another
        // part.
        auto *h = (vln_header_line_t *) part->elts;
        h[0].next = &h[1];
        h[2].next = &h[3];
        // The header variables follow the next pointers from the first line of a name. The two X-A
        // lines come out joined by a comma, as "1, 2", and the two cookies by a semicolon, as
        // "a=1; b=2".
        r->headers_in.cookie = &h[2];

        std::string want = cases[i].value;
        size_t at = want.find("{U}");
        if (at != std::string::npos) {
            want.replace(at, 3, uri);
        }

        vln_http_complex_value_t *cv = page(uri);
        // A source without variables or captures gets no length program, so a null lengths is how
        // a constant is recognised. The block below must not run for it.
        EXPECT_EQ(cv->lengths == NULL, cases[i].constant);

        if (cv->lengths) {
            // Runs the length pass alone, so that a wrong count shows up here and not only as a
            // wrong value from eval().
            vln_http_script_engine_t e = {};
            e.ip = (u_char *) cv->lengths;
            e.request = r;
            e.flushed = 1;
            EXPECT_EQ(vln_http_script_run_lengths(&e), want.size());
        }

        EXPECT_EQ(eval(r, cv), want);
    }
}

struct error_case {
    const char  *value;
    const char  *log;
};

class ScriptErrors : public HttpReq,
                     public ::testing::WithParamInterface<error_case> {};

TEST_P(ScriptErrors, RefuseTheConfiguration)
{
    std::string v = GetParam().value;

    // Compares the whole output, final newline included, so a second message for the same mistake
    // would fail the case.
    EXPECT_EQ(http("server { location / { early_hints \"" + v
                   + "\"; } }"),
              GetParam().log);
    EXPECT_FALSE(ok());
}

INSTANTIATE_TEST_SUITE_P(Sources, ScriptErrors, ::testing::Values(
    error_case{ "/a${uri",
                "[emerg] the closing bracket in \"uri\" variable is "
                "missing in {F}:2\n" },
    error_case{ "/a$", "[emerg] invalid variable name in {F}:2\n" },
    error_case{ "/a${", "[emerg] invalid variable name in {F}:2\n" },
    error_case{ "/a$-b", "[emerg] invalid variable name in {F}:2\n" },
    error_case{ "${}", "[emerg] invalid variable name in {F}:2\n" },
    error_case{ "/$nosuch",
                "[emerg] unknown \"nosuch\" variable in {F}:3\n" },
    error_case{ "${1}", "[emerg] unknown \"1\" variable in {F}:3\n" },
    error_case{ "$0", "[emerg] unknown \"0\" variable in {F}:3\n" }));

/* A capture that grows between the passes (a map's expression may run in
 * between) must not be written past the buffer. */
TEST_F(HttpReq, ValuePassStopsAtTheCountedEnd)
{
    ASSERT_EQ(http("server { location ~ ^/(\\w+)$ {"
                   " early_hints /x/$1/$uri; } }"), "");

    vln_http_request_t *r = request("/abc");
    vln_http_complex_value_t *cv = page("/abc");
    ASSERT_NE(cv->lengths, nullptr);

    // The two passes are run by hand here, since eval() would do both in one go and leave no
    // moment to change the captures between them.
    vln_http_script_engine_t e = {};
    e.ip = (u_char *) cv->lengths;
    e.request = r;
    e.flushed = 1;

    size_t len = vln_http_script_run_lengths(&e);
    // 11 bytes: 3 for "/x/", 3 for the capture "abc", 1 for the slash and 4 for the uri "/abc".
    EXPECT_EQ(len, strlen("/x/abc//abc"));

    vln_str_t buf;
    buf.len = len;
    // The 16 bytes past the counted length are a guard zone filled with '#'. A write beyond the
    // end stays inside the allocation and can be seen afterwards.
    buf.data = (u_char *) vln_pnalloc(pool_, len + 16);
    memset(buf.data, '#', len + 16);

    /* the value pass over buf, bounded by the counted length */
    auto values = [&](vln_str_t *out) {
        // The engine is cleared before it is used again, because the earlier pass has moved ip.
        // pos starts at the buffer and end stops at the counted length, not at the end of the
        // guard zone.
        e = {};
        e.ip = (u_char *) cv->values;
        e.request = r;
        e.flushed = 1;
        e.buf = buf;
        e.pos = buf.data;
        e.end = buf.data + len;
        return vln_http_script_run_values(&e, out);
    };

    /* the capture now spans the whole subject */
    r->captures[2] = 0;

    vln_str_t out;
    // captures holds start and end offsets in pairs, the whole match first, so index 2 is the
    // start of $1. Moved from 1 to 0 it makes $1 "/abc", and the value would need 12 bytes where
    // 11 were counted.
    EXPECT_EQ(values(&out), VLN_ERROR);
    EXPECT_NE(messages().find("[alert] a script value is longer than the "
                              "11 bytes counted for it"),
              std::string::npos);
    EXPECT_EQ(std::string((char *) buf.data + len, 16),
              std::string(16, '#'));

    /* a shorter capture gives the shorter value */
    r->captures[2] = 3;

    // With the start at 3, $1 is just "c" and the value takes 9 of the 11 bytes. Writing less than
    // was counted is no error; out.len gives the real length.
    EXPECT_EQ(values(&out), VLN_OK);
    EXPECT_EQ(std::string((char *) out.data, out.len), "/x/c//abc");
}

/* Compiling directly: arguments, the appended NUL and the prefix. */
TEST_F(HttpReq, CompilerFlags)
{
    ASSERT_EQ(http("server { location ~ ^/(\\w+)$ {"
                   " early_hints $uri$args; } }"), "");

    vln_http_request_t *r = request("/abc?k=v");
    // The compiler is called here without the parser around it, so the test itself has to point
    // cf_ at the main context.
    cf_.ctx = main_ctx();

    // compile_args drops the '?' from the written value, while args reports that one was seen with
    // or without the flag. zero adds a NUL that counts as part of the value, which is why those
    // strings are built with an explicit length: "/nabc" and its NUL make 6. conf_prefix goes in
    // front of relative sources only.
    struct flag_case {
        const char  *source;
        unsigned     compile_args, zero, conf_prefix;
        std::string  value;
        bool         args;
    } cases[] = {
        { "/n$1?a=$1", 1, 0, 0, "/nabca=abc", true },
        { "/n$1?a=$1", 0, 0, 0, "/nabc?a=abc", true },
        { "/n$1", 0, 1, 0, std::string("/nabc\0", 6), false },
        { "$1", 0, 1, 0, std::string("abc\0", 4), false },
        { "logs/$1", 0, 0, 1, prefix_ + "logs/abc", false },
        { "/abs/$1", 0, 0, 1, "/abs/abc", false },
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.source);

        vln_str_t src = text(c.source);
        // The arrays start out null and the compiler creates them, so it is given the addresses of
        // the pointers.
        vln_array_t *flushes = NULL, *lengths = NULL, *values = NULL;
        vln_http_script_compile_t sc = {};

        sc.cf = &cf_;
        sc.source = &src;
        sc.flushes = &flushes;
        sc.lengths = &lengths;
        sc.values = &values;
        sc.variables = vln_http_script_variables_count(&src);
        sc.compile_args = c.compile_args;
        sc.zero = c.zero;
        sc.conf_prefix = c.conf_prefix;
        sc.complete_lengths = 1;
        sc.complete_values = 1;

        ASSERT_EQ(vln_http_script_compile(&sc), VLN_OK);
        EXPECT_EQ(sc.args, c.args);
        EXPECT_EQ(sc.ncaptures, 1u);
        // The strstr() picks out the rows that use $1 twice. A repeated capture sets dup_capture
        // but leaves ncaptures at 1.
        EXPECT_EQ(sc.dup_capture, strstr(c.source, "?a=$1") != NULL);

        vln_str_t v;
        // The 4 asks for spare room behind the value. It is included in v.len but not in the
        // returned end: for "/n$1" with the NUL, 6 bytes are written and v.len is 10.
        u_char *end = vln_http_script_run(r, &v, lengths->elts, 4,
                                          values->elts);
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(std::string((char *) v.data, end - v.data), c.value);
        EXPECT_EQ(v.len, (size_t) (end - v.data) + 4);
    }
}

/* Arrays too small to begin with grow while the codes are added; a
 * position kept in the value array moves with it, a null one stays. */
TEST_F(HttpReq, CodeArraysGrowAndCarryTheirPosition)
{
    // Naming $uri in the configuration gives it an index before request() sizes the slots of
    // r->variables by the number of indexed variables.
    ASSERT_EQ(http("server { location ~ ^/(\\w+)$ {"
                   " early_hints $uri; } }"), "");

    vln_http_request_t *r = request("/abc");
    cf_.ctx = main_ctx();

    for (int keep = 0; keep < 2; keep++) {
        SCOPED_TRACE(keep);

        vln_str_t src = text("/a/$1/b/${uri}/c/$1$uri/d");
        // With room for one element each, and one byte in the two code arrays, the first records
        // already force them to grow.
        vln_array_t *flushes = vln_array_create(pool_, 1, sizeof(vln_uint_t));
        vln_array_t *lengths = vln_array_create(pool_, 1, 1);
        vln_array_t *values = vln_array_create(pool_, 1, 1);

        /* the value array must move: take the pool's next bytes */
        (void) vln_palloc(pool_, 1);
        // The run below starts at the beginning of the value array, so the record placed there
        // must be a code that can be executed. The nop adds nothing to the value.
        u_char *first = (u_char *) vln_array_push_n(values,
                                                     sizeof(uintptr_t));
        *(uintptr_t *) first = (uintptr_t) vln_http_script_nop_code;

        vln_http_script_compile_t sc = {};
        sc.cf = &cf_;
        sc.source = &src;
        sc.flushes = &flushes;
        sc.lengths = &lengths;
        sc.values = &values;
        sc.main = keep ? (void *) first : nullptr;
        sc.complete_lengths = 1;
        sc.complete_values = 1;

        ASSERT_EQ(vln_http_script_compile(&sc), VLN_OK);
        EXPECT_NE((u_char *) values->elts, first);
        // The kept position was the start of the old array and must now be the start of the new
        // one. Left alone, it would point into memory the array no longer uses.
        EXPECT_EQ(sc.main, keep ? values->elts : nullptr);
        // One entry for "${uri}" and one for "$uri", though they are the same variable. The two
        // captures add none.
        EXPECT_EQ(flushes->nelts, 2u);

        vln_str_t v;
        ASSERT_NE(vln_http_script_run(r, &v, lengths->elts, 0,
                                      values->elts), nullptr);
        EXPECT_EQ(std::string((char *) v.data, v.len),
                  "/a/abc/b//abc/c/abc/abc/d");
    }
}

TEST_F(HttpReq, CapturesInArgumentsAreEscapedOnlyAfterEscapesOrPlus)
{
    ASSERT_EQ(http("server { location ~ ^/(.+)$ { early_hints /x; } }"),
              "");

    // The capture is "a b&c", with a space and an ampersand that change when escaped.
    vln_http_request_t *r = request("/a b&c");
    cf_.ctx = main_ctx();

    vln_str_t src = text("/p/$1?q=$1");
    vln_array_t *flushes = NULL, *lengths = NULL, *values = NULL;
    vln_http_script_compile_t sc = {};

    sc.cf = &cf_;
    sc.source = &src;
    sc.flushes = &flushes;
    sc.lengths = &lengths;
    sc.values = &values;
    sc.compile_args = 1;
    sc.complete_lengths = 1;
    sc.complete_values = 1;

    ASSERT_EQ(vln_http_script_compile(&sc), VLN_OK);

    vln_str_t v;
    ASSERT_NE(vln_http_script_run(r, &v, lengths->elts, 0, values->elts),
              nullptr) << messages();
    // The '?' is missing because compile_args is set. Without quoted_uri both captures are copied
    // as they are.
    EXPECT_EQ(std::string((char *) v.data, v.len), "/p/a b&cq=a b&c");

    // The same programs are run again, so the choice to escape is made at run time. Only the
    // capture behind the '?' changes. It grows by 4 bytes, 2 for "%20" and 2 for "%26", and the
    // length pass has to count them too.
    r->quoted_uri = 1;
    ASSERT_NE(vln_http_script_run(r, &v, lengths->elts, 0, values->elts),
              nullptr) << messages();
    EXPECT_EQ(std::string((char *) v.data, v.len), "/p/a b&cq=a%20b%26c");
}

TEST_F(HttpReq, SizesAndPredicates)
{
    ASSERT_EQ(http("server { location / { limit_rate $arg_r;\n"
                   " limit_rate_after 2k; early_hints $arg_a $arg_b; } }"),
              "");

    vln_http_core_loc_conf_t *clcf;
    find(0, "/", &clcf);

    vln_http_request_t *r = request("/?r=10k&a=&b=0");
    // 10k is 10 * 1024. The last argument is the default; 7 can't be mistaken for a parsed size in
    // these cases.
    EXPECT_EQ(vln_http_complex_value_size(r, clcf->limit_rate, 7), 10240u);
    EXPECT_EQ(vln_http_complex_value_size(r, clcf->limit_rate_after, 7),
              2048u);
    // A null value stands for a directive that isn't set and gives the default.
    EXPECT_EQ(vln_http_complex_value_size(r, NULL, 7), 7u);
    // The two functions ask opposite questions of one list. The first is content when the values
    // are empty or "0", the second when none of them is, so "a=&b=0" passes one and fails the
    // other.
    EXPECT_EQ(vln_http_test_predicates(r, clcf->early_hints), VLN_OK);
    EXPECT_EQ(vln_http_test_required_predicates(r, clcf->early_hints),
              VLN_DECLINED);
    EXPECT_EQ(vln_http_test_predicates(r, NULL), VLN_OK);

    r = request("/?r=lots&a=1&b=x");
    // A size that can't be parsed is logged and replaced by the default; the caller gets no error
    // status.
    EXPECT_EQ(vln_http_complex_value_size(r, clcf->limit_rate, 7), 7u);
    EXPECT_NE(messages().find("[error] invalid size \"lots\""),
              std::string::npos);
    EXPECT_EQ(vln_http_test_predicates(r, clcf->early_hints), VLN_DECLINED);
    EXPECT_EQ(vln_http_test_required_predicates(r, clcf->early_hints),
              VLN_OK);
}

/* The index of an indexed variable, or -1. */
static vln_int_t
index_of(vln_http_core_main_conf_t *cmcf, const char *name)
{
    auto *v = (vln_http_variable_t *) cmcf->variables.elts;

    for (vln_uint_t i = 0; i < cmcf->variables.nelts; i++) {
        // Names carry a length and need not end in a NUL, so the lengths are compared first and
        // then just that many bytes.
        if (v[i].name.len == strlen(name)
            && memcmp(v[i].name.data, name, v[i].name.len) == 0)
        {
            return (vln_int_t) i;
        }
    }

    return -1;
}

/* A program of stack codes, appended record by record. */
struct program {
    vln_pool_t   *pool;
    vln_array_t  *codes = nullptr;

    template <typename T>
    T *add()
    {
        // The returned pointer is good only until the next add(), because the array may move when
        // it grows. Fill the record at once, or keep its offset().
        return (T *) vln_http_script_start_code(pool, &codes, sizeof(T));
    }

    void add_code(vln_http_script_code_pt f)
    {
        *add<uintptr_t>() = (uintptr_t) f;
    }

    void value(const char *text)
    {
        // The record stores the address of the text, not a copy, so the string must outlive the
        // run. The callers pass literals.
        auto *c = add<vln_http_script_value_code_t>();
        c->code = vln_http_script_value_code;
        c->value = 0;
        c->text_len = strlen(text);
        c->text_data = (uintptr_t) text;
    }

    void var(vln_http_script_code_pt f, vln_int_t index)
    {
        auto *c = add<vln_http_script_var_code_t>();
        c->code = f;
        c->index = (uintptr_t) index;
    }

    size_t offset() const { return codes ? codes->nelts : 0; }
};

/* if ($uri = TEXT) { set $args yes; set $limit_rate 1k; } with the
 * comparison of op; returns the status and fills args and rate. */
static vln_int_t
run_condition(vln_http_request_t *r, vln_http_core_main_conf_t *cmcf,
    vln_http_script_code_pt op, const char *text)
{
    program p;
    p.pool = r->pool;

    // The order matters to the stack: the variable's value is pushed, then the text, and the
    // comparison works on those two.
    p.var(vln_http_script_var_code, index_of(cmcf, "uri"));
    p.value(text);
    p.add_code(op);

    size_t at = p.offset();
    auto *ifc = p.add<vln_http_script_if_code_t>();
    ifc->code = vln_http_script_if_code;
    ifc->loc_conf = nullptr;

    p.value("yes");
    p.var(vln_http_script_set_var_code, index_of(cmcf, "args"));

    p.value("1k");
    auto *h = p.add<vln_http_script_var_handler_code_t>();
    h->code = vln_http_script_var_set_handler_code;
    h->handler = vln_http_core_variables[0].set_handler;
    // Finds the set handler of limit_rate by name, so the test doesn't depend on its place in the
    // table; 10 is the length of that name.
    for (auto *v = vln_http_core_variables; v->name.len; v++) {
        if (v->name.len == 10 && memcmp(v->name.data, "limit_rate", 10) == 0) {
            h->handler = v->set_handler;
        }
    }
    h->data = 0;

    p.add_code(vln_http_script_nop_code);
    *p.add<uintptr_t>() = 0;

    /* the record moved as the array grew: find it again */
    ifc = (vln_http_script_if_code_t *) ((u_char *) p.codes->elts + at);
    // The jump is counted in bytes from the if record itself. Taking off the last word makes it
    // land on the closing null, so a failed condition skips both assignments and the nop.
    ifc->next = p.codes->nelts - at - sizeof(uintptr_t);

    vln_http_variable_value_t stack[VLN_HTTP_SCRIPT_STACK_SIZE];
    vln_http_script_engine_t e = {};

    e.ip = (u_char *) p.codes->elts;
    e.sp = stack;
    e.request = r;

    // The codes advance ip themselves, by their own size or by a jump, so the loop has no step of
    // its own and ends at the null word.
    while (*(uintptr_t *) e.ip) {
        (*(vln_http_script_code_pt *) e.ip)(&e);
    }

    // Values pushed must have been consumed on either path, which brings sp back to the base of
    // the stack.
    EXPECT_EQ(e.sp, stack);

    return e.status;
}

TEST_F(HttpReq, StackCodes)
{
    // Using $uri and $args in a directive is what gives them an index; index_of() would return -1
    // for a name the configuration doesn't index.
    ASSERT_EQ(http("server { location / { early_hints $uri$args; } }"),
              "");

    vln_int_t args = index_of(cmcf(), "args");
    ASSERT_GE(args, 0);

    struct {
        vln_http_script_code_pt  op;
        const char              *uri;
        bool                     taken;
    } cases[] = {
        { vln_http_script_equal_code, "/a", true },
        { vln_http_script_equal_code, "/ab", false },
        { vln_http_script_not_equal_code, "/a", false },
        { vln_http_script_not_equal_code, "/b", true },
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.uri);

        vln_http_request_t *r = request(c.uri);
        EXPECT_EQ(run_condition(r, cmcf(), c.op, "/a"), 0);

        // request() zeroes the slots of a new request, so a valid $args can only come from the
        // assignment in the program that just ran.
        vln_http_variable_value_t *v = &r->variables[args];
        EXPECT_EQ(v->valid, c.taken);
        if (c.taken) {
            EXPECT_EQ(std::string((char *) v->data, v->len), "yes");
        }
        // The "1k" went through the variable's handler, which parses it to 1024 and sets the flag
        // that the rate was given.
        EXPECT_EQ(r->limit_rate, c.taken ? 1024u : 0u);
        EXPECT_EQ(r->limit_rate_set, c.taken);
    }
}

TEST_F(HttpReq, BreakEndsTheProgramAndKeepsTheNewUri)
{
    ASSERT_EQ(http("server { location / { } }"), "");

    vln_http_request_t *r = request("/a");
    // Both flags are raised beforehand, so the zeros checked below must be the work of the break
    // code.
    r->uri_changed = 1;
    r->valid_location = 1;

    uintptr_t prog[3] = { (uintptr_t) vln_http_script_break_code,
                          (uintptr_t) vln_http_script_nop_code, 0 };
    vln_http_script_engine_t e = {};
    e.ip = (u_char *) prog;
    e.request = r;

    vln_http_script_break_code(&e);
    // ip must be at a null word, not at the nop that follows the break in the array, so a loop
    // like the one in run_condition() would stop here.
    EXPECT_EQ(*(uintptr_t *) e.ip, 0u);
    EXPECT_EQ(r->uri_changed, 0u);
    EXPECT_EQ(r->valid_location, 0u);
}

} // namespace
