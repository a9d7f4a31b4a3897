// The venue object: construction, the start-up on the session thread (instruments, the
// receive back end, the bridge and its books), connect and disconnect on the venue thread,
// the stop of the market data, the status block, the kill switch, and the registry row.

#include "venues/nasdaq/nasdaq_venue.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/core/utc_time.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/keys/venue_networks.hpp"

namespace quovix::venues::nasdaq {

namespace {

constexpr std::size_t kNqReplyBuffer = 2048;
constexpr uint32_t kNqMaxSymbol = 8;
constexpr int64_t kNqHourNs = 3'600'000'000'000;  // the floor word's day is counted in hours

void nq_assign_login(SoupSettings& s, const std::string& user, const std::string& password) {
  s.username.assign(user);
  s.password.assign(password);
}

const char* nq_backend_word(RxBackend b) noexcept {
  switch (b) {
    case RxBackend::Kernel:
      return "kernel";
    case RxBackend::AfXdp:
      return "af_xdp";
    case RxBackend::Dpdk:
      return "dpdk";
  }
  return "?";
}

}  // namespace

NasdaqItchVenue::NasdaqItchVenue(VenueId id, NasdaqItchVenueConfig config, bool dry_run)
    : id_(id), config_(std::move(config)), dry_run_(dry_run) {
  source_io_.venue = this;
  rerequest_io_.venue = this;
  feed_sink_.venue = this;
  glimpse_handler_.venue = this;
  ouch_handler_.venue = this;
  if (!config_.glimpse_url.empty()) (void)parse_ipv4_endpoint(config_.glimpse_url, glimpse_endpoint_);
  glimpse_link_ = std::make_unique<TcpLink>(glimpse_handler_);
  nq_assign_login(glimpse_settings_, config_.glimpse_username, config_.glimpse_password);
  const int64_t wall = wall_clock_();
  zone_ = ExchangeZone::load(wall);
  const int64_t midnight = zone_.day_start(wall);
  if (config_.order_entry_ouch && !dry_run_) {
    (void)parse_ipv4_endpoint(config_.ouch_url, ouch_endpoint_);
    ouch_link_ = std::make_unique<TcpLink>(ouch_handler_);
    nq_assign_login(ouch_settings_, config_.ouch_username, config_.ouch_password);
    encoder_ = std::make_unique<OuchEncoder>();
    decoder_ = std::make_unique<OuchDecoder>(id_, &encoder_->refs(), midnight);
    trigger_sequences_ = std::make_unique<TriggerSequences>();
    if (!config_.state_dir.empty()) {
      try {
        ouch_floor_ = std::make_unique<KeyFloor>(config_.state_dir, "nasdaq-ouch",
                                                 config_.ouch_url + "\n" + config_.ouch_username);
      } catch (const std::exception& e) {
        throw std::runtime_error("venues." + config_.name + ".ouch_url: " + e.what());
      }
      // The word's day is a New York midnight a session has seen: a later one is no day
      // the venue has numbered yet.
      const auto kept_day = static_cast<uint64_t>(ouch_floor_->load()) >> 32;
      const auto today = static_cast<uint64_t>(midnight / kNqHourNs);
      if (kept_day > today) {
        throw std::runtime_error(
            "venues." + config_.name + ".ouch_url: key floor file " + ouch_floor_->path() +
            " holds the last UserRefNum of a day " + std::to_string(kept_day - today) +
            " h after today's, which the venue cannot have numbered (a floor not written by "
            "this machine's sessions, or the clock set back): remove the file once no process "
            "uses the port");
      }
    }
  }
  take_exchange_day(wall);
  publish_status();
}

NasdaqItchVenue::~NasdaqItchVenue() {
  if (reactor_ != nullptr) {
    for (const int fd : registered_) reactor_->remove(fd);
    if (rerequest_fd_ >= 0) reactor_->remove(rerequest_fd_);
  }
  registered_.clear();
  // The links close their sockets; the OUCH one first, as the venue's order side.
  ouch_link_.reset();
  glimpse_link_.reset();
  if (rerequest_fd_ >= 0) ::close(rerequest_fd_);
  rerequest_fd_ = -1;
  if (kernel_rx_) kernel_rx_->close_all();
  if (af_xdp_) af_xdp_->close();
}

VenueReadiness NasdaqItchVenue::readiness() const noexcept {
  VenueReadiness r;
  const uint8_t orders = ouch_link_ != nullptr ? 1 : 0;
  r.amends = orders;
  r.ready = 1;
  r.ws_orders = 0;
  r.private_stream = orders;
  r.transfers = 0;
  return r;
}

int64_t NasdaqItchVenue::now_ns() const noexcept { return mono_clock_ns(); }

VenueOutcome<Nothing> NasdaqItchVenue::load_reference_data(InstrumentTable& instruments) {
  uint32_t count = 0;
  char text[32];
  for (Instrument* ins : venue_instruments(instruments, id_)) {
    const std::string_view symbol = ins->symbol_view();
    if (symbol.empty() || symbol.size() > kNqMaxSymbol) {
      return VenueOutcome<Nothing>::failure(config_.name + ": symbol '" + std::string(symbol) +
                                            "' is not 1 to 8 characters");
    }
    if (ins->tick <= 0 || ins->tick % itch::ItchL2Bridge::kTick != 0) {
      const std::size_t n = format_decimal8(ins->tick, text);
      return VenueOutcome<Nothing>::failure(config_.name + ": " + std::string(symbol) + " tick " +
                                            std::string(text, n) + " is not a multiple of 0.0001");
    }
    if (ouch_link_ != nullptr && (ins->lot <= 0 || ins->lot % kShareUnits != 0)) {
      const std::size_t n = format_decimal8(ins->lot, text);
      return VenueOutcome<Nothing>::failure(config_.name + ": " + std::string(symbol) + " lot " +
                                            std::string(text, n) + " is not whole shares");
    }
    ++count;
  }
  try {
    open_receive();
  } catch (const std::exception& e) {
    return VenueOutcome<Nothing>::failure(e.what());
  }
  QUOVIX_LOG_INFO("{}: {} instruments from [[instruments]]; {} lines on {} backend", config_.name,
                  count, has_line_b() ? 2 : 1, nq_backend_word(config_.rx_backend));
  return {};
}

void NasdaqItchVenue::attach(const InstrumentIndex* symbols, InstrumentTable* instruments,
                             RingWriter* market_data, RingWriter* order_events, MsgRing* orders) {
  symbols_ = symbols;
  instruments_ = instruments;
  book_events_ = market_data;
  venue_events_ = order_events;
  orders_ = orders;
  itch::ItchBridgeConfig cfg;
  cfg.venue = id_.get();
  cfg.depth = config_.depth;
  cfg.price_window_ticks = config_.price_window_ticks;
  cfg.max_orders = config_.max_orders;
  cfg.overflow_capacity = 1024;
  bridge_.reset();
  bridge_ = std::make_unique<itch::ItchL2Bridge>(market_data, cfg);
  bridge_->set_day(day_);
  subscribed_.clear();
}

void NasdaqItchVenue::subscribe(const uint32_t* instruments, std::size_t count) {
  for (std::size_t i = 0; symbols_ != nullptr && bridge_ != nullptr && i < count; ++i) {
    const uint32_t id = instruments[i];
    if (id >= kMaxInstruments || symbols_->upper(id).empty()) continue;
    if (symbols_->find(id_.get(), symbols_->upper(id)) != static_cast<int32_t>(id)) continue;
    bool have = false;
    for (const uint32_t s : subscribed_) have = have || s == id;
    if (have) continue;
    const std::string_view symbol = instruments_ != nullptr && id < instruments_->count
                                        ? instruments_->instruments[id].symbol_view()
                                        : symbols_->upper(id);
    if (symbol.size() > kNqMaxSymbol || !bridge_->add_instrument(id, symbol)) {
      throw std::invalid_argument(config_.name + ": cannot add instrument " + std::string(symbol));
    }
    if (encoder_ != nullptr) {
      (void)encoder_->symbols().bind(symbol.data(), symbol.size(), id);
      (void)decoder_->symbols().bind(symbol.data(), symbol.size(), id);
    }
    subscribed_.push_back(id);
  }
  publish_status();
}

void NasdaqItchVenue::connect(net::Reactor& reactor) {
  if (connected_) return;
  if (bridge_ == nullptr) throw std::logic_error("NasdaqItchVenue::connect before attach");
  reactor_ = &reactor;
  connected_ = true;
  recovery_.allocate(config_.recovery_buffer_packets);
  recovery_.clear();
  MoldFeedSettings fs;
  fs.start_at_one = config_.glimpse_url.empty();
  fs.rerequest_enabled = !config_.rerequest.empty();
  fs.reorder_packets = config_.reorder_packets;
  fs.gap_timeout_ns = config_.gap_timeout_ns;
  fs.max_request_attempts = config_.max_request_attempts;
  fs.request_timeout_ns = config_.request_timeout_ns;
  fs.venue_name = config_.name;
  feed_ = std::make_unique<MoldFeed>(fs, feed_sink_);
  take_exchange_day(wall_clock_());
  if (!reply_buffer_) reply_buffer_ = std::make_unique<uint8_t[]>(kNqReplyBuffer);

  if (!config_.rerequest.empty()) {
    net::Endpoint ep{};
    bool ok = parse_ipv4_endpoint(config_.rerequest, ep);
    int fd = ok ? ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0) : -1;
    if (fd < 0) {
      rerequest_errno_ = errno;
      ok = false;
    } else if (::connect(fd, ep.sockaddr_ptr(), ep.len) != 0) {
      rerequest_errno_ = errno;
      ok = false;
    } else if (!reactor.add(fd, &rerequest_io_, net::Interest::read)) {
      ok = false;
    }
    if (!ok) {
      QUOVIX_LOG_ERROR("{}: cannot open the re-request socket to {}", config_.name,
                       config_.rerequest);
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    rerequest_fd_ = fd;
  }

  try {
    open_receive();
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}", std::string_view(e.what()));
    stop_feed("the multicast source cannot be opened");
    publish_status();
    if (ouch_link_ != nullptr) connect_order_session();
    return;
  }
  if (!config_.busy_poll) {
    std::vector<int> fds;
    if (kernel_rx_ != nullptr) {
      for (const KernelRxSocket& s : kernel_rx_->sockets()) fds.push_back(s.fd);
    }
    if (af_xdp_ != nullptr) {
      for (const int32_t fd : af_xdp_->socket_fds()) fds.push_back(fd);
    }
    for (const int fd : fds) {
      if (reactor.add(fd, &source_io_, net::Interest::read)) {
        registered_.push_back(fd);
      } else {
        QUOVIX_LOG_ERROR("{}: cannot register descriptor {} with the reactor", config_.name, fd);
      }
    }
  }
  feed_state_ = FeedState::Snapshot;
  if (!config_.glimpse_url.empty()) {
    start_snapshot();
  } else {
    QUOVIX_LOG_WARN(
        "{}: no glimpse_url: the feed must start at sequence 1 (before the directory spin) and "
        "an unrecoverable gap stops it",
        config_.name);
  }
  if (ouch_link_ != nullptr) connect_order_session();
  const int64_t now = now_ns();
  next_timer_check_ = now;
  next_session_tick_ = now + 100'000'000;
  QUOVIX_LOG_INFO(
      "{}: joined {} line(s); order_entry={} busy_poll={} rerequest={} glimpse={}, {}",
      config_.name, has_line_b() ? 2 : 1, ouch_link_ != nullptr ? "sim_ouch" : "none",
      config_.busy_poll, config_.rerequest.empty() ? std::string_view("none") : config_.rerequest,
      config_.glimpse_url.empty() ? std::string_view("none") : config_.glimpse_url,
      network_label(config_.testnet && config_.ntf,
                    ouch_link_ != nullptr ? config_.ouch_url : config_.glimpse_url, false));
  publish_status();
}

