#pragma once
// The MoldUDP64 re-request server for tests: a UDP socket on 127.0.0.1 answering 20-byte
// requests (session, first wanted sequence, count; big-endian) from a publisher's history
// with downstream packets of the history's session. It answers fully, with only the first K
// messages asked for, or not at all; a request for another session or of another length is
// counted and ignored. Its thread polls in short steps, so stop() returns promptly.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/mold_publisher.hpp"

namespace quovix::test {

enum class RerequestMode : uint8_t { full = 0, partial = 1, none = 2 };

struct MoldRequest {
  std::string session;  // 10 bytes, as received
  uint64_t sequence = 0;
  uint16_t count = 0;
};

class RerequestServer {
 public:
  // max_packet: the largest reply datagram; a reply holds as many whole messages as fit (at
  // least one).
  explicit RerequestServer(std::shared_ptr<MoldHistory> history, size_t max_packet = 1400);
  ~RerequestServer();
  RerequestServer(const RerequestServer&) = delete;
  RerequestServer& operator=(const RerequestServer&) = delete;

  uint16_t port() const { return port_; }
  // partial answers with the first k messages of each request.
  void set_mode(RerequestMode mode, uint64_t k = 0);

  uint64_t requests() const { return requests_.load(); }          // well-formed, this session
  uint64_t bad_requests() const { return bad_requests_.load(); }  // wrong length or session
  uint64_t replies_sent() const { return replies_.load(); }       // datagrams
  std::vector<MoldRequest> request_log() const;

  void stop();

 private:
  void run();
  void answer(const MoldRequest& request, const void* to, unsigned to_len);

  std::shared_ptr<MoldHistory> history_;
  size_t max_packet_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<uint8_t> mode_{static_cast<uint8_t>(RerequestMode::full)};
  std::atomic<uint64_t> partial_k_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> bad_requests_{0};
  std::atomic<uint64_t> replies_{0};
  mutable std::mutex log_mu_;
  std::vector<MoldRequest> log_;
  std::thread worker_;
};

}  // namespace quovix::test
