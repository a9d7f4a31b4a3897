#pragma once
// Parameter updates from the control socket: a `param` request is checked against the
// strategy's parameter table on working copies of the current parameter sets and, when
// every set accepts it, published as one 448-byte update (type 26, origin 1).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/live/control_plane.hpp"

namespace quovix {
class ParamTable;
}

namespace quovix::live {

// The session's holder of the current strategy parameters for control updates.
struct ParamPublisher {
  using PublishFn = bool (*)(void* context, const void* message);
  using DestroyFn = void (*)(uint8_t* set);
  struct Set {
    DestroyFn destroy = nullptr;
    uint8_t* block = nullptr;
  };

  ParamPublisher() = default;
  ParamPublisher(const ParamPublisher&) = delete;
  ParamPublisher& operator=(const ParamPublisher&) = delete;
  ~ParamPublisher();  // frees every set with its own destroy function

  // Queues one update for the engine; false when the control ring is full.
  PublishFn publish = nullptr;
  void* publish_context = nullptr;
  const ParamTable* table = nullptr;
  // A working copy of a set, freed with destroy.
  std::function<uint8_t*(const uint8_t* set)> clone;
  DestroyFn destroy = nullptr;
  // Validates a whole set after the request's values are in it; leaves a text to refuse.
  std::function<void(std::string& error, const uint8_t* set)> check;
  bool per_instrument = false;  // one set per instrument id, else one for all
  std::vector<Set> sets;
  std::mutex mutex;  // held for one whole request and by the session's shutdown
  uint64_t seq = 0;
  uint64_t dropped = 0;
  bool closed = false;
};

inline constexpr std::size_t kMaxParamUpdatePairs = 32;

// A publisher over the strategy's parameter table with one set per instrument (`sets` of
// them), each a copy of start, the block every instrument starts from (zero-filled to
// param_bytes when shorter); the rows' own checks are the only ones.
std::unique_ptr<ParamPublisher> make_param_publisher(const ParamTable& table,
                                                     std::span<const uint8_t> start,
                                                     std::size_t sets,
                                                     ParamPublisher::PublishFn publish,
                                                     void* publish_context);

// Under the mutex: no update is published afterwards.
void close_param_publisher(ParamPublisher& publisher);

// Under the publisher's mutex: checks the pairs against every chosen set, publishes the
// update and returns its sequence number; 0 when closed or the ring is full (counted in
// dropped). Throws std::invalid_argument with the reason when the request is refused;
// a refusal or a drop leaves the sets and seq as they were.
uint64_t validate_param_request(ParamPublisher& publisher,
                                const std::vector<std::pair<std::string, std::string>>& pairs,
                                uint32_t instrument, std::string_view source);

// The plane's `forward_param_request` callback over a publisher: a refusal's text as the error,
// 0 as a full ring, a published update logged with its seq and source.
std::function<ControlPlane::ParamResult(const ControlPlane::ParamRequest&)> param_request_handler(
    ParamPublisher& publisher);

}  // namespace quovix::live
