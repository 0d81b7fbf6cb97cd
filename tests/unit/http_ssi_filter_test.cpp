/*
 * Server-side includes without subrequests: documents fed whole, at
 * every two-buffer split and byte by byte must give the same output;
 * the parser's errors, echo and its encodings, set, the if family with
 * strings and expressions, blocks, config and the date variables.
 */
#include "text_filter_util.h"
#include "filters/vln_http_ssi_filter.h"

using httptest::TextFilter;


// Feeds SSI documents to the body filter in one or more buffers and compares what the next filter
// receives. run() makes a new request with ssi on, so variables and settings do not pass from one
// case to the next, and every_split() repeats a document for the cuts that splits() gives. A
// command may be cut anywhere between two buffers, so the parser has to carry its state from call
// to call. SsiInclude adds requests that may start subrequests, and looks at the filter's return
// code and at the list of postponed output.
class SsiFilter : public TextFilter {
protected:
    std::string run(const std::string &conf,
                    const std::vector<std::string> &pieces,
                    const std::string &path = "/", bool sent_last = true)
    {
        // The marker matches no expected output, so a configuration that fails to load shows up in
        // the caller's comparison.
        if (!start("ssi on; " + conf, "text/html", path)) {
            return "<no start>";
        }

        auto rec = feed(vln_http_ssi_body_filter,
                        &vln_http_ssi_next_body_filter, pieces);
        // These two checks run for each document given to run(): the end of the response was
        // passed on once, and no flag is left saying that the filter still holds data back.
        EXPECT_EQ(rec.last_bufs, sent_last ? 1 : 0) << join(pieces);
        EXPECT_EQ(r_->buffered & VLN_HTTP_SSI_BUFFERED, 0);
        return rec.body;
    }

    /* The document at every split gives want. */
    void every_split(const std::string &conf, const std::string &doc,
                     const std::string &want)
    {
        // ASSERT returns from this helper only, so the first bad split ends this document while
        // the caller goes on with its next case.
        for (auto &pieces : splits(doc)) {
            SCOPED_TRACE(conf + " " + join(pieces));
            ASSERT_EQ(run(conf, pieces), want);
        }
    }
};


// The initial error text, until config errmsg changes it. Being a macro, it can be joined with the
// literals beside it, as in "a" ERR "b".
#define ERR "[an error occurred while processing the directive]"


// A "<" at the end of a buffer cannot be sent at once, since the next buffer may make it a
// command; it is held, and released as text if it turns out not to be one. In "<<!--#echo" the
// first "<" is text and the second opens the command, which gives "<D>". After an error the parser
// skips to "-->" and goes on from there, so the "b" behind a bad command still comes out.
TEST_F(SsiFilter, CommandsAndTextAtEverySplit)
{
    struct {
        const char  *doc;
        const char  *want;
    } cases[] = {
        { "no commands at all", "no commands at all" },
        { "<!--#set var=\"x\" value=\"X\" -->[<!--#echo var=\"x\" -->]",
          "[X]" },
        { "a<!--#echo var='nothing' -->b", "a(none)b" },
        /* what only looks like the start of a command is text */
        { "a<!-b<!c<d", "a<!-b<!c<d" },
        { "<<!--#echo var=\"a\" default=\"D\" -->>", "<D>" },
        { "a<!-<!--#echo var=\"a\" default=\"D\" -->b", "a<!-Db" },
        { "<!<!--#echo var=\"a\" default=\"D\" -->", "<!D" },
        { "a<!-- plain comment -->b", "a<!-- plain comment -->b" },
        /* a "<!--" prefix ending the response is sent */
        { "tail<", "tail<" },
        { "tail<!", "tail<!" },
        { "tail<!-", "tail<!-" },
        { "tail<!--", "tail<!--" },
        /* a command left open at the end is dropped */
        { "x<!--#echo var=\"a", "x" },
        /* blanks around the name and parameters */
        { "<!--#  echo\tvar = \"a\"\r\ndefault= 'E'-->", "E" },
        /* an empty default prints nothing, as does an empty value */
        { "[<!--#echo var=\"a\" default=\"\" -->]", "[]" },
        { "<!--#set var=\"e\" value=\"\" -->[<!--#echo var=\"e\" -->]",
          "[]" },
        { "a<!--#nosuch -->b", "a" ERR "b" },
        { "a<!--#echo -->b", "a" ERR "b" },
        { "a<!--#echo var=\"x\" bad=\"y\" -->b", "a" ERR "b" },
        { "a<!--#echo var=\"x\" var=\"y\" -->b", "a" ERR "b" },
        { "a<!--#echo var=x -->b", "a" ERR "b" },
        { "a<!--#echo var=\"x\"y -->b", "a" ERR "b" },
        { "a<!--#echo var- -->b", "a" ERR "b" },
        /* an error that never closes swallows the rest */
        { "a<!--#echo -x>b", "a" },
        { "a<!--#else -->b", "a" ERR "b" },
        { "a<!--#endif -->b", "a" ERR "b" },
        { "a<!--#config errmsg=\"E!\" --><!--#nosuch -->b", "aE!b" },
    };

    for (auto &t : cases) {
        every_split("", t.doc, t.want);
    }
}


