#pragma once
// The Nasdaq venue: TotalView-ITCH level-3 books from MoldUDP64 lines A and B, gaps
// repaired by re-request and the books started (or rebuilt) from a GLIMPSE snapshot joined
// with the buffered stream, and, with order entry, OUCH 5.0 orders and replies over
// SoupBinTCP. The factory checks the table and opens nothing; load_reference_data checks
// the instruments and opens the receive back end on the session thread; attach builds the
// ITCH bridge, subscribe one book per instrument; everything else runs on the venue
// thread, except read_status and cancel_all (the kill switch), which any thread may call.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/codecs/itch/itch_l2_bridge.hpp"
#include "quovix/config/venue_kinds.hpp"
#include "quovix/net/endpoint.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/keys/key_floor.hpp"
#include "quovix/venues/nasdaq/nasdaq_config.hpp"
#include "quovix/venues/nasdaq/nasdaq_itch_kind.hpp"
#include "quovix/venues/orders/order_marks.hpp"
#include "quovix/venues/reconcile_driver.hpp"
#include "quovix/venues/status/latency_stats.hpp"
#include "quovix/venues/status/venue_status.hpp"
#include "quovix/venues/venue.hpp"
#include "venues/nasdaq/af_xdp_rx.hpp"
#include "venues/nasdaq/exchange_day.hpp"
#include "venues/nasdaq/kernel_rx.hpp"
#include "venues/nasdaq/mold_feed.hpp"
#include "venues/nasdaq/ouch_decoder.hpp"
#include "venues/nasdaq/ouch_messages.hpp"
#include "venues/nasdaq/recovery_buffer.hpp"
#include "venues/nasdaq/soup_session.hpp"
#include "venues/nasdaq/tcp_link.hpp"

namespace quovix::venues::nasdaq {

// The market data's state; the status line prints "down", "snapshot", "live", "lost".
enum class FeedState : uint8_t { Down = 1, Snapshot = 2, Live = 3, Lost = 4 };

enum class GlimpsePhase : uint8_t { Idle = 0, LoginSent = 1, Snapshot = 2, Complete = 3 };


// Counters of the feed beside MoldFeed's own.
struct NasdaqFeedCounters {
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
  uint64_t rebuilds = 0;
  uint64_t recoveries = 0;        // returns to live after the first
  uint64_t rerequested = 0;       // messages that came in re-request replies
  uint64_t buffer_overflows = 0;  // recovery buffer full during a snapshot
  uint64_t dropped_no_glimpse = 0;
};

struct GlimpseCounters {
  uint64_t messages = 0;  // snapshot messages applied
  uint64_t end_of_snapshot = 0;
  uint64_t malformed_end = 0;
  uint64_t attempts = 0;
};

struct OuchSideCounters {
  uint64_t commands = 0;  // other than cancels
  uint64_t news = 0;
  uint64_t cancels = 0;
  uint64_t replaces = 0;
  uint64_t refused = 0;
  uint64_t not_written = 0;
  uint64_t reply_refused = 0;  // malformed or unknown replies
  uint64_t events_dropped = 0;
  uint64_t reconcile_retries = 0;
  uint64_t held_replies = 0;  // packets left for a full ring
};

class NasdaqItchVenue final : public Venue {
 public:
  NasdaqItchVenue(VenueId id, NasdaqItchVenueConfig config, bool dry_run);
  ~NasdaqItchVenue() override;
  NasdaqItchVenue(const NasdaqItchVenue&) = delete;
  NasdaqItchVenue& operator=(const NasdaqItchVenue&) = delete;

  static void* operator new(std::size_t size) {
    return ::operator new (size, std::align_val_t{64});
  }
  static void operator delete(void* p) noexcept { ::operator delete (p, std::align_val_t{64}); }

