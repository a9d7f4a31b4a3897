// The REST order-book snapshot (GET /api/v5/market/books) as a snapshot event: the levels
// in wire order, the row's seqId in every update id, and the refusals by their texts.
//
// The join rule and the reply's seqId: the venue's changelog, "Delist initial snapshot and
// checksum field in order book channels" (https://my.okx.com/docs-v5/log_en). The levels
// have the books channels' shape [price, size, "0", orders].

#include "venues/okx/books_reply.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quovix/core/book_event.hpp"
#include "quovix/core/events.hpp"

namespace quovix::venues::okx {
namespace {

// The reply text holds neither id; both go in as arguments of parse_books_reply and must come back
// in the event header.
constexpr uint8_t kReplyVenue = 4;
constexpr uint32_t kReplyInstrument = 9;

struct ReplyOut {
  std::string err;
  BooksReplyInfo info;
  // Words of uint64_t rather than bytes, so that the storage is aligned for 64-bit members: 4096
  // words are 32768 bytes.
  std::vector<uint64_t> bytes = std::vector<uint64_t>(4096);
  // The reference points into bytes, so it lives only as long as this ReplyOut, and it means
  // something only when err is empty.
  const BookEvent& event() const { return *reinterpret_cast<const BookEvent*>(bytes.data()); }
};

// capacity is in bytes, and 0 stands for the whole buffer, so a buffer of size zero cannot be
// asked for through this helper.
ReplyOut read_reply(const std::string& body, uint32_t max_side = 512, std::size_t capacity = 0) {
  ReplyOut out;
  out.err = parse_books_reply(body, kReplyVenue, kReplyInstrument, max_side, out.bytes.data(),
                              capacity != 0 ? capacity : out.bytes.size() * sizeof(uint64_t),
                              out.info);
  return out;
}

// One bid and two asks, with the asks first in the text and seqId as a JSON number.
const char* const kBtcRow =
    R"({"code":"0","msg":"","data":[{"asks":[["41006.8","0.60038921","0","1"],)"
    R"(["41007.1","1.5","0","3"]],"bids":[["41006.3","0.30178218","0","2"]],)"
    R"("ts":"1629966436396","seqId":10200357840}]})";

TEST(OkxBooksReply, ASnapshotEventWithTheRowsSeqIdInEveryUpdateId) {
  const ReplyOut r = read_reply(kBtcRow);
  ASSERT_EQ(r.err, "");
  const BookEvent& e = r.event();
  EXPECT_EQ(e.header.type, EventType::BookSnapshot);
  EXPECT_EQ(e.header.flags, kBookFlagSnapshot);
  EXPECT_EQ(e.header.venue, kReplyVenue);
  EXPECT_EQ(e.header.instrument, kReplyInstrument);
  // Three levels: one bid and two asks.
  EXPECT_EQ(e.header.length, book_event_length(3));
  EXPECT_EQ(e.sequence, 10200357840u);
  EXPECT_EQ(e.first_update_id, 10200357840u);
  EXPECT_EQ(e.last_update_id, 10200357840u);
  EXPECT_EQ(e.prev_update_id, 0u);
  // ts is in milliseconds and the event in nanoseconds: 1629966436396 times 1,000,000.
  EXPECT_EQ(e.exchange_ns, 1'629'966'436'396'000'000);
  ASSERT_EQ(e.bid_count, 1u);
  ASSERT_EQ(e.ask_count, 2u);
  // One array holds both sides, bids first whatever their order in the text: index 0 is the bid, 1
  // and 2 are the asks. Prices and sizes are scaled by 10^8, so 41006.3 becomes 4'100'630'000'000
  // and 0.30178218 becomes 30'178'218.
  const BookLevel* l = book_event_levels(e);
  EXPECT_EQ(l[0].price, 4'100'630'000'000);
  EXPECT_EQ(l[0].qty, 30'178'218);
  EXPECT_EQ(l[1].price, 4'100'680'000'000);
  EXPECT_EQ(l[1].qty, 60'038'921);
  EXPECT_EQ(l[2].price, 4'100'710'000'000);
  EXPECT_EQ(l[2].qty, 150'000'000);
  EXPECT_EQ(r.info.seq_id, 10200357840);
  EXPECT_EQ(r.info.ts_ms, 1629966436396);
}

TEST(OkxBooksReply, SeqIdAsTextAndACutSide) {
  std::string body = kBtcRow;
  // The eleven digits are put in quotes, which turns the number into a JSON string of the same
  // value.
  body.replace(body.find("10200357840"), 11, "\"10200357840\"");
  const ReplyOut r = read_reply(body, 1);
  ASSERT_EQ(r.err, "");
  EXPECT_EQ(r.event().last_update_id, 10200357840u);
  EXPECT_EQ(r.event().ask_count, 1u) << "the far ask is left out";
  // With one bid, index 1 is the first ask; the cut keeps 41006.8, the ask that comes first on the
  // wire.
  EXPECT_EQ(book_event_levels(r.event())[1].price, 4'100'680'000'000);
}

TEST(OkxBooksReply, RefusalsNameWhatWasWrong) {
  // Level numbers in the errors count from 0 within their side: the second ask has the numeric
  // price, so the text says level 1.
  const struct {
    const char* name;
    std::string body;
    std::string err;
  } cases[] = {
      {"venue error", R"({"code":"51001","msg":"Instrument ID does not exist.","data":[]})",
       "books: code 51001 Instrument ID does not exist."},
      {"no row", R"({"code":"0","msg":"","data":[]})", "books: no row"},
      {"no seqId", R"({"code":"0","msg":"","data":[{"asks":[],"bids":[],"ts":"1"}]})",
       "books: no seqId"},
      {"seqId of letters",
       R"({"code":"0","msg":"","data":[{"asks":[],"bids":[],"ts":"1","seqId":"x1"}]})",
       "books: no seqId"},
      {"negative seqId",
       R"({"code":"0","msg":"","data":[{"asks":[],"bids":[],"ts":"1","seqId":-1}]})",
       "books: no seqId"},
      {"no bids", R"({"code":"0","msg":"","data":[{"asks":[],"ts":"1","seqId":5}]})",
       "books: no bids"},
      {"numeric price",
       R"({"code":"0","msg":"","data":[{"asks":[["1","2"],[3,"4"]],"bids":[],"seqId":5}]})",
       "books: bad asks level 1"},
      {"one element",
       R"({"code":"0","msg":"","data":[{"asks":[],"bids":[["1"]],"seqId":5}]})",
       "books: bad bids level 0"},
      {"not JSON", "{\"code\":", "books: invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_reply(c.body).err, c.err);
  }
  // The first test accepts this same reply, so the 64 bytes are the only reason for the refusal.
  EXPECT_EQ(read_reply(kBtcRow, 512, 64).err, "books: event buffer too small");
}

}  // namespace
}  // namespace quovix::venues::okx
