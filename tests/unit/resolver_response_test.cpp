/*
 * The response reader over crafted messages: each hostile or broken
 * message gets its text and leaves the pending query as it was, so that
 * the genuine answer that follows is still taken, with its own TTL.
 */
#include "resolver_test_util.h"

namespace {

using namespace dnstest;

/* A crafted message from the query it answers. */
typedef Bytes (*craft_pt)(const Query &q);

// One row of the rejection table: the message is built only at run time, because it has to carry
// the identifier and name of the query the resolver really sent.
struct Case {
    const char  *what;
    craft_pt     craft;
    // Counted among the "[error]" log entries and expected exactly once, so it need hold only the
    // fixed part of the message, such as the words before the query identifier.
    const char  *text;
    // Handed on to the response reader, which can thus be shown a message as if it came over TCP
    // without opening a connection.
    bool         tcp;
};

// A well-formed answer that a row then damages in one byte, so that the damage alone can be the
// reason for the rejection.
Bytes
ok_answer(const Query &q)
{
    // 0x8180 marks a response with recursion desired and available and a response code of 0; the
    // rows below vary single bits of this value.
    return response(q.ident, 0x8180, q.qname, q.type, { a_rr("192.0.2.1") });
}

/* A message of n bytes whose answer records point at offset ptr. */
Bytes
with_cname_bytes(const Query &q, Bytes target)
{
    // The CNAME is the only record, so its data ends the message. self_pointer counts back from
    // the end to find it, and must be adapted if anything is ever added after the data.
    Bytes b = response(q.ident, 0x8180, q.qname, q.type,
                       { RR{ VLN_RESOLVE_CNAME, target } });
    return b;
}

// Every pointer here is inside the message and well formed by itself, so only a limit on the
// number of jumps can stop a reader that follows them.
Bytes
pointer_chain(const Query &q)
{
    /* CNAME data: 128 pointers, each to the next, the last one back to
     * the first */
    Bytes head = response(q.ident, 0x8180, q.qname, q.type,
                          { RR{ VLN_RESOLVE_CNAME, Bytes(256, 0) } });
    // The data length of 256 is 128 pointers of two bytes each. The record is built with zeros
    // first, because the offsets to write are known only once the message has been laid out.
    size_t data = head.size() - 256;

    for (size_t k = 0; k < 128; k++) {
        // Entry k lies at data + 2k and points to data + 2(k + 1): entry 0 points to data + 2,
        // entry 126 to data + 254, and entry 127 back to data.
        size_t next = (k == 127) ? data : data + 2 * (k + 1);
        // A pointer is two set top bits and a 14-bit offset from the start of the message. Offset
        // 0x012e, for instance, becomes the bytes 0xc1 0x2e.
        head[data + 2 * k] = (u_char) (0xc0 | (next >> 8));
        head[data + 2 * k + 1] = (u_char) next;
    }

    return head;
}

// The shortest possible loop: the CNAME data is one pointer whose offset is its own position.
Bytes
self_pointer(const Query &q)
{
    // Two zero bytes hold the place of the pointer, since its value depends on where the record's
    // data ends up.
    Bytes b = with_cname_bytes(q, Bytes{ 0, 0 });
    size_t data = b.size() - 2;
    b[data] = (u_char) (0xc0 | (data >> 8));
    b[data + 1] = (u_char) data;
    return b;
}

// The rows run roughly in the order of the message: header, question, records, then names inside
// record data. Apart from the row that flips it, messages built from the query keep its
// identifier, so they get as far as the check they are meant for.
const Case cases[] = {
    { "short header", [](const Query &) { return Bytes(11, 0); },
      "short DNS response", false },
    { "a query, not a response", [](const Query &q) {
          // 0x0100 has only the recursion desired bit set; the top bit, which marks a response, is
          // clear.
          return response(q.ident, 0x0100, q.qname, q.type, {}); },
      "invalid UDP DNS response", false },
    { "authentic data bit", [](const Query &q) {
          // 0x81a0 is 0x8180 with the 0x20 bit added. The address would be acceptable otherwise,
          // so the flag alone must cause the rejection.
          return response(q.ident, 0x81a0, q.qname, q.type,
                          { a_rr("192.0.2.66") }); },
      "invalid UDP DNS response", false },
    { "truncated over TCP", [](const Query &q) {
          // 0x0200 is the truncation bit. Over UDP it leads to a new attempt over TCP, but over
          // TCP there is nothing further to try, so the message counts as invalid.
          return response(q.ident, 0x8380, q.qname, q.type, {}); },
      "invalid TCP DNS response", true },
    { "format error", [](const Query &q) {
          // The response code is the low four bits of the flags, here 1.
          return response(q.ident, 0x8181, q.qname, q.type, {}); },
      "DNS error (1: Format error), query id:", false },
    { "unknown response code", [](const Query &q) {
          return response(q.ident, 0x8186, q.qname, q.type, {}); },
      "DNS error (6: Unknown error), query id:", false },
    { "two questions", [](const Query &q) {
          // Bytes 4 and 5 are the question count in network order, so this turns 1 into 2 while
          // the message still holds one question.
          Bytes b = ok_answer(q); b[5] = 2; return b; },
      "invalid number of questions in DNS response", false },
    { "pointer in the question", [](const Query &q) {
          // The pointer leads to offset 12, right behind the header, which is where the question
          // name itself starts.
          return response(q.ident, 0x8180, Bytes{ 0xc0, 0x0c }, q.type, {}); },
      "unexpected compression pointer in DNS response", false },
    { "empty question name", [](const Query &q) {
          return response(q.ident, 0x8180, Bytes{ 0 }, q.type, {}); },
      "zero-length domain name in DNS response", false },
    { "question past the end", [](const Query &q) {
          Bytes b = response(q.ident, 0x8180, q.qname, q.type, {});
          // 14 bytes are the 12 of the header and the first two of the name, its length byte 7 and
          // the letter c, so the name breaks off inside its first label.
          b.resize(14); return b; },
      "short DNS response", false },
    { "answer count past the end", [](const Query &q) {
          // Byte 7 is the low byte of the answer count: nine records are announced and one is
          // there.
          Bytes b = ok_answer(q); b[7] = 9; return b; },
      "short DNS response", false },
    { "unknown class", [](const Query &q) {
          // The last argument replaces the class of the question; the type stays the one that was
          // asked for.
          return response(q.ident, 0x8180, q.qname, q.type, {}, 3); },
      "unknown query class 3 in DNS response", false },
    { "unknown type", [](const Query &q) {
          return response(q.ident, 0x8180, q.qname, 16, {}); },
      "unknown query type 16 in DNS response", false },
    { "another name", [](const Query &q) {
          return response(q.ident, 0x8180, labels("other.test"), q.type,
                          { a_rr("192.0.2.66") }); },
      "unexpected DNS response for other.test", false },
    { "wrong identifier", [](const Query &q) {
          // The exclusive or with a nonzero value gives a different identifier whatever the
          // query's was.
          return response(q.ident ^ 0x5555, 0x8180, q.qname, q.type,
                          { a_rr("192.0.2.66", 0) }); },
      "wrong ident", false },
    { "AAAA answer for the A query", [](const Query &q) {
          // The test turns IPv6 off, so no AAAA query is pending for this name and the reply
          // matches nothing, although its name and identifier are right.
          return response(q.ident, 0x8180, q.qname, VLN_RESOLVE_AAAA,
                          { aaaa_rr("2001:db8::66") }); },
      "unexpected DNS response for crafted.test", false },
    { "record of another class", [](const Query &q) {
          RR rr = a_rr("192.0.2.66", 0); rr.klass = 3;
          return response(q.ident, 0x8180, q.qname, q.type, { rr }); },
      "unexpected RR class 3 in DNS response", false },
    { "AAAA record in an A answer", [](const Query &q) {
          // The first record is good and the second is not, so the whole message has to be
          // dropped. Had the first been kept, its address or its TTL of 0 would show in the checks
          // on the genuine answer.
          return response(q.ident, 0x8180, q.qname, q.type,
                          { a_rr("192.0.2.66", 0),
                            aaaa_rr("2001:db8::66") }); },
      "unexpected AAAA record in DNS response", false },
    { "A record of 5 bytes", [](const Query &q) {
          RR rr = a_rr("192.0.2.66", 0); rr.data.push_back(0);
          return response(q.ident, 0x8180, q.qname, q.type, { rr }); },
      "invalid A record in DNS response", false },
    { "A data past the end", [](const Query &q) {
          Bytes b = response(q.ident, 0x8180, q.qname, q.type,
                             { a_rr("192.0.2.66", 0) });
          // Takes away half of the four address bytes while the record still declares all of them.
          b.resize(b.size() - 2); return b; },
      "short DNS response", false },
    { "owner name of the zero byte", [](const Query &q) {
          RR rr = a_rr("192.0.2.66", 0); rr.owner = Bytes{ 0 };
          return response(q.ident, 0x8180, q.qname, q.type, { rr }); },
      "invalid name in DNS response", false },
    { "only an MX record", [](const Query &q) {
          // Type 15 is MX. A record of a type that was not asked for is no error by itself; the
          // complaint is that nothing usable remains.
          return response(q.ident, 0x8180, q.qname, q.type,
                          { RR{ 15, Bytes{ 0, 1, 0 }, 0 } }); },
      "no A or CNAME types in DNS response", false },
    { "128 compression pointers", pointer_chain,
      "compression pointers loop in DNS response", false },
    { "a pointer to itself", self_pointer,
      "compression pointers loop in DNS response", false },
    { "label type 0x80", [](const Query &q) {
          // The top two bits of a length byte select its kind: 00 is a label and 11 a pointer.
          // 0x80 has 10, which is neither.
          return with_cname_bytes(q, Bytes{ 0x80, 'a', 0 }); },
      "invalid label type in DNS response", false },
    { "label type 64", [](const Query &q) {
          // A label holds at most 63 bytes; 64 sets the bits 01 and so is not a longer label but
          // another undefined kind.
          return with_cname_bytes(q, Bytes{ 64, 'a', 0 }); },
      "invalid label type in DNS response", false },
    { "pointer past the end", [](const Query &q) {
          // All 14 offset bits are set, giving offset 16383, far behind the end of this small
          // message.
          return with_cname_bytes(q, Bytes{ 0xc0 | 0x3f, 0xff }); },
      "name is out of DNS response", false },
    { "label past the end", [](const Query &q) {
          // The label claims 40 bytes and only two follow before the message ends.
          return with_cname_bytes(q, Bytes{ 40, 'a', 'b' }); },
      "name is out of DNS response", false },
};


class ResolverResponse : public ::testing::TestWithParam<Case> {};

TEST_P(ResolverResponse, IsRejectedAndTheGenuineAnswerStillTaken)
{
    const Case &c = GetParam();
    Env         env;
    Server      ns;
    Req         req;

    // With IPv6 off the name causes a single query, so one genuine answer is enough to complete
    // the request.
    vln_resolver_t *r = env.make({ ns.addr(), "ipv6=off" });
    ASSERT_NE(r, nullptr);

    ASSERT_EQ(env.resolve(r, req, "crafted.test"), VLN_OK);
    auto q = env.queries(ns);
    ASSERT_EQ(q.size(), 1u);

    Bytes bad = c.craft(q[0]);
    // The reader is called directly, without the sockets, so its effects are complete when it
    // returns and no event loop has to run before the checks.
    vln_resolver_process_response(r, bad.data(), bad.size(), c.tcp);

    EXPECT_EQ(env.log().count("[error]", c.text), 1u) << env.log().text();
    EXPECT_EQ(req.calls, 0);
    EXPECT_EQ(req.ctx->state, VLN_AGAIN);

    // Cleared so that the empty log expected at the end speaks for the genuine answer alone.
    env.log().clear();

    Bytes good = response(q[0].ident, 0x8180, q[0].qname, q[0].type,
                          { a_rr("192.0.2.1", 120) });
    vln_resolver_process_response(r, good.data(), good.size(), 0);

    ASSERT_EQ(req.calls, 1) << env.log().text();
    EXPECT_EQ(req.state, VLN_OK);
    EXPECT_EQ(req.addrs, std::vector<std::string>{ "192.0.2.1" });
    /* nothing of the rejected message reached the cache */
    EXPECT_EQ(req.valid, env.now() + 120);
    EXPECT_EQ(env.log().text(), "");

    vln_resolve_name_done(req.ctx);
}

// The test framework accepts only letters, digits and underscores in a test name, and names must
// differ. "label type 0x80" becomes "label_type_0x80"; a new row needs a text that stays unique
// after this replacement.
INSTANTIATE_TEST_SUITE_P(Crafted, ResolverResponse, ::testing::ValuesIn(cases),
    [](const ::testing::TestParamInfo<Case> &info) {
        std::string s;
        for (const char *p = info.param.what; *p; p++) {
            s += isalnum((unsigned char) *p) ? *p : '_';
        }
        return s;
    });


class ResolverMessages : public ::testing::Test {
protected:
    Env     env_;
    Server  ns_;
};

// The two families are asked separately and the request is told once, when both are in. The
// answers are given in the order A, then AAAA.
TEST_F(ResolverMessages, AnErrorForTheAQueryWaitsForTheAaaaAnswer)
{
    struct {
        unsigned   a_flags;
        vln_int_t  state;
        size_t     naddrs;
    } cases[] = {
        { 0x8183, VLN_RESOLVE_NXDOMAIN, 0 },   /* NXDOMAIN is kept */
        { 0x8180, VLN_OK, 1 },                 /* no records, then one */
    };

    // Each round makes a new resolver, so the same name is asked again instead of being found in
    // the cache of the round before.
    for (auto &c : cases) {
        vln_resolver_t *r = env_.make({ ns_.addr() });
        Req req;

        ASSERT_EQ(env_.resolve(r, req, "mixed.test"), VLN_OK);
        auto q = env_.queries(ns_, 2);
        ASSERT_EQ(q.size(), 2u);

        Bytes a = response(q[0].ident, c.a_flags, q[0].qname, q[0].type, {});
        vln_resolver_process_response(r, a.data(), a.size(), 0);
        // Neither an error nor an empty answer may end the request while the AAAA query is open.
        EXPECT_EQ(req.calls, 0);

        Bytes aaaa = response(q[1].ident, 0x8180, q[1].qname, q[1].type,
                              { aaaa_rr("2001:db8::7") });
        vln_resolver_process_response(r, aaaa.data(), aaaa.size(), 0);

        ASSERT_EQ(req.calls, 1);
        // In the first round the AAAA answer does bring an address, yet the NXDOMAIN of the A
        // query decides and no address is handed over.
        EXPECT_EQ(req.state, c.state);
        EXPECT_EQ(req.addrs.size(), c.naddrs);
        vln_resolve_name_done(req.ctx);
    }
}

TEST_F(ResolverMessages, AFormatErrorNamesThePendingQuery)
{
    vln_resolver_t *r = env_.make({ ns_.addr(), "ipv6=off" });
    Req req;

    ASSERT_EQ(env_.resolve(r, req, "fmt.test"), VLN_OK);
    auto q = env_.queries(ns_);
    ASSERT_EQ(q.size(), 1u);

    Bytes m = response(q[0].ident, 0x8181, q[0].qname, q[0].type, {});
    vln_resolver_process_response(r, m.data(), m.size(), 0);

    // The identifier and name let a log reader find the query, so the whole text is compared here
    // and not just its beginning.
    EXPECT_EQ(env_.log().count("DNS error (1: Format error), query id:"
                               + std::to_string(q[0].ident)
                               + ", name:\"fmt.test\""), 1u)
        << env_.log().text();
    EXPECT_EQ(req.calls, 0);
    vln_resolve_name_done(req.ctx);
}

TEST_F(ResolverMessages, SrvRecordsAreStoredByPriorityKeepingAnswerOrder)
{
    vln_resolver_t *r = env_.make({ ns_.addr(), "ipv6=off" });
    Req req;

    ASSERT_EQ(env_.resolve(r, req, "order.test", "ldap"), VLN_OK);
    auto q = env_.queries(ns_);
    ASSERT_EQ(q.size(), 1u);

    // Arguments are priority, weight, port and target. The ports number the records 1, 2, 3 in
    // answer order, so the stored order should read 2, 3, 1.
    Bytes m = response(q[0].ident, 0x8180, q[0].qname, q[0].type,
                       { srv_rr(20, 0, 1, "c.test"), srv_rr(10, 5, 2, "a.test"),
                         srv_rr(10, 5, 3, "b.test") });
    vln_resolver_process_response(r, m.data(), m.size(), 0);

    // Entries are kept under the full name that was asked, service part included, and the hash
    // must be taken over that same name.
    vln_str_t name = { q[0].name.size(), (u_char *) q[0].name.data() };
    vln_resolver_node_t *rn = vln_resolver_lookup_name(&r->srv_rbtree, &name,
        vln_crc32_short(name.data, name.len));
    // The stored entry is inspected directly, since the request is still waiting for the addresses
    // of the targets and cannot show the order yet.
    ASSERT_NE(rn, nullptr);
    ASSERT_EQ(rn->nsrvs, 3u);
    EXPECT_EQ(rn->u.srvs[0].port, 2u);
    EXPECT_EQ(rn->u.srvs[1].port, 3u);
    EXPECT_EQ(rn->u.srvs[2].port, 1u);
    /* a weight of 0 counts as 1 */
    EXPECT_EQ(rn->u.srvs[2].weight, 1u);

    vln_resolve_name_done(req.ctx);
}

TEST_F(ResolverMessages, AnEmptySrvTargetEndsItsEntryWithNxdomain)
{
    vln_resolver_t *r = env_.make({ ns_.addr(), "ipv6=off" });
    Req req;

    ASSERT_EQ(env_.resolve(r, req, "none.test", "http"), VLN_OK);
    auto q = env_.queries(ns_);
    ASSERT_EQ(q.size(), 1u);

    /* "." as the target: the service is not offered */
    Bytes m = response(q[0].ident, 0x8180, q[0].qname, q[0].type,
                       { srv_rr(10, 1, 80, "") });
    vln_resolver_process_response(r, m.data(), m.size(), 0);

    ASSERT_EQ(req.calls, 1) << env_.log().text();
    EXPECT_EQ(req.state, VLN_RESOLVE_NXDOMAIN);
    vln_resolve_name_done(req.ctx);
}

TEST_F(ResolverMessages, TruncatedAnswersAreAskedAgainOverTcp)
{
    // The listener must exist before the truncated answer goes out, because the resolver connects
    // in response to it.
    int  ls = ns_.tcp_listener();

    vln_resolver_t *r = env_.make({ ns_.addr(), "ipv6=off" });
    Req req;

    ASSERT_EQ(env_.resolve(r, req, "big.test"), VLN_OK);
    auto q = env_.queries(ns_);
    ASSERT_EQ(q.size(), 1u);

    // Sent through the socket, since the resolver has to receive it over UDP to switch to TCP;
    // 0x8380 carries the truncation bit.
    ns_.send(response(q[0].ident, 0x8380, q[0].qname, q[0].type, {}));

    int s = -1;
    // The connection is made by the resolver's own event handling in this same thread. The accept
    // must therefore not block, and each try is preceded by one pass; 100 tries bound the wait.
    for (int i = 0; i < 100 && s < 0; i++) {
        env_.pass();
        s = ::accept4(ls, NULL, NULL, SOCK_NONBLOCK);
    }
    ASSERT_GE(s, 0);

    /* the same query with a length before it */
    Bytes got;
    // TCP may deliver the query in pieces, so bytes are gathered until the two length bytes and
    // the whole message are there.
    for (int i = 0; i < 100 && got.size() < 2 + q[0].raw.size(); i++) {
        env_.pass();
        u_char buf[512];
        ssize_t n = ::recv(s, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            got.insert(got.end(), buf, buf + n);
        }
    }
    ASSERT_EQ(got.size(), 2 + q[0].raw.size());
    EXPECT_EQ(Bytes(got.begin() + 2, got.end()), q[0].raw);

    std::vector<RR> many;
    // Sixty records take at least 15 bytes each, 900 in all, which is more than the 512 bytes of a
    // classic UDP answer.
    for (int i = 1; i <= 60; i++) {
        many.push_back(a_rr(("192.0.2." + std::to_string(i)).c_str()));
    }
    Bytes m = response(q[0].ident, 0x8180, q[0].qname, q[0].type, many);

    /* the answer comes split over two sends */
    Bytes framed;
    put16(framed, m.size());
    framed.insert(framed.end(), m.begin(), m.end());
    // The cut falls inside the message: two length bytes and its first 98 bytes.
    ASSERT_EQ(::send(s, framed.data(), 100, 0), 100);
    env_.pass();
    env_.pass();
    // The resolver must keep the first part and wait, rather than read an incomplete message.
    EXPECT_EQ(req.calls, 0);
    ASSERT_EQ(::send(s, framed.data() + 100, framed.size() - 100, 0),
              (ssize_t) framed.size() - 100);

    env_.run_until([&] { return req.calls > 0; });
    ASSERT_EQ(req.calls, 1) << env_.log().text();
    EXPECT_EQ(req.addrs.size(), 60u);
    vln_resolve_name_done(req.ctx);

    ::close(s);
}

}  // namespace
