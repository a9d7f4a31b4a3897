// The Binance messages' roads that start threads: the transfer client over TLS to a
// loopback server, and the log lines of the stream readers (read back through the
// logger's writer thread).
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quovix/core/ids.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/binance_common/transfer_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_certs.hpp"
#include "venues/binance/user_events.hpp"
#include "venues/binance_common/link_state_report.hpp"
#include "venues/stream_fixtures.hpp"

namespace quovix::venues::binance {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;

using quovix::test::FakeHttpServer;
using quovix::test::FakeReply;

// Takes the file's contents, not a path. mkstemp replaces the six X characters inside the string
// itself, so the returned path is the real, unique name. The caller owns the file and must delete
// it. The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
std::string temp_file(const std::string& contents) {
  std::string path = ::testing::TempDir() + "qv_bn_ca_XXXXXX";
  const int fd = ::mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  ::close(fd);
  return path;
}

class TransferTlsTest : public ::testing::Test {
 protected:
  TransferTlsTest()
      : server(FakeHttpServer::Options{true, quovix::test::test_certs().leaf.cert,
                                       quovix::test::test_certs().leaf.key, 0}) {}
  ~TransferTlsTest() override {
    // gtest builds a new fixture for each test, so this removes just the files that the finished
    // test created.
    for (const std::string& f : ca_files) std::remove(f.c_str());
  }
  // The ca argument decides which peers the client accepts: with the CA of the server's leaf
  // certificate the call goes through, with another CA it does not.
  TransferSettings settings(const std::string& ca) {
    TransferSettings s;
    s.venue_name = "bn1";
    s.rest_url = server.url();
    s.api_key = "k";
    s.api_secret = "s";
    s.wallet = "SPOT";
    s.ca_file = temp_file(ca);
    ca_files.push_back(s.ca_file);
    s.insecure_tls = true;  // must not switch verification off
    return s;
  }
  TransferRequest request() {
    TransferRequest r;
    r.id = "t1";
    r.to_account = "sub@x.io";
    r.asset = "BTC";
    // Counted in steps of 1e-8, so 1 must appear in the query as 0.00000001.
    r.amount = 1;
    r.requested_ms = 1'700'000'000'000;
    return r;
  }
  FakeHttpServer server;
  std::vector<std::string> ca_files;
};

TEST_F(TransferTlsTest, TransferOverVerifiedTls) {
  server.on("POST", std::string(kTransferPath), FakeReply{200, "OK", {}, R"({"tranId":77})"});
  TransferClient client(settings(quovix::test::test_certs().ca));
  const TransferResult r = client.start_transfer(request());
  // A 200 reply with a tranId gives pending, and the numeric id 77 comes back as the text "77".
  EXPECT_EQ(r.state, TransferState::pending) << r.detail;
  EXPECT_EQ(r.venue_id, "77");
  // ASSERT stops the test here, since indexing an empty request list below would be undefined
  // behaviour.
  ASSERT_EQ(server.request_count(), 1u);
  const auto req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  // rfind with position 0 matches at the start or not at all, so this is a prefix check; the rest
  // of the query is left open.
  EXPECT_EQ(req.target.rfind(std::string(kTransferPath) + "?amount=0.00000001&asset=BTC&", 0), 0u)
      << req.target;
  EXPECT_NE(req.head.find("X-MBX-APIKEY: k\r\n"), std::string::npos);
  (void)drain_log();
}

TEST_F(TransferTlsTest, UntrustedPeerIsUnknownAndNotSent) {
  // The same good reply as in the verified case, so the CA is the one difference. Had the request
  // got through, the result would be pending with id 77.
  server.on("POST", std::string(kTransferPath), FakeReply{200, "OK", {}, R"({"tranId":77})"});
  TransferClient client(settings(quovix::test::test_certs().other_ca));
  const TransferResult r = client.start_transfer(request());
  EXPECT_EQ(r.state, TransferState::unknown);
  EXPECT_FALSE(r.detail.empty());
  // Zero requests shows that the connection failed before the API key or the order of transfer
  // reached the server's handler.
  EXPECT_EQ(server.request_count(), 0u);
  (void)drain_log();
}

TEST(BinanceLogTest, LinkStateReport) {
  (void)drain_log();
  auto md = make_msg_ring(4096);
  auto events = make_msg_ring(4096);
  RingWriter md_w;
  md_w.ring = md.get();
  RingWriter ev_w;
  ev_w.ring = events.get();
  // A missing second writer makes the call return false even for the md role, whose own ring is
  // present; nothing is queued or logged.
  EXPECT_FALSE(report_link_state(&md_w, nullptr, VenueId{3}, "bn3", kRoleMd, 2));
  EXPECT_EQ(md->front(), nullptr);
  EXPECT_EQ(drain_log(), "");

  struct Case {
    uint8_t role;
    uint8_t state;
    MsgRing* ring;
    uint8_t link_class;
    const char* line;
  };
  // Role 7 goes to the events ring and is logged as order. State 9 has no name and is logged as ?,
  // yet its raw value is still expected in the message.
  const Case cases[] = {{kRoleMd, 2, md.get(), 0, "bn3: md channel -> Live"},
                        {kRoleUser, 3, events.get(), 1, "bn3: user channel -> Stale"},
                        {7, 9, events.get(), 1, "bn3: order channel -> ?"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_TRUE(report_link_state(&md_w, &ev_w, VenueId{3}, "bn3", c.role, c.state));
    const uint8_t* e = c.ring->front();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(venues::test::at<uint32_t>(e, 0), 128u);
    EXPECT_EQ(e[4], 14);
    EXPECT_EQ(e[6], 3);
    EXPECT_EQ(venues::test::at<uint32_t>(e, 8), 4294967295u);
    EXPECT_EQ(e[64], c.state);
    EXPECT_EQ(e[65], c.link_class);
    // Two cases share the events ring, so each message must be popped or the next case would read
    // the old one.
    c.ring->pop();
    EXPECT_EQ(count_of(drain_log(), c.line), 1u);
  }
}

TEST(BinanceLogTest, UnreadableCommissionWarnsOnce) {
  (void)drain_log();
  venues::test::Instruments inst;
  inst.add(1, "BTCUSDT", "BTC", "USDT");
  simdjson::ondemand::parser json;
  UserEventParser p(json, *inst.index, *inst.table, 1, 1, nullptr, "bn1");
  std::vector<uint8_t> buffer(kUserEventBufferBytes);
  for (int i = 0; i < 3; ++i) {
    // The commission 0.1.2 has two points and is no valid decimal. The t value 31 is the execution
    // number that the warning quotes.
    const venues::test::Padded f(
        R"({"e":"executionReport","E":1,"s":"BTCUSDT","c":"qv000000000001","S":"BUY","q":"1","p":"1","x":"TRADE","X":"FILLED","i":5,"l":"1","z":"1","L":"1","n":"0.1.2","N":"BNB","T":1,"t":31})");
    // A bad commission does not drop the event: the fill is still delivered.
    EXPECT_EQ(p.dispatch_user_event(f.data(), f.len, 1, 1, buffer.data()).status,
              UserEventStatus::Events);
  }
  // The counter rises on each of the three events, while the log below holds the warning once.
  EXPECT_EQ(p.stats().bad_commission, 3u);
  const std::string log = drain_log();
  EXPECT_EQ(
      count_of(log,
               "bn1: commission '0.1.2' of execution 31 is unreadable: its fee is booked as 0"),
      1u)
      << log;
}

}  // namespace
}  // namespace quovix::venues::binance
