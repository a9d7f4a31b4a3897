#pragma once
// What the two halves of the loopback OKX exchange share: okx_fake.cpp has the public side
// (time, instruments, account config, signatures, public streams, books, faults),
// okx_fake_trading.cpp the trading side (orders, fills, bills, balances, positions, the
// private channels and trade ops). Only those two files include it.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_exchange.hpp"
#include "support/okx_fake.hpp"

namespace quovix::test {

inline constexpr std::string_view kOkxPublicPath = "/ws/v5/public";
inline constexpr std::string_view kOkxPrivatePath = "/ws/v5/private";

enum class OkxLink : uint8_t { None, Public, Private };

inline OkxLink okx_link_of(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == kOkxPublicPath) return OkxLink::Public;
  if (path == kOkxPrivatePath) return OkxLink::Private;
  return OkxLink::None;
}

inline std::string okx_q(const std::string& s) { return json_quoted(s); }

// A member as text whatever its JSON type (instIdCode is a number, reduceOnly a boolean).
inline std::string okx_member(const simdjson::dom::element& e, const char* key,
                              bool* found = nullptr) {
  simdjson::dom::element v;
  const bool ok = e.is_object() && e[key].get(v) == simdjson::SUCCESS;
  if (found != nullptr) *found = ok;
  if (!ok) return {};
  std::string_view s;
  if (v.get_string().get(s) == simdjson::SUCCESS) return std::string(s);
  if (v.is_bool()) return bool(v) ? "true" : "false";
  if (v.is_int64()) return std::to_string(int64_t(v));
  if (v.is_uint64()) return std::to_string(uint64_t(v));
  if (v.is_double()) return std::to_string(double(v));
  return simdjson::to_string(v);
}

struct OkxFake::Book {
  OkxFakeSymbol sym;
  std::string index;  // the index name, "BTC-USDT"
  FakeBook book;
  uint64_t seq = 0;
  bool bad_checksum = false;  // armed faults, one message each
  bool gap = false;
  bool stale_rest = false;
  // The book before the first step, for a stale REST snapshot.
  FakeBook::Bids first_bids;
  FakeBook::Asks first_asks;
  uint64_t first_seq = 0;
  // This step's changes and pushes.
  bool changed = false;
  bool top_changed = false;
  std::vector<std::pair<int64_t, int64_t>> bid_delta, ask_delta;
  std::string trade;
  bool swap() const { return sym.inst_type == "SWAP"; }
};

struct OkxFake::Sub {
  enum class Kind : uint8_t { Book, Bbo, Trades, Mark, Funding, OpenInterest, Index };
  std::string channel;
  std::string inst_id;  // as the arg named it
  Kind kind = Kind::Book;
  Book* book = nullptr;
  uint64_t last_seq = 0;  // books: the seqId this subscription was last sent
};

struct OkxFake::Conn {
  // A private channel as subscribed: its arg as the client gave it.
  struct PrivateSub {
    std::string channel;
    std::string inst_type;
    std::string inst_id;
  };
  OkxLink kind = OkxLink::None;
  std::size_t index = 0;
  std::string id;
  std::vector<PrivateSub> private_subs;
  bool traded = false;
  std::size_t next_frame = 0;
  std::size_t texts_seen = 0;
  std::vector<Sub> subs;
  bool logged_in = false;
};

}  // namespace quovix::test
