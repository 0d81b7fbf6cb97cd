/*
 * The stream block read by the real parser for unit tests: its servers,
 * its listening records, the address a connection reaches, and a
 * session made by hand on one server for the variable and script tests.
 */
#ifndef STREAM_CONF_UTIL_H
#define STREAM_CONF_UTIL_H

#include "http_conf_util.h"
#include "vln_stream.h"

#if VLN_TEST_HANDLER
extern vln_module_t  vln_stream_test_module;
#endif

namespace streamtest {

class StreamConf : public httptest::HttpConf {
protected:
    void TearDown() override
    {
        httptest::HttpConf::TearDown();
    }

    /* Parses "events {} stream { TEXT }" minus the events block, which
     * the stream block does not need. */
    std::string stream(const std::string &text)
    {
        return parse("stream {\n" + text + "\n}\n");
    }

    vln_stream_conf_ctx_t *stream_ctx()
    {
        return (vln_stream_conf_ctx_t *)
                   cycle_->conf_ctx[vln_stream_module.index];
    }

    vln_stream_core_main_conf_t *scmcf()
    {
        return (vln_stream_core_main_conf_t *)
                   stream_ctx()->main_conf[vln_stream_core_module.ctx_index];
    }

    vln_stream_core_srv_conf_t *sserver(vln_uint_t i)
    {
        EXPECT_LT(i, scmcf()->servers.nelts);
        return ((vln_stream_core_srv_conf_t **) scmcf()->servers.elts)[i];
    }

    /* The address configuration a connection to ip reaches on listening
     * record i. */
    vln_stream_addr_conf_t *saddr_conf(vln_uint_t i, const char *ip)
    {
        vln_stream_port_t     *port;
        vln_stream_in_addr_t  *a;
        vln_uint_t             n;
        in_addr_t              addr;

        port = (vln_stream_port_t *) listening(i)->servers;
        a = (vln_stream_in_addr_t *) port->addrs;
        addr = inet_addr(ip);

        for (n = 0; n < port->naddrs - 1; n++) {
            if (a[n].addr == addr) {
                break;
            }
        }

        return &a[n].conf;
    }

    /* A session of server i with a client at 127.0.0.1:5555. */
    vln_stream_session_t *session(vln_uint_t i = 0)
    {
        vln_stream_session_t  *s;
        struct sockaddr_in    *sin;

        sin = (struct sockaddr_in *) vln_pcalloc(pool_, sizeof(*sin));
        sin->sin_family = AF_INET;
        sin->sin_port = htons(5555);
        sin->sin_addr.s_addr = inet_addr("127.0.0.1");

        sconn_ = {};
        sconn_.pool = pool_;
        sconn_.log = log_.get();
        sconn_.sockaddr = (struct sockaddr *) sin;
        sconn_.socklen = sizeof(*sin);
        sconn_.addr_text.data = (u_char *) "127.0.0.1";
        sconn_.addr_text.len = 9;
        sconn_.type = SOCK_STREAM;
        sconn_.number = 42;
        sconn_.listening = cycle_->listening.nelts ? listening(0) : nullptr;

        s = (vln_stream_session_t *) vln_pcalloc(pool_, sizeof(*s));
        s->connection = &sconn_;
        s->main_conf = sserver(i)->ctx->main_conf;
        s->srv_conf = sserver(i)->ctx->srv_conf;
        s->ctx = (void **) vln_pcalloc(pool_,
                                       sizeof(void *) * vln_stream_max_module);
        s->variables = (vln_stream_variable_value_t *)
            vln_pcalloc(pool_, (scmcf()->variables.nelts + 1)
                               * sizeof(vln_stream_variable_value_t));
        sconn_.data = s;

        return s;
    }

    /* The indexed entry of variable name. */
    vln_stream_variable_t *indexed(const std::string &name)
    {
        auto *v = (vln_stream_variable_t *) scmcf()->variables.elts;

        for (vln_uint_t n = 0; n < scmcf()->variables.nelts; n++) {
            if (std::string((char *) v[n].name.data, v[n].name.len) == name) {
                return &v[n];
            }
        }

        return nullptr;
    }

#if VLN_TEST_HANDLER
    /* The text of the test_value of server i evaluated for s, or
     * "error". */
    std::string value(vln_stream_session_t *s, vln_uint_t i = 0)
    {
        /* the test module's server configuration starts with it */
        auto **cv = (vln_stream_complex_value_t **)
            sserver(i)->ctx->srv_conf[vln_stream_test_module.ctx_index];
        vln_str_t  text;

        if (vln_stream_complex_value(s, *cv, &text) != VLN_OK) {
            return "error";
        }

        return std::string((char *) text.data, text.len);
    }
#endif

    vln_connection_t  sconn_;
};

} // namespace streamtest

#endif /* STREAM_CONF_UTIL_H */