  // ---- Venue (nasdaq_venue.cpp unless noted) ----
  VenueId id() const noexcept override { return id_; }
  std::string_view name() const noexcept override { return config_.name; }
  VenueReadiness readiness() const noexcept override;
  VenueOutcome<Nothing> load_reference_data(InstrumentTable& instruments) override;
  void attach(const InstrumentIndex* symbols, InstrumentTable* instruments, RingWriter* market_data,
              RingWriter* order_events, MsgRing* orders) override;
  void connect(net::Reactor& reactor) override;
  void disconnect() override;
  void subscribe(const uint32_t* instruments, std::size_t count) override;
  void tick(int64_t now) override;
  void drain_commands() override;                                                    // nq_orders
  void send_commands(const OrderCommand* const* commands, uint32_t count) override;  // nq_orders
  void poll() override;                                                              // nq_feed
  void resync_books() override {}
  void request_reconcile() override;
  bool cancel_all() override;
  VenueStatus read_status() const noexcept override { return status_block_.read(); }

  // ---- shared steps ----
  // Stops the market data for good: books emptied, one halt request to the engine.
  void stop_feed(std::string_view reason) noexcept;
  void publish_status() noexcept;
  // Opens the configured receive back end once; throws std::runtime_error with the reason.
  void open_receive();  // nq_feed
  // The New York date of wall (with the dates either side) for the ITCH bridge and the
  // OUCH decoder: at construction and connect, when the date turns on the tick, and at the
  // feed's System Event 'O' (start of messages).
  void take_exchange_day(int64_t wall) noexcept;
  // A System Event 'O' begins the feed's day.
  void day_on_message(const uint8_t* msg, std::size_t len) noexcept {
    if (len >= 12 && msg[0] == 'S' && msg[11] == 'O') take_exchange_day(wall_clock_());
  }

  // ---- for tests ----
  const NasdaqItchVenueConfig& config() const noexcept { return config_; }
  FeedState feed_state() const noexcept { return feed_state_; }
  bool connected() const noexcept { return connected_; }
  bool order_entry() const noexcept { return ouch_link_ != nullptr; }
  bool order_session_up() const noexcept { return order_session_up_; }
  bool halt_requested() const noexcept { return halt_requested_; }
  const itch::ItchL2Bridge* bridge() const noexcept { return bridge_.get(); }
  const MoldFeed* feed() const noexcept { return feed_.get(); }
  const KernelRx* kernel_rx() const noexcept { return kernel_rx_.get(); }
  const AfXdpRx* af_xdp() const noexcept { return af_xdp_.get(); }
  const NasdaqFeedCounters& feed_counters() const noexcept { return feed_counters_; }
  const GlimpseCounters& glimpse_counters() const noexcept { return glimpse_counters_; }
  const OuchSideCounters& ouch_counters() const noexcept { return ouch_counters_; }
  const SoupSession& glimpse_session() const noexcept { return glimpse_session_; }
  const SoupSession& ouch_session() const noexcept { return ouch_session_; }
  GlimpsePhase glimpse_phase() const noexcept { return glimpse_phase_; }
  const OuchDecoder* ouch_decoder() const noexcept { return decoder_.get(); }
  const itch::ExchangeDayBase& exchange_day() const noexcept { return day_; }
  // The wall clock the exchange day and OUCH receipts are read from (CLOCK_REALTIME).
  void set_wall_clock_for_test(int64_t (*clock)() noexcept) noexcept { wall_clock_ = clock; }
  itch::ItchL2Bridge* bridge_for_test() noexcept { return bridge_.get(); }
  OuchDecoder* ouch_decoder_for_test() noexcept { return decoder_.get(); }
  const OuchEncoder* ouch_encoder() const noexcept { return encoder_.get(); }
  uint64_t live_from() const noexcept { return live_from_; }
  const std::vector<uint32_t>& subscribed() const noexcept { return subscribed_; }