// Names of 32 and 33 bytes give the same error text for different reasons: the first is complete
// but unknown, the second is refused for its length, and only the log tells them apart. As the
// value of var, a name of 32 bytes is accepted. Values of 255 bytes pass, and 256 fail under the
// default limit.
TEST_F(SsiFilter, LimitsOfNamesAndValues)
{
    std::string name32(32, 'n'), name33(33, 'n');
    std::string value255(255, 'v'), value256(256, 'v');
    std::string params16, params17;

    // One parameter repeated is enough for this limit: the count is checked before duplicates are
    // looked for, so 17 of them are reported as too many.
    for (int i = 0; i < 16; i++) {
        params16 += " var=\"x\"";
    }
    params17 = params16 + " var=\"x\"";

    struct {
        std::string  doc;
        std::string  want;
    } cases[] = {
        /* a known command is at most 32 bytes, so 32 is an unknown one */
        { "<!--#" + name32 + " -->", ERR },
        { "<!--#" + name33 + " -->", ERR },
        { "<!--#set var=\"" + name32 + "\" value=\"ok\" -->", "" },
        { "<!--#echo " + name32 + "=\"x\" -->", ERR },
        { "<!--#echo " + name33 + "=\"x\" -->", ERR },
        { "<!--#set var=\"v\" value=\"" + value255
          + "\" --><!--#echo var=\"v\" -->", value255 },
        { "<!--#set var=\"v\" value=\"" + value256 + "\" -->", ERR },
        { "<!--#echo" + params17 + " -->", ERR },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.doc.substr(0, 60));
        EXPECT_EQ(run("", { t.doc }), t.want);
        // Besides the whole document, just the last of the splits is run, not each one as in
        // every_split().
        EXPECT_EQ(run("", splits(t.doc).back()), t.want);
    }

    log_.clear();
    run("", { "<!--#" + name33 + " -->" });
    // The log quotes the name up to the limit plus the byte that broke it: 32 times "n", one more
    // "n", then the dots. The message for a long value further down is built the same way, with
    // 255 and 1.
    EXPECT_EQ(log_.count("the \"" + name32 + "n...\" SSI command is too long"),
              1u) << log_.text();

    log_.clear();
    run("", { "<!--#echo" + params17 + " -->" });
    EXPECT_EQ(log_.count("too many SSI command parameters: \"echo\""), 1u);

    log_.clear();
    run("", { "<!--#set var=\"v\" value=\"" + value256 + "\" -->" });
    EXPECT_EQ(log_.count("too long \"" + value255 + "v...\" value of \"value\""
                         " parameter in \"set\" SSI command"), 1u);

    /* ssi_value_length raises the limit */
    EXPECT_EQ(run("ssi_value_length 300;",
                  { "<!--#set var=\"v\" value=\"" + value256
                    + "\" --><!--#echo var=\"v\" -->" }), value256);
}