void NasdaqItchVenue::disconnect() {
  if (!connected_) return;
  connected_ = false;
  if (reactor_ != nullptr) {
    for (const int fd : registered_) reactor_->remove(fd);
    registered_.clear();
    if (rerequest_fd_ >= 0) reactor_->remove(rerequest_fd_);
  }
  if (rerequest_fd_ >= 0) ::close(rerequest_fd_);
  rerequest_fd_ = -1;
  glimpse_session_.active = false;
  glimpse_link_->close();
  if (ouch_link_ != nullptr) {
    if (ouch_session_.active && ouch_session_.logged_in()) {
      if (soup_logout(ouch_session_, soup_send_to(*ouch_link_))) ouch_session_.last_sent = now_ns();
      soup_close(ouch_session_, SoupCloseReason::LoggedOut);
    }
    ouch_session_.active = false;
    ouch_link_->close();
    order_session_up_ = false;
  }
  if (kernel_rx_ != nullptr) kernel_rx_->close_all();
  if (af_xdp_ != nullptr) {
    const int32_t rc = af_xdp_->refresh_stats();
    uint64_t passed = 0;
    for (const XdpInterface& i : af_xdp_->interfaces()) passed += i.fallback;
    QUOVIX_LOG_INFO(
        "{}: af_xdp: {} socket(s), {} datagrams, {} unmatched, {} bad frames, {} passed to the "
        "kernel (no socket on their RX queue){}",
        config_.name, af_xdp_->sockets().size(), af_xdp_->datagrams(), af_xdp_->unmatched(),
        af_xdp_->bad_frames(), passed, rc < 0 ? "; statistics incomplete" : "");
    publish_status();
    af_xdp_->close();
  }
  publish_status();
}