 private:
  // Reactor handlers of the line sockets and of the re-request socket.
  struct SourceIo final : net::IoHandler {
    NasdaqItchVenue* venue = nullptr;
    void on_readable() override;
    void on_writable() override {}
    void on_error(int) override {}
  };
  struct RerequestIo final : net::IoHandler {
    NasdaqItchVenue* venue = nullptr;
    void on_readable() override;
    void on_writable() override {}
    void on_error(int) override {}
  };
  // The MoldUDP64 feed's callbacks.
  struct FeedSink final : MoldSink {
    NasdaqItchVenue* venue = nullptr;
    void mold_message(uint64_t sequence, const uint8_t* msg, uint16_t len,
                      const DatagramMeta& meta) noexcept override;
    void mold_lost(uint64_t count, uint64_t from, uint64_t target) noexcept override;
    void mold_send_request(const uint8_t request[mold_wire::kRequestBytes]) noexcept override;
    void mold_session_changed(std::string_view adopted, std::string_view other) noexcept override;
  };
  struct GlimpseLink final : TcpLinkHandler, SoupVisitor {
    NasdaqItchVenue* venue = nullptr;
    void on_connected() override;
    std::size_t on_data(const uint8_t* bytes, std::size_t n) override;
    void on_close(int code) override;
    bool on_sequenced(uint64_t sequence, const uint8_t* payload, std::size_t len) override;
    void on_packet(char type, const uint8_t* payload, std::size_t len) override;
  };
  struct OuchLink final : TcpLinkHandler, SoupVisitor {
    NasdaqItchVenue* venue = nullptr;
    void on_connected() override;
    std::size_t on_data(const uint8_t* bytes, std::size_t n) override;
    void on_close(int code) override;
    bool on_sequenced(uint64_t sequence, const uint8_t* payload, std::size_t len) override;
    void on_packet(char type, const uint8_t* payload, std::size_t len) override;
  };
  // One command written in the current batch, for the batch's failure report.
  struct SentRecord {
    uint8_t kind;
    uint32_t instrument;
    uint64_t client_order_id;
  };

  // nq_feed.cpp
  void drain_sources() noexcept;
  void on_datagram(const uint8_t* bytes, std::size_t len, const RecvInfo& info) noexcept;
  void after_datagram() noexcept;
  void read_rerequest_replies() noexcept;
  void deliver(uint64_t sequence, const uint8_t* msg, uint16_t len,
               const DatagramMeta& meta) noexcept;
  void on_lost(uint64_t count, uint64_t from, uint64_t target) noexcept;
  void publish_pending() noexcept;
  void check_inconsistency() noexcept;
  void session_tick(int64_t now) noexcept;
  void open_af_xdp();
  void connect_order_session() noexcept;
  // nq_glimpse.cpp
  void start_snapshot() noexcept;
  void glimpse_retry_later() noexcept;
  void snapshot_unusable(std::string_view reason, bool wait) noexcept;
  void join_snapshot() noexcept;
  void books_live(uint64_t sequence) noexcept;
  void rebuild_books(std::string_view reason) noexcept;
  void buffer_message(uint64_t sequence, const uint8_t* msg, uint16_t len,
                      const DatagramMeta& meta) noexcept;
  // nq_orders.cpp
  void begin_batch() noexcept;
  void take_command(const uint8_t* message) noexcept;
  void end_batch() noexcept;
  void encode_order(const OrderCommandView& cmd, uint64_t engine_stamp) noexcept;
  void reject_locally(const OrderCommandView& cmd, RejectReason code, std::string_view text) noexcept;
  void report_unsent_batch() noexcept;
  void order_session_lost() noexcept;
  void mark_order_session_up() noexcept;
  void empty_reconcile() noexcept;
  void ouch_session_closed() noexcept;

  bool has_line_b() const noexcept { return config_.has_line_b; }
  int64_t now_ns() const noexcept;

  VenueId id_;
  NasdaqItchVenueConfig config_;
  bool dry_run_;

  const InstrumentIndex* symbols_ = nullptr;
  InstrumentTable* instruments_ = nullptr;
  RingWriter* book_events_ = nullptr;
  RingWriter* venue_events_ = nullptr;
  MsgRing* orders_ = nullptr;