// Different mistakes leave the same text in the page, so the log message is what identifies them,
// and it must come exactly once. In the row with two if commands, expr="1" is a string that is not
// empty and so is true; the second if is therefore reached and refused.
TEST_F(SsiFilter, ErrorsAndSilence)
{
    struct {
        const char  *doc;
        const char  *message;
    } cases[] = {
        { "<!--#nosuch -->", "invalid SSI command: \"nosuch\"" },
        { "<!--#echo bad=\"1\" var=\"x\" -->",
          "invalid parameter name: \"bad\" in \"echo\" SSI command" },
        { "<!--#echo var=\"1\" var=\"2\" -->",
          "duplicate \"var\" parameter in \"echo\" SSI command" },
        { "<!--#echo default=\"1\" -->",
          "mandatory \"var\" parameter is absent in \"echo\" SSI command" },
        { "<!--#else -->", "invalid context of SSI command: \"else\"" },
        { "<!--#if expr=\"1\" --><!--#if expr=\"1\" --><!--#endif -->",
          "the \"if\" command inside the \"if\" command" },
        { "<!--#echo var=x -->",
          "unexpected \"x\" symbol before value of \"var\" parameter in "
          "\"echo\" SSI command" },
        { "<!--#echo var -x -->",
          "unexpected \"-\" symbol after \"var\" parameter in \"echo\" SSI "
          "command" },
        { "<!--#echo var= \"x\"y-->",
          "unexpected \"y\" symbol after \"x\" value of \"var\" parameter in "
          "\"echo\" SSI command" },
        { "<!--#echo -x>", "unexpected \"x\" symbol in \"echo\" SSI command" },
        { "<!--#echo var=\"x\" encoding=\"base64\" -->",
          "unknown encoding \"base64\" in the \"echo\" command" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.doc);
        log_.clear();
        run("", { t.doc });
        EXPECT_EQ(log_.count(t.message), 1u) << log_.text();
    }

    /* with silent errors a failed command leaves nothing */
    every_split("ssi_silent_errors on;", "a<!--#nosuch -->b<!--#echo -->c",
                "abc");
}


TEST_F(SsiFilter, EchoEncodings)
{
    // The value has characters that the encodings treat differently. Entity encoding changes "<",
    // ">" and "&" but not the single quotes; url encoding changes the space, the quotes and the
    // angle brackets but not "?", "=" and "&".
    const char *set = "<!--#set var=\"s\" value=\"<a href='x?a=1&b'>\" -->";

    struct {
        std::string  doc;
        const char  *want;
    } cases[] = {
        /* entity first */
        { "<!--#echo var=\"s\" -->",
          "&lt;a href='x?a=1&amp;b'&gt;" },
        { "<!--#echo var=\"s\" encoding=\"none\" -->", "<a href='x?a=1&b'>" },
        { "<!--#echo var=\"s\" encoding=\"url\" -->",
          "%3Ca%20href=%27x?a=1&b%27%3E" },
        /* the choice stays for the echo commands after it */
        { "<!--#echo var=\"s\" encoding=\"none\" -->|<!--#echo var=\"s\" -->",
          "<a href='x?a=1&b'>|<a href='x?a=1&b'>" },
        /* an unknown one keeps the current choice */
        { "<!--#echo var=\"s\" encoding=\"none\" -->|"
          "<!--#echo var=\"s\" encoding=\"NONE\" -->",
          "<a href='x?a=1&b'>|<a href='x?a=1&b'>" },
        /* the default is encoded too, "(none)" is not affected */
        { "<!--#echo var=\"u\" default=\"<b>\" -->", "&lt;b&gt;" },
    };

    for (auto &t : cases) {
        every_split("", set + t.doc, t.want);
    }

    /* an HTTP variable when no SSI variable has the name */
    ASSERT_TRUE(start("ssi on;", "text/html", "/dir/page.html"));
    // The name is in upper case and still finds the request's own uri variable, as the lookup is
    // caseless.
    auto rec = feed(vln_http_ssi_body_filter, &vln_http_ssi_next_body_filter,
                    { "<!--#echo var=\"URI\" -->" });
    EXPECT_EQ(rec.body, "/dir/page.html");
}