bool NasdaqItchVenue::cancel_all() {
  if (ouch_link_ == nullptr) return true;
  closed_by_cancel_all_.exchange(true, std::memory_order_acq_rel);
  (void)ouch_link_->shutdown_for_kill();
  return true;
}

void NasdaqItchVenue::request_reconcile() {
  if (venue_events_ != nullptr && !order_session_up_) empty_reconcile();
}

void NasdaqItchVenue::take_exchange_day(int64_t wall) noexcept {
  // A day is 23, 24 or 25 hours: 26 hours on lands in the next date whichever it is.
  constexpr int64_t k26HoursNs = 26 * 3'600'000'000'000;
  itch::ExchangeDayBase d;
  d.today_ns = zone_.day_start(wall);
  d.previous_ns = zone_.day_start(d.today_ns - 1);
  d.next_ns = zone_.day_start(d.today_ns + k26HoursNs);
  day_ = d;
  if (bridge_ != nullptr) bridge_->set_day(d);
  if (decoder_ != nullptr) decoder_->set_day(d);
  // The port's numbers are the day's: one tag per New York midnight.
  if (ouch_floor_ != nullptr && encoder_ != nullptr) {
    encoder_->refs().keep_last_in(ouch_floor_->word(),
                                  static_cast<uint32_t>(d.today_ns / kNqHourNs));
  }
}