  net::Reactor* reactor_ = nullptr;
  bool connected_ = false;
  std::vector<uint32_t> subscribed_;
  std::unique_ptr<itch::ItchL2Bridge> bridge_;
  std::unique_ptr<KernelRx> kernel_rx_;
  std::unique_ptr<AfXdpRx> af_xdp_;
  int32_t af_xdp_stats_rc_ = 0;  // of the last statistics refresh
  int64_t next_stats_ = 0;       // once a second with AF_XDP
  bool receive_opened_ = false;
  std::vector<int> registered_;
  SourceIo source_io_;
  RerequestIo rerequest_io_;
  int rerequest_fd_ = -1;
  int rerequest_errno_ = 0;
  std::unique_ptr<uint8_t[]> reply_buffer_;
  FeedSink feed_sink_;
  std::unique_ptr<MoldFeed> feed_;
  RecoveryBuffer recovery_;
  FeedState feed_state_ = FeedState::Down;
  uint64_t live_from_ = 0;
  uint64_t lost_until_ = 0;
  uint64_t inconsistency_baseline_ = 0;
  uint32_t overflow_streak_ = 0;
  bool has_been_live_ = false;
  bool publish_outstanding_ = false;  // a full publication the ring could not take
  bool changes_pending_ = false;
  uint64_t pending_ordinal_ = 0;
  NasdaqFeedCounters feed_counters_;
  RxLatencyHistogram rx_latency_;
  std::unique_ptr<TriggerSequences> trigger_sequences_;
  ExchangeZone zone_;  // New York's rules, read at construction
  itch::ExchangeDayBase day_;
  // The OUCH port's last UserRefNum of the day in the machine's per-key directory; null
  // without a state directory or order entry.
  std::unique_ptr<KeyFloor> ouch_floor_;
  int64_t (*wall_clock_)() noexcept = &wall_clock_ns;

  // GLIMPSE
  GlimpseLink glimpse_handler_;
  std::unique_ptr<TcpLink> glimpse_link_;
  SoupSettings glimpse_settings_;
  SoupSession glimpse_session_;
  GlimpsePhase glimpse_phase_ = GlimpsePhase::Idle;
  uint64_t end_of_snapshot_ = 0;
  net::Endpoint glimpse_endpoint_{};
  int64_t glimpse_retry_at_ = 0;
  int64_t glimpse_recv_ts_ = 0;  // wall clock of the snapshot bytes being read
  bool glimpse_joining_ = false;
  GlimpseCounters glimpse_counters_;

  // OUCH
  OuchLink ouch_handler_;
  std::unique_ptr<TcpLink> ouch_link_;
  SoupSettings ouch_settings_;
  SoupSession ouch_session_;
  net::Endpoint ouch_endpoint_{};
  std::unique_ptr<OuchEncoder> encoder_;
  std::unique_ptr<OuchDecoder> decoder_;
  bool order_session_up_ = false;
  int64_t ouch_retry_at_ = 0;
  std::atomic<bool> closed_by_cancel_all_{false};
  uint64_t ouch_expected_ = 1;  // the next reply sequence this venue has not taken
  std::string ouch_session_name_;
  bool in_batch_ = false;
  uint32_t sent_count_ = 0;
  SentRecord sent_[64] = {};
  bool reconcile_owed_ = false;  // an empty round the ring could not take
  int64_t ouch_recv_ts_ = 0;     // wall clock of the reply bytes being read
  OrderTableLatch order_table_latch_;
  OuchSideCounters ouch_counters_;
  OrderMarks marks_;
  LatencyStats latency_;

  // poll cadence
  int64_t next_timer_check_ = 0;
  int64_t next_session_tick_ = 0;

  bool halt_requested_ = false;
  bool floor_lost_ = false;
  VenueFatalLatch floor_fatal_;
  VenueStatus staged_{};
  VenueStatusBlock status_block_;
};

// The factory of kind "nasdaq_itch" (its registry row: nasdaq_itch_kind.hpp).
std::unique_ptr<Venue> make_nasdaq_itch_venue(VenueId id, const VenueConfig& config,
                                              const VenueFactoryContext& context);

}  // namespace quovix::venues::nasdaq
