// Attaching to a gateway: the request byte by byte, the limits, each reply check in
// order, the descriptors passed with the reply, and the venue wake.

#include "quovix/live/gateway_client.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live/session_test_support.hpp"
#include "support/fake_gateway.hpp"

namespace quovix::live {
namespace {

using quovix::test::FakeGateway;
using quovix::test::FakeGatewayScript;
using quovix::test::gateway_instrument;

// The count includes the "." and ".." entries and the descriptor that opendir itself uses. The
// surplus is the same at each call, so compare two results and don't use one alone. It is 0 if
// /proc cannot be opened.
std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

template <typename T>
void put(std::vector<uint8_t>& r, std::size_t at, T value) {
  // Copies bytes instead of storing through a cast pointer, as the offset need not suit the
  // alignment of T. The vector must already reach at + sizeof value.
  std::memcpy(&r[at], &value, sizeof value);
}

TEST(GatewayRequest, GoldenBytes) {
  AttachClaims c;
  c.engine = "mm-one";
  c.adaptive = true;
  c.instruments = {{"bn", "BTCUSDT"}, {"bn", "ETHUSDT"}};
  c.positions = {{"bn", "BTCUSDT", -150000000, 4200000000000}};
  c.venues = {{"bn", 1700000000123, {}}};
  c.past_epochs = {7, 8, 65535};
  const std::vector<uint8_t> r = build_attach_request(c, 4242);
  // The sections follow each other without gaps: a header of 112 bytes, two instruments of 64, one
  // position of 80, one venue of 64 and three epochs of 2 bytes, which makes 390.
  ASSERT_EQ(r.size(), 390u);
  // Every nonzero byte, named; all others must be zero.
  std::map<std::size_t, uint8_t> want;
  // Leaves zero bytes out of the map, because the loop at the end expects 0 wherever the map has
  // no entry. Padding and the unused tails of text fields are checked in that way. Numbers are
  // laid out as this machine holds them.
  const auto bytes = [&want](std::size_t at, const void* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const uint8_t b = static_cast<const uint8_t*>(p)[i];
      if (b != 0) want[at + i] = b;
    }
  };
  const auto text = [&](std::size_t at, const char* s) { bytes(at, s, std::strlen(s)); };
  const auto u32 = [&](std::size_t at, uint32_t v) { bytes(at, &v, 4); };
  const auto i64 = [&](std::size_t at, int64_t v) { bytes(at, &v, 8); };
  text(0, "QVGW");
  want[4] = 7;
  want[6] = 1;
  u32(8, 390);
  text(16, "mm-one");
  u32(80, 4242);
  u32(84, 3);
  u32(88, 1);
  u32(92, 3);
  u32(96, 0);
  u32(100, 2);
  u32(104, 1);
  text(112, "bn");
  text(144, "BTCUSDT");
  text(176, "bn");
  text(208, "ETHUSDT");
  text(240, "bn");
  text(272, "BTCUSDT");
  // A negative position sets the upper bytes to 0xff, so the full 8 bytes are checked and not just
  // the low ones.
  i64(304, -150000000);
  i64(312, 4200000000000);
  text(320, "bn");
  i64(352, 1700000000123);
  want[384] = 7;
  want[386] = 8;
  want[388] = 0xff;
  want[389] = 0xff;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const auto it = want.find(i);
    EXPECT_EQ(r[i], it == want.end() ? 0 : it->second) << "byte " << i;
  }
}

TEST(GatewayRequest, IdsSectionsAndCuts) {
  AttachClaims c;
  c.engine = std::string(70, 'e');
  c.venues = {{"a", 1, {"t1", "t2"}}, {"b", 2, {std::string(70, 'x')}}};
  c.past_orders = {{"a", "S", std::string(60, 'o'), 0x0102030405060708ull}};
  const std::vector<uint8_t> r = build_attach_request(c, 1);
  // The trade ids of the venues lie together right after the header, 64 bytes each. The venue rows
  // then start at 112 + 3 * 64 = 304 and the past order at 432.
  ASSERT_EQ(r.size(), 112u + 3 * 64 + 2 * 64 + 128);
  EXPECT_EQ(r[16 + 62], 'e');
  EXPECT_EQ(r[16 + 63], 0);  // 63 bytes at most
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[112]), 2), "t1");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[176]), 2), "t2");
  EXPECT_EQ(r[240 + 62], 'x');
  EXPECT_EQ(r[240 + 63], 0);
  uint32_t first = 0, count = 0;
  // Venue b's row is the second one, at 304 + 64 = 368. It points into the shared id list by first
  // index and count, so a wrong first index would hand b the ids of a.
  std::memcpy(&first, &r[304 + 64 + 40], 4);
  std::memcpy(&count, &r[304 + 64 + 44], 4);
  EXPECT_EQ(first, 2u);  // venue b's ids start after a's two
  EXPECT_EQ(count, 1u);
  const std::size_t order = 112 + 3 * 64 + 2 * 64;
  EXPECT_EQ(r[order + 64 + 46], 'o');
  EXPECT_EQ(r[order + 64 + 47], 0);  // 47 bytes at most
  uint64_t id = 0;
  std::memcpy(&id, &r[order + 112], 8);
  EXPECT_EQ(id, 0x0102030405060708ull);
}

