// The Gate REST reply readers on arbitrary bodies. The first input byte picks the reader
// (contract, account, server time, open orders, positions, error object); the rest is the
// body. Any body is read or refused without a crash; a failure is a text naming its reply,
// and a refused page appends nothing. Where a simdjson DOM parser takes the body with no
// key twice in any object read, the outcome is compared with a plain reading of the DOM:
// the contract's name, the page's element count, the error object's label.

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_dom.hpp"
#include "fuzz_support.hpp"
#include "quovix/venues/gate/rest_replies.hpp"

using namespace quovix;
using namespace quovix::venues::gate;

namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

bool starts(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The root the DOM way, when it parses and its object (if any) has each key once.
bool ref_root(dom::parser& p, std::string_view body, dom::element& root) {
  if (p.parse(body.data(), body.size(), true).get(root) != SUCCESS) return false;
  dom::object o;
  return root.get_object().get(o) != SUCCESS || fuzz::unique_keys(o);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static dom::parser reference;
  if (size == 0) return 0;
  const uint8_t pick = data[0] % 6;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  dom::element root;
  const bool plain = ref_root(reference, body, root);
  dom::object o;
  const bool object = plain && root.get_object().get(o) == SUCCESS;

  switch (pick) {
    case 0: {
      ContractInfo c;
      const std::string e = parse_contract(body, c);
      QUOVIX_FUZZ_CHECK(e.empty() || starts(e, "contract: ") || starts(e, "contracts: "));
      if (e.empty()) QUOVIX_FUZZ_CHECK(!c.name.empty() && c.multiplier > 0 && c.tick > 0);
      if (e.empty() && object) {
        std::string_view name;
        QUOVIX_FUZZ_CHECK(fuzz::text(o, "name", name) == fuzz::Has::Text && name == c.name);
      }
      break;
    }
    case 1: {
      AccountInfo a;
      a.user = "untouched";
      const std::string e = parse_account(body, a);
      QUOVIX_FUZZ_CHECK(e.empty() || starts(e, "accounts: "));
      if (!e.empty()) QUOVIX_FUZZ_CHECK(a.user == "untouched");
      if (e.empty() && object) {
        dom::element t, v;
        QUOVIX_FUZZ_CHECK(o["total"].get(t) == SUCCESS && o["available"].get(v) == SUCCESS);
      }
      break;
    }
    case 2: {
      int64_t ms = -1;
      const std::string e = parse_server_time(body, ms);
      QUOVIX_FUZZ_CHECK(e.empty() || starts(e, "time: "));
      QUOVIX_FUZZ_CHECK(e.empty() ? ms >= 0 : ms == -1);
      break;
    }
    case 3: {
      std::vector<OpenOrderEntry> page;
      const std::string e = parse_open_orders(body, page);
      QUOVIX_FUZZ_CHECK(e.empty() || starts(e, "orders: "));
      if (!e.empty()) QUOVIX_FUZZ_CHECK(page.empty());
      for (const OpenOrderEntry& r : page) QUOVIX_FUZZ_CHECK(!r.id.empty() && r.size.magnitude >= 0);
      dom::array list;
      if (plain && root.get_array().get(list) == SUCCESS && e.empty()) {
        QUOVIX_FUZZ_CHECK(page.size() == list.size());
      }
      if (plain && root.get_array().get(list) != SUCCESS) QUOVIX_FUZZ_CHECK(!e.empty());
      break;
    }
    case 4: {
      std::vector<PositionEntry> list;
      const std::string e = parse_positions(body, list);
      QUOVIX_FUZZ_CHECK(e.empty() || starts(e, "positions: "));
      dom::array arr;
      if (plain && root.get_array().get(arr) == SUCCESS) {
        QUOVIX_FUZZ_CHECK(e.empty() ? list.size() == arr.size() : list.size() < arr.size());
      }
      break;
    }
    default: {
      std::string label, message;
      const bool ok = parse_error_object(body, label, message);
      if (plain) {
        std::string_view l;
        const bool want = object && fuzz::text(o, "label", l) == fuzz::Has::Text;
        QUOVIX_FUZZ_CHECK(ok == want);
        if (ok) QUOVIX_FUZZ_CHECK(label == l);
      }
      break;
    }
  }
  return 0;
}
