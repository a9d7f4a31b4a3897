/*
 * Checks that the forwarding handler passes each connection callback to the venue member named in
 * its template arguments. The venue appends every call to one string, so a single comparison
 * covers which members ran, their arguments and their order. Three handler types differ in the
 * steps they name, and compile-time checks establish which optional callbacks each of them offers.
 */
#include "quovix/venues/links/ws_link_forward.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quovix/net/connection.hpp"

namespace quovix::venues {
namespace {

// A venue whose members note what reached them.
struct NotingVenue {
  std::string log;
  // The state arrives as a byte, and to_string prints it as a number, which is why the tests build
  // the expected text from the enum value cast to int.
  void on_a_state(uint8_t s) noexcept { log += "state " + std::to_string(s) + ";"; }
  void on_a_open() noexcept { log += "open;"; }
  void on_a_text(std::string_view text, int64_t rx_ns) noexcept {
    log += "text " + std::string(text) + " " + std::to_string(rx_ns) + ";";
  }
  void on_a_upgraded() noexcept { log += "upgraded;"; }
  void on_a_binary(const uint8_t* data, std::size_t len, int64_t rx_ns) noexcept {
    // The text is built from pointer and length, since a binary frame has no terminating zero.
    log += "binary " + std::string(reinterpret_cast<const char*>(data), len) + " " +
           std::to_string(rx_ns) + ";";
  }
};

using Full = WsLinkForward<NotingVenue, &NotingVenue::on_a_state, &NotingVenue::on_a_open,
                           &NotingVenue::on_a_text, &NotingVenue::on_a_upgraded>;
using NoOpenStep =
    WsLinkForward<NotingVenue, &NotingVenue::on_a_state, kNoStep, &NotingVenue::on_a_text>;

// What the connection asks of a handler before it calls an optional callback.
template <class H>
constexpr bool takes_upgrades = requires(H& h) { h.on_candidate_upgraded(); };

using WithBinary = WsLinkForward<NotingVenue, &NotingVenue::on_a_state, kNoStep,
                                 &NotingVenue::on_a_text, kNoStep, &NotingVenue::on_a_binary>;
// True when the call compiles for H. An unused optional callback must therefore be absent from the
// handler; an empty function would still count as present.
template <class H>
constexpr bool takes_binary = requires(H& h, const uint8_t* p, std::size_t n, int64_t t) {
  h.on_binary(p, n, t);
};

static_assert(takes_upgrades<Full>);
static_assert(!takes_upgrades<NoOpenStep>);
// WithBinary passes kNoStep in the upgrade position to reach the binary one after it, and that has
// to hide the callback just as leaving the argument out does in NoOpenStep.
static_assert(!takes_upgrades<WithBinary>);
static_assert(takes_binary<WithBinary>);
static_assert(!takes_binary<Full> && !takes_binary<NoOpenStep>);

TEST(WsLinkForward, EachCallbackReachesItsMember) {
  NotingVenue venue;
  Full handler(venue);
  handler.on_state(net::ConnectionState::Live);
  handler.on_open();
  handler.on_text("{}", 42);
  handler.on_candidate_upgraded();
  EXPECT_EQ(venue.log, "state " +
                           std::to_string(static_cast<int>(net::ConnectionState::Live)) +
                           ";open;text {} 42;upgraded;");
}

TEST(WsLinkForward, WithoutAnOpenStepTheOpenCallbackDoesNothing) {
  NotingVenue venue;
  NoOpenStep handler(venue);
  // Unlike the optional callbacks, on_open stays callable without a step; it must leave the venue
  // untouched.
  handler.on_open();
  EXPECT_EQ(venue.log, "");
  handler.on_state(net::ConnectionState::Stale);
  // A negative receive time shows that the value is handed on unchanged.
  handler.on_text("x", -1);
  EXPECT_EQ(venue.log, "state " +
                           std::to_string(static_cast<int>(net::ConnectionState::Stale)) +
                           ";text x -1;");
}

TEST(WsLinkForward, ABinaryStepTakesTheBinaryFrames) {
  NotingVenue venue;
  WithBinary handler(venue);
  const uint8_t frame[] = {'s', 'b', 'e'};
  // The array holds three characters and no terminator, so sizeof gives the exact frame length, 3.
  handler.on_binary(frame, sizeof frame, 7);
  handler.on_text("t", 8);
  EXPECT_EQ(venue.log, "binary sbe 7;text t 8;");
}

}  // namespace
}  // namespace quovix::venues
