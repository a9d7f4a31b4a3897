// Market-data streams: subscription control messages, delivery of events to the
// subscribed sessions (raw, or wrapped on combined sessions), the engine's level and trade
// reports, and the depthUpdate, bookTicker and trade texts.

#include <string>
#include <utility>

#include "sim/server/sim_exchange_impl.hpp"
#include "sim/server/sim_json.hpp"
#include "sim/server/ws_envelope.hpp"
#include "sim/server/ws_server.hpp"

namespace quovix::sim::server {
namespace {

// Turns client requests and engine events into websocket text. Requests enter at
// handle_md_control, which edits the stream list in the session's record; events enter at on_trade
// and on_book_event, which build one text in event_text and hand it to publish. publish matches
// the event's instrument and kind against those stream lists and sends through send_if_live. The
// event text, wrapper text and target list are members reused from call to call, so an event's
// text must be complete before publish runs and lasts only until the next event.
void levels_array(std::string& out, const PriceTotal* levels, uint32_t count) {
  out.push_back('[');
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back(',');
    out += "[\"";
    json_decimal8(out, levels[i].price);
    out += "\",\"";
    json_decimal8(out, levels[i].total);
    out += "\"]";
  }
  out.push_back(']');
}

// The id is appended as it stands, so it must already be JSON text; the caller leaves its object
// open for the brace added here.
void id_tail(std::string& out, std::string_view id) {
  out += ",\"id\":";
  out += id;
  out.push_back('}');
}

}  // namespace

void append_depth_update(std::string& out, int64_t event_time_ms, std::string_view symbol, uint64_t first_id,
                         uint64_t last_id, const PriceTotal* bids, uint32_t bid_count, const PriceTotal* asks,
                         uint32_t ask_count) {
  out += "{\"e\":\"depthUpdate\",\"E\":";
  json_int(out, event_time_ms);
  out += ",\"s\":";
  json_string(out, symbol);
  out += ",\"U\":";
  json_uint(out, first_id);
  out += ",\"u\":";
  json_uint(out, last_id);
  out += ",\"b\":";
  levels_array(out, bids, bid_count);
  out += ",\"a\":";
  levels_array(out, asks, ask_count);
  out.push_back('}');
}

void append_book_ticker(std::string& out, uint64_t update_id, std::string_view symbol, int64_t bid_price,
                        int64_t bid_total, int64_t ask_price, int64_t ask_total) {
  JsonObject o(out);
  o.field_u("u", update_id).field_str("s", symbol).field_dec("b", bid_price).field_dec("B", bid_total);
  o.field_dec("a", ask_price).field_dec("A", ask_total).close();
}

void SimExchangeServer::Impl::handle_md_control(net::WsSession& session, std::string_view text) {
  const auto found = sessions.find(&session);
  if (found == sessions.end()) return;
  SessionRecord& rec = found->second;
  ControlMessage m;
  std::string reply;
  // The id is null here because a message that failed to parse may not have yielded one.
  if (!parse_control_message(text, m) || m.method.empty()) {
    reply = R"({"error":{"code":2,"msg":"Invalid request: malformed JSON or missing method"},"id":null})";
  } else if (m.method == "SUBSCRIBE" || m.method == "UNSUBSCRIBE") {
    std::vector<StreamSubscription> named;
    // All names are resolved before the list is touched, so one unknown name leaves the session's
    // subscriptions as they were, even when the names before it were valid.
    named.reserve(m.params.size());
    bool valid = true;
    for (const std::string& p : m.params) {
      StreamSubscription sub;
      if (!parse_stream_name(instruments, p, sub)) {
        valid = false;
        break;
      }
      named.push_back(std::move(sub));
    }
    if (!valid) {
      reply = R"({"error":{"code":2,"msg":"Invalid request: unknown stream name"})";
      id_tail(reply, m.id);
    } else {
      const bool add = m.method == "SUBSCRIBE";
      // Subscribing to a held name, or unsubscribing from one that is not held, changes nothing
      // and still gets the null result; a name given twice in one request is added once.
      for (StreamSubscription& sub : named) {
        auto held = std::find_if(rec.streams.begin(), rec.streams.end(),
                                 [&](const StreamSubscription& s) { return s.name == sub.name; });
        if (add && held == rec.streams.end()) rec.streams.push_back(std::move(sub));
        if (!add && held != rec.streams.end()) rec.streams.erase(held);
      }
      reply = R"({"result":null)";
      id_tail(reply, m.id);
    }
  } else if (m.method == "LIST_SUBSCRIPTIONS") {
    reply = R"({"result":[)";
    for (std::size_t i = 0; i < rec.streams.size(); ++i) {
      if (i > 0) reply.push_back(',');
      json_string(reply, rec.streams[i].name);
    }
    reply.push_back(']');
    id_tail(reply, m.id);
  } else {
    reply = R"({"error":{"code":1,"msg":"Invalid request: unknown method"})";
    id_tail(reply, m.id);
  }
  send_if_live(&session, rec.id, reply);
}

