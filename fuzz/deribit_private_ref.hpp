#pragma once
// Plain readings over a simdjson DOM that the Deribit private-side harnesses compare the
// readers with: a number in 1e-8 units, an integer as the venue writes one, a currency
// summary, and whether any object of a document has a key twice. A number near the int64
// edge, where a double cannot tell whether it fits, is Unsure and ends the comparison.

#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "fuzz_dom.hpp"
#include "fuzz_support.hpp"
#include "venues/deribit/private_frame.hpp"

namespace quovix::fuzz::deribit {

namespace dom = simdjson::dom;

enum class Ref { No, Yes, Unsure };

// A value the reader must give: exact when the DOM holds an integer, else within rounding.
struct Num {
  Ref state = Ref::No;
  bool exact = false;
  int64_t value = 0;
  double units = 0;
};

inline constexpr int64_t kE8 = 100'000'000;
inline constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// True when no object anywhere in e has a key twice.
inline bool plain_keys(dom::element e) {
  dom::object o;
  dom::array a;
  if (e.get_object().get(o) == simdjson::SUCCESS) {
    if (!unique_keys(o)) return false;
    for (const dom::key_value_pair field : o) {
      if (!plain_keys(field.value)) return false;
    }
  } else if (e.get_array().get(a) == simdjson::SUCCESS) {
    for (const dom::element item : a) {
      if (!plain_keys(item)) return false;
    }
  }
  return true;
}

// The DOM's root object when the text is plain JSON: parsed whole, no escapes, no key
// twice in any object; the readers match keys as they stand on the wire.
inline bool plain_root(dom::parser& parser, const Padded& text, dom::object& root) {
  dom::element doc;
  if (parser.parse(text.data(), text.size(), false).get(doc) != simdjson::SUCCESS) return false;
  if (text.view().find('\\') != std::string_view::npos || !plain_keys(doc)) return false;
  return doc.get_object().get(root) == simdjson::SUCCESS;
}

// Any JSON number scaled by 1e8, taken only when the magnitude stays within int64's.
inline Num fixed8_of(dom::element e) {
  Num n;
  switch (e.type()) {
    case dom::element_type::INT64: {
      const __int128 v = static_cast<__int128>(e.get_int64().value_unsafe()) * kE8;
      if (v > kMax || v < -static_cast<__int128>(kMax)) return n;
      n.state = Ref::Yes;
      n.exact = true;
      n.value = static_cast<int64_t>(v);
      n.units = static_cast<double>(n.value);
      return n;
    }
    case dom::element_type::DOUBLE: {
      const double x = e.get_double().value_unsafe() * 1e8;
      if (std::fabs(x) < 9.2e18) {
        n.state = Ref::Yes;
        n.units = x;
      } else if (std::fabs(x) < 9.25e18) {
        n.state = Ref::Unsure;
      }
      return n;
    }
    default:
      return n;  // a uint64 beyond int64 does not fit once scaled
  }
}

inline Num fixed8_at(const dom::object& o, const char* key) {
  dom::element e;
  if (o[key].get(e) != simdjson::SUCCESS) return {};
  return fixed8_of(e);
}

// An integer as written: int64 range, no fraction or exponent. A double zero may be "-0",
// which the reader takes.
inline Num int64_at(const dom::object& o, const char* key) {
  dom::element e;
  Num n;
  if (o[key].get(e) != simdjson::SUCCESS) return n;
  if (e.type() == dom::element_type::INT64) {
    n.state = Ref::Yes;
    n.exact = true;
    n.value = e.get_int64().value_unsafe();
  } else if (e.type() == dom::element_type::DOUBLE && e.get_double().value_unsafe() == 0) {
    n.state = Ref::Unsure;
  }
  return n;
}

inline bool unsure(const Num& n) { return n.state == Ref::Unsure; }

// The value a reader gave for n, or its fallback when n is not readable.
inline bool agrees(int64_t got, const Num& n, int64_t fallback = 0) {
  if (n.state != Ref::Yes) return got == fallback;
  if (n.exact) return got == n.value;
  return std::fabs(static_cast<double>(got) - n.units) <= 2.0 + std::fabs(n.units) * 1e-12;
}

// n in contracts of a 1e-8 multiplier: x 1e8 / scale, toward zero.
inline Num scaled(Num n, int64_t scale) {
  if (n.state != Ref::Yes || scale == kE8 || scale < 1) return n;
  if (n.exact) {
    n.value = static_cast<int64_t>(static_cast<__int128>(n.value) * kE8 / scale);
    n.units = static_cast<double>(n.value);
  } else {
    n.units = n.units * 1e8 / static_cast<double>(scale);
  }
  return n;
}

inline std::string_view string_at(const dom::object& o, const char* key, bool& has) {
  std::string_view s;
  has = text(o, key, s) == Has::Text;
  return has ? s : std::string_view{};
}

// A currency summary as read_portfolio should take it: currency and five amounts
// required; the USD block under cross collateral with its initial margin and margin
// balance.
struct PortfolioRef {
  static PortfolioRef unsure_one() {
    PortfolioRef r;
    r.state = Ref::Unsure;
    return r;
  }
  Ref state = Ref::No;
  std::string_view currency;
  Num balance, equity, available, initial, maintenance;
  bool usd = false;
  Num usd_equity, usd_initial, usd_maintenance, usd_margin_balance;
};

inline PortfolioRef portfolio_of(const dom::object& o) {
  PortfolioRef r;
  bool has_currency = false;
  r.currency = string_at(o, "currency", has_currency);
  bool cross = false;
  dom::element flag;
  if (o["cross_collateral_enabled"].get(flag) == simdjson::SUCCESS) {
    (void)flag.get_bool().get(cross);
  }
  r.balance = fixed8_at(o, "balance");
  r.equity = fixed8_at(o, "equity");
  r.available = fixed8_at(o, "available_funds");
  r.initial = fixed8_at(o, "initial_margin");
  r.maintenance = fixed8_at(o, "maintenance_margin");
  r.usd_equity = fixed8_at(o, "total_equity_usd");
  r.usd_initial = fixed8_at(o, "total_initial_margin_usd");
  r.usd_maintenance = fixed8_at(o, "total_maintenance_margin_usd");
  r.usd_margin_balance = fixed8_at(o, "total_margin_balance_usd");
  const Num* required[] = {&r.balance, &r.equity, &r.available, &r.initial, &r.maintenance};
  bool all = has_currency && !r.currency.empty();
  for (const Num* n : required) {
    if (unsure(*n)) return PortfolioRef::unsure_one();
    all = all && n->state == Ref::Yes;
  }
  if (!all) return r;
  if (unsure(r.usd_equity) || unsure(r.usd_initial) || unsure(r.usd_maintenance) ||
      unsure(r.usd_margin_balance)) {
    return PortfolioRef::unsure_one();
  }
  r.state = Ref::Yes;
  r.usd = cross && r.usd_initial.state == Ref::Yes && r.usd_margin_balance.state == Ref::Yes;
  return r;
}

// A record against its reference; a refused summary leaves the record zeroed.
inline void check_portfolio(const PortfolioRef& ref, const venues::deribit::PortfolioRecord& got) {
  if (ref.state == Ref::Unsure) return;
  if (ref.state == Ref::No) {
    QUOVIX_FUZZ_CHECK(
        got.valid == 0 && got.currency.empty() && got.balance == 0 && got.equity == 0 &&
        got.available_funds == 0 && got.initial_margin == 0 && got.maintenance_margin == 0 &&
        got.cross_collateral == 0 && got.usd_available == 0 && got.usd_initial_margin == 0 &&
        got.usd_margin_balance == 0 && got.usd_equity == 0 && got.usd_maintenance_margin == 0);
    return;
  }
  QUOVIX_FUZZ_CHECK(got.valid == 1 && got.currency == ref.currency);
  QUOVIX_FUZZ_CHECK(agrees(got.balance, ref.balance) && agrees(got.equity, ref.equity));
  QUOVIX_FUZZ_CHECK(agrees(got.available_funds, ref.available));
  QUOVIX_FUZZ_CHECK(agrees(got.initial_margin, ref.initial));
  QUOVIX_FUZZ_CHECK(agrees(got.maintenance_margin, ref.maintenance));
  QUOVIX_FUZZ_CHECK(got.cross_collateral == (ref.usd ? 1 : 0));
  if (!ref.usd) {
    QUOVIX_FUZZ_CHECK(got.usd_available == 0 && got.usd_initial_margin == 0 &&
                      got.usd_margin_balance == 0 && got.usd_equity == 0 &&
                      got.usd_maintenance_margin == 0);
    return;
  }
  QUOVIX_FUZZ_CHECK(agrees(got.usd_initial_margin, ref.usd_initial));
  QUOVIX_FUZZ_CHECK(agrees(got.usd_margin_balance, ref.usd_margin_balance));
  QUOVIX_FUZZ_CHECK(agrees(got.usd_maintenance_margin, ref.usd_maintenance));
  QUOVIX_FUZZ_CHECK(ref.usd_equity.state == Ref::Yes ? agrees(got.usd_equity, ref.usd_equity)
                                                     : got.usd_equity == got.usd_margin_balance);
  // Held at the int64 bounds, never below zero.
  Num available;
  available.state = Ref::Yes;
  available.units = ref.usd_margin_balance.units - ref.usd_initial.units;
  if (available.units < 0) available.units = 0;
  if (available.units > 9.2e18) available.units = static_cast<double>(kMax);
  QUOVIX_FUZZ_CHECK(got.usd_available >= 0 && agrees(got.usd_available, available));
}

// A view is either inside the frame or apart from it and its padding; reading every byte
// lets AddressSanitizer catch one into freed or foreign memory.
inline void check_view(const Padded& frame, std::string_view v) {
  if (v.empty()) return;
  const auto b = reinterpret_cast<uintptr_t>(frame.data());
  const auto p = reinterpret_cast<uintptr_t>(v.data());
  const bool inside = p >= b && p + v.size() <= b + frame.size();
  const bool apart = p + v.size() <= b || p >= b + frame.size() + kPadding;
  QUOVIX_FUZZ_CHECK(inside || apart);
  QUOVIX_FUZZ_CHECK(v.size() <= frame.size());
  unsigned sum = 0;
  for (const char c : v) sum += static_cast<unsigned char>(c);
  volatile unsigned sink = sum;
  (void)sink;
}

}  // namespace quovix::fuzz::deribit