// Text and variables are joined in order: with a set to "A", "[$a${a}_${a}x]" becomes "[", "A",
// "A", "_", "A", "x]". The braces are needed before "_" and "x", which would otherwise be read as
// part of the name. In "$a-$ax" the second name is ax, which is not set and adds nothing, so the
// result is "A-".
TEST_F(SsiFilter, ValuesWithVariablesAndBackslashes)
{
    struct {
        const char  *doc;
        const char  *want;
    } cases[] = {
        { "<!--#set var=\"a\" value=\"A\" -->"
          "<!--#set var=\"b\" value=\"[$a${a}_${a}x]\" -->"
          "<!--#echo var=\"b\" -->", "[AA_Ax]" },
        /* a name ends at the first byte that cannot be in one */
        { "<!--#set var=\"a\" value=\"A\" -->"
          "<!--#set var=\"b\" value=\"$a-$ax\" --><!--#echo var=\"b\" -->",
          "A-" },
        /* escaped "$", quotes and backslash; other backslashes stay */
        { "<!--#set var=\"b\" value=\"\\$a \\\" \\' \\\\ \\q\" -->"
          "<!--#echo var=\"b\" encoding=\"none\" -->",
          "$a \" ' \\ \\q" },
        { "<!--#set var=\"b\" value=\"x$\" -->", ERR },
        { "<!--#set var=\"b\" value=\"x${\" -->", ERR },
        { "<!--#set var=\"b\" value=\"x${}\" -->", ERR },
        { "<!--#set var=\"b\" value=\"x${a\" -->", ERR },
        /* names are caseless */
        { "<!--#set var=\"MiXed\" value=\"m\" --><!--#echo var=\"mixed\" -->",
          "m" },
    };

    for (auto &t : cases) {
        every_split("", t.doc, t.want);
    }

    log_.clear();
    // A missing bracket and a missing name give the same output, so the log is checked for which
    // of the two was found.
    run("", { "<!--#set var=\"b\" value=\"x${a\" -->" });
    EXPECT_EQ(log_.count("the closing bracket in \"a\" variable is missing"),
              1u) << log_.text();

    log_.clear();
    run("", { "<!--#set var=\"b\" value=\"x$\" -->" });
    EXPECT_EQ(log_.count("invalid variable name in \"x$\""), 1u);
}


