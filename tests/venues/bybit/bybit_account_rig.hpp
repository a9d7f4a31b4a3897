#pragma once
// A trading Bybit venue (keys, not a dry run) attached to real rings, its instruments
// subscribed, marked connected with its reconcile driver and executions replay set up as
// connect sets them; its REST requests are captured and answered by the test. The wall
// clock is fixed, the monotonic clock is the rig's.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/net/http_response.hpp"
#include "venues/bybit/bybit_links_rig.hpp"
#include "support/copyable_reply.hpp"

namespace quovix::venues::bybit::test {

inline constexpr int64_t kAccountWallMs = 1'700'000'000'000;

struct SentRest {
  std::string method;
  std::string target;
  std::string headers;
  std::function<void(const net::HttpResponse&)> reply;
};

// The response views body, which the caller keeps alive.
inline net::HttpResponse rest_reply(int status, std::string_view body) {
  net::HttpResponse r;
  r.status = status;
  r.body = body;
  return r;
}

struct AccountRig : AttachRig {
  struct Symbol {
    const char* symbol;
    const char* base;
    const char* quote;
  };

  AccountRig(BybitCategory category, std::vector<Symbol> symbols,
             void (*configure)(BybitVenueConfig&) = nullptr,
             std::size_t event_ring_bytes = 1 << 16) {
    ev_ring = make_msg_ring(event_ring_bytes);
    ev_w.ring = ev_ring.get();
    for (const Symbol& s : symbols) {
      const uint32_t id = add(s.symbol, s.quote);
      Instrument& in = table->instruments[id];
      in.base_len = static_cast<uint8_t>(std::strlen(s.base));
      std::memcpy(in.base, s.base, in.base_len);
    }
    BybitVenueConfig c = rig_config(category);
    c.dry_run = false;
    c.api_key = "bybit-test-key";
    c.api_secret = "bybit-test-secret";
    if (configure != nullptr) configure(c);
    venue = std::make_unique<BybitVenue>(VenueId{0}, std::move(c));
    venue->set_clocks_for_test([] { return kAccountWallMs; }, [this] { return now; });
    venue->set_rest_sender_for_test([this](std::string_view method, std::string_view target,
                                           std::string_view headers,
                                           std::function<void(const net::HttpResponse&)> reply) {
      if (!accept) return false;
      sent.push_back(
          {std::string(method), std::string(target), std::string(headers), std::move(reply)});
      return true;
    });
    venue->set_order_rest_for_test([this](std::string_view method, std::string_view target,
                                          std::string_view headers, std::string_view body,
                                          RestChannel::Reply reply) {
      if (!accept) return false;
      sent.push_back({std::string(method), std::string(target),
                      std::string(headers) + "\n" + std::string(body),
                      ::quovix::test::copyable_reply(std::move(reply))});
      return true;
    });
    attach(*venue);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < table->count; ++i) ids.push_back(i);
    venue->subscribe(ids.data(), ids.size());
    venue->set_connected_for_test(true);
    venue->connect_account_for_test();
  }
  ~AccountRig() {
    venue.reset();
    (void)log_lines();
  }

  // Targets of the requests not yet answered whose path is path, oldest first.
  std::vector<std::size_t> pending(std::string_view path) const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const std::string& t = sent[i].target;
      if (sent[i].reply && t.compare(0, path.size(), path) == 0 &&
          (t.size() == path.size() || t[path.size()] == '?')) {
        out.push_back(i);
      }
    }
    return out;
  }
  // Answers the oldest pending request of path; false when there is none.
  bool answer(std::string_view path, int status, std::string_view body) {
    const auto open = pending(path);
    if (open.empty()) return false;
    auto reply = std::move(sent[open.front()].reply);
    sent[open.front()].reply = nullptr;
    const std::string kept(body);
    reply(rest_reply(status, kept));
    return true;
  }
  std::vector<std::string> targets(std::string_view path) const {
    std::vector<std::string> out;
    for (const SentRest& s : sent) {
      if (s.target.compare(0, path.size(), path) == 0) out.push_back(s.target);
    }
    return out;
  }

  // A private frame as the connection hands it over: 64 readable bytes follow it.
  void frame(std::string_view text) {
    std::string buffer(text);
    buffer.append(64, '\0');
    venue->on_private_text(std::string_view(buffer.data(), text.size()), now);
  }

  int64_t now = 5'000'000'000'000;
  std::unique_ptr<BybitVenue> venue;
  std::vector<SentRest> sent;
  bool accept = true;
};

// A body of the /v5 envelope around a list page.
inline std::string page_body(const std::string& list, const std::string& cursor = "") {
  return R"({"retCode":0,"retMsg":"OK","result":{"category":"linear","list":[)" + list +
         R"(],"nextPageCursor":")" + cursor + R"("},"time":1700000000000})";
}

}  // namespace quovix::venues::bybit::test
