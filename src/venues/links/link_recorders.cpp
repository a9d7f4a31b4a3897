#include "quovix/venues/links/link_recorders.hpp"

#include "quovix/venues/links/wire_recorder.hpp"

namespace quovix::venues {

void open_recorder(const std::string& dir, std::string_view venue, WireRecorder& recorder,
                   std::string_view role) {
  if (!dir.empty()) (void)recorder.open(dir, venue, role);
}

void open_link_recorders(const std::string& dir, std::string_view venue, bool account,
                         bool trade_link, WireRecorder& md, WireRecorder& priv,
                         WireRecorder& trade) {
  open_recorder(dir, venue, md, "md");
  if (!account) return;
  open_recorder(dir, venue, priv, "private");
  if (trade_link) open_recorder(dir, venue, trade, "trade");
}

void flush_open_recorders(std::initializer_list<WireRecorder*> recorders) noexcept {
  for (WireRecorder* r : recorders) {
    if (r->is_open()) r->flush();
  }
}

void flush_open_recorders(std::span<WireRecorder> recorders) noexcept {
  for (WireRecorder& r : recorders) {
    if (r.is_open()) r.flush();
  }
}

}  // namespace quovix::venues
