// The status file: where it is made and what it refuses, the fresh image, publication of
// the session's figures at their documented offsets, and readers that never take a torn
// copy (a thread, and a forked process with its own mapping).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/live/control_params.hpp"
#include "quovix/live/status_file.hpp"
#include "quovix/log/logger.hpp"
#include "status_test_support.hpp"
#include "support/log_capture.hpp"

namespace quovix::live {
namespace {

using ::quovix::test::drain_log;

using test::at;

// Drives the status file from creation through publication to reading, and checks raw bytes at
// fixed offsets so that a shift in the layout fails even when writer and reader agree. The file is
// an 8-byte sequence word followed by the record; a publication moves the sequence on by 2, and a
// reader refuses a copy while it is odd. Published gathers an engine block, venues, tables and
// callbacks with mostly distinct numbers, which makes a swapped field visible. The last test
// publishes continuously while a thread and a forked process read the same file.
struct TempDir {
  std::string path;
  TempDir() {
    std::string pattern = "/tmp/qvstat_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // path may be copied from pattern only after the call.
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::filesystem::remove_all(path, ignored);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(StatusFile, Path) {
  // An empty configured path selects the default built from the engine name; a given path is used
  // as it stands and the name plays no part.
  EXPECT_EQ(status_file_path("", "mm1"), "/dev/shm/quovix-mm1.status");
  EXPECT_EQ(status_file_path("/run/x.status", "mm1"), "/run/x.status");
}

TEST(StatusFile, FreshImage) {
  TempDir dir;
  const std::string path = dir.file("s.status");
  // Empties the captured log so that the search below sees what creation itself wrote.
  drain_log();
  StatusMapping m;
  ASSERT_TRUE(create_status_file(path, false, "mm1", m));
  EXPECT_TRUE(m.mapped());
  EXPECT_EQ(m.path(), path);
  const std::string log = drain_log();
  EXPECT_NE(log.find("status: " + path + " (watch with quovix-top --path " + path + ")"),
            std::string::npos)
      << log;

  const std::string bytes = file_bytes(path);
  ASSERT_EQ(bytes.size(), 128'784u);
  // The expected image starts as zeros, including the sequence word at 0, and then receives the
  // few fields whose fresh value is not zero.
  std::string want(128'784, '\0');
  std::memcpy(want.data() + 8, "QVSSTAT1", 8);
  want[16] = 21;
  // Eight 0xFF bytes are the int64 value -1, read back below as bucket_tokens.
  std::memset(want.data() + 472, 0xFF, 8);
  // Two int64 ages per perpetual block, at +80 and +88, start as -1. For r = 1 the block begins at
  // 8984, so bytes 9064 to 9079 are set.
  for (std::size_t r = 0; r < 32; ++r) std::memset(want.data() + 8880 + 104 * r + 80, 0xFF, 16);
  // Unused instrument blocks are not all zero either: the bytes at +179, the bid's obstacle, and
  // at +331 start as 1.
  for (std::size_t k = 0; k < 256; ++k) {
    want[31504 + 376 * k + 179] = 1;
    want[31504 + 376 * k + 331] = 1;
  }
  for (std::size_t i = 0; i < want.size(); ++i) {
    // A fatal check ends the comparison at the first differing byte, where a non-fatal one could
    // print over a hundred thousand failures after a layout shift.
    ASSERT_EQ(static_cast<uint8_t>(bytes[i]), static_cast<uint8_t>(want[i])) << "byte " << i;
  }
  StatusSnapshot copy;
  ASSERT_TRUE(read_status_file(m.data(), copy));
  EXPECT_EQ(copy.state, 0);
  EXPECT_EQ(copy.bucket_tokens, -1);
}

TEST(StatusFile, RecreateTruncatesAndReinitialises) {
  TempDir dir;
  const std::string path = dir.file("s.status");
  { std::ofstream(path, std::ios::binary) << std::string(200'000, 'x'); }
  StatusMapping m;
  // The old content is longer than a status file, so creation has to cut the tail as well as
  // overwrite the front.
  ASSERT_TRUE(create_status_file(path, false, "mm1", m));
  uint8_t* first = m.data();
  // Byte 48 holds the session state. Writing it through the mapping changes the file itself, and
  // the second creation must bring it back to 0, or a watcher would take the new session for an
  // ended one.
  first[48] = 3;  // as a stopped session leaves it
  ASSERT_TRUE(create_status_file(path, false, "mm1", m));
  const std::string bytes = file_bytes(path);
  ASSERT_EQ(bytes.size(), 128'784u);
  EXPECT_EQ(bytes[48], 0);
  EXPECT_EQ(bytes[100], 0);
}

TEST(StatusFile, NoStatusTouchesNothing) {
  TempDir dir;
  const std::string path = dir.file("s.status");
  StatusMapping m;
  // The second argument turns the status file off: the call returns false, creates nothing, and
  // below leaves an existing file's content alone.
  EXPECT_FALSE(create_status_file(path, true, "mm1", m));
  EXPECT_FALSE(std::filesystem::exists(path));
  { std::ofstream(path) << "keep"; }
  EXPECT_FALSE(create_status_file(path, true, "mm1", m));
  EXPECT_EQ(file_bytes(path), "keep");
  EXPECT_FALSE(m.mapped());
}

TEST(StatusFile, RefusesWhatIsNotTheUsersOwnFile) {
  TempDir dir;
  const std::string victim = dir.file("victim");
  { std::ofstream(victim) << "precious"; }
  const std::string link = dir.file("link.status");
  // The link points at a file with content, so following it would show as damage to victim at the
  // end of the test.
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  const std::string sub = dir.file("sub.status");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);

  const struct {
    std::string path;
    std::string reason;
  } cases[] = {{link, "open: Too many levels of symbolic links"}, {sub, "open: Is a directory"}};
  // Both refusals must be logged with the system's error text and leave the mapping empty. The
  // first text is ELOOP, which Linux open returns for a symbolic link in the last path component
  // under O_NOFOLLOW.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    drain_log();
    StatusMapping m;
    EXPECT_FALSE(create_status_file(c.path, false, "mm1", m));
    EXPECT_FALSE(m.mapped());
    const std::string log = drain_log();
    EXPECT_NE(log.find("status file " + c.path + " unavailable: " + c.reason), std::string::npos)
        << log;
    // A publication without a file only refreshes the record.
    auto record = test::fresh_snapshot();
    // Callbacks, venues and tables stay unset here, so publish_status has to cope with their
    // absence as well as with an unmapped file.
    StatusPublication p;
    p.record = record.get();
    p.mapping = &m;
    publish_status(p, StatusState::running);
    EXPECT_EQ(record->state, 1);
  }
  EXPECT_EQ(file_bytes(victim), "precious");
}

TEST(StatusFile, RefusesAnotherUsersFile) {
  // Changing a file's owner to another user needs privilege, so an ordinary run skips this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to uid 65534";
  TempDir dir;
  const std::string path = dir.file("other.status");
  { std::ofstream(path) << "theirs"; }
  // Root can normally open this file for writing in spite of its owner, so the refusal has to come
  // from an ownership check and not from a permission error.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  drain_log();
  StatusMapping m;
  EXPECT_FALSE(create_status_file(path, false, "mm1", m));
  const std::string log = drain_log();
  EXPECT_NE(log.find("status file " + path + " unavailable: " + path +
                     " is not a regular file owned by this user"),
            std::string::npos)
      << log;
  // The content survives, which shows that ownership is checked before anything is truncated.
  EXPECT_EQ(file_bytes(path), "theirs");
}

TEST(StatusFile, DefaultPathUnderDevShm) {
  // The process id in the name keeps test programs running at the same time from sharing one file
  // in /dev/shm.
  const std::string name = std::string("qvtest-").append(std::to_string(::getpid()));
  const std::string path = status_file_path("", name);
  StatusMapping m;
  if (!create_status_file("", false, name, m)) GTEST_SKIP() << "no writable /dev/shm";
  EXPECT_EQ(m.path(), "/dev/shm/quovix-" + name + ".status");
  m.unmap();
  EXPECT_TRUE(std::filesystem::exists(path));  // unmapping leaves the file
  // The file lies outside any TempDir, so the test has to delete it itself.
  std::filesystem::remove(path);
}

TEST(StatusRecord, Preparation) {
  auto r = std::make_unique<StatusSnapshot>();
  // A non-zero fill makes a byte that preparation forgets to clear show up in the checks below.
  std::memset(r.get(), 0x5A, sizeof *r);
  StatusIdentity id;
  id.session = 77;
  id.started = 123;
  // Forty characters overflow the 32-byte engine field, which must keep 31 of them and a
  // terminating zero.
  const std::string long_name(40, 'e');
  id.engine = long_name;
  id.strategy = "grid";
  id.dry_run = true;
  // More venues than the record has blocks for: 11 is stored as 8 at file offset 50.
  id.venues = 11;
  prepare_status_record(*r, id);
  const auto* b = reinterpret_cast<const uint8_t*>(r.get());  // record offset = file - 8
  EXPECT_EQ(std::memcmp(b, "QVSSTAT1", 8), 0);
  EXPECT_EQ(at<uint32_t>(b, 16 - 8), 21u);
  EXPECT_EQ(at<uint32_t>(b, 20 - 8), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(at<uint64_t>(b, 24 - 8), 77u);
  EXPECT_EQ(at<int64_t>(b, 32 - 8), 123);
  EXPECT_EQ(b[49 - 8], 1);
  EXPECT_EQ(b[50 - 8], 8);
  EXPECT_EQ(b[54 - 8], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 72 - 8), 32),
            std::string(31, 'e') + '\0');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 104 - 8)), "grid");
  EXPECT_EQ(at<int64_t>(b, 472 - 8), -1);
  EXPECT_EQ(b[864 - 8], 0);  // the 0x5A fill is gone
}

// An engine block with every figure the file carries set to a value of its own.
std::unique_ptr<EngineStatus> busy_engine() {
  auto e = std::make_unique<EngineStatus>();
  // Has to run before the assignments, which would otherwise be overwritten. Fields left alone
  // depend on it: the second instrument row is later expected to hold the preset 1 at +331.
  preset_status_defaults(*e);
  EngineCounters& c = e->counters;
  c.events = 101;
  c.book_updates = 102;
  c.new_orders = 103;
  c.cancels = 104;
  c.replaces = 105;
  c.fills = 106;
  c.risk_rejects = 107;
  c.realized = 108;
  c.unrealized = -109;
  c.fees = 110;
  c.funding = 111;
  c.venue_rejects = 112;
  c.quotes_withheld_balance = 113;
  // Code 13, with count 1, is the smallest of the seven and therefore the one that does not fit
  // into the six published entries.
  const uint64_t risk[] = {5, 9, 9, 1, 7, 3, 2};  // codes 10.. : two of the same count
  for (std::size_t i = 0; i < std::size(risk); ++i) c.risk_rejects_by_code[10 + i] = risk[i];
  c.venue_rejects_by_code[65] = 4;
  e->kill_trips = 114;
  e->venue_kills = 115;
  // Bit 0 stands for the account and bit v + 1 for venue v, so 5 marks venue 1 as killed and
  // leaves venue 0 alone.
  e->kill_flags = 1u | 4u;  // the account and venue 1
  e->kill_reason = 2;
  e->flatten_state = 1;
  e->flatten_left = 116;
  e->flatten_orders = 117;
  e->venue_kill_reasons[1] = 6;
  e->presence_ns = 118;
  e->two_sided_ns = 119;
  e->order_tokens = 120;
  e->ns_to_token = 121;
  e->orders_per_sec = 122;
  e->burst = 123;
  e->param_updates = 124;
  e->control_param_seq = 125;
  e->param_seq = 126;
  e->param_ns = 127;
  e->param_origin = 1;
  std::strcpy(e->param_source, "scheduled:drain");
  e->instrument_count = 2;
  // Row 0 carries instrument id 1, so the published symbol shows whether the lookup goes by id or,
  // wrongly, by row number.
  e->instruments[0].instrument = 1;
  e->instruments[0].position = 128;
  e->instruments[0].bid.obstacle = 8;
  e->instruments[1].instrument = 99;  // not in the table
  e->underlyings[0] = {129, 130, 1, {}};
  e->underlyings[1] = {131, 0, 0, {}};
  e->balance_count = 1;
  e->balances[0].amounts[0] = 132;
  e->balances[0].amounts[4] = 133;
  std::strcpy(e->balances[0].name, "USDT");
  e->balances[0].venue = 1;
  e->balances[0].margin_account = 1;
  e->balances[0].balance_known = 1;
  e->balances[0].available = 134;
  e->perp_count = 2;
  StatusPerp& p = e->perps[0];
  p.mark = 135;
  p.index = 136;
  // Published as an integer with eight decimals: 0.0001 becomes 10,000.
  p.funding_rate = 0.0001;
  p.funding_interval_ns = 137;
  p.next_funding_ns = 138;
  p.open_interest = 139;
  p.mark_age_ns = 140;
  p.index_age_ns = 141;
  p.funding_age_ns = 142;
  p.instrument = 0;
  p.venue = 1;
  p.valued = 1;
  p.funding_stale = 1;
  // A rate that is not a number must be published as 0 with funding age -1, in spite of the age of
  // 5 set here. Instrument 500 is not in the table either, so its symbol becomes "?".
  e->perps[1].funding_rate = std::numeric_limits<double>::quiet_NaN();
  e->perps[1].funding_age_ns = 5;
  e->perps[1].instrument = 500;
  // Five of the seven members reach the file, packed into 40 bytes per histogram. The zeros in
  // third and seventh place have no slot, so 145 directly follows 144. Histogram 6 starts at 584 +
  // 6 * 40 = 824.
  e->latency.histograms[0] = {143, 144, 0, 145, 146, 147, 0};
  e->latency.histograms[6] = {148, 149, 0, 150, 151, 152, 0};
  return e;
}

InstrumentTable two_instruments() {
  InstrumentTable t;
  t.count = 2;
  const char* symbols[] = {"BTCUSDT", "ETHUSDT-PERPETUAL-LONG"};
  for (uint32_t i = 0; i < 2; ++i) {
    t.instruments[i].id = i;
    // Cuts the 22-character second symbol to 20, "ETHUSDT-PERPETUAL-LO". memcpy adds no
    // terminator, so symbol_len has to carry the length.
    const std::size_t n = std::strlen(symbols[i]) < 20 ? std::strlen(symbols[i]) : 20;
    std::memcpy(t.instruments[i].symbol, symbols[i], n);
    t.instruments[i].symbol_len = static_cast<uint8_t>(n);
  }
  return t;
}

// A complete publication with its sources. The record, mapping, table and latch are reached
// through pointers in p, and the engine callback captures this, so an instance must stay where it
// was built. Tests may alter the sources between publications.
struct Published {
  TempDir dir;
  StatusMapping mapping;
  std::unique_ptr<StatusSnapshot> record = test::fresh_snapshot();
  std::unique_ptr<EngineStatus> engine = busy_engine();
  InstrumentTable table = two_instruments();
  test::StatusVenueDouble v0{"binance-spot-main-account-1"};  // 27 bytes
  test::StatusVenueDouble v1{"okx"};
  std::vector<const venues::Venue*> venue_list{&v0, &v1};
  std::vector<std::string> names{"BTC", "ETH"};
  ParamPublisher params;
  uint8_t latched = 1;
  StatusPublication p;

