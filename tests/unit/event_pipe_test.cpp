/*
 * The event pipe over loopback sockets: an upstream the test feeds and
 * closes, and a client whose output filter takes K bytes a call and then
 * says AGAIN.  Spilling to the temporary file and its limits, the
 * cached copy, the Content-Length cut, a failing client, the rate limit
 * and a rewound cyclic file.
 */
#include "event_test_util.h"
#include "vln_event_pipe.h"

#include <deque>
#include <memory>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using evtest::Log;

/* The client side: takes at most budget bytes per call. */
struct Sink {
    // The bytes taken so far, in order, so a test can compare them directly with the body it fed.
    std::string              got;
    // SIZE_MAX means no limit: a test that leaves it alone has everything offered taken in one
    // call.
    size_t                   budget = SIZE_MAX;
    bool                     fail = false;
    int                      calls = 0;
    size_t                   from_file = 0;
    // Buffers are borrowed, not copied. They stay here between calls because AGAIN can leave some
    // of them unsent, and progress is kept in each buffer's own pos or file_pos.
    std::deque<vln_buf_t *>  pending;
    vln_connection_t        *c = NULL;

    // Queues the new buffers behind the unsent ones, then takes from the front until the budget is
    // used up. A NULL chain adds nothing and just carries on with what is pending, which is how
    // run() drains the rest.
    static vln_int_t filter(void *data, vln_chain_t *in)
    {
        Sink   *s = (Sink *) data;
        size_t  left = s->budget;

        s->calls++;

        // Fails before anything is queued, so got and pending stay empty in the failing client
        // test.
        if (s->fail) {
            return VLN_ERROR;
        }

        for (vln_chain_t *cl = in; cl; cl = cl->next) {
            // Empty buffers are left out. One with neither memory nor file data would otherwise
            // fall into the file branch below, which reads b->file.
            if (vln_buf_size(cl->buf) > 0) {
                s->pending.push_back(cl->buf);
            }
        }

        while (!s->pending.empty() && left) {
            vln_buf_t *b = s->pending.front();
            size_t     n;

            // Memory is preferred, so from_file counts only bytes that had to be read back from
            // the file.
            if (vln_buf_in_memory(b)) {
                n = std::min(left, (size_t) (b->last - b->pos));
                s->got.append((char *) b->pos, n);
                b->pos += n;

            } else {
                char buf[65536];
                // A file buffer may be larger than the local array. It then stays at the front and
                // the loop comes round again: 100000 bytes with no budget limit go as 65536 and
                // then 34464.
                n = std::min({ left, sizeof(buf),
                               (size_t) (b->file_last - b->file_pos) });
                // pread takes its own offset and leaves the descriptor's file position alone.
                EXPECT_EQ(pread(b->file->fd, buf, n, b->file_pos),
                          (ssize_t) n);
                s->got.append(buf, n);
                s->from_file += n;
                b->file_pos += n;
            }

            left -= n;

            // A partly taken buffer stays at the front. With a budget of 3000, a 4096 byte buffer
            // keeps 1096 bytes, and the next call takes those and then 1904 from the following
            // buffer.
            if (vln_buf_size(b) == 0) {
                s->pending.pop_front();
            }
        }

        if (!s->pending.empty()) {
            // AGAIN goes together with a cleared ready flag, as on a socket that would block, so
            // sending resumes on a later write event.
            s->c->write->ready = 0;
            return VLN_AGAIN;
        }

        return VLN_OK;
    }
};


class EventPipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The cached time is process-wide, so only the first test that finds it unset initializes
        // it.
        if (vln_cached_time == NULL) {
            vln_time_init();
        }

        cycle_ = std::make_unique<evtest::Cycle>(log_.get(), 16);
        cycle_->use(vln_select_module);
        ASSERT_EQ(vln_event_process_init(cycle_->get()), VLN_OK);

        pool_ = vln_create_pool(16384, log_.get());

        // mkdtemp writes the final name into the template, so this has to be a writable array.
        char tmpl[] = "/tmp/vln-pipe-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;

        path_ = {};
        // Points into the storage of dir_, which must not be changed while path_ is in use.
        path_.name.data = (u_char *) dir_.c_str();
        path_.name.len = dir_.size();

        tf_ = (vln_temp_file_t *) vln_pcalloc(pool_, sizeof(vln_temp_file_t));
        // The zeroed record would hold descriptor 0, which is a valid one. The invalid value marks
        // that no file is open yet, and file_size() tests for it.
        tf_->file.fd = VLN_INVALID_FILE;
        tf_->file.log = log_.get();
        tf_->path = &path_;
        tf_->pool = pool_;
        tf_->clean = 1;

        up_ = vln_get_connection(pair_up_.a, log_.get());
        down_ = vln_get_connection(pair_down_.a, log_.get());
        ASSERT_NE(up_, nullptr);
        ASSERT_NE(down_, nullptr);
        /* the connections own the sockets now */
        pair_up_.a = VLN_INVALID_SOCKET;
        pair_down_.a = VLN_INVALID_SOCKET;

        for (vln_connection_t *c : { up_, down_ }) {
            c->read->log = log_.get();
            c->write->log = log_.get();
        }

        up_->recv = vln_io.recv;
        up_->recv_chain = vln_io.recv_chain;
        up_->read->handler = upstream_read;
        up_->read->data = up_;
        up_->data = this;
        // No event has been reported yet, so the flag is set by hand to let the first direct call
        // of the pipe read.
        up_->read->ready = 1;

        // Only the events of this connection matter. The body goes to the sink and nothing is
        // written to the socket, so no send function is set.
        down_->write->handler = downstream_write;
        down_->write->data = down_;
        down_->data = &sink_;
        down_->write->ready = 1;
        sink_.c = down_;

        p_ = {};
        p_.upstream = up_;
        p_.downstream = down_;
        p_.input_filter = vln_event_pipe_copy_input_filter;
        p_.input_ctx = &p_;
        p_.output_filter = Sink::filter;
        p_.output_ctx = &sink_;
        // Four buffers of 4096 bytes, so 16384 bytes of the body at most are held in memory.
        p_.bufs = { 4, 4096 };
        p_.busy_size = 8192;
        // Minus one stands for an unknown length: the body then ends when the upstream closes.
        p_.length = -1;
        p_.max_temp_file_size = 1 << 30;
        p_.temp_file_write_size = 8192;
        p_.read_timeout = 60000;
        p_.send_timeout = 60000;
        p_.pool = pool_;
        p_.log = log_.get();
        p_.tag = (vln_buf_tag_t) this;
        p_.temp_file = tf_;
        // An empty chain's tail pointer refers to its own head. It is set after p_ was cleared,
        // since the clearing left it NULL.
        p_.last_in = &p_.in;

        // The event handlers are static and reach the fixture through this pointer.
        g_self = this;
    }

    void TearDown() override
    {
        g_self = NULL;
        // The connections are closed while the pool and the cycle still exist; the cycle goes
        // last.
        vln_close_connection(up_);
        vln_close_connection(down_);
        vln_destroy_pool(pool_);
        std::string cmd = "rm -rf " + dir_;
        EXPECT_EQ(system(cmd.c_str()), 0);
        cycle_.reset();
    }

    static void upstream_read(vln_event_t *)
    {
        // A handler has no return value, so the result is kept in rc_ for run() to check after
        // each pass.
        g_self->rc_ = vln_event_pipe(&g_self->p_, 0);
    }

    static void downstream_write(vln_event_t *)
    {
        g_self->rc_ = vln_event_pipe(&g_self->p_, 1);
    }

    /* body bytes the upstream will send */
    static std::string body(size_t n)
    {
        std::string s(n, 0);
        for (size_t i = 0; i < n; i++) {
            // The i / 4096 term shifts the pattern in each 4096 byte block, so lost or swapped
            // buffers show up. Byte 0 is 'a', byte 1 is 'h' and byte 4096 is 'v'.
            s[i] = (char) ('a' + (i * 7 + i / 4096) % 26);
        }
        return s;
    }

    /* Feeds what fits of data, closing the upstream at its end; one pass
     * of the loop; repeats until the client has everything. */
    void run(const std::string &data, int max_passes = 20000)
    {
        size_t fed = 0;
        bool   closed = false;

        // A failed client ends the loop only once the upstream has reached its end too. The pass
        // limit turns a stalled pipe into a failed test instead of a hang.
        for (int i = 0; i < max_passes && !p_.downstream_done
                        && !(p_.downstream_error && p_.upstream_eof); i++)
        {
            while (fed < data.size()) {
                // The same thread feeds and reads the socket, so a blocking send on a full socket
                // would never return.
                ssize_t n = ::send(pair_up_.b, data.data() + fed,
                                   data.size() - fed, MSG_DONTWAIT);
                if (n <= 0) {
                    break;
                }
                fed += n;
            }

            if (fed == data.size() && !closed) {
                ::shutdown(pair_up_.b, SHUT_WR);
                closed = true;
            }

            // Nothing has been added to the event loop before the first pass, so the pipe is
            // entered directly once. Later passes reach it through the two handlers.
            if (i == 0) {
                rc_ = vln_event_pipe(&p_, 0);
            }

            (void) vln_event_actions.process_events(cycle_->get(), 1, 0);
            vln_event_process_posted(cycle_->get(), &vln_posted_events);
            // A failed ASSERT leaves only this function, not the test that called it, so callers
            // check the outcome again themselves.
            ASSERT_EQ(rc_, VLN_OK) << log_.text();
        }

        /* what the client's side still holds goes out after the pipe is
         * done, as a real output chain would send it */
        for (int i = 0; i < 10000 && !sink_.pending.empty(); i++) {
            (void) Sink::filter(&sink_, NULL);
        }
    }

    // Gives a short message instead of printing both bodies. When one string is a prefix of the
    // other, the position is the shorter length.
    static std::string first_diff(const std::string &a, const std::string &b)
    {
        size_t i = 0;
        while (i < a.size() && i < b.size() && a[i] == b[i]) {
            i++;
        }
        return "first difference at " + std::to_string(i) + " of "
               + std::to_string(a.size()) + "/" + std::to_string(b.size());
    }

    // Returns -1 when no file was opened, which also fails a check for a size above zero.
    off_t file_size()
    {
        struct stat st;
        if (tf_->file.fd == VLN_INVALID_FILE || fstat(tf_->file.fd, &st) != 0)
        {
            return -1;
        }
        return st.st_size;
    }

    static EventPipe               *g_self;

    Log                             log_{ VLN_LOG_WARN };
    std::unique_ptr<evtest::Cycle>  cycle_;
    evtest::Pair                    pair_up_, pair_down_;
    vln_pool_t                     *pool_;
    std::string                     dir_;
    vln_path_t                      path_;
    vln_temp_file_t                *tf_;
    vln_connection_t               *up_, *down_;
    Sink                            sink_;
    vln_event_pipe_t                p_;
    vln_int_t                       rc_ = VLN_OK;
};

