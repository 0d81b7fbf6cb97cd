/*
 * What the stream access log does beside the HTTP one it shares its code
 * with: session variables where HTTP has its own writers ($status,
 * $bytes_sent are a session's), and values that are empty without any
 * data, which neither the log's escapings nor the script's copy may
 * hand to memcpy.
 */
#include "stream_conf_util.h"

#include <fstream>
#include <sstream>

namespace {

using streamtest::StreamConf;

class StreamLog : public StreamConf {
protected:
    void TearDown() override
    {
        for (vln_open_file_t *f : opened_) {
            vln_close_file(f->fd);
        }
        opened_.clear();
        StreamConf::TearDown();
    }

    /* Reads the stream block and opens the cycle's files as a worker
     * would. */
    void load(const std::string &text)
    {
        vln_time_init();
        ASSERT_EQ(mkdir((dir_ + "/logs").c_str(), 0755), 0);
        ASSERT_EQ(stream(text), "");

        for (vln_list_part_t *part = &cycle_->open_files.part; part;
             part = part->next)
        {
            auto *file = (vln_open_file_t *) part->elts;

            for (vln_uint_t i = 0; i < part->nelts; i++) {
                if (file[i].name.len == 0) {
                    continue;
                }

                file[i].fd = vln_open_file(file[i].name.data,
                                           VLN_FILE_APPEND,
                                           VLN_FILE_CREATE_OR_OPEN,
                                           VLN_FILE_DEFAULT_ACCESS);
                ASSERT_NE(file[i].fd, VLN_INVALID_FILE);
                opened_.push_back(&file[i]);
            }
        }
    }

    /* The log phase of s, as the session's end runs it. */
    void log_session(vln_stream_session_t *s)
    {
        auto *h = (vln_stream_handler_pt *)
                      scmcf()->phases[VLN_STREAM_LOG_PHASE].handlers.elts;

        ASSERT_EQ(scmcf()->phases[VLN_STREAM_LOG_PHASE].handlers.nelts, 1u);
        EXPECT_EQ(h[0](s), VLN_OK);
    }

    std::string file(const std::string &name)
    {
        std::ifstream      in(dir_ + "/logs/" + name, std::ios::binary);
        std::stringstream  out;

        out << in.rdbuf();
        return out.str();
    }

    std::vector<vln_open_file_t *>  opened_;
};


TEST_F(StreamLog, SessionVariablesInEveryEscaping)
{
    load("log_format d '$status $bytes_sent \"$upstream_addr\"';\n"
         "log_format j escape=json '$status $bytes_sent "
         "\"$upstream_addr\"';\n"
         "log_format n escape=none '$status $bytes_sent "
         "\"$upstream_addr\"';\n"
         "server { listen 9000; access_log logs/d.log d;"
         " access_log logs/j.log j; access_log logs/n.log n; }");

    vln_stream_session_t *s = session();
    s->status = 502;
    sconn_.sent = 1234;

    log_session(s);

    /* no upstream: not found, "-" only in the default escaping */
    EXPECT_EQ(file("d.log"), "502 1234 \"-\"\n");
    EXPECT_EQ(file("j.log"), "502 1234 \"\"\n");
    EXPECT_EQ(file("n.log"), "502 1234 \"\"\n");
}


/* An empty value that comes without data, as a getter may give it. */
static vln_int_t
empty_get(vln_stream_session_t *s, vln_stream_variable_value_t *v,
    uintptr_t data)
{
    (void) s;
    (void) data;

    v->len = 0;
    v->data = NULL;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return VLN_OK;
}


#if VLN_TEST_HANDLER
TEST_F(StreamLog, EmptyValuesWithoutData)
{
    load("log_format d '[$protocol]';\n"
         "log_format j escape=json '[$protocol]';\n"
         "log_format n escape=none '[$protocol]';\n"
         "server { listen 9000; test_value \"a${protocol}b\";"
         " access_log logs/d.log d; access_log logs/j.log j;"
         " access_log logs/n.log n; }");

    vln_stream_variable_t *v = indexed("protocol");
    ASSERT_NE(v, nullptr);
    v->get_handler = empty_get;

    vln_stream_session_t *s = session();

    EXPECT_EQ(value(s), "ab");

    log_session(s);

    EXPECT_EQ(file("d.log"), "[]\n");
    EXPECT_EQ(file("j.log"), "[]\n");
    EXPECT_EQ(file("n.log"), "[]\n");
}
#endif

} // namespace