  Published() {
    // A non-fatal check, because the fatal ASSERT macros return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(create_status_file(dir.file("s.status"), false, "mm1", mapping));
    venues::VenueStatus& s = v1.status;
    s.md_state = 2;
    s.user_state = 3;
    s.order_state = 1;
    s.books_synced = 5;
    s.books_subscribed = 6;
    s.md_msgs = 201;
    s.resyncs = 202;
    s.orders = 203;
    s.cancels = 204;
    s.replaces = 205;
    s.order_events = 206;
    s.reconnects = 207;
    s.rest_errors = 208;
    s.rest_replies = 209;
    s.clock_offset_ms = -210;
    s.rate_refused_weight = 211;
    s.rate_refused_10s = 212;
    s.rate_refused_1m = 213;
    s.rate_refused_1d = 214;
    s.rate_refused_paused = 215;
    s.t2t_all.p50 = 216;
    s.t2t_1m.p99 = 217;
    s.t2t_1h.p99 = 218;
    s.feed[0] = 3;
    s.feed[1] = 1;
    s.feed[2] = 2;
    s.feed[3] = 0x77;  // spare bytes of the section stay out of the file
    const uint64_t packets = 219;
    // The feed section is raw bytes, so memcpy places the 64-bit number without relying on
    // alignment. The section is published at block offset 464 with its inner offsets kept: 8
    // becomes 472 and 232 becomes 696.
    std::memcpy(s.feed + 8, &packets, 8);
    const uint64_t fallback = 220;
    std::memcpy(s.feed + 232, &fallback, 8);
    venues::RateStatus rate = venues::empty_rate_status();
    // The members are window, used, limit and share, with -1 for no share. The file carries used,
    // then the smaller of limit and share, then the limit. Here that gives 7, 30, 50, while the
    // weight line below gives 9, 1200, 1200.
    rate.orders_10s = {10'000, 7, 50, 30};  // share below the limit
    rate.orders_1m = {60'000, 8, 100, -1};  // no share: the limit
    rate.orders_1d = {0, 0, 0, -1};         // no window
    rate.weight = {60'000, 9, 1200, 5000};  // share above the limit
    rate.paused = 1;
    rate.published = 1;
    v1.set_rate(rate);
    params.seq = 221;

    p.record = record.get();
    p.mapping = &mapping;
    // Copies the engine block when called, so a change made to engine after construction shows in
    // the next publication.
    p.engine_status = [this](EngineStatus& out) { std::memcpy(&out, engine.get(), sizeof out); };
    p.treasury = [] { return TreasuryFigures{222, 223, 224, 225, 226, 227, 228, 229, 230, 231}; };
    // Returning false means the venue has no audit figures; venue 1 alone supplies its six counts.
    p.fill_audit = [](std::size_t v, FillAuditCounts& out) {
      if (v != 1) return false;
      out = {232, 233, 234, 235, 236, 237};
      return true;
    };
    p.venues = venue_list;
    p.instruments = &table;
    p.underlyings = names;
    p.params = &params;
    p.latched = &latched;
    p.carried = 238;
    // A fixed clock lets the time at offset 40 be compared exactly.
    p.wall_clock = []() noexcept -> int64_t { return 239; };
  }
};

TEST(StatusPublish, FiguresAtTheirFileOffsets) {
  Published t;
  std::memset(t.record->magic, 0, 12);  // publication writes magic and version over the copy
  publish_status(t.p, StatusState::running);
  publish_status(t.p, StatusState::stopping);
  const uint8_t* f = t.mapping.data();
  // Starting from 0, two publications of two steps each leave the sequence at 4, an even value
  // that readers accept.
  EXPECT_EQ(at<uint64_t>(f, 0), 4u);
  EXPECT_EQ(std::memcmp(f + 8, "QVSSTAT1", 8), 0);
  EXPECT_EQ(at<uint32_t>(f, 16), 21u);
  EXPECT_EQ(at<int64_t>(f, 40), 239);
  EXPECT_EQ(f[48], 2);
  EXPECT_EQ(f[50], 2);  // venues in use
  EXPECT_EQ(f[51], 2);
  EXPECT_EQ(f[52], 1);
  EXPECT_EQ(f[53], 1);
  EXPECT_EQ(at<uint32_t>(f, 56), 116u);
  EXPECT_EQ(at<uint64_t>(f, 64), 117u);
  // Values are the numbers given by busy_engine and Published, so a failing entry leads straight
  // to the field that was misplaced. Offset 232, for instance, must hold the carried figure 238.
  const struct {
    std::size_t offset;
    int64_t value;
  } words[] = {{136, 101},           {144, 102}, {152, 103}, {160, 104}, {168, 105},
               {176, 106},           {184, 107}, {192, 114}, {208, 108}, {216, -109},
               {224, 110},           {232, 238}, {240, 111}, {248, 112}, {256, 113},
               {456, 118},           {464, 119}, {472, 120}, {480, 121}, {496, 124},
               {504, 126},           {512, 127}, {520, 221}, {528, 125}, {584, 143},
               {592, 144},           {600, 145}, {608, 146}, {616, 147}, {584 + 240, 148},
               {584 + 240 + 32, 152}};
  for (const auto& w : words) EXPECT_EQ(at<int64_t>(f, w.offset), w.value) << w.offset;
  EXPECT_EQ(at<uint32_t>(f, 200), 5u);
  EXPECT_EQ(at<uint32_t>(f, 204), 115u);
  EXPECT_EQ(at<uint32_t>(f, 488), 122u);
  EXPECT_EQ(at<uint32_t>(f, 492), 123u);
  EXPECT_EQ(f[536], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f + 544)), "scheduled:drain");

  // Risk reasons: largest first, the lower code first on a tie, six of seven kept.
  const struct {
    uint64_t count;
    uint8_t reason;
  } risk[] = {{9, 11}, {9, 12}, {7, 14}, {5, 10}, {3, 15}, {2, 16}};
  // Entries are 16 bytes, a 64-bit count followed by the reason code in one byte. Six of them end
  // at 360, where the venue rejects begin.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(at<uint64_t>(f, 264 + 16 * i), risk[i].count) << i;
    EXPECT_EQ(f[264 + 16 * i + 8], risk[i].reason) << i;
  }
  EXPECT_EQ(at<uint64_t>(f, 360), 4u);
  EXPECT_EQ(f[368], 65);
  // The entry after the last non-zero reason stays zero, which marks the end of the list.
  EXPECT_EQ(at<uint64_t>(f, 376), 0u);

