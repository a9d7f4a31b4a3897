// Parameter updates from the control socket: the 448-byte message as bytes, refusals that
// change nothing, sequence numbers without gaps, a full ring and a closed publisher.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "control_test_support.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/core/param_table.hpp"
#include "quovix/live/control_params.hpp"
#include "quovix/live/control_plane.hpp"

namespace quovix::live {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using test::u16_at;
using test::u32_at;
using test::u64_at;

constexpr uint64_t kBlockBytes = 24;

ParamDescriptor param(const char* name, ParamKind kind, uint32_t offset) {
  ParamDescriptor d;
  d.name = name;
  d.kind = static_cast<uint8_t>(kind);
  d.offset = offset;
  return d;
}

uint8_t* new_block() {
  auto* b = new uint8_t[kBlockBytes];
  std::memset(b, 0, kBlockBytes);
  return b;
}
void free_block(uint8_t* b) { delete[] b; }

double double_at(const uint8_t* p, std::size_t at) {
  double x;
  std::memcpy(&x, p + at, 8);
  return x;
}
int64_t int_at(const uint8_t* p, std::size_t at) { return static_cast<int64_t>(u64_at(p, at)); }

// spread (double at 0, 0..100), size (int at 8, 1..1000), on (bool at 16); the check
// refuses a size above 500 when spread is above 50.
struct Publisher : ::testing::Test {
  std::unique_ptr<ParamTable> table;
  MsgRing ring{4096};
  ParamPublisher pub;

  explicit Publisher(bool per_instrument = false, std::size_t sets = 1) {
    ParamDescriptor spread = param("spread", ParamKind::Double, 0);
    spread.has_min_double = spread.has_max_double = true;
    spread.max_double = 100;
    ParamDescriptor size = param("size", ParamKind::Int, 8);
    size.has_min_int = size.has_max_int = true;
    size.min_int = 1;
    size.max_int = 1000;
    table = std::make_unique<ParamTable>(
        std::vector<ParamDescriptor>{spread, size, param("on", ParamKind::Bool, 16)},
        kBlockBytes);
    pub.publish = &MsgRing::try_push_sink;
    pub.publish_context = &ring;
    pub.table = table.get();
    pub.clone = [](const uint8_t* set) {
      uint8_t* b = new_block();
      std::memcpy(b, set, kBlockBytes);
      return b;
    };
    pub.destroy = &free_block;
    pub.check = [](std::string& error, const uint8_t* set) {
      if (double_at(set, 0) > 50 && int_at(set, 8) > 500) error = "too wide for that size";
    };
    pub.per_instrument = per_instrument;
    for (std::size_t i = 0; i < sets; ++i) {
      uint8_t* b = new_block();
      const int64_t size_value = 10;
      std::memcpy(b + 8, &size_value, 8);
      pub.sets.push_back({&free_block, b});
    }
  }

  std::string take() {
    const uint8_t* p = ring.front();
    if (p == nullptr) return {};
    std::string bytes(reinterpret_cast<const char*>(p), u32_at(p, 0));
    ring.pop();
    return bytes;
  }

  std::string refusal(const Pairs& pairs, uint32_t instrument = 4294967295u) {
    try {
      validate_param_request(pub, pairs, instrument, "");
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "(accepted)";
  }
};

struct PerInstrument : Publisher {
  PerInstrument() : Publisher(true, 2) {}
};

TEST_F(Publisher, PublishesOneUpdateAtTheDocumentedOffsets) {
  const int64_t before = wall_clock_ns();
  ASSERT_EQ(validate_param_request(pub, {{"size", "25"}, {"spread", "1.5"}, {"on", "true"}},
                                   4294967295u, "manual"),
            1u);
  const std::string m = take();
  ASSERT_EQ(m.size(), 448u);
  const auto* p = reinterpret_cast<const uint8_t*>(m.data());
  EXPECT_EQ(u32_at(p, 0), 448u);
  EXPECT_EQ(p[4], 26);
  EXPECT_EQ(p[5], 1);
  EXPECT_EQ(p[6], 255);
  EXPECT_EQ(p[7], 1);
  EXPECT_EQ(u32_at(p, 8), 4294967295u);
  EXPECT_GE(int_at(p, 40), before);
  EXPECT_EQ(u32_at(p, 64), 3u);
  EXPECT_EQ(p[68], 1);
  EXPECT_EQ(u64_at(p, 72), 1u);
  EXPECT_EQ(u16_at(p, 80), 1);  // size's row
  EXPECT_EQ(u16_at(p, 82), 0);  // spread's
  EXPECT_EQ(u16_at(p, 84), 2);  // on's
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 144), 6), "manual");
  for (std::size_t i = 150; i < 192; ++i) EXPECT_EQ(p[i], 0) << i;
  EXPECT_EQ(int_at(p, 192), 25);
  EXPECT_EQ(double_at(p, 200), 1.5);
  EXPECT_EQ(u64_at(p, 208), 1u);
  for (std::size_t i = 216; i < 448; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(int_at(pub.sets[0].block, 8), 25);
  EXPECT_EQ(double_at(pub.sets[0].block, 0), 1.5);
  EXPECT_EQ(pub.seq, 1u);
}

