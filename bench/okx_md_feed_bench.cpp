// The OKX md feed's frame step (OkxMdFeed::on_text: the parse, the seqId chain, the ring
// push, the text levels' upkeep and the CRC-32 over 25 + 25 levels) on a books update of
// 1 and of 50 levels against a book kept at 400 levels a side, beside parse_md_frame alone
// on the same frames and beside a memcpy of the frame (the floor); the checksum of the
// kept book alone shows its share.
//
// Each update sets some sizes and the next sets them back, so the book cycles between two
// states whose checksums are computed here from the check string built as a string; the
// seqId and prevSeqId are rewritten in place (same digit count) so that every push
// continues the chain. A run that leaves the chain or meets a mismatch is reported as an
// error. allocs/op counts operator new calls after the warm-up (ours must show 0).
// BM_PairedOkxFeedUpdate* time the feed's step and the parse alone in alternating blocks
// (paired_bench.hpp), each on its own copy of the frames.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "paired_bench.hpp"
#include "quovix/core/crc32.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/okx/md_frames.hpp"
#include "quovix/venues/okx/okx_md_feed.hpp"

namespace {

using namespace quovix;
using namespace quovix::venues::okx;

constexpr uint8_t kVenue = 4;
constexpr uint32_t kSwap = 0;  // BTC-USDT-SWAP
constexpr std::size_t kDepth = 400;
constexpr uint64_t kFirstSeq = 10'000'000'000;  // 11 digits for the whole run

// Text with the receive buffer's readable bytes behind it.
struct Padded {
  std::string bytes;
  std::size_t len = 0;
  Padded() = default;
  explicit Padded(const std::string& t) : bytes(t), len(t.size()) {
    bytes.append(kMdFramePadding, ']');
  }
};

void allocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] =
      double(quovix::bench::allocations() - before) / double(state.iterations());
}

// ---- the book and its frames ----

struct Level {
  std::string px;
  std::string sz;
};

// Both sides on the 0.1 tick around 96500.15, sizes in contracts.
struct Book {
  std::vector<Level> bids;
  std::vector<Level> asks;

  Book() {
    for (std::size_t i = 0; i < kDepth; ++i) {
      bids.push_back({tenths(965001 - int64_t(i)), std::to_string(1 + (i * 7919) % 4000)});
      asks.push_back({tenths(965002 + int64_t(i)), std::to_string(1 + (i * 104729) % 4000)});
    }
  }
  static std::string tenths(int64_t t) {
    return std::to_string(t / 10) + "." + std::to_string(t % 10);
  }
  // The venue's checksum of this state, as it prints it (signed 32 bits).
  int32_t checksum() const {
    std::string s;
    for (std::size_t i = 0; i < 25; ++i) {
      s += (s.empty() ? "" : ":") + bids[i].px + ":" + bids[i].sz;
      s += ":" + asks[i].px + ":" + asks[i].sz;
    }
    return static_cast<int32_t>(crc32_update(s.data(), s.size(), 0));
  }
};

std::string side_json(const std::vector<Level>& side) {
  std::string s = "[";
  for (std::size_t i = 0; i < side.size(); ++i) {
    if (i != 0) s += ',';
    s += "[\"" + side[i].px + "\",\"" + side[i].sz + "\",\"0\",\"" + std::to_string(1 + i % 23) +
         "\"]";
  }
  return s + "]";
}

