/*
 * Packs messages into sequenced packets and sends them over UDP on one or two lines, with scripted
 * faults per packet. publish() takes sequence numbers from the MoldHistory, records the messages
 * there and sends each packet or holds it for reordering. The worker thread in run() sends the
 * delayed line B copies and the periodic heartbeats. mu_ guards the publisher's queues, faults and
 * held packet, and the methods ending in _locked need it held. The history has its own lock, taken
 * inside that one.
 */
#include "support/mold_publisher.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quovix::test {

namespace {

// Most significant byte first: v = 258 with bytes = 2 appends 1 and then 2. Higher bits that do
// not fit are dropped.
void put_be(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string header(std::string_view session, uint64_t sequence, uint16_t count) {
  std::string out = mold_session(session);
  put_be(out, sequence, 8);
  put_be(out, count, 2);
  return out;
}

// The first octet of an IPv4 multicast address is 224 to 239; ntohl puts that octet in the top
// byte.
bool is_multicast_address(in_addr a) {
  const uint32_t first = ntohl(a.s_addr) >> 24;
  return first >= 224 && first <= 239;
}

}  // namespace

// Cuts or pads with spaces to the fixed width. A name that already has that width comes back
// unchanged, so a session read from the history can go through header() again.
std::string mold_session(std::string_view name) {
  std::string s(name.substr(0, mold::kSessionLen));
  s.resize(mold::kSessionLen, ' ');
  return s;
}

// Each message follows its own two-byte length, so a message must not exceed 65535 bytes.
std::string mold_packet(std::string_view session, uint64_t sequence,
                        const std::vector<std::string>& messages) {
  std::string out = header(session, sequence, static_cast<uint16_t>(messages.size()));
  for (const std::string& m : messages) {
    put_be(out, m.size(), 2);
    out += m;
  }
  return out;
}

// No messages follow this header; count may carry a marker such as mold::kHeartbeat in place of a
// message count.
std::string mold_header_only(std::string_view session, uint64_t next_sequence, uint16_t count) {
  return header(session, next_sequence, count);
}

// ---- history ----

MoldHistory::MoldHistory(std::string_view session, uint64_t first_sequence)
    : session_(mold_session(session)), first_(first_sequence) {}

std::string MoldHistory::session() const {
  std::lock_guard lock(mu_);
  return session_;
}

uint64_t MoldHistory::first_sequence() const {
  std::lock_guard lock(mu_);
  return first_;
}

uint64_t MoldHistory::next_sequence() const {
  std::lock_guard lock(mu_);
  return first_ + messages_.size();
}

uint64_t MoldHistory::append(std::string message) {
  std::lock_guard lock(mu_);
  messages_.push_back(std::move(message));
  // The size already includes the new message: with first_ = 1 the first append returns 1.
  return first_ + messages_.size() - 1;
}

// count runs from the requested sequence, not from the first one held. With 10 to 14 held,
// range(8, 4) asks for 8 to 11 and returns 10 and 11. Comparing s - sequence with count avoids an
// overflow in sequence + count.
std::vector<std::string> MoldHistory::range(uint64_t sequence, uint64_t count) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  const uint64_t end = first_ + messages_.size();
  for (uint64_t s = std::max(sequence, first_); s < end && s - sequence < count; ++s) {
    out.push_back(messages_[s - first_]);
  }
  return out;
}

// The old messages are dropped, so range() can no longer return anything from the earlier session.
void MoldHistory::restart(std::string_view session, uint64_t first_sequence) {
  std::lock_guard lock(mu_);
  session_ = mold_session(session);
  first_ = first_sequence;
  messages_.clear();
}

// ---- publisher ----

