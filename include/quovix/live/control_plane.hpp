#pragma once
// The command interpreter behind the control socket: one request text in, one reply text
// out. It reaches the session only through the callbacks the session installs and the
// engine only through `post`; a missing callback answers that this session cannot do it.
// Session main thread only.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/config/risk_limits.hpp"
#include "quovix/live/control_args.hpp"
#include "quovix/live/control_message.hpp"

namespace quovix {
struct InstrumentTable;
}

namespace quovix::live {

// "ok " + text + "\n" and "error " + text + "\n".
std::string ok_reply(std::string_view text);
std::string error_reply(std::string_view text);

// The reply to `help`, returned unchanged.
extern const std::string_view kControlHelpText;

struct ControlPlane {
  struct ParamRequest {
    std::vector<std::pair<std::string, std::string>> pairs;
    uint32_t instrument = 4294967295u;  // every instrument
    std::string source;                 // at most 39 bytes, empty when not given
  };
  struct ParamResult {
    std::string error;  // empty: accepted
    uint64_t seq = 0;   // 0: none to report
  };
  struct UnderlyingLimit {
    std::string base;     // base asset of one [risk.underlying] table
    int64_t max_net = 0;  // 1e-8
  };

  // False when the control ring is full.
  std::function<bool(const ControlMessage&)> post;
  std::function<ParamResult(const ParamRequest&)> forward_param_request;
  std::function<std::string(uint32_t instrument)> params_text;
  std::function<std::string()> control_status;
  std::function<void()> stop;
  // Empty when accepted, else the reason.
  std::function<std::string()> handoff;
  // False when the clear-kill message did not fit.
  std::function<bool()> unkill;
  std::function<bool(std::string_view name, uint8_t& venue)> venue_by_name;
  const InstrumentTable* instruments = nullptr;
  // What the engine was last given; an accepted `limits` replaces it.
  RiskLimits limits;
  // Position in the list = the index the engine knows the underlying by.
  std::vector<UnderlyingLimit> underlyings;

  std::string handle(std::string_view request);
  // Builds and posts one 128-byte message for the scope; the reply is the lead text and
  // the scope text.
  std::string queue(uint8_t command, uint32_t instrument, uint8_t venue, int64_t argument,
                    std::string_view lead);

 private:
  std::string limits_command(std::span<const std::string_view> words);
  std::string param_command(std::span<const std::string_view> words);
};

}  // namespace quovix::live
