#pragma once
// What a venue wraps its REST requests in: the reply guard (the venue alive, the same
// connect period), one-at-a-time requests, and the read of a 2xx reply. Venue thread only.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"

namespace quovix::venues {

// on_reply(response) runs only while the venue lives (alive not expired) and is still in
// the connect period the request was made in (generation, read now and again at the
// reply); replies, when given, counts each reply that gets through.
template <class OnReply>
auto guard_rest_reply(const std::shared_ptr<int>& alive, const uint64_t& generation,
                      uint64_t* replies, OnReply on_reply) {
  return [alive = std::weak_ptr<int>(alive), asked = generation, current = &generation, replies,
          on_reply = std::move(on_reply)](const net::HttpResponse& r) {
    // A reply of an earlier connect period answers a request nobody waits for.
    if (alive.expired() || asked != *current) return;
    if (replies != nullptr) ++*replies;
    on_reply(r);
  };
}

inline bool rest_reply_ok(const net::HttpResponse& r) noexcept {
  return r.error == net::NetError::none && r.status >= 200 && r.status <= 299;
}

// post() queues a request and says whether it did; no memory for one (its body, its
// callback) refuses it like a full queue.
template <class Post>
bool queue_request(Post&& post) noexcept {
  try {
    return post();
  } catch (const std::exception&) {
    return false;
  }
}

// One such request at a time: in_flight is set while it is out; send() returns whether it
// was queued, and one that was not (also for want of memory) clears it again.
template <class Send>
void send_single_request(uint8_t& in_flight, Send&& send) noexcept {
  in_flight = 1;
  bool queued = false;
  try {
    queued = send();
  } catch (...) {
    queued = false;  // no memory for the request: the next tick asks again
  }
  if (!queued) in_flight = 0;
}

// A 2xx reply whose body read(body) reads (an empty text); false too when reading throws.
template <class Read>
bool read_ok_reply(const net::HttpResponse& r, Read&& read) noexcept {
  if (!rest_reply_ok(r)) return false;
  try {
    return read(r.body).empty();
  } catch (...) {
    return false;
  }
}

}  // namespace quovix::venues