TEST_F(Publisher, RefusalsNameTheProblemAndChangeNothing) {
  Pairs thirty_three(33, {"size", "2"});
  EXPECT_EQ(refusal(thirty_three), "at most 32 parameters per update, got 33");
  EXPECT_EQ(refusal({{"nope", "1"}}), "unknown parameter 'nope'");
  EXPECT_EQ(refusal({{"size", "2"}, {"spread", "1"}, {"size", "3"}}),
            "parameter 'size' given twice");
  EXPECT_TRUE(refusal({{"size", "5000"}}).starts_with("parameter 'size': ")) << refusal({{"size", "5000"}});
  EXPECT_TRUE(refusal({{"on", "maybe"}}).starts_with("parameter 'on': "));
  EXPECT_EQ(refusal({{"spread", "60"}, {"size", "600"}}), "too wide for that size");
  EXPECT_EQ(refusal({{"size", "2"}}, 0),
            "the strategy keeps one parameter set for all instruments; publish without an "
            "instrument");
  EXPECT_EQ(int_at(pub.sets[0].block, 8), 10);
  EXPECT_EQ(pub.seq, 0u);
  EXPECT_TRUE(take().empty());
}

TEST_F(Publisher, ThirtyTwoPairsAreAccepted) {
  std::vector<ParamDescriptor> many;
  for (int i = 0; i < 32; ++i) {
    many.push_back(param(("p" + std::to_string(i)).c_str(), ParamKind::Int,
                         static_cast<uint32_t>(8 * (i % 3))));
  }
  ParamTable wide(std::move(many), kBlockBytes);
  pub.table = &wide;
  pub.check = nullptr;
  Pairs pairs;
  for (int i = 0; i < 32; ++i) pairs.emplace_back("p" + std::to_string(i), std::to_string(i));
  EXPECT_EQ(validate_param_request(pub, pairs, 4294967295u, ""), 1u);
  const std::string m = take();
  EXPECT_EQ(u32_at(reinterpret_cast<const uint8_t*>(m.data()), 64), 32u);
  EXPECT_EQ(u16_at(reinterpret_cast<const uint8_t*>(m.data()), 80 + 2 * 31), 31);
  pub.table = table.get();
}

TEST_F(Publisher, SequenceHasNoGapAcrossARefusalAndADrop) {
  EXPECT_EQ(validate_param_request(pub, {{"size", "2"}}, 4294967295u, ""), 1u);
  EXPECT_THROW(validate_param_request(pub, {{"nope", "1"}}, 4294967295u, ""),
               std::invalid_argument);
  pub.publish = [](void*, const void*) { return false; };  // the ring is full
  EXPECT_EQ(validate_param_request(pub, {{"size", "3"}}, 4294967295u, ""), 0u);
  EXPECT_EQ(pub.dropped, 1u);
  EXPECT_EQ(int_at(pub.sets[0].block, 8), 2);  // the dropped update left the set alone
  pub.publish = &MsgRing::try_push_sink;
  EXPECT_EQ(validate_param_request(pub, {{"size", "4"}}, 4294967295u, ""), 2u);
  EXPECT_EQ(u64_at(reinterpret_cast<const uint8_t*>(take().data()), 72), 1u);
  EXPECT_EQ(u64_at(reinterpret_cast<const uint8_t*>(take().data()), 72), 2u);
}

TEST_F(Publisher, WithoutASetNothingIsPublishedUnchecked) {
  for (ParamPublisher::Set& set : pub.sets) set.destroy(set.block);
  pub.sets.clear();
  EXPECT_EQ(refusal({{"nope", "1"}}), "the strategy keeps no parameter set to update");
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(pub.seq, 0u);
}

TEST_F(Publisher, ClosedPublishesNothingAndChecksNothing) {
  pub.closed = true;
  EXPECT_EQ(validate_param_request(pub, {{"nope", "1"}}, 4294967295u, ""), 0u);
  EXPECT_EQ(validate_param_request(pub, {{"size", "2"}}, 4294967295u, ""), 0u);
  EXPECT_EQ(pub.dropped, 0u);
  EXPECT_TRUE(take().empty());
}