// Two instruments on two venues, each with an id equal to its position in the table. The failure
// cases below break one property of this valid script at a time.
struct GatewayFixture : ::testing::Test {
  test::TempDir dir;
  FakeGatewayScript script() {
    FakeGatewayScript s;
    s.instruments = {gateway_instrument(0, 0, "BTCUSDT"), gateway_instrument(1, 1, "ETHUSD")};
    return s;
  }
};

TEST_F(GatewayFixture, AttachTakesVenuesRingsTableAndWakes) {
  // Counted before the gateway and the attachment exist and again after both are gone, so a
  // descriptor left open by either shows up.
  const std::size_t before = open_descriptors();
  {
    FakeGateway gw(dir.path, script());
    AttachClaims claims;
    claims.engine = "mm";
    claims.instruments = {{"gv0", "BTCUSDT"}};
    std::string error;
    std::unique_ptr<GatewayAttachment> a = attach_gateway(gw.path(), claims, error);
    ASSERT_TRUE(a) << error;
    EXPECT_EQ(a->attachment_id, 9001u);
    EXPECT_EQ(a->session_epoch, 42);
    EXPECT_EQ(a->wake_venues, 1);
    EXPECT_EQ(a->eventfd_count, 2u);
    ASSERT_EQ(a->venues.size(), 2u);
    EXPECT_EQ(a->venues[0].name, "gv0");
    EXPECT_TRUE(a->venues[0].supports_replace);
    EXPECT_TRUE(a->venues[0].replays_executions);
    EXPECT_FALSE(a->venues[1].replays_executions);
    EXPECT_TRUE(a->venues[1].orders.mapped());
    EXPECT_EQ(a->venues[1].md.capacity(), 4096u);
    EXPECT_EQ(a->instruments.count, 2u);
    EXPECT_EQ(a->instruments.find(1, "ETHUSD").value, 1u);
    EXPECT_EQ(a->instruments.find(0, "BTCUSDT").value, 0u);

    // Venue 0's word is at 64; 0 holds the page's own header and is never touched.
    std::atomic_ref<uint32_t> word0(*reinterpret_cast<uint32_t*>(gw.venue_page() + 64));
    std::atomic_ref<uint32_t> head(*reinterpret_cast<uint32_t*>(gw.venue_page()));
    head.store(5);
    wake_gateway_venue(*a, 0);  // the gateway's thread is not asleep: no signal
    pollfd p{gw.eventfd(0), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    // A 1 here says that the gateway's thread is asleep. The wake has to put it back to 0 and
    // signal once.
    word0.store(1);
    wake_gateway_venue(*a, 0);
    EXPECT_EQ(word0.load(), 0u);
    EXPECT_EQ(head.load(), 5u);
    uint64_t value = 0;
    // Reading an eventfd takes 8 bytes and returns the sum of the signals since the last read, so
    // 1 means exactly one wake.
    EXPECT_EQ(::read(gw.eventfd(0), &value, 8), 8);
    EXPECT_EQ(value, 1u);
    wake_gateway_venue(*a, 7);  // no such venue: nothing
    EXPECT_EQ(head.load(), 5u);
    a.reset();  // the gateway's thread ends when we close the socket
    // The header of 112 bytes and one claimed instrument of 64, 176 in total.
    EXPECT_EQ(gw.request().size(), 112u + 64);
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(GatewayFixture, ReplyChecksInOrder) {
  // A fixed part of 528 bytes, then 424 for each venue and 128 for each instrument: 528 + 848 +
  // 256.
  const std::size_t reply_len = 528 + 2 * 424 + 2 * 128;  // 1632
  struct Case {
    const char* name;
    std::function<void(FakeGatewayScript&)> set;
    std::string error;  // "" : the fixture's ring path is substituted below
  };
  std::string bad_ring;
  const std::vector<Case> cases = {
      {"527 bytes", [](FakeGatewayScript& s) { s.edit = [](std::vector<uint8_t>& r) { r.resize(527); }; },
       "short attach reply"},
      {"magic", [](FakeGatewayScript& s) { s.edit = [](std::vector<uint8_t>& r) { r[0] = 'X'; }; },
       "not a gateway reply"},
      {"version", [](FakeGatewayScript& s) { s.edit = [](std::vector<uint8_t>& r) { r[4] = 6; }; },
       "gateway protocol version 6, this is 7"},
      {"refused, text filling its field",
       [](FakeGatewayScript& s) {
         s.edit = [](std::vector<uint8_t>& r) {
           put<uint32_t>(r, 16, 1);
           // Fills bytes 48 to 527, up to the end of the fixed part, with no terminating null. The
           // client has to stop at 480 characters by itself.
           std::memset(&r[48], 'r', 480);
         };
       },
       "the gateway refused: " + std::string(480, 'r')},
      {"instrument size",
       [](FakeGatewayScript& s) { s.edit = [](std::vector<uint8_t>& r) { put<uint32_t>(r, 32, 120); }; },
       "the gateway's Instrument is 120 bytes, this build's 128: run the same Quovix build on both sides"},
      {"one byte more",
       [](FakeGatewayScript& s) { s.edit = [](std::vector<uint8_t>& r) { r.push_back(0); }; },
       "attach reply of 1633 bytes, expected 1632"},
      {"header length one less",
       [reply_len](FakeGatewayScript& s) {
         // The length field says 1631 while 1632 bytes arrive. The message gives the bytes
         // received and the size worked out from the counts, which is why its two numbers are
         // equal.
         s.edit = [reply_len](std::vector<uint8_t>& r) { put<uint32_t>(r, 8, static_cast<uint32_t>(reply_len - 1)); };
       },
       "attach reply of 1632 bytes, expected 1632"},
      {"3 descriptors for 2 venues", [](FakeGatewayScript& s) { s.extra_descriptors = -1; },
       "the attach reply carries 3 descriptor(s), expected 4"},
      {"no epoch", [](FakeGatewayScript& s) { s.epoch = 0; }, "the gateway gave no session epoch"},
      {"sparse ids",
       [](FakeGatewayScript& s) { s.edit = [](std::vector<uint8_t>& r) { r[528 + 424] = 2; }; },
       "the gateway's venue ids are not dense"},
      {"bad ring", [](FakeGatewayScript& s) {
         // Overwrites a ring path of the second venue, whose row starts at 528 + 424. The 18 bytes
         // are the 17 characters and the terminating null.
         s.edit = [](std::vector<uint8_t>& r) { std::memcpy(&r[528 + 424 + 168], "/nonexistent/ring", 18); };
       },
       "cannot open /nonexistent/ring: No such file or directory"},
      {"zero tick",
       [](FakeGatewayScript& s) { s.instruments[1].tick = 0; },
       "the gateway's instrument table does not load here"},
      {"twice the same symbol",
       [](FakeGatewayScript& s) { s.instruments[1] = gateway_instrument(1, 0, "BTCUSDT"); },
       "the gateway's instrument table does not load here"},
      {"id off its position",
       [](FakeGatewayScript& s) { s.instruments[1].id = 5; },
       "the gateway's instrument table does not load here"},
      {"silence", [](FakeGatewayScript& s) { s.silent = true; },
       "the gateway did not answer the attach request"},
  };
  const std::size_t before = open_descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGatewayScript s = script();
    c.set(s);
    FakeGateway gw(dir.path, s);
    std::string error;
    // The short timeout of 200 ms is there for the silent gateway, which would otherwise hold the
    // test for the default time.
    EXPECT_FALSE(attach_gateway(gw.path(), AttachClaims{}, error, AttachTimeouts{200}));
    EXPECT_EQ(error, c.error);
  }
  // Several cases fail after the reply has delivered its descriptors, so each of those error paths
  // has to close what it received.
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(GatewayFixture, EightVenuesTakeTenDescriptorsAndCloseAnEleventh) {
  const std::size_t before = open_descriptors();
  {
    FakeGatewayScript s = script();
    s.venues = 8;
    // Eight venues need 8 + 2 = 10 descriptors, as two venues need 4 above. This adds an eleventh:
    // the attach still succeeds, and the count at the end shows that the extra one was closed.
    s.extra_descriptors = 1;
    FakeGateway gw(dir.path, s);
    std::string error;
    auto a = attach_gateway(gw.path(), AttachClaims{}, error);
    ASSERT_TRUE(a) << error;
    EXPECT_EQ(a->eventfd_count, 8u);
    EXPECT_EQ(a->venues.size(), 8u);
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(GatewayFixture, PathAndLimitsComeBeforeTheRequest) {
  std::string error;
  const std::string base = dir.path + "/";
  // A Unix socket path on Linux has room for 108 bytes with the null, so 107 characters are the
  // longest that fit. The directory must be shorter than that for the subtraction to hold. One
  // more character is turned down before connecting, while 107 get as far as a connect that finds
  // no file.
  const std::string p107 = base + std::string(107 - base.size(), 'p');
  EXPECT_FALSE(attach_gateway(p107 + "q", AttachClaims{}, error));
  EXPECT_EQ(error, "gateway socket path too long: " + p107 + "q");
  EXPECT_FALSE(attach_gateway(p107, AttachClaims{}, error));
  EXPECT_EQ(error, "connect " + p107 + ": No such file or directory");

  struct Case {
    std::function<void(AttachClaims&)> fill;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](AttachClaims& c) { c.venues.resize(9); }, "too many venues to resume"},
      {[](AttachClaims& c) {
         c.venues.resize(2);
         // The limit applies to the sum over the venues: 1000 + 25 is one too many, though neither
         // venue exceeds 1024 alone.
         c.venues[0].booked_ids.resize(1000);
         c.venues[1].booked_ids.resize(25);
       },
       "the store lists 1025 trade ids to skip, more than the 1024 an attach carries"},
      {[](AttachClaims& c) { c.instruments.resize(257); }, "too many instruments to claim"},
      {[](AttachClaims& c) { c.positions.resize(257); }, "too many positions to report"},
      {[](AttachClaims& c) { c.past_epochs.resize(65); }, "too many past epochs to claim"},
      {[](AttachClaims& c) { c.past_orders.resize(257); }, "too many past orders to claim"},
  };
  // A claim list that fits the limits exactly is sent.
  AttachClaims full;
  full.venues.resize(8);
  full.venues[0].booked_ids.resize(1024);
  full.instruments.resize(256);
  full.past_epochs.resize(64);
  // Runs the limit check by itself, without a gateway. An empty text means that the claims fit.
  EXPECT_EQ(attach_limits_error(full), "");
  for (const Case& c : cases) {
    AttachClaims claims;
    c.fill(claims);
    FakeGateway gw(dir.path, script());
    EXPECT_FALSE(attach_gateway(gw.path(), claims, error));
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(gw.request().empty());  // connected, nothing sent
  }
}

TEST_F(GatewayFixture, GatewayOfAnotherUserGetsNothing) {
  // The child has to give up root for another user id, which an ordinary user cannot do.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as uid 65534";
  ::chmod(dir.path.c_str(), 0777);
  const std::string path = dir.path + "/other.sock";
  int ready[2];
  // The child sends one byte through this pipe once it is listening; without that, the parent
  // could try to connect before the socket exists.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit in each branch, so it never returns into the test framework.
  // The codes 3 to 7 tell which step failed.
  if (pid == 0) {
    // The group has to change first, because after setuid the process no longer has the right to
    // do it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) ::_exit(4);
    (void)::write(ready[1], "r", 1);
    pollfd p{s, POLLIN, 0};
    // The waits in the child are limited to 5 s each, so it ends by itself if the parent never
    // connects.
    if (::poll(&p, 1, 5000) <= 0) ::_exit(5);
    const int c = ::accept(s, nullptr, nullptr);
    char buf[16];
    p = pollfd{c, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) ::_exit(6);
    ::_exit(::recv(c, buf, sizeof buf, 0) == 0 ? 0 : 7);  // 0: closed with nothing sent
  }
  ::close(ready[1]);
  char r = 0;
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 5000), 0);
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);
  std::string error;
  EXPECT_FALSE(attach_gateway(path, AttachClaims{}, error));
  EXPECT_EQ(error, "the gateway on " + path + " runs as uid 65534, not as this user (0)");
  int status = 0;
  // Waits up to 500 times 10 ms, about 5 s, without blocking. The loop also ends when the child
  // has been collected, with its exit status in status.
  for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(10000);
  // If the loop already collected the child, this call returns -1 and not 0, so the kill is
  // skipped and the status stays. A child that had to be killed did not exit normally and fails
  // the last check.
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace quovix::live