// A variable alone is true when it is not empty; "=" and "!=" compare with a string or, between
// slashes, with an expression. A failed if prints the error text and opens nothing, so the text
// after it is printed and its endif fails as well: that is the ERR "T" ERR of several rows.
// "[$1|$2]" stays as it is because variables are expanded inside commands, not in plain text.
TEST_F(SsiFilter, Conditionals)
{
    const char *set = "<!--#set var=\"v\" value=\"abc123\" -->"
                      "<!--#set var=\"e\" value=\"\" -->";

    struct {
        // In the nested row $e is empty, so output is skipped: the inner if goes unnoticed and "A"
        // is dropped. The first endif closes the outer if, "B" is printed, the second endif has
        // nothing to close and gives the error text, and "C" follows.
        const char  *doc;
        const char  *want;
    } cases[] = {
        { "<!--#if expr=\"$v\" -->T<!--#else -->F<!--#endif -->", "T" },
        { "<!--#if expr=\"$e\" -->T<!--#else -->F<!--#endif -->", "F" },
        { "<!--#if expr=\"$v = abc123\" -->T<!--#endif -->", "T" },
        { "<!--#if expr=\"$v != abc123\" -->T<!--#else -->F<!--#endif -->",
          "F" },
        { "<!--#if expr=\"$e = x\" -->1<!--#elif expr=\"$v\" -->2"
          "<!--#else -->3<!--#endif -->", "2" },
        /* the first true branch wins */
        { "<!--#if expr=\"$v\" -->1<!--#elif expr=\"$v\" -->2"
          "<!--#else -->3<!--#endif -->", "1" },
        /* expressions, with captures for the echo commands after them */
        { "<!--#if expr=\"$v = /^([a-z]+)([0-9]+)\\$/\" -->[$1|$2]"
          "<!--#echo var=\"1\" -->|<!--#echo var=\"2\" --><!--#endif -->",
          "[$1|$2]abc|123" },
        { "<!--#if expr=\"$v != /^x/\" -->T<!--#endif -->", "T" },
        { "<!--#if expr=\"$v = /(?<word>[a-z]+)/\" -->"
          "<!--#echo var=\"word\" --><!--#endif -->", "abc" },
        { "<!--#if expr=\"$v = /(?<WORD>[a-z]+)/\" -->"
          "<!--#echo var=\"word\" --><!--#endif -->", "abc" },
        /* a "$" in a pattern is written "\$" */
        { "<!--#if expr=\"$v = /123\\$/\" -->T<!--#endif -->", "T" },
        { "<!--#if expr=\"$v = /123$/\" -->T<!--#endif -->", ERR "T" ERR },
        /* a leading "\/" is a plain string starting with "/" */
        { "<!--#set var=\"p\" value=\"/x\" -->"
          "<!--#if expr=\"$p = \\/x\" -->T<!--#endif -->", "T" },
        /* an if in a skipped branch is not seen: its endif ends ours */
        { "<!--#if expr=\"$e\" --><!--#if expr=\"$v\" -->A<!--#endif -->B"
          "<!--#endif -->C", "B" ERR "C" },
        /* commands in a skipped branch do not run */
        { "<!--#if expr=\"$e\" --><!--#set var=\"v\" value=\"z\" -->"
          "<!--#endif --><!--#echo var=\"v\" -->", "abc123" },
        /* a failed if opens no construct: its endif is out of place */
        { "<!--#if expr=\"$v = /(/\" -->T<!--#endif -->", ERR "T" ERR },
        { "<!--#if expr=\"$v ~ x\" -->T<!--#endif -->", ERR "T" ERR },
        { "<!--#if expr=\"$v = /x\" -->T<!--#endif -->", ERR "T" ERR },
    };

    for (auto &t : cases) {
        // The two set commands in front print nothing, so they do not appear in want, but they are
        // part of the document being split.
        every_split("", std::string(set) + t.doc, t.want);
    }
}


TEST_F(SsiFilter, BlocksAreNotOutput)
{
    every_split("", "a<!--#block name=\"one\" -->hidden<!--#echo var=\"x\" -->"
                    "<!--#endblock -->b", "ab");

    /* the block's content is kept in the main context */
    run("", { "<!--#block name=\"one\" -->x<!--#echo var=\"y\" -->"
              "<!--#endblock -->" });
    // r_ is still the request of the run above, so its context can be read after the filter has
    // finished.
    auto *ctx = (vln_http_ssi_ctx_t *)
                    r_->ctx[vln_http_ssi_filter_module.ctx_index];
    ASSERT_NE(ctx->blocks, nullptr);
    ASSERT_EQ(ctx->blocks->nelts, 1u);

    std::string content;
    auto *bl = (vln_http_ssi_block_t *) ctx->blocks->elts;
    // The content may lie in several buffers, so the chain is joined before it is compared.
    for (vln_chain_t *cl = bl->bufs; cl; cl = cl->next) {
        content.append((char *) cl->buf->pos, cl->buf->last - cl->buf->pos);
    }
    // The echo inside is kept as source text and was not run. The block and endblock commands are
    // not part of the content.
    EXPECT_EQ(content, "x<!--#echo var=\"y\" -->");
}


