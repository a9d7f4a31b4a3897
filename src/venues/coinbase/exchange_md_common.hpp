#pragma once
// The md reader's inside, shared by its two readings of a frame: the parser's walk
// (exchange_md_frames.cpp) and the text pass (exchange_md_text.cpp). Both fill a Frame;
// the walk's decision turns it into the result. Private to them and their tests.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "quovix/core/book_event.hpp"
#include "quovix/venues/events/event_bytes.hpp"
#include "quovix/venues/events/md_event_head.hpp"
#include "quovix/venues/text/json_cursor.hpp"
#include "venues/coinbase/exchange_md_frames.hpp"

namespace quovix::venues::coinbase::ex_md {

// A snapshot side while it is read.
struct Levels {
  uint8_t* at = nullptr;
  uint32_t count = 0;
  bool cut = false;
};

// Everything the root object brings; decided on after its closing brace.
struct Frame {
  // The texts and values below are left unset: each is read only where its flag says it
  // was set (message and reason are set by the parser's walk alone, the only reading that
  // takes the types using them), so that a frame starts without clearing them.
  Frame() noexcept {}

  bool broken = false;      // the parser failed: malformed whatever the type
  bool bad_type = false;    // "type" not a string
  bool bad_member = false;  // a member of the wrong type, or a bad change
  bool bad_changes = false;
  bool bad_levels = false;
  bool has_type = false, has_product = false, has_time = false;
  bool has_bids = false, has_asks = false, has_changes = false;
  bool has_trade_id = false, has_price = false, has_size = false, has_side = false;
  // The text pass reads a plain price or size as it meets it (its value then below, read
  // set); otherwise it is read from its text.
  bool price_read = false, size_read = false;
  uint64_t trade_id = 0;
  Levels bids, asks;
  ExMdSideList bid_changes, ask_changes;
  union {
    std::string_view type;
  };
  union {
    std::string_view product;
  };
  union {
    std::string_view time;
  };
  union {
    std::string_view price;
  };
  union {
    std::string_view size;
  };
  union {
    std::string_view side;
  };
  union {
    std::string_view message;
  };
  union {
    std::string_view reason;
  };
  union {
    int64_t price_value;
  };
  union {
    int64_t size_value;
  };
};

enum class Kind : uint8_t {
  Other,
  Subscriptions,
  Error,
  Snapshot,
  Update,
  Match,
  LastMatch,
  Heartbeat
};

// The message type of a "type" text (a view with readable bytes behind it).
[[gnu::always_inline]] inline Kind kind_of(std::string_view t) noexcept {
  using json_text::key_eq;
  switch (t.size()) {
    case 5:
      return key_eq<"match">(t) ? Kind::Match : key_eq<"error">(t) ? Kind::Error : Kind::Other;
    case 8:
      return key_eq<"l2update">(t)   ? Kind::Update
             : key_eq<"snapshot">(t) ? Kind::Snapshot
                                     : Kind::Other;
    case 9:
      return key_eq<"heartbeat">(t) ? Kind::Heartbeat : Kind::Other;
    case 10:
      return key_eq<"last_match">(t) ? Kind::LastMatch : Kind::Other;
    case 13:
      return key_eq<"subscriptions">(t) ? Kind::Subscriptions : Kind::Other;
    default:
      return Kind::Other;
  }
}

[[gnu::always_inline]] inline void put_level(uint8_t* at, uint32_t i, int64_t price,
                                             int64_t size) noexcept {
  event_store<int64_t>(at, std::size_t{i} * 16, price);
  event_store<int64_t>(at, std::size_t{i} * 16 + 8, size);
}

// One change of an update: the first kExMdSideLevels in the event buffer, from the 1,025th
// on into the spill area (the ones before moved there first), up to kExMdMaxSideLevels.
[[gnu::always_inline]] inline void add_change(ExMdSideList& s, int64_t price,
                                              int64_t size) noexcept {
  if (s.count < kExMdSideLevels) {
    put_level(s.at, s.count++, price, size);
    return;
  }
  if (s.count >= kExMdMaxSideLevels) {
    s.overflow = true;
    return;
  }
  BookLevel* spill = s.spill->data();
  if (s.count == kExMdSideLevels) std::memcpy(spill, s.at, kExMdSideLevels * sizeof(BookLevel));
  spill[s.count++] = BookLevel{price, size};
}

// The text pass: true when it read the whole frame into f (the levels and changes in
// place, as the walk would have them); false when it met a form it does not take, and the
// parser's walk reads the frame afresh. It counts nothing.
bool scan_frame(Frame& f, std::size_t length, const char* text) noexcept;

}  // namespace quovix::venues::coinbase::ex_md
