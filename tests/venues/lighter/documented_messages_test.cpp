// The Lighter readers over the messages the venue's documentation gives, verbatim, each
// with its page.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "venues/lighter/md_frames.hpp"

namespace quovix::venues::lighter {
namespace documented_test {
namespace {

template <class T>
T doc_load(const uint8_t* p, std::size_t at) {
  T v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}

struct alignas(64) DocArena {
  uint8_t bytes[kMdEventBytes];
};

// Both passes of the md reader over one frame; market 0 is instrument 5.
struct DocMdRig {
  std::vector<int32_t> markets{5};
  MdReader reader{markets, 6};
  std::unique_ptr<DocArena> arena = std::make_unique<DocArena>();
  std::string text;

  MdFrame read(const std::string& json, bool text_path) {
    text.assign(json);
    text.append(kMdFramePadding, '\0');
    reader.text_path = text_path;
    return read_md_frame(reader, json.size(), text.data(), 1'700'000'000'000'000'000, 1,
                         arena->bytes, sizeof arena->bytes);
  }
};

// https://apidocs.lighter.xyz/docs (WebSocket, Channels, Order Book, Example Response).
constexpr const char* kDocOrderBookUpdate = R"({
    "channel": "order_book:0",
    "offset": 41692864,
    "order_book": {
        "code": 0,
        "asks": [
            {
                "price": "3327.46",
                "size": "29.0915"
            }
        ],
        "bids": [
            {
                "price": "3338.80",
                "size": "10.2898"
            }
        ],
        "offset": 41692864
    },
    "type": "update/order_book"
})";

// That page's example carries no "nonce" and no "begin_nonce"; an update without them
// cannot be chained to the book, so the reader refuses it (both passes) and nothing of it
// reaches the book. The same message with the two ids the venue sends today reads whole:
// its levels at the documented prices and sizes.
TEST(LighterDocumented, OrderBookUpdate) {
  std::string with_ids = kDocOrderBookUpdate;
  const std::string inner_offset = "\"offset\": 41692864\n    }";
  const std::size_t at = with_ids.find(inner_offset);
  ASSERT_NE(at, std::string::npos);
  with_ids.replace(
      at, inner_offset.size(),
      "\"offset\": 41692864,\n        \"nonce\": 12,\n        \"begin_nonce\": 11\n    }");
  for (bool text_path : {true, false}) {
    SCOPED_TRACE(text_path ? "text pass" : "parser");
    DocMdRig rig;
    EXPECT_EQ(rig.read(kDocOrderBookUpdate, text_path).outcome, MdOutcome::Malformed);
    const MdFrame r = rig.read(with_ids, text_path);
    ASSERT_EQ(r.outcome, MdOutcome::Events);
    EXPECT_EQ(r.payload, MdPayload::Book);
    EXPECT_EQ(r.instrument, 5u);
    const uint8_t* e = rig.arena->bytes;
    EXPECT_EQ(e[4], 1);  // update
    EXPECT_EQ(doc_load<uint64_t>(e, 72), 12u);
    EXPECT_EQ(doc_load<uint64_t>(e, 88), 11u);
    EXPECT_EQ(doc_load<uint32_t>(e, 64), 1u);
    EXPECT_EQ(doc_load<uint32_t>(e, 68), 1u);
    EXPECT_EQ(doc_load<int64_t>(e, 96), 333'880'000'000);
    EXPECT_EQ(doc_load<int64_t>(e, 104), 1'028'980'000);
    EXPECT_EQ(doc_load<int64_t>(e, 112), 332'746'000'000);
    EXPECT_EQ(doc_load<int64_t>(e, 120), 2'909'150'000);
  }
}

}  // namespace
}  // namespace documented_test
}  // namespace quovix::venues::lighter