void NasdaqItchVenue::tick(int64_t) {
  if (const int64_t wall = wall_clock_(); wall >= day_.next_ns) take_exchange_day(wall);
  // The port's floor file cut or replaced under the session: UserRefNums go on from the
  // map's own count, and the venue stops through the kill road (asked again until the
  // ring takes it).
  if (ouch_floor_ != nullptr && ouch_floor_->lost(config_.name)) floor_lost_ = true;
  if (floor_lost_) {
    (void)report_venue_fatal(floor_fatal_, venue_events_, id_, config_.name,
                             KillReason::VenueFatal);
  }
  if (encoder_ != nullptr) {
    note_order_table_room(order_table_latch_, config_.name, encoder_->refs().size());
  }
  publish_status();
}

void NasdaqItchVenue::stop_feed(std::string_view reason) noexcept {
  if (feed_state_ == FeedState::Lost) return;
  feed_state_ = FeedState::Lost;
  QUOVIX_LOG_ERROR("{}: market data lost ({}): the venue stops", config_.name, reason);
  glimpse_session_.active = false;
  if (glimpse_link_) glimpse_link_->close();
  glimpse_retry_at_ = 0;
  recovery_.clear();
  if (bridge_ != nullptr) bridge_->reset_books();
  changes_pending_ = false;
  publish_outstanding_ = false;
  if (!halt_requested_ && venue_events_ != nullptr) {
    halt_requested_ = true;
    (void)emit_venue_halt(*venue_events_, id_, KillReason::FeedLost);
  }
}

