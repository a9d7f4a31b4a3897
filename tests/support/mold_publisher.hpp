#pragma once
// A MoldUDP64 publisher for tests, written from the packet layout alone: lines A and B
// (unicast or multicast destinations), message packets of N messages, heartbeats, End of
// Session, faults scripted per packet, and a history of every message by sequence that the
// re-request server answers from.
//
// Downstream packet, integers big-endian:
//   offset  0  10  session, ASCII, blank padded
//   offset 10   8  sequence number of the first message
//   offset 18   2  message count; 0 heartbeat, 0xFFFF End of Session (both carry the next
//                  sequence number and nothing after the header)
//   offset 20      count blocks: a 2-byte length, then that many bytes of one message

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quovix::test {

namespace mold {
constexpr size_t kSessionOffset = 0;
constexpr size_t kSessionLen = 10;
constexpr size_t kSequenceOffset = 10;
constexpr size_t kCountOffset = 18;
constexpr size_t kHeaderLen = 20;
constexpr uint16_t kHeartbeat = 0;
constexpr uint16_t kEndOfSession = 0xFFFF;
// Request to the re-request server: session, first wanted sequence, count (20 bytes).
constexpr size_t kRequestLen = 20;
}  // namespace mold

// The session as it stands in a packet: cut or blank padded to 10 bytes.
std::string mold_session(std::string_view name);
// One downstream packet carrying these messages.
std::string mold_packet(std::string_view session, uint64_t sequence,
                        const std::vector<std::string>& messages);
// A packet with a count and no body: a heartbeat (0) or End of Session (0xFFFF).
std::string mold_header_only(std::string_view session, uint64_t next_sequence, uint16_t count);

// Every message published, by sequence; shared by the publisher (writer) and the re-request
// server (reader) across threads.
class MoldHistory {
 public:
  explicit MoldHistory(std::string_view session = "TESTSESS01", uint64_t first_sequence = 1);

  std::string session() const;  // 10 bytes
  uint64_t first_sequence() const;
  uint64_t next_sequence() const;
  // Appends and returns the message's sequence.
  uint64_t append(std::string message);
  // What the history holds of [sequence, sequence + count), in order.
  std::vector<std::string> range(uint64_t sequence, uint64_t count) const;
  // A new session: forgets every message.
  void restart(std::string_view session, uint64_t first_sequence);

 private:
  mutable std::mutex mu_;
  std::string session_;
  uint64_t first_;
  std::deque<std::string> messages_;
};

struct MoldLine {
  std::string address;  // empty: the line is not sent
  uint16_t port = 0;
};

struct MoldFault {
  bool drop_a = false;
  bool drop_b = false;
  std::chrono::nanoseconds delay_b{0};  // line B's copy leaves this much later
  bool reorder = false;    // held back and sent right after the next packet, on both lines
  bool duplicate = false;  // sent twice on each line
};

struct MoldPublisherConfig {
  std::string session = "TESTSESS01";
  MoldLine line_a;
  MoldLine line_b;
  size_t messages_per_packet = 1;
  uint64_t first_sequence = 1;
  std::string source = "127.0.0.1";                // address the sending socket binds
  std::string multicast_interface = "lo";          // for multicast destinations
  std::chrono::nanoseconds heartbeat_interval{0};  // 0: heartbeats only when asked
};

class MoldPublisher {
 public:
  // A null history makes one of the configuration's session and first sequence; a given one
  // keeps its own.
  explicit MoldPublisher(MoldPublisherConfig config, std::shared_ptr<MoldHistory> history = {});
  ~MoldPublisher();
  MoldPublisher(const MoldPublisher&) = delete;
  MoldPublisher& operator=(const MoldPublisher&) = delete;

  // Fault for the message packet with this index (0 is the first one built).
  void script(uint64_t packet, MoldFault fault);
  // Appends the messages to the history and sends them, messages_per_packet to a packet;
  // returns the first one's sequence.
  uint64_t publish(const std::vector<std::string>& messages);
  // Heartbeat and End of Session on both lines, after any packet held for reordering.
  void heartbeat();
  void end_of_session();
  // Sends a packet still held for reordering.
  void flush();
  // The bytes as they are on one line (0 A, 1 B): malformed or foreign packets.
  void send_raw(int line, std::string_view bytes);
  // A new session from first_sequence on: the history forgets the old one.
  void restart_session(std::string_view session, uint64_t first_sequence);

  // True once every delayed copy has left; false at the limit.
  bool wait_idle(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Ends the heartbeat and delay thread; delayed copies not yet sent are dropped.
  void stop();

  uint64_t datagrams_sent(int line) const { return sent_[line & 1].load(); }
  uint64_t send_errors() const { return send_errors_.load(); }
  uint64_t packets_built() const;
  uint64_t next_sequence() const { return history_->next_sequence(); }
  const std::shared_ptr<MoldHistory>& history() const { return history_; }

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::string bytes;
  };
  struct Built {
    std::string bytes;
    MoldFault fault;
  };

  void send_packet_locked(const Built& p);
  void send_line(int line, std::string_view bytes);
  void flush_locked();
  void run();

  MoldPublisherConfig config_;
  std::shared_ptr<MoldHistory> history_;
  int fd_ = -1;
  bool dest_ok_[2] = {false, false};
  unsigned char dest_[2][16] = {};  // sockaddr_in of each line

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, MoldFault> faults_;
  uint64_t next_packet_ = 0;
  bool has_held_ = false;
  Built held_;
  std::deque<Pending> delayed_;  // line B only, in due order
  bool stopping_ = false;
  std::thread worker_;

  std::atomic<uint64_t> sent_[2] = {0, 0};
  std::atomic<uint64_t> send_errors_{0};
};

}  // namespace quovix::test