std::string books_frame(const char* action, const std::vector<Level>& bids,
                        const std::vector<Level>& asks, int32_t checksum, const char* prev,
                        uint64_t seq) {
  return std::string(R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":")") + action +
         R"(","data":[{"asks":)" + side_json(asks) + R"(,"bids":)" + side_json(bids) +
         R"(,"ts":"1734567890123","checksum":)" + std::to_string(checksum) + R"(,"prevSeqId":)" +
         prev + R"(,"seqId":)" + std::to_string(seq) + "}]}";
}

// An update frame whose prevSeqId and seqId are rewritten per use.
struct SeqFrame {
  Padded f;
  std::size_t prev_at = 0;
  std::size_t seq_at = 0;

  explicit SeqFrame(const std::string& text) : f(text) {
    prev_at = f.bytes.find("\"prevSeqId\":") + 12;
    seq_at = f.bytes.find("\"seqId\":") + 8;
  }
  void set(uint64_t prev, uint64_t seq) {
    write(prev_at, prev);
    write(seq_at, seq);
  }
  void write(std::size_t at, uint64_t v) {
    for (std::size_t i = 11; i-- > 0; v /= 10) f.bytes[at + i] = char('0' + v % 10);
  }
};

// The snapshot, then two updates of n levels (n / 2 a side, every other level from the
// touch): the first sets new sizes, the second the snapshot's again.
struct Frames {
  Padded snapshot;
  std::vector<SeqFrame> updates;

  explicit Frames(std::size_t n) {
    Book book;
    snapshot =
        Padded(books_frame("snapshot", book.bids, book.asks, book.checksum(), "-1", kFirstSeq));
    const std::size_t per_side = n == 1 ? 0 : n / 2;
    std::vector<Level> bids_a, asks_a, bids_b, asks_b;
    Book changed = book;
    if (n == 1) {
      changed.bids[0].sz = "777";
      bids_a.push_back(changed.bids[0]);
      bids_b.push_back(book.bids[0]);
    }
    for (std::size_t k = 0; k < per_side; ++k) {
      const std::size_t i = 2 * k;
      changed.bids[i].sz = std::to_string(5000 + k);
      changed.asks[i].sz = std::to_string(6000 + k);
      bids_a.push_back(changed.bids[i]);
      asks_a.push_back(changed.asks[i]);
      bids_b.push_back(book.bids[i]);
      asks_b.push_back(book.asks[i]);
    }
    updates.emplace_back(
        books_frame("update", bids_a, asks_a, changed.checksum(), "10000000000", kFirstSeq));
    updates.emplace_back(
        books_frame("update", bids_b, asks_b, book.checksum(), "10000000000", kFirstSeq));
  }
};

struct FeedRig {
  FeedRig() : ring(make_msg_ring(std::size_t{1} << 22)) {
    writer.ring = ring.get();
    (void)index.insert(kVenue, kSwap, "BTC-USDT-SWAP");
    feed = std::make_unique<OkxMdFeed>(index, kVenue, "okx", &writer, nullptr, nullptr,
                                       std::size_t{1} << 20);
    feed->add_book(kSwap, "BTC-USDT-SWAP");
    feed->arm_all(1);
  }
  void drain() {
    while (ring->front() != nullptr) ring->pop();
  }
  InstrumentIndex index;
  std::unique_ptr<MsgRing> ring;
  RingWriter writer;
  std::unique_ptr<OkxMdFeed> feed;
};

// ---- ours: the feed's frame step ----

// The feed synced on the snapshot and warmed by one pass of each update; push() gives it
// the next update of the chain.
struct FeedStep {
  Frames frames;
  std::unique_ptr<FeedRig> rig = std::make_unique<FeedRig>();
  int64_t now = 2;
  uint64_t seq = kFirstSeq;
  uint64_t pushed = 0;

  explicit FeedStep(std::size_t levels) : frames(levels) {
    rig->feed->on_text(frames.snapshot.len, frames.snapshot.bytes.data(), ++now);
    for (SeqFrame& u : frames.updates) {
      u.set(seq, seq + 1);
      ++seq;
      rig->feed->on_text(u.f.len, u.f.bytes.data(), ++now);
    }
    rig->drain();
  }
  const MdParseResult& push() noexcept {
    SeqFrame& u = frames.updates[pushed++ & 1];
    u.set(seq, seq + 1);
    ++seq;
    return rig->feed->on_text(u.f.len, u.f.bytes.data(), ++now);
  }
  // As a paired step: the engine's side pops the ring every 1024 frames, inside the
  // clock, so that it never fills.
  bool operator()() noexcept {
    const MdParseResult& r = push();
    if ((pushed & 1023) == 0) rig->drain();
    return r.status == kMdEvents;
  }
  // The book still on the chain with every checksum good, and every push checked.
  bool kept() const {
    const OkxBookState* book = rig->feed->book(kSwap);
    const OkxMdCounters& c = rig->feed->counters();
    return book->sync.synced() && book->sync.update_id() == seq && book->checksum_valid &&
           c.checksum_mismatches == 0 && c.malformed == 0 && c.events_dropped == 0 &&
           book->levels.bid_count == kDepth && book->levels.ask_count == kDepth &&
           c.books_checked == pushed + 3;
  }
};

void feed_updates(benchmark::State& state, std::size_t levels) {
  FeedStep step(levels);
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    const MdParseResult& r = step.push();
    benchmark::DoNotOptimize(&r);
    if ((step.pushed & 2047) == 0) {
      state.PauseTiming();
      step.rig->drain();
      state.ResumeTiming();
    }
  }
  allocs(state, before);
  if (!step.kept()) state.SkipWithError("the book left the chain or failed its checksum");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(step.frames.updates[0].f.len));
}