EventPipe  *EventPipe::g_self;


TEST_F(EventPipe, ASlowClientMakesTheBodySpillToTheTemporaryFile)
{
    std::string data = body(1 << 20);

    // At 3000 bytes a call the megabyte needs 350 calls, far slower than the upstream feeds it, so
    // the 16384 bytes of buffers overflow into the file.
    sink_.budget = 3000;
    run(data);

    ASSERT_TRUE(p_.downstream_done) << log_.text();
    EXPECT_TRUE(p_.upstream_eof);
    EXPECT_EQ(sink_.got.size(), data.size());
    // Compared inside EXPECT_TRUE so that a failure does not print a megabyte of text.
    EXPECT_TRUE(sink_.got == data);
    EXPECT_GT(file_size(), 0);
    /* memory stayed within its buffers */
    EXPECT_LE(p_.allocated, 4);
}


TEST_F(EventPipe, WithoutATemporaryFileReadingWaitsForTheClient)
{
    std::string data = body(300000);

    // Zero turns spilling off, and the descriptor checked at the end must still be the invalid
    // one.
    p_.max_temp_file_size = 0;
    sink_.budget = 3000;
    run(data);

    ASSERT_TRUE(p_.downstream_done) << log_.text();
    EXPECT_TRUE(sink_.got == data) << first_diff(sink_.got, data);
    EXPECT_EQ(tf_->file.fd, VLN_INVALID_FILE);
}


TEST_F(EventPipe, ACacheableBodyIsWrittenWholeToTheFile)
{
    std::string data = body(200000);

    // The sink has no limit here, so the file is written because of this flag and not because the
    // client is slow.
    p_.cacheable = 1;
    run(data);

    ASSERT_TRUE(p_.downstream_done) << log_.text();
    EXPECT_TRUE(sink_.got == data);
    EXPECT_EQ(file_size(), (off_t) data.size());
}


TEST_F(EventPipe, MoreThanTheLengthIsCutWithAWarning)
{
    p_.length = 100;
    run(body(150));

    EXPECT_TRUE(p_.downstream_done);
    EXPECT_EQ(sink_.got, body(150).substr(0, 100));
    EXPECT_EQ(log_.count("[warn]", "upstream sent more data than specified "
                         "in \"Content-Length\" header"), 1u) << log_.text();
}


