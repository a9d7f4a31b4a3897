#include "venues/bybit/trade_frame.hpp"

#include <cstring>

namespace quovix::venues::bybit {
namespace {

class FrameOut {
 public:
  FrameOut(char* out, std::size_t capacity) noexcept : out_(out), cap_(capacity) {}
  void text(std::string_view s) noexcept {
    if (!ok_ || s.size() > cap_ - len_) {
      ok_ = false;
      return;
    }
    std::memcpy(out_ + len_, s.data(), s.size());
    len_ += s.size();
  }
  void digits(uint64_t v) noexcept {
    char d[20];
    std::size_t n = 0;
    do {
      d[sizeof d - 1 - n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    text(std::string_view(d + sizeof d - n, n));
  }
  std::size_t size() const noexcept { return ok_ ? len_ : 0; }

 private:
  char* out_;
  std::size_t cap_;
  std::size_t len_ = 0;
  bool ok_ = true;
};

}  // namespace

std::string_view trade_op(uint8_t kind) noexcept {
  switch (kind) {
    case 0:
      return "order.create";
    case 1:
      return "order.cancel";
    case 2:
      return "order.amend";
    default:
      return {};
  }
}

char trade_letter(uint8_t kind) noexcept {
  return kind == 0 ? 'n' : kind == 1 ? 'c' : kind == 2 ? 'r' : '\0';
}

TradeRequestId encode_trade_request_id(char letter, uint64_t client_order_id,
                                       uint64_t attempt) noexcept {
  TradeRequestId out;
  const RequestIdText base = encode_client_order_id(letter, client_order_id);
  std::memcpy(out.data, base.data, base.len);
  FrameOut f(out.data + base.len, sizeof out.data - base.len);
  f.text("-");
  f.digits(attempt);
  out.len = static_cast<uint8_t>(base.len + f.size());
  return out;
}

DecodedRequestId decode_trade_request_id(std::string_view text) noexcept {
  if (text.size() <= kRequestIdLen) return decode_client_order_id(text);
  const std::string_view attempt = text.substr(kRequestIdLen + 1);
  // 20 digits hold every 64-bit counter; the length keeps the text within the venue's 36.
  if (text[kRequestIdLen] != '-' || attempt.empty() || attempt.size() > 20) return {};
  for (const char c : attempt) {
    if (c < '0' || c > '9') return {};
  }
  return decode_client_order_id(text.substr(0, kRequestIdLen));
}

std::size_t write_trade_frame(uint8_t kind, uint64_t client_order_id, uint64_t attempt,
                              int64_t timestamp_ms, int32_t recv_window_ms, std::string_view body,
                              char* out, std::size_t capacity) noexcept {
  const std::string_view op = trade_op(kind);
  if (op.empty() || timestamp_ms < 0 || recv_window_ms < 0 || out == nullptr) return 0;
  const TradeRequestId id = encode_trade_request_id(trade_letter(kind), client_order_id, attempt);
  FrameOut f(out, capacity);
  f.text("{\"reqId\":\"");
  f.text(id.view());
  f.text("\",\"header\":{\"X-BAPI-TIMESTAMP\":\"");
  f.digits(static_cast<uint64_t>(timestamp_ms));
  f.text("\",\"X-BAPI-RECV-WINDOW\":\"");
  f.digits(static_cast<uint64_t>(recv_window_ms));
  f.text("\"},\"op\":\"");
  f.text(op);
  f.text("\",\"args\":[");
  f.text(body);
  f.text("]}");
  return f.size();
}

}  // namespace quovix::venues::bybit
