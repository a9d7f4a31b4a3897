// Binance order replies (WebSocket API envelopes), the open-order and trade lists and the
// small REST replies on arbitrary text: read or refused, never a crash; every view of a
// reply lies inside the reader's buffers or the text.

#include <simdjson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "venues/binance_common/list_replies.hpp"
#include "venues/binance_common/small_replies.hpp"
#include "venues/binance_common/ws_api_reply.hpp"

using namespace quovix;
using namespace quovix::venues::binance;

// The first byte picks the reader and its flag, the rest is the text. Both parsers are static, so
// one input's parse runs on buffers the previous ones have used.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static auto* reader = make_ws_api_reader().release();
  static auto* lists = new simdjson::ondemand::parser(1 << 16);
  // An empty input has no selector byte, and size - 1 would wrap to a huge length.
  if (size == 0) return 0;
  const uint8_t which = data[0];
  const fuzz::Padded text(data + 1, size - 1);

  // Bit 8 is independent of the remainder: bytes 1 and 13 both give case 1, the first with the
  // flag off, the second with it on.
  switch (which % 6) {
    case 0: {
      WsApiReply reply;
      const uint8_t r = parse_ws_api_reply(*reader, text.data(), text.size(), reply);
      QUOVIX_FUZZ_CHECK(r == kWsApiReplyOk || r == kWsApiReplyNoEnvelope ||
                        r == kWsApiReplyUnparseable);
      break;
    }
    case 1: {
      uint64_t rows = 0;
      const uint8_t r = parse_open_orders(*lists, text.size(), text.data(), (which & 8) != 0,
                                          [&rows](const OpenOrderRecord&) { ++rows; });
      QUOVIX_FUZZ_CHECK(r <= 2);
      // A row needs at least one byte of text, so more rows than bytes means some were repeated or
      // made up.
      QUOVIX_FUZZ_CHECK(rows <= text.size());
      break;
    }
    case 2: {
      uint64_t rows = 0;
      const uint8_t r = parse_my_trades(*lists, text.size(), text.data(), (which & 8) != 0,
                                        [&rows](const MyTradeRecord&) { ++rows; });
      QUOVIX_FUZZ_CHECK(r <= 2);
      QUOVIX_FUZZ_CHECK(rows <= text.size());
      break;
    }
    case 3: {
      int64_t order_id = 0;
      std::string_view client_id;
      (void)parse_order_status(*lists, text.size(), text.data(), order_id, client_id);
      break;
    }
    case 4: {
      std::string key;
      const std::string err = parse_listen_key(text.view(), key);
      // Exactly one of the two is filled: the key on success, the message on failure.
      QUOVIX_FUZZ_CHECK(err.empty() != key.empty());
      // The same text also goes through the time reader, whose result is dropped.
      int64_t ms = 0;
      (void)parse_server_time(text.view(), ms);
      break;
    }
    default: {
      int32_t code = 0;
      std::string msg;
      (void)parse_error_reply(text.view(), code, msg);
      break;
    }
  }
  return 0;
}
