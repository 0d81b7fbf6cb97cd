/*
 * The HTTP/2 output queue and the priority tree: where each queue rule
 * puts a frame, the frame-record flood limit, placing nodes (a stream
 * made to depend on its own descendant, exclusive dependencies), and the
 * reuse of closed nodes with their children handed to the parent.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vln_http_v2.h"

#include "log_capture_util.h"

namespace {

class H2Output : public ::testing::Test {
protected:
    void SetUp() override
    {
        /* the reader finds its settings by module index; keep whatever
         * indexes other tests gave the modules, as long as they differ */
        saved_core_ = vln_http_core_module.ctx_index;
        saved_v2_ = vln_http_v2_module.ctx_index;
        if (vln_http_core_module.ctx_index == vln_http_v2_module.ctx_index) {
            vln_http_core_module.ctx_index = 0;
            vln_http_v2_module.ctx_index = 1;
        }

        size_t n = std::max(vln_http_core_module.ctx_index,
                            vln_http_v2_module.ctx_index) + 1;
        srv_conf_.assign(n, nullptr);
        loc_conf_.assign(n, nullptr);
        vln_memzero(&h2scf_, sizeof(h2scf_));
        h2scf_.streams_index_mask = 7;
        srv_conf_[vln_http_v2_module.ctx_index] = &h2scf_;
        vln_memzero(&ctx_, sizeof(ctx_));
        ctx_.srv_conf = srv_conf_.data();
        ctx_.loc_conf = loc_conf_.data();
        vln_memzero(&hc_, sizeof(hc_));
        hc_.conf_ctx = &ctx_;

        pool_ = vln_create_pool(4096, log_.get());
        ASSERT_NE(pool_, nullptr);
        vln_memzero(&c_, sizeof(c_));
        c_.pool = pool_;
        c_.log = log_.get();

        vln_memzero(&h2c_, sizeof(h2c_));
        h2c_.connection = &c_;
        h2c_.http_connection = &hc_;
        h2c_.pool = pool_;
        h2c_.streams_index = (vln_http_v2_node_t **)
            vln_pcalloc(pool_, 8 * sizeof(vln_http_v2_node_t *));
        vln_queue_init(&h2c_.waiting);
        vln_queue_init(&h2c_.dependencies);
        vln_queue_init(&h2c_.closed);
    }

    void TearDown() override
    {
        vln_destroy_pool(pool_);
        vln_http_core_module.ctx_index = saved_core_;
        vln_http_v2_module.ctx_index = saved_v2_;
    }

    /* A stream of id sid with a placed node of the given weight. */
    vln_http_v2_stream_t *stream(vln_uint_t sid, vln_uint_t depend = 0,
                                 vln_uint_t weight = 16)
    {
        vln_http_v2_stream_t *s = (vln_http_v2_stream_t *)
            vln_pcalloc(pool_, sizeof(vln_http_v2_stream_t));
        s->node = vln_http_v2_get_node_by_id(&h2c_, sid, 1);
        s->node->stream = s;
        s->node->weight = weight;
        vln_http_v2_set_dependency(&h2c_, s->node, depend, 0);
        return s;
    }

    vln_http_v2_out_frame_t *data_frame(vln_http_v2_stream_t *s)
    {
        vln_http_v2_out_frame_t *f = (vln_http_v2_out_frame_t *)
            vln_pcalloc(pool_, sizeof(vln_http_v2_out_frame_t));
        f->stream = s;
        names_[f] = "D" + std::to_string(s->node->id);
        return f;
    }

    vln_http_v2_out_frame_t *control(const char *name)
    {
        vln_http_v2_out_frame_t *f =
            vln_http_v2_get_frame(&h2c_, 4, VLN_HTTP_V2_RST_STREAM_FRAME, 0, 1);
        names_[f] = name;
        return f;
    }

    /* The queue in send order, oldest first. */
    std::string order()
    {
        std::vector<std::string>  v;
        for (vln_http_v2_out_frame_t *f = h2c_.last_out; f; f = f->next) {
            v.insert(v.begin(), names_[f]);
        }
        std::string  s;
        for (auto &n : v) {
            s += (s.empty() ? "" : " ") + n;
        }
        return s;
    }

    vln_test::Log                               log_;
    vln_pool_t                                 *pool_ = nullptr;
    vln_connection_t                            c_;
    vln_http_connection_t                       hc_;
    vln_http_conf_ctx_t                         ctx_;
    vln_http_v2_srv_conf_t                      h2scf_;
    std::vector<void *>                         srv_conf_, loc_conf_;
    vln_http_v2_connection_t                    h2c_;
    std::map<vln_http_v2_out_frame_t *, std::string>  names_;
    vln_uint_t                                  saved_core_ = 0,
                                                saved_v2_ = 0;
};