  // Venue blocks at 864 + 704 v.
  const uint8_t* b0 = f + 864;
  // The 27-byte name is cut to 23 characters so that the 24-byte field still ends in a zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b0), 24),
            std::string("binance-spot-main-accou") + '\0');
  // Venue 0 shares the kill flags word with venue 1, and its own bit is clear.
  EXPECT_EQ(b0[27], 0);
  const uint8_t* b1 = f + 864 + 704;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b1)), "okx");
  EXPECT_EQ(b1[24], 2);
  EXPECT_EQ(b1[25], 3);
  EXPECT_EQ(b1[26], 1);
  EXPECT_EQ(b1[27], 1);  // bit 2 of the kill flags
  EXPECT_EQ(b1[28], 6);
  EXPECT_EQ(at<uint32_t>(b1, 32), 5u);
  EXPECT_EQ(at<uint32_t>(b1, 36), 6u);
  const struct {
    std::size_t offset;
    int64_t value;
  } vwords[] = {{40, 201},       {48, 202},        {56, 203},        {64, 204},      {72, 205},
                {80, 206},       {88, 207},        {96, 208},        {104, 209},     {112, -210},
                {120, 232},      {128, 233},       {136, 234},       {144, 235},     {152, 236},
                {160, 237},      {168 + 8, 7},     {168 + 16, 30},   {168 + 24, 50}, {200 + 8, 8},
                {200 + 16, 100}, {200 + 24, 100},  {232 + 8, 0},     {232 + 16, 0},  {232 + 24, 0},
                {264 + 8, 9},    {264 + 16, 1200}, {264 + 24, 1200}, {304, 211},     {312, 212},
                {320, 213},      {328, 214},       {336, 215},       {352, 216},     {400, 217},
                {440, 218},      {472, 219},       {696, 220}};
  // These offsets count from the start of the venue block, so 472 here is file offset 864 + 704 +
  // 472 = 2040.
  for (const auto& w : vwords) EXPECT_EQ(at<int64_t>(b1, w.offset), w.value) << w.offset;
  EXPECT_EQ(b1[296], 1);  // sending paused
  EXPECT_EQ(b1[297], 1);  // budget active
  EXPECT_EQ(b1[464], 3);
  EXPECT_EQ(b1[465], 1);
  EXPECT_EQ(b1[466], 2);
  // The 0x77 put into the section's spare byte must arrive as 0, so the section is not copied
  // wholesale.
  EXPECT_EQ(b1[467], 0);
  EXPECT_EQ(f[864 + 2 * 704], 0);  // unused block

  // Underlyings at 6496, balances at 6816/6824, perpetuals at 8872/8880.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f + 6496)), "BTC");
  EXPECT_EQ(f[6496 + 16], 1);
  EXPECT_EQ(at<int64_t>(f, 6496 + 24), 129);
  EXPECT_EQ(at<int64_t>(f, 6496 + 32), 130);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f + 6536)), "ETH");
  EXPECT_EQ(f[6536 + 16], 0);
  EXPECT_EQ(f[6576], 0);
  EXPECT_EQ(at<uint32_t>(f, 6816), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f + 6824)), "USDT");
  EXPECT_EQ(f[6824 + 12], 1);
  EXPECT_EQ(f[6824 + 13], 1);
  EXPECT_EQ(f[6824 + 14], 1);
  EXPECT_EQ(at<int64_t>(f, 6824 + 16), 132);
  // Amounts start at +16 with 8 bytes each, which puts amounts[4] at 16 + 4 * 8 = 48.
  EXPECT_EQ(at<int64_t>(f, 6824 + 48), 133);
  EXPECT_EQ(at<int64_t>(f, 6824 + 56), 134);
  EXPECT_EQ(at<uint32_t>(f, 8872), 2u);
  const uint8_t* p0 = f + 8880;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p0)), "BTCUSDT");
  EXPECT_EQ(p0[24], 1);
  EXPECT_EQ(p0[25], 1);
  EXPECT_EQ(p0[26], 0);
  EXPECT_EQ(p0[27], 1);
  // File order differs from the order of assignment in busy_engine: index comes before mark, and
  // the funding age (142) before the index age (141).
  const int64_t perp[] = {136, 135, 10'000, 137, 138, 139, 140, 142, 141};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(at<int64_t>(p0, 32 + 8 * i), perp[i]) << i;
  const uint8_t* p1 = f + 8880 + 104;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p1)), "?");
  EXPECT_EQ(at<int64_t>(p1, 48), 0);   // NaN rate: no rate
  EXPECT_EQ(at<int64_t>(p1, 88), -1);  // and no funding shown
  // The third block is unused and keeps its fresh age of -1, so a reader does not take it for a
  // figure of age zero.
  EXPECT_EQ(at<int64_t>(f, 8880 + 2 * 104 + 80), -1);

  // Treasury at 31424, written field by field.
  EXPECT_EQ(at<uint32_t>(f, 31424), 222u);
  EXPECT_EQ(at<uint32_t>(f, 31428), 223u);
  for (int64_t i = 0; i < 8; ++i) EXPECT_EQ(at<int64_t>(f, 31432 + 8 * i), 224 + i) << i;

  // Instrument blocks at 31504 + 376 k: symbol, then the engine's row.
  EXPECT_EQ(at<uint32_t>(f, 31496), 2u);
  EXPECT_EQ(at<uint32_t>(f, 31500), 0u);
  // The first row's id of 1 selects the table's second symbol.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f + 31504)), "ETHUSDT-PERPETUAL-LO");
  EXPECT_EQ(at<uint32_t>(f, 31504 + 24), 1u);
  EXPECT_EQ(at<int64_t>(f, 31504 + 32), 128);
  EXPECT_EQ(f[31504 + 179], 8);
  EXPECT_EQ(f[31504 + 376], 0);  // id 99: no symbol
  EXPECT_EQ(f[31504 + 376 + 331], 1);

  StatusSnapshot copy;
  ASSERT_TRUE(read_status_file(f, copy));
  // Reads the file back and compares it with the record from events to the end. The header is left
  // out, as this test zeroed its magic and version in the record.
  EXPECT_EQ(
      std::memcmp(&copy.events, &t.record->events, sizeof copy - offsetof(StatusSnapshot, events)),
      0);
}