void NasdaqItchVenue::publish_status() noexcept {
  VenueStatus& s = staged_;
  const int64_t now = now_ns();
  s.md_state = feed_state_ == FeedState::Live ? 2 : feed_state_ == FeedState::Snapshot ? 1 : 0;
  s.user_state = order_session_up_ ? 2 : 0;
  s.order_state = order_session_up_ ? 2 : 0;
  s.books_synced = bridge_ != nullptr ? static_cast<uint32_t>(bridge_->books_published()) : 0;
  s.books_subscribed = static_cast<uint32_t>(subscribed_.size());
  if (bridge_ != nullptr) {
    const itch::ItchBridgeCounters& b = bridge_->counters();
    s.md_msgs = static_cast<int64_t>(b.messages);
    s.malformed = static_cast<int64_t>(b.malformed);
    s.dropped = static_cast<int64_t>(b.events_lost);
    s.order_events = 0;
  }
  s.resyncs = static_cast<int64_t>(feed_counters_.rebuilds);
  s.orders = static_cast<int64_t>(ouch_counters_.news + ouch_counters_.replaces);
  s.cancels = static_cast<int64_t>(ouch_counters_.cancels);
  s.replaces = static_cast<int64_t>(ouch_counters_.replaces);
  s.refused = static_cast<int64_t>(ouch_counters_.refused);
  s.send_failures = static_cast<int64_t>(ouch_counters_.not_written);
  if (decoder_ != nullptr) s.order_events = static_cast<int64_t>(decoder_->counters().events);
  latency_.snapshot(clock(), now, s);

  FeedStatus f{};
  f.feed_state = static_cast<uint8_t>(feed_state_);
  f.rx_backend = static_cast<uint8_t>(config_.rx_backend);
  f.bytes = feed_counters_.bytes;
  f.recovered = feed_counters_.rerequested;
  f.snapshots = feed_counters_.recoveries;
  if (feed_ != nullptr) {
    const MoldCounters& m = feed_->counters();
    f.packets = m.session_packets;
    for (int line = 0; line < 2; ++line) {
      const LineStats& l = feed_->lines()[static_cast<std::size_t>(line)];
      f.line_packets[line] = l.packets;
      f.line_duplicates[line] = l.duplicates;
      f.line_mean_race_ns[line] =
          l.race_samples != 0 ? l.race_sum_ns / static_cast<int64_t>(l.race_samples) : 0;
      f.line_largest_race_ns[line] = l.largest_race_ns;
    }
    f.gaps = m.gaps;
    f.lost = m.messages_lost;
    f.most_slots_in_use = m.most_slots_in_use;
    f.requests = m.requests;
    f.bad_datagrams = m.malformed;
  }
  if (kernel_rx_ != nullptr) f.bad_datagrams += kernel_rx_->truncated();
  if (af_xdp_ != nullptr) {
    f.bad_datagrams += af_xdp_->bad_frames();
    if (!af_xdp_->interfaces().empty()) {
      f.xdp_mode = static_cast<uint8_t>(af_xdp_->interfaces().front().mode);
    }
    for (const XdpQueueStats& q : af_xdp_->queue_stats()) {
      f.xdp_rx_dropped += q.rx_dropped;
      f.xdp_rx_invalid_descs += q.rx_invalid_descs;
      f.xdp_rx_ring_full += q.rx_ring_full;
      f.xdp_fill_ring_empty += q.fill_ring_empty;
    }
    for (const XdpInterface& i : af_xdp_->interfaces()) f.xdp_passed_to_kernel += i.fallback;
  }
  if (bridge_ != nullptr) f.book_errors = bridge_->inconsistencies();
  f.latency_samples = rx_latency_.count();
  if (rx_latency_.count() != 0) {
    f.latency_p50 = rx_latency_.percentile(0.5);
    f.latency_p99 = rx_latency_.percentile(0.99);
    f.latency_p999 = rx_latency_.percentile(0.999);
    f.latency_largest = rx_latency_.largest();
  }
  std::memcpy(s.feed, &f, sizeof f);
  status_block_.publish(s);
}

// ---- registry row ----

std::unique_ptr<Venue> make_nasdaq_itch_venue(VenueId id, const VenueConfig& config,
                                              const VenueFactoryContext& context) {
  NasdaqItchVenueConfig c = parse_nasdaq_itch_config(config, context);
  return std::make_unique<NasdaqItchVenue>(id, std::move(c), context.orders_off != 0);
}

const VenueKind& nasdaq_itch_kind() noexcept {
  static const VenueKind kind =
      make_venue_kind(kind_rows::kNasdaqItch, nasdaq_itch_keys(), &make_nasdaq_itch_venue);
  return kind;
}

}  // namespace quovix::venues::nasdaq