void BM_OkxFeedUpdate1(benchmark::State& s) { feed_updates(s, 1); }
void BM_OkxFeedUpdate50(benchmark::State& s) { feed_updates(s, 50); }
BENCHMARK(BM_OkxFeedUpdate1);
BENCHMARK(BM_OkxFeedUpdate50);

// ---- baseline: the parser alone on the same frames ----

// Its own copy of the frames (their sequence numbers stay as set here).
struct ParseStep {
  Frames frames;
  InstrumentIndex index;
  std::unique_ptr<MdFeedState> md;
  uint8_t* events =
      static_cast<uint8_t*>(::operator new (kMdEventBufferBytes, std::align_val_t{64}));
  uint64_t n = 0;
  bool read_all = true;

  explicit ParseStep(std::size_t levels) : frames(levels) {
    (void)index.insert(kVenue, kSwap, "BTC-USDT-SWAP");
    md = std::make_unique<MdFeedState>(index, kVenue, std::size_t{1} << 20);
    for (SeqFrame& u : frames.updates) {
      u.set(kFirstSeq, kFirstSeq + 1);
      read_all = read_all && parse(u).status == kMdEvents;
    }
  }
  ~ParseStep() { ::operator delete (events, std::align_val_t{64}); }
  ParseStep(const ParseStep&) = delete;
  ParseStep& operator=(const ParseStep&) = delete;

  MdParseResult parse(const SeqFrame& u) noexcept {
    return parse_md_frame(*md, u.f.len, u.f.bytes.data(), 1, 2, events, kMdEventBufferBytes);
  }
  MdParseResult next() noexcept { return parse(frames.updates[n++ & 1]); }
  bool operator()() noexcept {
    const MdParseResult r = next();
    benchmark::DoNotOptimize(events);
    return r.status == kMdEvents;
  }
};

void parse_only(benchmark::State& state, std::size_t levels) {
  ParseStep step(levels);
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    const MdParseResult r = step.next();
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(step.events);
  }
  allocs(state, before);
  if (!step.read_all || step.md->stats.malformed != 0) {
    state.SkipWithError("the frame was not read");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(step.frames.updates[0].f.len));
}

void BM_OkxParseOnlyUpdate1(benchmark::State& s) { parse_only(s, 1); }
void BM_OkxParseOnlyUpdate50(benchmark::State& s) { parse_only(s, 50); }
BENCHMARK(BM_OkxParseOnlyUpdate1);
BENCHMARK(BM_OkxParseOnlyUpdate50);

// ---- the feed's step and the parse alone paired (paired_bench.hpp) ----

void paired_feed(benchmark::State& state, std::size_t levels) {
  auto ours = std::make_unique<FeedStep>(levels);
  auto base = std::make_unique<ParseStep>(levels);
  if (!ours->kept() || !base->read_all) {
    state.SkipWithError("the frames were not read");
    return;
  }
  quovix::bench::run_paired_counted(state, *ours, *base);
  if (!ours->kept() || base->md->stats.malformed != 0) {
    state.SkipWithError("the book left the chain or failed its checksum");
  }
}

void BM_PairedOkxFeedUpdate1(benchmark::State& s) { paired_feed(s, 1); }
void BM_PairedOkxFeedUpdate50(benchmark::State& s) { paired_feed(s, 50); }
BENCHMARK(BM_PairedOkxFeedUpdate1);
BENCHMARK(BM_PairedOkxFeedUpdate50);

// ---- the checksum alone: okx_book_checksum over the kept book's 25 + 25 levels ----

void BM_OkxBookChecksum400(benchmark::State& state) {
  Frames frames(1);
  auto rig = std::make_unique<FeedRig>();
  rig->feed->on_text(frames.snapshot.len, frames.snapshot.bytes.data(), 2);
  const OkxBookState& book = *rig->feed->book(kSwap);
  if (!book.checksum_valid || book.levels.bid_count != kDepth) {
    state.SkipWithError("the snapshot was not kept");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(book.levels.checksum());
}
BENCHMARK(BM_OkxBookChecksum400);

// ---- floor: copying the frame once ----

void copy_floor(benchmark::State& state, std::size_t levels) {
  Frames frames(levels);
  const std::string& text = frames.updates[0].f.bytes;
  const std::size_t len = frames.updates[0].f.len;
  std::vector<char> to(len);
  for (auto _ : state) {
    std::memcpy(to.data(), text.data(), len);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

void BM_OkxMemcpyUpdate1(benchmark::State& s) { copy_floor(s, 1); }
void BM_OkxMemcpyUpdate50(benchmark::State& s) { copy_floor(s, 50); }
BENCHMARK(BM_OkxMemcpyUpdate1);
BENCHMARK(BM_OkxMemcpyUpdate50);

}  // namespace