TEST_F(H2Output, QueueRules)
{
    vln_http_v2_stream_t *a = stream(1);
    vln_http_v2_stream_t *b = stream(3, 1);    /* below a: lower priority */

    vln_http_v2_queue_blocked_frame(&h2c_, control("C1"));
    vln_http_v2_queue_ordered_frame(&h2c_, data_frame(b));
    vln_http_v2_queue_ordered_frame(&h2c_, data_frame(a));
    EXPECT_EQ(order(), "C1 D1 D3");

    /* a control frame overtakes the stream frames queued since C1 */
    vln_http_v2_queue_blocked_frame(&h2c_, control("C2"));
    EXPECT_EQ(order(), "C1 C2 D1 D3");

    /* the newest rule puts it last, whatever is queued */
    vln_http_v2_queue_frame(&h2c_, control("ACK"));
    EXPECT_EQ(order(), "C1 C2 D1 D3 ACK");

    /* a partly written frame stays first: nothing goes before it */
    h2c_.last_out = nullptr;
    vln_http_v2_out_frame_t *part = data_frame(b);
    part->blocked = 1;
    vln_http_v2_queue_frame(&h2c_, part);
    vln_http_v2_queue_ordered_frame(&h2c_, data_frame(a));
    vln_http_v2_queue_blocked_frame(&h2c_, control("C3"));
    EXPECT_EQ(order(), "D3 C3 D1");
}


TEST_F(H2Output, FrameRecordsAreRecycledThenAFloodIsRefused)
{
    vln_http_v2_out_frame_t *f = control("x");
    ASSERT_NE(f, nullptr);
    f->first->buf->pos = f->first->buf->last;   /* as if sent */
    ASSERT_EQ(vln_http_v2_frame_handler(&h2c_, f), VLN_OK);
    EXPECT_EQ(control("y"), f);                 /* taken again */
    EXPECT_EQ(h2c_.frames, 1u);

    h2c_.frames = VLN_HTTP_V2_MAX_FRAMES;
    EXPECT_EQ(vln_http_v2_get_frame(&h2c_, 0, 4, 0, 0), nullptr);
    EXPECT_TRUE(c_.error);
    EXPECT_EQ(log_.count("http2 flood detected"), 1u);

    EXPECT_EQ(vln_http_v2_get_frame(&h2c_, 16, 4, 0, 0), nullptr);
}


TEST_F(H2Output, PriorityTree)
{
    vln_http_v2_stream_t *s1 = stream(1, 0, 32);
    vln_http_v2_stream_t *s3 = stream(3, 1);
    vln_http_v2_stream_t *s5 = stream(5, 3);

    EXPECT_EQ(s1->node->rank, 1u);
    EXPECT_EQ(s5->node->rank, 3u);
    EXPECT_DOUBLE_EQ(s1->node->rel_weight, 32.0 / 256);
    EXPECT_DOUBLE_EQ(s3->node->rel_weight, 32.0 / 256 / 256 * 16);

    /* 1 made to depend on its descendant 5: 5 moves up to 1's place */
    vln_http_v2_set_dependency(&h2c_, s1->node, 5, 0);
    EXPECT_EQ(s5->node->parent, VLN_HTTP_V2_ROOT);
    EXPECT_EQ(s5->node->rank, 1u);
    EXPECT_EQ(s1->node->parent, s5->node);
    EXPECT_EQ(s1->node->rank, 2u);
    EXPECT_EQ(s3->node->rank, 3u);

    /* exclusive: the parent's children move under the new node */
    vln_http_v2_stream_t *s7 = stream(7, 5);
    vln_http_v2_stream_t *s9 = stream(9);
    vln_http_v2_set_dependency(&h2c_, s9->node, 5, 1);
    EXPECT_EQ(s1->node->parent, s9->node);
    EXPECT_EQ(s7->node->parent, s9->node);
    EXPECT_EQ(s3->node->rank, 4u);
}


TEST_F(H2Output, ClosedNodesAreReusedAndTheirChildrenKept)
{
    /* node 1 (weight 64) with children 3 (weight 16) and 5 (weight 48) */
    vln_http_v2_stream_t *s1 = stream(1, 0, 64);
    vln_http_v2_stream_t *s3 = stream(3, 1, 16);
    vln_http_v2_stream_t *s5 = stream(5, 1, 48);

    /* 1 closes first, then 32 more */
    s1->node->stream = nullptr;
    vln_queue_insert_tail(&h2c_.closed, &s1->node->reuse);
    h2c_.closed_nodes++;

    for (vln_uint_t i = 0; i < 31; i++) {
        vln_http_v2_stream_t *s = stream(101 + 2 * i);
        s->node->stream = nullptr;
        vln_queue_insert_tail(&h2c_.closed, &s->node->reuse);
        h2c_.closed_nodes++;
    }

    EXPECT_EQ(h2c_.closed_nodes, 32u);

    /* the next node takes the oldest closed one: 1's record */
    vln_http_v2_node_t *old = s1->node;
    vln_http_v2_node_t *node = vln_http_v2_get_node_by_id(&h2c_, 301, 1);
    EXPECT_EQ(node, old);
    EXPECT_EQ(node->id, 301u);
    EXPECT_EQ(vln_http_v2_get_node_by_id(&h2c_, 1, 0), nullptr);
    EXPECT_EQ(h2c_.closed_nodes, 31u);

    EXPECT_EQ(s3->node->parent, VLN_HTTP_V2_ROOT);
    EXPECT_EQ(s5->node->parent, VLN_HTTP_V2_ROOT);
    EXPECT_EQ(s3->node->weight, 64u * 16 / 64);
    EXPECT_EQ(s5->node->weight, 64u * 48 / 64);
    EXPECT_EQ(s3->node->rank, 1u);
}

}  // namespace