// Each row fails on its arguments, so run() is enough here, although it does not prepare the
// request for subrequests as page() does. The failed include leaves the error text and nothing
// else.
TEST_F(SsiFilter, IncludeArguments)
{
    struct {
        const char  *doc;
        const char  *message;
    } cases[] = {
        { "<!--#include virtual=\"a\" file=\"b\" -->",
          "inclusion may be either virtual=\"a\" or file=\"b\"" },
        { "<!--#include -->", "no parameter in \"include\" SSI command" },
        { "<!--#include virtual=\"a\" set=\"x\" stub=\"y\" -->",
          "\"set\" and \"stub\" cannot be used together in \"include\" SSI "
          "command" },
        { "<!--#include file=\"a\" wait=\"yes\" -->",
          "\"wait\" cannot be used with file=\"a\"" },
        { "<!--#include virtual=\"a\" wait=\"maybe\" -->",
          "invalid value \"maybe\" in the \"wait\" parameter" },
        { "<!--#include virtual=\"../x\" -->", "unsafe URI" },
        { "<!--#include virtual=\"a\" stub=\"nope\" -->",
          "\"stub\"=\"nope\" for \"include\" not found" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.doc);
        log_.clear();
        EXPECT_EQ(run("", { t.doc }), ERR);
        EXPECT_EQ(log_.count(t.message), 1u) << log_.text();
    }
}


// For documents whose includes really start subrequests. page() has to be called before body(), as
// it makes the request that body() filters and included() inspects.
class SsiInclude : public SsiFilter {
protected:
    /* A page at path whose request may start subrequests. */
    void page(const std::string &path)
    {
        ASSERT_TRUE(start("ssi on;", "text/html", path));
        // The number of nested subrequests still allowed. At 0 an include is refused as a cycle,
        // which IncludesOfOneMainRequestAreCounted uses.
        r_->subrequests = 51;
        r_->count = 1;
    }

    /* The URIs of the subrequests in the page's output order. */
    std::vector<std::string> included()
    {
        std::vector<std::string>  uris;

        for (auto *pr = r_->postponed; pr; pr = pr->next) {
            // The postponed list can hold the page's own output between the subrequests; entries
            // without a request are such output and are skipped.
            if (pr->request) {
                uris.push_back(std::string((char *) pr->request->uri.data,
                                           pr->request->uri.len));
            }
        }

        return uris;
    }

    // Unlike run(), this hands over the whole document in one call and returns the filter's own
    // code, so a test can see VLN_AGAIN when an include has to wait. It makes no check of the last
    // buffer or the buffered flag, which would fail for a filter stopped halfway.
    vln_int_t body(const std::string &doc, std::string *out)
    {
        httptest::BodyRecord  rec;
        auto                  saved = vln_http_ssi_next_body_filter;

        // The record pointer and the next filter are globals, so both are put back before
        // returning; rec is on the stack, and the pointer to it must not outlive this call.
        httptest::body_record = &rec;
        vln_http_ssi_next_body_filter = httptest::record_body;
        vln_int_t rc = vln_http_ssi_body_filter(r_, chain(doc, true));
        vln_http_ssi_next_body_filter = saved;
        httptest::body_record = nullptr;

        *out = rec.body;
        return rc;
    }
};


