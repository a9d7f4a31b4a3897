#pragma once
// The status texts: the replies to `status` and `params`, and the tables they are built
// from. Views append plain text (ANSI colours only when asked) to a caller's string and
// are pure functions of the snapshot copy they are given.

#include <cstdint>
#include <string>
#include <string_view>

#include "quovix/live/status_record.hpp"

namespace quovix {
class IEngineRunner;
}

namespace quovix::live {

struct ControlPlane;
struct ParamPublisher;

// Shortest decimal text of a 1e-8 value: 150000000 -> "1.5", -1 -> "-0.00000001".
std::string format_fixed8(int64_t value);
// "-", "{} ns", "{:.1f} us", "{:.2f} ms" or "{:.2f} s", the band chosen before rounding.
std::string format_duration_short(uint64_t ns);
// "{}s", "{}m{:02}s" or "{}h{:02}m{:02}s", truncated; negative counts as 0.
std::string format_uptime(int64_t ns);
// The escape that starts a state word's colour; empty with colour off.
std::string_view link_state_colour(bool colour, std::string_view word) noexcept;

// The word of a QuoteObstacle code, "?" for another.
std::string_view obstacle_word(uint8_t code) noexcept;

void render_quotes(std::string& out, const StatusSnapshot& snapshot, int64_t now_ns, bool colour);
void render_venues(std::string& out, const StatusSnapshot& snapshot, bool colour);
void render_underlyings(std::string& out, const StatusUnderlyingRow (&rows)[kStatusUnderlyingRows]);
void render_balances(std::string& out, const StatusSnapshot& snapshot);
void render_perps(std::string& out, const StatusSnapshot& snapshot);

// The refusals of the eleven gateway reject reasons (GatewayNotOwner, GatewayAccountKilled,
// GatewayOpenNotional, GatewayGrossNotional, GatewayNetNotional, GatewayRateLimit,
// GatewayFxRateUnknown, GatewayUnderlyingNet, GatewayUnderlyingMarkUnknown,
// GatewaySelfTrade, GatewayBalanceShort): "0" or "5 (GatewayNotOwner 2, GatewayRateLimit 3)".
std::string gateway_reject_counts(const uint64_t (&counters)[11]);

// The `status` reply: the snapshot and the plane's limits, now read once (wall clock).
std::string render_status(const StatusSnapshot& snapshot, const ControlPlane& plane);
std::string render_status(const StatusSnapshot& snapshot, const ControlPlane& plane,
                          int64_t now_ns);

// The `params` reply before the plane wraps it: sequence numbers, then the values of the
// instrument's set (4294967295: the first). publisher may be null.
std::string render_params_status(const IEngineRunner& runner, ParamPublisher* publisher,
                                 uint32_t instrument);
std::string render_params_status(const EngineStatus& engine, ParamPublisher* publisher,
                                 uint32_t instrument);

}  // namespace quovix::live