MoldPublisher::MoldPublisher(MoldPublisherConfig config, std::shared_ptr<MoldHistory> history)
    : config_(std::move(config)), history_(std::move(history)) {
  // A history passed in keeps its own session and numbering; the two config values matter only
  // when one is made here.
  if (!history_) history_ = std::make_shared<MoldHistory>(config_.session, config_.first_sequence);
  // At zero the loop in publish() would not advance, and the count has to fit the header's 16
  // bits.
  if (config_.messages_per_packet == 0 || config_.messages_per_packet > 0xFFFE) {
    throw std::invalid_argument("mold publisher: messages_per_packet must be 1 to 65534");
  }
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("mold publisher: socket failed");
  sockaddr_in src{};
  src.sin_family = AF_INET;
  if (::inet_pton(AF_INET, config_.source.c_str(), &src.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd_);
    throw std::runtime_error("mold publisher: cannot bind source " + config_.source);
  }
  const int big = 8 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  bool any_multicast = false;
  const MoldLine* lines[2] = {&config_.line_a, &config_.line_b};
  for (int i = 0; i < 2; ++i) {
    // An empty address leaves the line unset, and send_line() skips it without counting an error.
    if (lines[i]->address.empty()) continue;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(lines[i]->port);
    if (::inet_pton(AF_INET, lines[i]->address.c_str(), &to.sin_addr) != 1) {
      ::close(fd_);
      throw std::runtime_error("mold publisher: bad line address " + lines[i]->address);
    }
    any_multicast = any_multicast || is_multicast_address(to.sin_addr);
    std::memcpy(dest_[i], &to, sizeof to);
    dest_ok_[i] = true;
  }
  if (any_multicast) {
    ip_mreqn m{};
    // An unknown interface name gives index 0, which leaves the choice to the kernel.
    m.imr_ifindex = static_cast<int>(::if_nametoindex(config_.multicast_interface.c_str()));
    const int loop = 1;
    const int ttl = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  }
  // Started last, so none of the throws above can leave a running thread behind.
  worker_ = std::thread([this] { run(); });
}

MoldPublisher::~MoldPublisher() {
  stop();
  ::close(fd_);
}

// Delayed copies that are still waiting are discarded, not sent. The join happens outside the lock
// because the worker needs mu_ to see stopping_. A second call is harmless, as the thread is no
// longer joinable.
void MoldPublisher::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    delayed_.clear();
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// packet is the value packets_built() gives just before that packet is built. A second fault for
// the same number replaces the first, and one for a packet already built has no effect.
void MoldPublisher::script(uint64_t packet, MoldFault fault) {
  std::lock_guard lock(mu_);
  faults_[packet] = fault;
}

uint64_t MoldPublisher::packets_built() const {
  std::lock_guard lock(mu_);
  return next_packet_;
}

void MoldPublisher::send_line(int line, std::string_view bytes) {
  if (!dest_ok_[line]) return;
  const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0,
                             reinterpret_cast<const sockaddr*>(dest_[line]), sizeof(sockaddr_in));
  if (n == static_cast<ssize_t>(bytes.size())) {
    sent_[line].fetch_add(1);
  } else {
    send_errors_.fetch_add(1);
  }
}

// A duplicate repeats the whole round, so the copies go A, B, A, B. drop_b wins over delay_b, and
// a delay applies to each copy.
void MoldPublisher::send_packet_locked(const Built& p) {
  const int copies = p.fault.duplicate ? 2 : 1;
  for (int c = 0; c < copies; ++c) {
    if (!p.fault.drop_a) send_line(0, p.bytes);
    if (p.fault.drop_b) continue;
    if (p.fault.delay_b.count() <= 0) {
      send_line(1, p.bytes);
      continue;
    }
    Pending d{std::chrono::steady_clock::now() + p.fault.delay_b, p.bytes};
    // Keeps the queue sorted by due time, with equal times in order of arrival; run() relies on
    // the front being the earliest.
    const auto at = std::upper_bound(delayed_.begin(), delayed_.end(), d.due,
                                     [](auto due, const Pending& q) { return due < q.due; });
    delayed_.insert(at, std::move(d));
    // The worker may be asleep past this due time, so it has to work out its wake time again.
    cv_.notify_all();
  }
}

void MoldPublisher::flush_locked() {
  if (!has_held_) return;
  has_held_ = false;
  Built held = std::move(held_);
  // The held packet's drop, duplicate and delay faults take effect only now.
  send_packet_locked(held);
}

void MoldPublisher::flush() {
  std::lock_guard lock(mu_);
  flush_locked();
}