// A relative name replaces what follows the last slash of the page's URI: "b.html" in
// "/dir/a.html" becomes "/dir/b.html". A name starting with "/" is taken as it is, and the part
// after "?" goes to args, not to uri. With n set to "d", "sub/${n}.html" becomes
// "/dir/sub/d.html".
TEST_F(SsiInclude, RelativeUrisTakeThePagesDirectory)
{
    std::string out;

    page("/dir/a.html");
    EXPECT_EQ(body("<!--#include virtual=\"b.html\" -->"
                   "<!--#include virtual=\"/c.html?x=1\" -->"
                   "<!--#set var=\"n\" value=\"d\" -->"
                   "<!--#include virtual=\"sub/${n}.html\" -->", &out),
              VLN_OK);
    EXPECT_EQ(included(), (std::vector<std::string> {
        "/dir/b.html", "/c.html", "/dir/sub/d.html" }));
    // The second entry is the second include only because the document has no text between its
    // commands, which would take an entry of its own.
    EXPECT_EQ(std::string((char *) r_->postponed->next->request->args.data,
                          r_->postponed->next->request->args.len), "x=1");
}


TEST_F(SsiInclude, WaitStopsTheFilterUntilTheSubrequestIsDone)
{
    std::string out;

    page("/a.html");
    // VLN_AGAIN says that the filter stopped inside the document: "B" is not in the output, and
    // the buffered flag checked below keeps the request from being taken as finished.
    EXPECT_EQ(body("A<!--#include virtual=\"/b\" wait=\"yes\" -->B", &out),
              VLN_AGAIN);
    /* the text before the include went out first */
    EXPECT_EQ(out, "A");
    auto *ctx = (vln_http_ssi_ctx_t *)
                    r_->ctx[vln_http_ssi_filter_module.ctx_index];
    ASSERT_NE(ctx->wait, nullptr);
    EXPECT_TRUE(ctx->wait->waited);
    EXPECT_NE(r_->buffered & VLN_HTTP_SSI_BUFFERED, 0);

    /* set collects the body in memory and waits as well */
    page("/a.html");
    EXPECT_EQ(body("<!--#include virtual=\"/v\" set=\"val\" -->", &out),
              VLN_AGAIN);
    // page() has made a new request, so the context pointer from the first half belongs to the old
    // one and is read again.
    ctx = (vln_http_ssi_ctx_t *) r_->ctx[vln_http_ssi_filter_module.ctx_index];
    ASSERT_NE(ctx->wait, nullptr);
    EXPECT_TRUE(ctx->wait->subrequest_in_memory);
    // A handler has to run when the subrequest ends; without one the body would be collected but
    // not stored in the variable.
    ASSERT_NE(ctx->wait->post_subrequest, nullptr);
}


TEST_F(SsiInclude, SetVariableTakesTheCollectedBody)
{
    vln_str_t           value = vln_null_string;
    // Zeroed apart from the output chain and the status set below, so the handler can be called
    // directly, without running a subrequest.
    vln_http_request_t  sr = {};
    vln_chain_t        *cl;

    page("/a.html");
    cl = chain("collected");
    sr.out = cl;

    sr.headers_out.status = 200;
    EXPECT_EQ(vln_http_ssi_set_variable(&sr, &value, VLN_OK), VLN_OK);
    EXPECT_EQ(std::string((char *) value.data, value.len), "collected");

    /* an error response leaves the variable alone */
    vln_str_t  other = vln_null_string;
    sr.headers_out.status = 404;
    // The result passed in is also the one returned, here and in the successful call above.
    EXPECT_EQ(vln_http_ssi_set_variable(&sr, &other, VLN_ERROR), VLN_ERROR);
    EXPECT_EQ(other.len, 0u);
}