TEST_F(PerInstrument, ASecondSetThatRefusesLeavesTheFirstUnchanged) {
  // Only the second instrument's spread makes the check refuse a large size.
  const double wide = 80;
  std::memcpy(pub.sets[1].block, &wide, 8);
  EXPECT_EQ(refusal({{"size", "600"}}), "instrument 1: too wide for that size");
  EXPECT_EQ(int_at(pub.sets[0].block, 8), 10);
  EXPECT_EQ(int_at(pub.sets[1].block, 8), 10);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(refusal({{"size", "2"}}, 5), "instrument 5 is not in the instrument table");
  // One instrument: only its set changes, and the message names it.
  EXPECT_EQ(validate_param_request(pub, {{"size", "600"}}, 0, ""), 1u);
  EXPECT_EQ(int_at(pub.sets[0].block, 8), 600);
  EXPECT_EQ(int_at(pub.sets[1].block, 8), 10);
  EXPECT_EQ(u32_at(reinterpret_cast<const uint8_t*>(take().data()), 8), 0u);
  // Every instrument: both sets take it.
  EXPECT_EQ(validate_param_request(pub, {{"size", "7"}}, 4294967295u, ""), 2u);
  EXPECT_EQ(int_at(pub.sets[0].block, 8), 7);
  EXPECT_EQ(int_at(pub.sets[1].block, 8), 7);
}

// The session's publisher over its table: one set per instrument from the starting block.
TEST_F(Publisher, MadeOverTheTableWithOneSetPerInstrument) {
  const auto size_block = [](int64_t v) {
    std::vector<uint8_t> b(kBlockBytes, 0);
    std::memcpy(b.data() + 8, &v, 8);
    return b;
  };
  const struct {
    const char* name;
    std::vector<uint8_t> start;
    int64_t size;  // what each set holds at 8
  } cases[] = {
      {"whole block", size_block(42), 42},
      {"short block, zero-filled", std::vector<uint8_t>(9, 1), 1},
      {"no block", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ParamPublisher> made =
        make_param_publisher(*table, c.start, 3, &MsgRing::try_push_sink, &ring);
    ASSERT_EQ(made->sets.size(), 3u);
    EXPECT_TRUE(made->per_instrument);
    EXPECT_EQ(made->seq, 0u);
    for (const ParamPublisher::Set& set : made->sets) {
      ASSERT_NE(set.block, nullptr);
      EXPECT_EQ(int_at(set.block, 8), c.size);
      EXPECT_EQ(set.block[16], 0);
    }
    // Instrument 1 only: the other sets keep the start, the message names it.
    EXPECT_EQ(validate_param_request(*made, {{"size", "5"}}, 1, "ops"), 1u);
    EXPECT_EQ(int_at(made->sets[0].block, 8), c.size);
    EXPECT_EQ(int_at(made->sets[1].block, 8), 5);
    EXPECT_EQ(int_at(made->sets[2].block, 8), c.size);
    const std::string m = take();
    ASSERT_EQ(m.size(), 448u);
    EXPECT_EQ(u32_at(reinterpret_cast<const uint8_t*>(m.data()), 8), 1u);
    EXPECT_EQ(int_at(reinterpret_cast<const uint8_t*>(m.data()), 192), 5);
    // A refused value is the row's own reason and changes no set.
    try {
      validate_param_request(*made, {{"size", "0"}}, 4294967295u, "");
      ADD_FAILURE() << "size=0 accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "parameter 'size': value 0 outside [1, 1000]");
    }
    EXPECT_EQ(int_at(made->sets[1].block, 8), 5);
    close_param_publisher(*made);
    EXPECT_TRUE(made->closed);
    EXPECT_EQ(validate_param_request(*made, {{"size", "6"}}, 4294967295u, ""), 0u);
    EXPECT_EQ(made->seq, 1u);
    EXPECT_TRUE(take().empty());
  }
}

TEST_F(Publisher, PlaneCallbackMapsRefusalsFullRingAndSeq) {
  test::RecordingPlane r;
  r.plane.forward_param_request = param_request_handler(pub);
  EXPECT_EQ(r.plane.handle("param spread=1.5 --source manual"),
            "ok param queued seq=1 source=manual (every instrument)\n");
  EXPECT_EQ(r.plane.handle("param size=2 size=3"), "error parameter 'size' given twice\n");
  pub.publish = [](void*, const void*) { return false; };
  EXPECT_EQ(r.plane.handle("param size=2"), "error the control ring is full; try again\n");
  const std::string log = test::drain_log();
  EXPECT_NE(log.find("control socket: param seq=1 source=manual"), std::string::npos) << log;
}

}  // namespace
}  // namespace quovix::live