// Five messages at two per packet, starting at sequence 1, become packets at 1, 3 and 5, and 1 is
// returned. An empty list sends nothing and returns the next sequence.
uint64_t MoldPublisher::publish(const std::vector<std::string>& messages) {
  std::lock_guard lock(mu_);
  const uint64_t first = history_->next_sequence();
  const std::string session = history_->session();
  for (size_t at = 0; at < messages.size(); at += config_.messages_per_packet) {
    const size_t end = std::min(messages.size(), at + config_.messages_per_packet);
    std::vector<std::string> chunk(messages.begin() + static_cast<std::ptrdiff_t>(at),
                                   messages.begin() + static_cast<std::ptrdiff_t>(end));
    const uint64_t sequence = history_->next_sequence();
    // Recorded before the send and whatever the fault, so a receiver that misses the packet can
    // already find its messages in the history.
    for (const std::string& m : chunk) history_->append(m);
    Built p{mold_packet(session, sequence, chunk), {}};
    if (auto f = faults_.find(next_packet_); f != faults_.end()) p.fault = f->second;
    ++next_packet_;
    // One packet is held at a time. The next one built is sent first and then releases it, even if
    // that one asks for reordering too.
    if (p.fault.reorder && !has_held_) {
      held_ = std::move(p);
      has_held_ = true;
      continue;
    }
    send_packet_locked(p);
    flush_locked();
  }
  return first;
}

void MoldPublisher::heartbeat() {
  std::lock_guard lock(mu_);
  // The heartbeat announces the sequence after the held messages, so the held packet goes out
  // first.
  flush_locked();
  const std::string hb =
      mold_header_only(history_->session(), history_->next_sequence(), mold::kHeartbeat);
  send_line(0, hb);
  send_line(1, hb);
}

void MoldPublisher::end_of_session() {
  std::lock_guard lock(mu_);
  flush_locked();
  const std::string eos =
      mold_header_only(history_->session(), history_->next_sequence(), mold::kEndOfSession);
  send_line(0, eos);
  send_line(1, eos);
}

// The bytes skip the history, the packet count and the faults. Only the lowest bit of line picks
// the line.
void MoldPublisher::send_raw(int line, std::string_view bytes) {
  std::lock_guard lock(mu_);
  send_line(line & 1, bytes);
}

void MoldPublisher::restart_session(std::string_view session, uint64_t first_sequence) {
  std::lock_guard lock(mu_);
  // Sends a held packet of the old session before the numbering changes.
  flush_locked();
  history_->restart(session, first_sequence);
}

// Idle means no delayed copy is waiting; a packet held for reordering does not count.
bool MoldPublisher::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return delayed_.empty() || stopping_; }) &&
         delayed_.empty();
}

void MoldPublisher::run() {
  using clock = std::chrono::steady_clock;
  auto next_heartbeat = clock::now() + config_.heartbeat_interval;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Sleeps for at most 100 ms, less when a heartbeat or a delayed copy is due sooner: a copy due
    // in 5 ms gives a 5 ms wait.
    auto wake = clock::now() + std::chrono::milliseconds(100);
    if (config_.heartbeat_interval.count() > 0) wake = std::min(wake, next_heartbeat);
    if (!delayed_.empty()) wake = std::min(wake, delayed_.front().due);
    cv_.wait_until(lock, wake);
    if (stopping_) break;
    // The wait can end early on a notify, so the due times are compared with the clock again.
    const auto now = clock::now();
    while (!delayed_.empty() && delayed_.front().due <= now) {
      send_line(1, delayed_.front().bytes);
      delayed_.pop_front();
    }
    // Wakes wait_idle(), which shares this condition variable.
    if (delayed_.empty()) cv_.notify_all();
    if (config_.heartbeat_interval.count() > 0 && now >= next_heartbeat) {
      const std::string hb =
          mold_header_only(history_->session(), history_->next_sequence(), mold::kHeartbeat);
      send_line(0, hb);
      send_line(1, hb);
      // Counted from now rather than from the missed time, so a late wake does not cause a burst
      // of heartbeats.
      next_heartbeat = now + config_.heartbeat_interval;
    }
  }
}

}  // namespace quovix::test