// Targets are noted first: a failed send ends its session, which leaves the table.
void SimExchangeServer::Impl::publish(uint32_t instrument, StreamKind kind, const std::string& text) {
  publish_targets.clear();
  for (const auto& [session, rec] : sessions) {
    if (rec.kind != SessionKind::MarketData) continue;
    for (const StreamSubscription& sub : rec.streams) {
      if (sub.instrument == instrument && sub.kind == kind) {
        // A session gets one entry for each matching name, so two names for the same instrument
        // and kind mean two sends.
        publish_targets.push_back(PublishTarget{session, rec.id, rec.combined, &sub.name});
      }
    }
  }
  for (const PublishTarget& t : publish_targets) {
    if (!t.combined) {
      send_if_live(t.session, t.id, text);
      continue;
    }
    // The name lives in a record that an earlier send may have ended.
    const auto it = sessions.find(t.session);
    // Comparing the id as well as the pointer tells the noted session from a later one at the same
    // address.
    if (it == sessions.end() || it->second.id != t.id) continue;
    wrapped_text.clear();
    wrapped_text += "{\"stream\":";
    json_string(wrapped_text, *t.name);
    wrapped_text += ",\"data\":";
    wrapped_text += text;
    wrapped_text.push_back('}');
    send_if_live(t.session, t.id, wrapped_text);
  }
}

void SimExchangeServer::Impl::on_level(uint32_t instrument, uint8_t side, int64_t price, int64_t total,
                                       uint64_t update_id) {
  // Without a publisher the level is dropped; no session is sent anything from this method itself.
  if (publisher) publisher->on_level(instrument, side, price, total, update_id);
}

void SimExchangeServer::Impl::on_trade(uint32_t instrument, int64_t price, int64_t quantity, uint8_t taker_side,
                                       uint64_t trade_id, uint64_t) {
  ++live.trades;
  if (instrument >= instruments.size()) return;
  const int64_t now = now_ms();
  event_text.clear();
  JsonObject o(event_text);
  o.field_str("e", "trade").field("E", now).field_str("s", instruments[instrument].symbol);
  o.field_u("t", trade_id).field_dec("p", price).field_dec("q", quantity).field("T", now);
  // The first flag is true when taker_side is 1, the value that order placement treats as a sell,
  // so the resting order was the buy.
  o.field_bool("m", taker_side == 1).field_bool("M", true).close();
  publish(instrument, StreamKind::Trade, event_text);
}

void SimExchangeServer::Impl::on_book_event(const BookEvent& e) {
  const uint32_t i = e.header.instrument;
  if (i >= instruments.size()) return;
  const int64_t now = now_ms();
  const uint8_t type = static_cast<uint8_t>(e.header.type);
  if (type == kBookDiff && (e.header.flags & kSnapshotFlag) == 0) {
    refresh_flushed_snapshot(i);
    // The refresh has already run, so only the outgoing text is dropped, once, for whichever
    // instrument comes next. With diffs 10-12, 13-15 and 16-18 and the middle one skipped, a
    // subscriber sees U 16 right after u 12.
    if (skip_depth_armed) {
      skip_depth_armed = false;
      ++live.skipped_depth_updates;
      return;
    }
    event_text.clear();
    // Both sides share one array, bids first: with 2 bids and 3 asks, the bids are levels 0 and 1
    // and the asks start at level 2.
    append_depth_update(event_text, now, instruments[i].symbol, e.first_update_id, e.last_update_id, e.levels,
                        e.bid_count, e.levels + e.bid_count, e.ask_count);
    ++live.depth_diffs;
    publish(i, StreamKind::Depth, event_text);
  } else if (type == kBookTicker) {
    event_text.clear();
    append_book_ticker(event_text, e.update_id, instruments[i].symbol, e.bid_price, e.bid_total, e.ask_price,
                       e.ask_total);
    ++live.tickers;
    publish(i, StreamKind::BookTicker, event_text);
  }
}

}  // namespace quovix::sim::server