TEST_F(EventPipe, MoreThanTheLengthOverSeveralBuffersIsCut)
{
    // The cut falls inside the second 4096 byte buffer, 904 bytes into it.
    p_.length = 5000;
    run(body(9000));

    EXPECT_TRUE(p_.downstream_done);
    EXPECT_EQ(sink_.got, body(9000).substr(0, 5000));
    EXPECT_EQ(log_.count("[warn]", "Content-Length"), 1u) << log_.text();
}


TEST_F(EventPipe, TheExactLengthEndsWithoutAWarning)
{
    p_.length = 100;
    run(body(100));

    EXPECT_TRUE(p_.downstream_done);
    EXPECT_EQ(sink_.got, body(100));
    // The log records warnings, so an empty text also rules out the Content-Length one.
    EXPECT_EQ(log_.text(), "");
}


TEST_F(EventPipe, ALengthOfZeroEndsReadingAtOnce)
{
    p_.length = 0;

    // Neither data nor a close has come from the upstream; the length alone ends reading.
    EXPECT_EQ(vln_event_pipe(&p_, 0), VLN_OK);
    EXPECT_TRUE(p_.upstream_done);
    EXPECT_EQ(p_.in, nullptr);
    EXPECT_EQ(log_.text(), "");

    /* what the upstream sends afterwards is not read */
    ASSERT_EQ(::send(pair_up_.b, "abc", 3, 0), 3);
    EXPECT_EQ(vln_event_pipe(&p_, 1), VLN_OK);
    EXPECT_EQ(p_.read_length, 0);
    EXPECT_TRUE(p_.downstream_done);
    EXPECT_EQ(sink_.got, "");
}


TEST_F(EventPipe, AFailingClientDoesNotStopReadingTheUpstream)
{
    std::string data = body(100000);

    sink_.fail = true;
    run(data);

    EXPECT_TRUE(p_.downstream_error);
    EXPECT_TRUE(p_.upstream_eof) << log_.text();
    EXPECT_EQ(p_.read_length, (vln_off_t) data.size());
    EXPECT_EQ(sink_.got, "");
    // With the client gone, no buffer may remain queued or waiting for it.
    EXPECT_EQ(p_.in, nullptr);
    EXPECT_EQ(p_.busy, nullptr);
}


TEST_F(EventPipe, TheRateLimitDelaysTheNextRead)
{
    std::string data = body(5000);

    /* four seconds into the response: 5000 bytes may be read now */
    p_.limit_rate = 1000;
    p_.start_sec = vln_time() - 4;
    // One 8192 byte buffer has room for all 5000 bytes, so buffer space does not limit the read.
    p_.bufs = { 2, 8192 };
    down_->write->ready = 0;

    ASSERT_EQ(::send(pair_up_.b, data.data(), data.size(), 0),
              (ssize_t) data.size());

    EXPECT_EQ(vln_event_pipe(&p_, 0), VLN_OK);

    EXPECT_EQ(p_.read_length, 5000);
    EXPECT_TRUE(up_->read->delayed);
    ASSERT_TRUE(up_->read->timer_set);

    // The timer key is an absolute time in milliseconds. 5000 bytes at 1000 bytes a second give a
    // delay of 5000 ms, with 100 ms allowed either way.
    vln_msec_t delay = up_->read->timer.key - vln_current_msec;
    EXPECT_GE(delay, 4900u);
    EXPECT_LE(delay, 5100u);
}


TEST_F(EventPipe, ACyclicFileIsRewoundOnceEverythingWasSent)
{
    std::string data = body(400000);

    p_.cyclic_temp_file = 1;
    p_.max_temp_file_size = 64 * 1024;
    sink_.budget = 2000;
    run(data);

    ASSERT_TRUE(p_.downstream_done) << log_.text();
    EXPECT_TRUE(sink_.got == data);
    EXPECT_GT(file_size(), 0);
    // The limit may be passed by one write of temp_file_write_size: 65536 + 8192 = 73728 bytes,
    // still far below the 400000 of the body.
    EXPECT_LE(file_size(), 64 * 1024 + 8192);
    /* the same file bytes carried more of the body than the file holds */
    EXPECT_GT((off_t) sink_.from_file, file_size());
}

}  // namespace
