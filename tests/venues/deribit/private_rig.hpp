#pragma once
// A private connection's reading state for the notification and trade tests: a parser, a
// small session (an inverse perpetual of contract size 10, a linear ETH/USDC pair of
// multiplier 1, a symbol the index knows beyond the table), the staging buffer and the
// counters. Frames are handed over as the receive buffer does, followed by 64 readable
// bytes that are not JSON. With text_path set, a frame goes first (without its blanks,
// unless squeeze is cleared) to the text reader, and to the parser only when that leaves it (as the
// connection does).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "venues/deribit/private_notifications.hpp"

namespace quovix::venues::deribit::private_rig {

inline constexpr uint8_t kVenue = 3;
inline constexpr uint32_t kPerp = 0;  // BTC-PERPETUAL, inverse BTC/USD, multiplier 10
inline constexpr uint32_t kPair = 1;  // ETH_USDC, linear, multiplier 1
inline constexpr int64_t kRecvNs = 1'700'000'000'123'456'789;
inline constexpr uint64_t kRecvTsc = 0xABCD'1234'5678ull;
inline constexpr int64_t kE8 = 100'000'000;

template <class T>
T at(const uint8_t* p, std::size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

inline std::string text_at(const uint8_t* p, std::size_t offset, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(p + offset), len);
}

// The JSON text without the blanks outside its strings.
inline std::string compact(const std::string& text) {
  std::string out;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      continue;
    }
    out += c;
  }
  return out;
}

inline std::string path_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Text" : "OnDemand";
}

inline std::string notification(const std::string& channel, const std::string& data) {
  return R"({"jsonrpc":"2.0","method":"subscription","params":{"channel":")" + channel +
         R"(","data":)" + data + "}}";
}

class PrivateRig {
 public:
  PrivateRig() : table(std::make_unique<InstrumentTable>()) {
    add(kPerp, "BTC-PERPETUAL", "BTC", "USD", 10 * kE8, kInstrumentInverse);
    add(kPair, "ETH_USDC", "ETH", "USDC", kE8, 0);
    EXPECT_EQ(index.insert(kVenue, 7, "SOL-PERPETUAL"), InstrumentIndex::InsertResult::Ok);
  }

  void add(uint32_t id, const char* symbol, const char* base, const char* quote, int64_t multiplier,
           uint8_t flags) {
    Instrument& in = table->instruments[id];
    in.id = id;
    in.venue = kVenue;
    in.flags = static_cast<uint8_t>(kInstrumentEnabled | flags);
    in.contract_multiplier = multiplier;
    in.base_len = static_cast<uint8_t>(std::strlen(base));
    std::memcpy(in.base, base, in.base_len);
    in.quote_len = static_cast<uint8_t>(std::strlen(quote));
    std::memcpy(in.quote, quote, in.quote_len);
    table->count = std::max(table->count, id + 1);
    EXPECT_EQ(index.insert(kVenue, id, symbol), InstrumentIndex::InsertResult::Ok);
  }

  // One "subscription" frame through the dispatch, with a fresh context and result.
  PrivateFrameResult dispatch(const std::string& text, uint64_t capacity = kPrivateStagingBytes) {
    const std::string frame = text_path && squeeze ? compact(text) : text;
    buffer = frame;
    buffer.append(64, '}');
    std::memset(staging, 0xAB, sizeof staging);
    ctx = PrivateParseContext{&stats,  &index,   table.get(), kVenue, kRecvNs,  kRecvTsc,
                              staging, capacity, 0,           0,      text_path};
    PrivateFrameResult r = private_frame();
    text_read =
        text_path && read_user_channel_text(std::string_view(buffer.data(), frame.size()), ctx, r);
    if (text_read) return r;
    simdjson::ondemand::object root;
    const simdjson::padded_string_view view(buffer.data(), frame.size(), buffer.size());
    EXPECT_EQ(parser.iterate(view).get(doc), simdjson::SUCCESS);
    EXPECT_EQ(doc.get_object().get(root), simdjson::SUCCESS);
    return dispatch_user_channel(root, ctx, private_frame());
  }

  bool text_path = false;
  bool squeeze = true;     // the text reader's frames go without their blanks
  bool text_read = false;  // the last frame was the text reader's

  InstrumentIndex index;
  std::unique_ptr<InstrumentTable> table;
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  std::string buffer;
  RpcStats stats;
  PrivateParseContext ctx;
  alignas(64) uint8_t staging[kPrivateStagingBytes + 256];
};

}  // namespace quovix::venues::deribit::private_rig
