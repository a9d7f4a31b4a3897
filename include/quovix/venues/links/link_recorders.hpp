#pragma once
// The wire recorders of a venue's connections as connect opens them and the tick flushes
// them: one per connection role in the session's record directory, none when it is empty.
// Venue thread only.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace quovix::venues {

class WireRecorder;

// One connection's wire recorder, as role in dir; none when dir is empty. One that does not
// open has logged why.
void open_recorder(const std::string& dir, std::string_view venue, WireRecorder& recorder,
                   std::string_view role);

// The wire recorders of a venue's md, private and trade connections, roles "md", "private"
// and "trade" in dir; none when dir is empty. The private and trade ones only for a venue
// with an account, the trade one only where it has a trade connection. One that does not
// open has logged why.
void open_link_recorders(const std::string& dir, std::string_view venue, bool account,
                         bool trade_link, WireRecorder& md, WireRecorder& priv,
                         WireRecorder& trade);

// Flushes each recorder that is open.
void flush_open_recorders(std::initializer_list<WireRecorder*> recorders) noexcept;
void flush_open_recorders(std::span<WireRecorder> recorders) noexcept;

}  // namespace quovix::venues
