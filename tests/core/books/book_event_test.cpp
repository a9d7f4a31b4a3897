#include "quovix/core/book_event.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace quovix {
namespace {

struct Offset {
  const char* field;
  std::size_t actual;
  std::size_t documented;
};

// The documented numbers come from the book event layout table, typed in by hand.
TEST(BookEventLayout, FieldsSitAtTheDocumentedOffsets) {
  const Offset cases[] = {
      {"length", offsetof(BookEvent, header) + offsetof(EventHeader, length), 0},
      {"type", offsetof(BookEvent, header) + offsetof(EventHeader, type), 4},
      {"version", offsetof(BookEvent, header) + offsetof(EventHeader, version), 5},
      {"venue", offsetof(BookEvent, header) + offsetof(EventHeader, venue), 6},
      {"flags", offsetof(BookEvent, header) + offsetof(EventHeader, flags), 7},
      {"instrument", offsetof(BookEvent, header) + offsetof(EventHeader, instrument), 8},
      {"zero 12..23", offsetof(BookEvent, reserved0), 12},
      {"sequence", offsetof(BookEvent, sequence), 24},
      {"exchange time", offsetof(BookEvent, exchange_ns), 32},
      {"receive time", offsetof(BookEvent, receive_ns), 40},
      {"receive tsc", offsetof(BookEvent, receive_tsc), 48},
      {"decode ticks", offsetof(BookEvent, decode_ticks), 56},
      {"zero 60..63", offsetof(BookEvent, reserved1), 60},
      {"bid count", offsetof(BookEvent, bid_count), 64},
      {"ask count", offsetof(BookEvent, ask_count), 68},
      {"first update id", offsetof(BookEvent, first_update_id), 72},
      {"last update id", offsetof(BookEvent, last_update_id), 80},
      {"previous update id", offsetof(BookEvent, prev_update_id), 88},
      {"levels", sizeof(BookEvent), 96},
      {"level size", sizeof(BookLevel), 16},
      {"level quantity", offsetof(BookLevel, qty), 8},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.documented) << c.field;
  EXPECT_EQ(kBookFlagSnapshot, 4);
  EXPECT_EQ(kBookFlagBidsCut, 64);
  EXPECT_EQ(kBookFlagAsksCut, 128);
}

TEST(BookEventLength, SmallestMultipleOf64HoldingTheLevels) {
  struct Case {
    uint32_t levels;
    uint32_t length;
  } cases[] = {
      {0, 128},                    // 96 rounds up
      {2, 128},                    // 128 exactly
      {3, 192},                    // 144
      {6, 192},                    // 192 exactly
      {7, 256},      {512, 8320},  // 96 + 8192 = 8288
      {1024, 16512},               // 96 + 16384 = 16480
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    EXPECT_EQ(book_event_length(c.levels), c.length);
    EXPECT_EQ(book_event_length(c.levels) % 64, 0u);
    EXPECT_GE(book_event_length(c.levels), 96 + 16 * c.levels);
  }
}

// Reads a little-endian integer at a byte offset, independently of the struct.
template <class T>
T at(const std::vector<uint8_t>& bytes, std::size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

TEST(WriteBookEvent, LaysOutHeadLevelsAndZeroTail) {
  std::vector<uint8_t> out(256, 0xAB);  // dirty memory, as a reused ring slot is
  BookEvent head{};
  std::memset(&head, 0x5A, sizeof head);  // the zero fields must be cleared by the writer
  head.header.type = EventType::BookSnapshot;
  head.header.venue = 3;
  head.header.flags = kBookFlagSnapshot;
  head.header.instrument = 77;
  head.sequence = 900;
  head.exchange_ns = -5;
  head.receive_ns = 123456789;
  head.receive_tsc = 42;
  head.decode_ticks = 7;
  head.first_update_id = 880;
  head.last_update_id = 900;
  head.prev_update_id = 879;
  const BookLevel bids[] = {{100, 5}, {99, 0}};
  const BookLevel asks[] = {{101, 8}};
  const uint32_t length = write_book_event(out.data(), head, bids, 2, asks, 1);

  ASSERT_EQ(length, 192u);
  EXPECT_EQ(at<uint32_t>(out, 0), 192u);
  EXPECT_EQ(out[4], 2);
  EXPECT_EQ(out[5], 1);
  EXPECT_EQ(out[6], 3);
  EXPECT_EQ(out[7], 4);
  EXPECT_EQ(at<uint32_t>(out, 8), 77u);
  for (std::size_t i = 12; i < 24; ++i) EXPECT_EQ(out[i], 0) << "byte " << i;
  EXPECT_EQ(at<uint64_t>(out, 24), 900u);
  EXPECT_EQ(at<int64_t>(out, 32), -5);
  EXPECT_EQ(at<int64_t>(out, 40), 123456789);
  EXPECT_EQ(at<uint64_t>(out, 48), 42u);
  EXPECT_EQ(at<uint32_t>(out, 56), 7u);
  EXPECT_EQ(at<uint32_t>(out, 60), 0u);
  EXPECT_EQ(at<uint32_t>(out, 64), 2u);
  EXPECT_EQ(at<uint32_t>(out, 68), 1u);
  EXPECT_EQ(at<uint64_t>(out, 72), 880u);
  EXPECT_EQ(at<uint64_t>(out, 80), 900u);
  EXPECT_EQ(at<uint64_t>(out, 88), 879u);
  EXPECT_EQ(at<int64_t>(out, 96), 100);
  EXPECT_EQ(at<int64_t>(out, 104), 5);
  EXPECT_EQ(at<int64_t>(out, 112), 99);
  EXPECT_EQ(at<int64_t>(out, 120), 0);
  EXPECT_EQ(at<int64_t>(out, 128), 101);
  EXPECT_EQ(at<int64_t>(out, 136), 8);
  for (std::size_t i = 144; i < 192; ++i) EXPECT_EQ(out[i], 0) << "byte " << i;
  EXPECT_EQ(out[192], 0xAB) << "wrote past the event's length";

  const auto& ev = *reinterpret_cast<const BookEvent*>(out.data());
  EXPECT_TRUE(book_event_well_formed(ev, out.size()));
  EXPECT_EQ(book_event_bids(ev)[1], (BookLevel{99, 0}));
  EXPECT_EQ(book_event_asks(ev)[0], (BookLevel{101, 8}));
}

TEST(BookEventWellFormed, RefusesCountsOrLengthsThatDoNotFit) {
  struct Case {
    const char* name;
    uint8_t type;
    uint32_t length;
    uint32_t bids;
    uint32_t asks;
    std::size_t available;
    bool ok;
  } cases[] = {
      {"two levels in 128", 1, 128, 1, 1, 128, true},
      {"snapshot type", 2, 128, 2, 0, 4096, true},
      {"three levels need 192", 1, 128, 2, 1, 128, false},
      {"length not a multiple of 64", 1, 160, 1, 1, 4096, false},
      {"length beyond what was received", 1, 192, 3, 0, 128, false},
      {"counts that wrap 32 bits", 1, 128, 0xFFFFFFFFu, 1, 4096, false},
      {"not a book event", 4, 128, 0, 0, 4096, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BookEvent ev{};
    ev.header.type = static_cast<EventType>(c.type);
    ev.header.length = c.length;
    ev.bid_count = c.bids;
    ev.ask_count = c.asks;
    EXPECT_EQ(book_event_well_formed(ev, c.available), c.ok);
  }
}

}  // namespace
}  // namespace quovix