TEST(StatusPublish, CountsClampAndShrink) {
  Published t;
  // Counts beyond the file's capacity must be cut before rows are written: 300 instruments become
  // 256, and 40 balances or perpetuals become 32.
  t.engine->instrument_count = 300;
  t.engine->balance_count = 40;
  t.engine->perp_count = 40;
  // many owns the venues and list merely points at them, so both have to live until the last
  // publication.
  std::vector<std::unique_ptr<test::StatusVenueDouble>> many;
  std::vector<const venues::Venue*> list;
  for (int i = 0; i < 10; ++i) {
    many.push_back(
        std::make_unique<test::StatusVenueDouble>(std::string("v").append(std::to_string(i))));
    list.push_back(many.back().get());
  }
  t.p.venues = list;
  std::vector<std::string> names(10, "X");
  t.p.underlyings = names;
  publish_status(t.p, StatusState::running);
  const uint8_t* f = t.mapping.data();
  EXPECT_EQ(f[50], 8);
  EXPECT_EQ(at<uint32_t>(f, 6816), 32u);
  EXPECT_EQ(at<uint32_t>(f, 8872), 32u);
  EXPECT_EQ(at<uint32_t>(f, 31496), 256u);
  // The eighth block is the last one: a ninth would start at 864 + 8 * 704 = 6496, on top of the
  // underlyings.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f + 864 + 7 * 704)), "v7");
  // Likewise a ninth underlying would start at 6496 + 8 * 40 = 6816 and overwrite the balance
  // count.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f + 6496 + 7 * 40)), "X");

  // Fewer instruments later: the blocks no longer in use read as fresh ones.
  t.engine->instrument_count = 1;
  // This row lies beyond the new count of 1, so its position must not reach the file even though
  // the engine block holds one.
  t.engine->instruments[1].position = 5;
  publish_status(t.p, StatusState::running);
  EXPECT_EQ(at<uint32_t>(f, 31496), 1u);
  EXPECT_EQ(at<int64_t>(f, 31504 + 376 + 32), 0);
  EXPECT_EQ(f[31504 + 376 + 179], 1);
  // Row 255 was in use in the first publication, so clearing has to reach the old end and not just
  // the next row.
  EXPECT_EQ(f[31504 + 255 * 376 + 331], 1);
}