TEST_F(SsiInclude, IncludesOfOneMainRequestAreCounted)
{
    std::string doc, out;

    // Four more than the limit: 4096 includes start subrequests, and the remaining 4 give the four
    // error texts expected below. The filter still returns VLN_OK, because a refused include does
    // not end the page.
    for (int i = 0; i < 4100; i++) {
        doc += "<!--#include virtual=\"/x\" -->";
    }

    /* past the last allowed include each one is refused with the error
     * text, and the log says so once */
    log_.clear();
    page("/a.html");
    EXPECT_EQ(body(doc, &out), VLN_OK);
    EXPECT_EQ(included().size(), 4096u);
    EXPECT_EQ(out, ERR ERR ERR ERR);
    EXPECT_EQ(log_.count("too many SSI includes"), 1u);
    // The same single line must also name the page, so the log tells which document went over the
    // limit.
    EXPECT_EQ(log_.count("too many SSI includes while processing "
                         "\"/a.html\""), 1u);

    /* a request out of subrequest levels refuses the include */
    log_.clear();
    page("/a.html");
    // Has to come after page(), which sets the number to 51.
    r_->subrequests = 0;
    EXPECT_EQ(body("<!--#include virtual=\"/a.html\" -->", &out), VLN_OK);
    EXPECT_EQ(out, ERR);
    EXPECT_EQ(log_.count("subrequests cycle while processing \"/a.html\""),
              1u) << log_.text();
}


TEST_F(SsiFilter, DatesAndTimeFormat)
{
    std::string secs = run("", { "<!--#config timefmt=\"%s\" -->"
                                 "<!--#echo var=\"date_gmt\" -->" });
    // With "%s" the output is seconds since the epoch. Two seconds of slack cover the clock moving
    // on between the run and this line.
    EXPECT_LE(std::abs(atol(secs.c_str()) - (long) vln_time()), 2) << secs;

    std::string y = run("", { "<!--#config timefmt=\"%Y\" -->"
                              "<!--#echo var=\"date_local\" -->" });
    // Local time can be in another year than GMT around New Year, so just the width of the year is
    // checked.
    EXPECT_EQ(y.size(), 4u);

    /* the initial format: "Sunday, 27-Dec-2026 05:00:00 UTC" and the like */
    std::string full = run("", { "<!--#echo var=\"date_gmt\" -->" });
    EXPECT_TRUE(std::regex_match(full, std::regex(
        "[A-Z][a-z]+day, [0-9]{2}-[A-Z][a-z]{2}-[0-9]{4} "
        "[0-9]{2}:[0-9]{2}:[0-9]{2} [A-Z]+"))) << full;
}


// Filtering needs ssi on, a type listed in ssi_types (text/html when the directive is absent) and
// a body, so a length of 0 is passed by. Once the commands are replaced, the bytes differ from the
// source, so byte ranges and the ETag no longer describe the response and are taken away; an
// unfiltered response keeps both.
TEST_F(SsiFilter, HeaderFilterChoosesResponses)
{
    struct {
        const char  *conf;
        const char  *type;
        vln_off_t    length;
        bool         filtered;
    } cases[] = {
        { "ssi on;", "text/html", 10, true },
        { "ssi on;", "text/plain", 10, false },
        { "ssi on; ssi_types text/plain;", "text/plain", 10, true },
        { "ssi on;", "text/html", 0, false },
        { "ssi off;", "text/html", 10, false },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(std::string(t.conf) + " " + t.type);
        ASSERT_TRUE(request(t.conf));
        // The slots start as null, so a context found after the header was sent shows that the
        // filter took this response.
        r_->ctx = (void **) vln_pcalloc(pool_,
                                        sizeof(void *) * vln_http_max_module);
        r_->headers_out.content_type = str(t.type);
        r_->headers_out.content_type_len = strlen(t.type);
        r_->headers_out.content_length_n = t.length;
        r_->allow_ranges = 1;
        r_->headers_out.etag = add("ETag", "\"e\"");

        ASSERT_EQ(vln_http_send_header(r_), VLN_OK);
        EXPECT_EQ(r_->ctx[vln_http_ssi_filter_module.ctx_index] != nullptr,
                  t.filtered);
        EXPECT_EQ((unsigned) r_->allow_ranges, t.filtered ? 0u : 1u);
        EXPECT_EQ(r_->headers_out.etag == nullptr, t.filtered);
    }
}
