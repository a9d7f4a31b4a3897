// Binance user-stream frames through dispatch_user_event (account positions, balance
// updates, execution reports in every envelope), and parse_execution_report on any
// object: read or refused; the events written fit the buffer.

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "binance_instruments.hpp"
#include "fuzz_support.hpp"
#include "quovix/core/events.hpp"
#include "venues/binance/user_events.hpp"

using namespace quovix;
using namespace quovix::venues::binance;

namespace {

// Members are initialised in order and the event parser is built last, in the constructor body,
// because it is given the json parser, the tables and the asset list.
struct State {
  fuzz::BinanceInstruments inst;
  simdjson::ondemand::parser json{1 << 16};
  // A parser apart from json, so the direct reading of a report does not disturb the buffers the
  // dispatch works with.
  simdjson::ondemand::parser reports{1 << 16};
  AssetList assets;
  std::unique_ptr<UserEventParser> parser;
  // Held as 64-bit words to align the bytes for events; the size is therefore divided by 8.
  std::vector<uint64_t> buffer = std::vector<uint64_t>(kUserEventBufferBytes / 8);
  State() {
    // The list is filled before its address goes to the parser.
    collect_assets(assets, *inst.table, fuzz::kBinanceVenue);
    parser = std::make_unique<UserEventParser>(json, *inst.index, *inst.table,
                                               fuzz::kBinanceVenue, fuzz::kBinanceVenue,
                                               &assets, "bn1");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static State* state = new State;
  const fuzz::Padded frame(data, size);
  auto* buffer = reinterpret_cast<uint8_t*>(state->buffer.data());
  const UserEventResult r =
      state->parser->dispatch_user_event(frame.data(), frame.size(), 1, 2, buffer);
  QUOVIX_FUZZ_CHECK(r.status <= UserEventStatus::UnknownSymbol);
  if (r.status == UserEventStatus::Events) {
    // Records of 128 bytes each (balance rows and position events).
    QUOVIX_FUZZ_CHECK(r.count != 0 && r.count * kEventBytes <= kUserEventBufferBytes);
  }

  simdjson::ondemand::document doc;
  // The same bytes are read again whatever the dispatch returned, so a bare object reaches
  // parse_execution_report without any envelope. The capacity given includes the padding behind
  // the frame.
  if (state->reports
          .iterate(simdjson::padded_string_view(frame.data(), frame.size(),
                                                frame.size() + fuzz::kPadding))
          .get(doc) != simdjson::SUCCESS) {
    return 0;
  }
  simdjson::ondemand::object object;
  if (doc.get_object().get(object) != simdjson::SUCCESS) return 0;
  ExecutionReport report;
  (void)parse_execution_report(object, report);
  return 0;
}