TEST(StatusPublish, ReaderWaitsOutAnOddSequence) {
  TempDir dir;
  StatusMapping m;
  ASSERT_TRUE(create_status_file(dir.file("s.status"), false, "mm1", m));
  StatusSnapshot copy;
  uint64_t odd = 7;
  std::memcpy(m.data(), &odd, 8);
  // An odd sequence means a publication is under way. With no writer to finish it, the reader must
  // give up at its time limit and not take the copy.
  EXPECT_FALSE(read_status_file(m.data(), copy, 50));
  odd = 8;
  std::memcpy(m.data(), &odd, 8);
  EXPECT_TRUE(read_status_file(m.data(), copy, 50));
  // Offset 8 is the first byte of the magic. An even sequence is not enough; the reader must also
  // reject a file of another kind.
  m.data()[8] = 'X';  // a foreign file
  EXPECT_FALSE(read_status_file(m.data(), copy, 50));
}

// The plain build runs this program too and publishes the full count at full speed, which
// is where a torn copy would show. Under a sanitizer each publication of the 128 KiB
// record costs many times more while two readers spin beside it, and more publications
// find nothing more: ThreadSanitizer reports an unordered word of the copy on the first
// overlap of a read and a write, and AddressSanitizer a copy past the record on the first
// publication.
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kPublications = 1'000;
#elif defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kPublications = 2'000;
#else
constexpr uint64_t kPublications = 100'000;
#endif

