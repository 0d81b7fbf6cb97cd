/*
 * Reading HTTP configuration text through the real parser for the tests
 * of the http block: a cycle with what the block needs, the messages
 * logged (with the file's name as {F}), and the lookups of servers and
 * locations the block built.
 */
#ifndef HTTP_CONF_UTIL_H
#define HTTP_CONF_UTIL_H

#include "vln_http.h"
#include "velno.h"
#include "log_capture_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

namespace httptest {

// Builds a cycle by hand in SetUp(), lets http() or parse() read configuration text into it, and
// offers lookups on the result. The lookups follow conf_ctx, which is empty until a parse, so they
// need a successful http block first. A table of cases calls reset() between them, as a cycle
// keeps what was parsed into it.
class HttpConf : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // X characters.
        char  tmpl[] = "/tmp/vln-http-conf-XXXXXX";

        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        prefix_ = dir_ + "/";

        ASSERT_EQ(vln_preinit_modules(), VLN_OK);

        pool_ = vln_create_pool(16384, log_.get());
        ASSERT_NE(pool_, nullptr);

        cycle_ = (vln_cycle_t *) vln_pcalloc(pool_, sizeof(vln_cycle_t));
        cycle_->pool = pool_;
        cycle_->log = log_.get();
        cycle_->new_log.log_level = VLN_LOG_ERR;
        cycle_->prefix.len = prefix_.size();
        // Points into prefix_ without a copy, so prefix_ must stay unchanged while the cycle is in
        // use.
        cycle_->prefix.data = (u_char *) prefix_.data();
        cycle_->conf_prefix = cycle_->prefix;
        cycle_->hostname.len = sizeof("box.example") - 1;
        // 12 bytes hold the 11 characters of the name and the NUL; len counts the 11.
        cycle_->hostname.data = (u_char *) vln_pnalloc(pool_, 12);
        memcpy(cycle_->hostname.data, "box.example", 12);

        ASSERT_EQ(vln_cycle_modules(cycle_), VLN_OK);

        /* what requests read of the running cycle (prefix, host name) */
        saved_cycle_ = vln_cycle;
        vln_cycle = cycle_;

        // One zeroed slot for each module; a slot stays null until that module's configuration is
        // made.
        cycle_->conf_ctx = (void ****) vln_pcalloc(pool_,
                                            vln_max_module * sizeof(void *));
        // The containers from here on start empty and must be ready before the parse, in which
        // directives add their listening sockets, paths, files and shared zones.
        ASSERT_EQ(vln_array_init(&cycle_->config_dump, pool_, 1,
                                 sizeof(vln_conf_dump_t)), VLN_OK);
        vln_rbtree_init(&cycle_->config_dump_rbtree,
                        &cycle_->config_dump_sentinel,
                        vln_str_rbtree_insert_value);
        ASSERT_EQ(vln_list_init(&cycle_->open_files, pool_, 2,
                                sizeof(vln_open_file_t)), VLN_OK);
        ASSERT_EQ(vln_array_init(&cycle_->listening, pool_, 2,
                                 sizeof(vln_listening_t)), VLN_OK);
        ASSERT_EQ(vln_array_init(&cycle_->paths, pool_, 2,
                                 sizeof(vln_path_t *)), VLN_OK);
        ASSERT_EQ(vln_list_init(&cycle_->shared_memory, pool_, 1,
                                sizeof(vln_shm_zone_t)), VLN_OK);

        // Cleared first, because reset() runs SetUp() again on the same object and fields of the
        // last case would otherwise remain.
        cf_ = {};
        cf_.args = vln_array_create(pool_, 10, sizeof(vln_str_t));
        cf_.temp_pool = vln_create_pool(16384, log_.get());
        cf_.ctx = cycle_->conf_ctx;
        cf_.cycle = cycle_;
        cf_.pool = pool_;
        cf_.log = log_.get();
        // The parse starts at the top level of a file, where the http block is a directive of a
        // core module.
        cf_.module_type = VLN_CORE_MODULE;
        cf_.cmd_type = VLN_MAIN_CONF;