// Record n: every word from the session id on is n + its index, so a copy mixing two
// publications shows at once.
void fill_record(StatusSnapshot& r, uint64_t n) {
  // Words 0 and 1 hold the magic, version and process id and are left alone, since the reader
  // needs a valid magic. For n = 5, word 2 becomes 7 and word 3 becomes 8.
  auto* w = reinterpret_cast<uint64_t*>(&r);
  for (std::size_t i = 2; i < kStatusRecordBytes / 8; ++i) w[i] = n + i;
}
bool whole(const StatusSnapshot& r, uint64_t& n) {
  const auto* w = reinterpret_cast<const uint64_t*>(&r);
  // Recovers n from word 2 and holds the rest against it. If word 2 is 7, n is 5 and word 10 must
  // be 15; a 16 there would come from publication 6.
  n = w[2] - 2;
  for (std::size_t i = 3; i < kStatusRecordBytes / 8; ++i) {
    if (w[i] != n + i) return false;
  }
  return true;
}

TEST(StatusPublish, ConcurrentReadersNeverTakeATornCopy) {
  TempDir dir;
  const std::string path = dir.file("s.status");
  StatusMapping m;
  ASSERT_TRUE(create_status_file(path, false, "mm1", m));
  auto record = test::fresh_snapshot();
  // The pattern has to be in the file before a reader starts, because the zeros of a fresh image
  // would fail whole() and be counted as torn.
  fill_record(*record, 0);
  publish_status_record(m.data(), *record);

  // The other process maps the file itself and reads until it sees the last record.
  static StatusSnapshot child_copy;
  // Forked before the reader thread starts, so this test's own thread is not in play at the fork.
  // The child leaves through _exit, which skips the exit handlers and test reporting it inherited
  // from the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(3);
    // A shared read-only mapping of its own, so the child sees the parent's stores through the
    // file and not through inherited memory.
    void* base = ::mmap(nullptr, kStatusFileBytes, PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) ::_exit(3);
    // 60 s without a newer record, not 60 s in all: on a loaded machine the writer's
    // publications alone can take longer than that.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    uint64_t last = 0;
    for (;;) {
      if (read_status_file(static_cast<const uint8_t*>(base), child_copy, 1000)) {
        uint64_t n = 0;
        // A number lower than the last one is an error too: publications may be missed, but must
        // not go backwards.
        if (!whole(child_copy, n) || n < last) ::_exit(1);
        if (n > last) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        last = n;
        // The writer stops after this record, so it stays in the file and even a slow child can
        // reach it.
        if (n == kPublications) ::_exit(0);
      }
      if (std::chrono::steady_clock::now() > deadline) ::_exit(2);
    }
  }

  std::atomic<bool> done{false};
  // Plain integers suffice, because the reader thread alone changes them and the main thread looks
  // at them after join.
  uint64_t accepted = 0;
  uint64_t torn = 0;
  std::thread reader([&] {
    auto copy = std::make_unique<StatusSnapshot>();
    uint64_t last = 0;
    while (!done.load(std::memory_order_acquire)) {
      // A read that times out is not counted; the loop checks done again and retries.
      if (!read_status_file(m.data(), *copy, 1000)) continue;
      uint64_t n = 0;
      if (!whole(*copy, n) || n < last) ++torn;
      last = n;
      ++accepted;
    }
  });
  for (uint64_t n = 1; n <= kPublications; ++n) {
    fill_record(*record, n);
    publish_status_record(m.data(), *record);
  }
  // Set after the last publication. The thread may stop without having seen that record, which is
  // why only the child is required to reach it.
  done.store(true, std::memory_order_release);
  reader.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Comes before the exit code is read, since WEXITSTATUS has meaning only for a normal exit and
  // not for a child ended by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 torn copy, 2 never saw the last record, 3 no mapping";
  EXPECT_EQ(torn, 0u);
  // Guards against an empty success: without one accepted copy, zero torn copies would prove
  // nothing.
  EXPECT_GT(accepted, 0u);
  // The initial record and the loop make kPublications + 1 publications of two steps each, so
  // 100,000 in the loop end at 200,002.
  EXPECT_EQ(at<uint64_t>(m.data(), 0), 2 * (kPublications + 1));
}

}  // namespace
}  // namespace quovix::live