        conn_ = {};
        conn_.log = log_.get();
        hc_ = {};
        // The virtual server lookup in pick() is given this connection, with hc_ as its data.
        conn_.data = &hc_;
    }

    // The temporary pool goes first and the main pool, which holds the cycle, after it. The
    // directory can go last, as nothing parsed is read from it any more.
    void TearDown() override
    {
        /* the cycle dies with the pool: later suites must not reach it */
        if (vln_cycle == cycle_) {
            vln_cycle = saved_cycle_;
        }
        vln_destroy_pool(cf_.temp_pool);
        vln_destroy_pool(pool_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void) system(cmd.c_str());
    }

    /* A fresh cycle for the next case of a table. */
    void reset()
    {
        // The log is emptied between the two, so messages from tearing down are dropped and those
        // from the new set-up are kept. rv_ and path_ keep their old values until the next
        // parse().
        TearDown();
        log_.clear();
        SetUp();
    }

    /* Writes text as the file name (under the test's directory). */
    std::string write(const std::string &name, const std::string &text)
    {
        std::string  path = dir_ + "/" + name;
        FILE        *f = fopen(path.c_str(), "wb");

        EXPECT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);

        return path;
    }

    /* Parses the text as the whole configuration file; the messages. */
    std::string parse(const std::string &text)
    {
        std::string  path = write("t.conf", text);
        vln_str_t    name;

        // Kept for messages(), which replaces this path by {F}.
        path_ = path;
        name.len = path.size();
        // The name is copied into the pool with its NUL, so it lasts as long as the cycle and not
        // just for this call.
        name.data = (u_char *) vln_pnalloc(pool_, path.size() + 1);
        memcpy(name.data, path.c_str(), path.size() + 1);

        rv_ = vln_conf_parse(&cf_, &name);

        return messages();
    }

    /* Parses "http { TEXT }". */
    std::string http(const std::string &text)
    {
        return parse("http {\n" + text + "\n}\n");
    }

    // Makes the log comparable between runs: the time and process numbers before a message are
    // cut, so "TIME [emerg] 12#34: text" becomes "[emerg] text", CR LF becomes LF, and the random
    // path becomes {F}.
    std::string messages()
    {
        // The first group keeps the newline before a message, which the replacement puts back as
        // $1; without it lines would run together.
        static const std::regex  head("(^|\n)[^\n\\[]*\\[([a-z]+)\\] "
                                      "[0-9]+#[0-9]+: ");
        std::string  out = std::regex_replace(log_.text(), head, "$1[$2] ");

        for (size_t at; (at = out.find("\r\n")) != std::string::npos; ) {
            out.erase(at, 1);
        }

        // An empty path_ has to be ruled out before the search: find() would match it at 0 again
        // and again, and the loop would not end.
        for (size_t at; !path_.empty()
                        && (at = out.find(path_)) != std::string::npos; )
        {
            out.replace(at, path_.size(), "{F}");
        }

        return out;
    }

    bool ok() const { return rv_ == VLN_CONF_OK; }

    // conf_ctx is indexed by a module's index among all modules, main_conf and loc_conf by its
    // ctx_index among the HTTP ones. Mixing them up reads another module's slot.
    vln_http_conf_ctx_t *main_ctx()
    {
        return (vln_http_conf_ctx_t *)
                   cycle_->conf_ctx[vln_http_module.index];
    }

    vln_http_core_main_conf_t *cmcf()
    {
        return (vln_http_core_main_conf_t *)
                   main_ctx()->main_conf[vln_http_core_module.ctx_index];
    }

    vln_http_core_srv_conf_t *server(vln_uint_t i)
    {
        // A failed EXPECT does not stop the function, so i must be a valid index all the same.
        EXPECT_LT(i, cmcf()->servers.nelts);
        return ((vln_http_core_srv_conf_t **) cmcf()->servers.elts)[i];
    }

    static vln_http_core_loc_conf_t *core_loc(void **loc_conf)
    {
        return (vln_http_core_loc_conf_t *)
                   loc_conf[vln_http_core_module.ctx_index];
    }

    vln_http_core_loc_conf_t *server_loc(vln_uint_t i)
    {
        return core_loc(server(i)->ctx->loc_conf);
    }

    /* The location of path in server i, as the probe names it. */
    std::string find(vln_uint_t i, const std::string &path,
                     vln_http_core_loc_conf_t **found = nullptr)
    {
        // Starts as the server's own configuration. The search replaces it through the pointer
        // when a location matches, so an unchanged value below means "none".
        void       **loc_conf = server(i)->ctx->loc_conf;
        vln_str_t    uri;
        vln_int_t    rc;
        std::string  s;

        uri.len = path.size();
        uri.data = (u_char *) path.data();

        rc = vln_http_find_location(&loc_conf, &uri,
                                    vln_http_regex_match_plain, log_.get());
        // Returns before found is written, so the caller's pointer is unset by an error. With
        // "none" it gets the server's own configuration.
        if (rc == VLN_ERROR) {
            return "error";
        }

        vln_http_core_loc_conf_t *clcf = core_loc(loc_conf);

        if (found) {
            *found = clcf;
        }

        if (loc_conf == server(i)->ctx->loc_conf) {
            s = "none";
        } else {
            // The prefix repeats the modifier of the location, so an exact match for /a reads "=
            // /a" and a plain one "/a".
            s = clcf->exact_match ? "= " : clcf->noregex ? "^~ "
                : clcf->regex ? "~ " : "";
            s += std::string((char *) clcf->name.data, clcf->name.len);
        }

        // VLN_DONE means that the location was found but the request is to be redirected to it.
        return rc == VLN_DONE ? s + " redirect" : s;
    }

    vln_listening_t *listening(vln_uint_t i)
    {
        EXPECT_LT(i, cycle_->listening.nelts);
        return &((vln_listening_t *) cycle_->listening.elts)[i];
    }

    std::string addr_text(vln_uint_t i)
    {
        vln_listening_t *ls = listening(i);
        return std::string((char *) ls->addr_text.data, ls->addr_text.len);
    }

    /* The address configuration that a connection to the local address
     * ip (IPv4 or IPv6) reaches on listening record i. */
    vln_http_addr_conf_t *addr_conf(vln_uint_t i, const char *ip)
    {
        // The address and the connection live on the stack and serve this one lookup; the result
        // points into the configuration and outlasts them.
        vln_sockaddr_t    sa = {};
        vln_connection_t  c = {};

        // A colon occurs in IPv6 text but not in IPv4, so it decides the family and with it the
        // length of the address.
        if (strchr(ip, ':')) {
            sa.sockaddr_in6.sin6_family = AF_INET6;
            EXPECT_EQ(inet_pton(AF_INET6, ip, &sa.sockaddr_in6.sin6_addr), 1);
            c.local_socklen = sizeof(struct sockaddr_in6);
        } else {
            sa.sockaddr_in.sin_family = AF_INET;
            EXPECT_EQ(inet_pton(AF_INET, ip, &sa.sockaddr_in.sin_addr), 1);
            c.local_socklen = sizeof(struct sockaddr_in);
        }

        /* a known local address other than the wildcard is not asked
         * of the socket */
        c.local_sockaddr = &sa.sockaddr;
        c.listening = listening(i);
        c.log = log_.get();

        return vln_http_find_addr_conf(&c);
    }

    /* The line of the server block that host selects on an address. */
    vln_uint_t pick(vln_http_addr_conf_t *conf, const std::string &host)
    {
        // Begins as the default server, which is what remains when no name matches host.
        vln_http_core_srv_conf_t  *cscf = conf->default_server;
        std::string                h = host;
        vln_str_t                  s;

        s.len = h.size();
        s.data = (u_char *) h.data();

        if (vln_http_find_virtual_server(&conn_, conf->virtual_names, &s,
                                         NULL, &cscf)
            == VLN_ERROR)
        {
            // Lines count from 1, so 0 cannot be mistaken for a server block.
            return 0;
        }

        return cscf->line;
    }

    vln_test::Log     log_;
    std::string       dir_;
    std::string       prefix_;
    std::string       path_;
    vln_pool_t       *pool_;
    vln_cycle_t      *cycle_;
    vln_cycle_t      *saved_cycle_ = nullptr;
    vln_conf_t        cf_;
    vln_connection_t  conn_;
    vln_http_connection_t  hc_;
    char             *rv_ = nullptr;
};

} // namespace httptest

#endif /* HTTP_CONF_UTIL_H */
