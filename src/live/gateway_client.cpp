#include "quovix/live/gateway_client.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "quovix/core/instrument.hpp"

namespace quovix::live {
namespace {

constexpr char kMagic[4] = {'Q', 'V', 'G', 'W'};
constexpr std::size_t kMaxBookedIds = 1024;
constexpr std::size_t kMaxClaims = 256;
constexpr std::size_t kMaxEpochs = 64;
constexpr std::size_t kKeptDescriptors = 10;
constexpr std::size_t kInstrumentBytes = 128;
static_assert(sizeof(Instrument) == kInstrumentBytes);

template <typename T>
void put(std::vector<uint8_t>& out, std::size_t at, T value) {
  std::memcpy(out.data() + at, &value, sizeof value);
}

// Cut to width - 1 bytes; the rest of the field stays zero.
void put_text(std::vector<uint8_t>& out, std::size_t at, std::size_t width,
              const std::string& text) {
  std::memcpy(out.data() + at, text.data(), std::min(text.size(), width - 1));
}

template <typename T>
T get(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

std::string errno_message(const char* what) { return std::string(what) + std::strerror(errno); }

void close_all(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

uint8_t* map_page(int fd) {
  void* p = ::mmap(nullptr, kGatewayWakePageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

// The instrument records, in order, as a table with a sorted symbol index.
bool load_instruments(const uint8_t* records, uint32_t count, InstrumentTable& table) {
  table = InstrumentTable{};
  if (count > kMaxInstruments) return false;
  for (uint32_t i = 0; i < count; ++i) {
    Instrument inst;
    std::memcpy(&inst, records + std::size_t{i} * kInstrumentBytes, kInstrumentBytes);
    if (inst.symbol_len == 0 || inst.symbol_len > sizeof inst.symbol || inst.tick <= 0 ||
        inst.lot <= 0 || inst.id != i) {
      return false;
    }
    table.instruments[i] = inst;
    InstrumentTable::SymbolKey& key = table.keys[i];
    key.venue = inst.venue;
    std::memcpy(key.symbol, inst.symbol, sizeof key.symbol);
    key.symbol_len = inst.symbol_len;
    key.instrument = i;
  }
  table.count = count;
  table.key_count = count;
  const auto less = [](const InstrumentTable::SymbolKey& a, const InstrumentTable::SymbolKey& b) {
    if (a.venue != b.venue) return a.venue < b.venue;
    return a.symbol_view() < b.symbol_view();
  };
  std::sort(table.keys, table.keys + count, less);
  for (uint32_t i = 1; i < count; ++i) {
    if (!less(table.keys[i - 1], table.keys[i])) return false;  // a (venue, symbol) twice
  }
  return true;
}

}  // namespace

GatewayAttachment::~GatewayAttachment() {
  if (socket >= 0) ::close(socket);
  for (uint32_t i = 0; i < eventfd_count; ++i) ::close(venue_eventfds[i]);
  if (engine_wake_page != nullptr) ::munmap(engine_wake_page, kGatewayWakePageBytes);
  if (venue_wake_page != nullptr) ::munmap(venue_wake_page, kGatewayWakePageBytes);
}

std::string attach_limits_error(const AttachClaims& c) {
  if (c.venues.size() > kGatewayMaxVenues) return "too many venues to resume";
  std::size_t ids = 0;
  for (const auto& v : c.venues) ids += v.booked_ids.size();
  if (ids > kMaxBookedIds) {
    return "the store lists " + std::to_string(ids) + " trade ids to skip, more than the " +
           std::to_string(kMaxBookedIds) + " an attach carries";
  }
  if (c.instruments.size() > kMaxClaims) return "too many instruments to claim";
  if (c.positions.size() > kMaxClaims) return "too many positions to report";
  if (c.past_epochs.size() > kMaxEpochs) return "too many past epochs to claim";
  if (c.past_orders.size() > kMaxClaims) return "too many past orders to claim";
  return {};
}

std::vector<uint8_t> build_attach_request(const AttachClaims& c, uint32_t pid) {
  std::size_t ids = 0;
  for (const auto& v : c.venues) ids += v.booked_ids.size();
  const std::size_t total = kAttachHeaderBytes + 64 * ids + 64 * c.instruments.size() +
                            80 * c.positions.size() + 64 * c.venues.size() +
                            2 * c.past_epochs.size() + 128 * c.past_orders.size();
  std::vector<uint8_t> out(total, 0);
  std::memcpy(out.data(), kMagic, 4);
  put<uint16_t>(out, 4, kGatewayProtocol);
  put<uint16_t>(out, 6, 1);
  put<uint32_t>(out, 8, static_cast<uint32_t>(total));
  put_text(out, 16, 64, c.engine);
  put<uint32_t>(out, 80, pid);
  put<uint32_t>(out, 84, (c.venues.empty() ? 0u : 1u) | (c.adaptive ? 2u : 0u));
  put<uint32_t>(out, 88, static_cast<uint32_t>(c.venues.size()));
  put<uint32_t>(out, 92, static_cast<uint32_t>(c.past_epochs.size()));
  put<uint32_t>(out, 96, static_cast<uint32_t>(ids));
  put<uint32_t>(out, 100, static_cast<uint32_t>(c.instruments.size()));
  put<uint32_t>(out, 104, static_cast<uint32_t>(c.positions.size()));
  put<uint32_t>(out, 108, static_cast<uint32_t>(c.past_orders.size()));
  std::size_t at = kAttachHeaderBytes;
  for (const auto& v : c.venues) {
    for (const std::string& id : v.booked_ids) {
      put_text(out, at, 64, id);
      at += 64;
    }
  }
  for (const auto& i : c.instruments) {
    put_text(out, at, 32, i.venue);
    put_text(out, at + 32, 32, i.symbol);
    at += 64;
  }
  for (const auto& p : c.positions) {
    put_text(out, at, 32, p.venue);
    put_text(out, at + 32, 32, p.symbol);
    put<int64_t>(out, at + 64, p.qty);
    put<int64_t>(out, at + 72, p.avg_price);
    at += 80;
  }
  uint32_t first = 0;
  for (const auto& v : c.venues) {
    put_text(out, at, 32, v.name);
    put<int64_t>(out, at + 32, v.replay_from_ms);
    put<uint32_t>(out, at + 40, first);
    put<uint32_t>(out, at + 44, static_cast<uint32_t>(v.booked_ids.size()));
    first += static_cast<uint32_t>(v.booked_ids.size());
    at += 64;
  }
  for (uint16_t e : c.past_epochs) {
    put<uint16_t>(out, at, e);
    at += 2;
  }
  for (const auto& o : c.past_orders) {
    put_text(out, at, 32, o.venue);
    put_text(out, at + 32, 32, o.symbol);
    put_text(out, at + 64, 48, o.venue_order_id);
    put<uint64_t>(out, at + 112, o.client_order_id);
    at += 128;
  }
  return out;
}

std::unique_ptr<GatewayAttachment> attach_gateway(const std::string& path,
                                                  const AttachClaims& claims, std::string& error,
                                                  AttachTimeouts timeouts) {
  if (path.size() > kGatewayPathMax) {
    error = "gateway socket path too long: " + path;
    return nullptr;
  }
  auto a = std::make_unique<GatewayAttachment>();
  a->socket = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (a->socket < 0) {
    error = errno_message("socket: ");
    return nullptr;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(a->socket, reinterpret_cast<const sockaddr*>(&addr), 110) != 0) {
    error = "connect " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // Only a gateway of our own user may receive the account's claims and hand us rings.
  ucred cred{};
  socklen_t cred_len = sizeof cred;
  if (::getsockopt(a->socket, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0) {
    error = errno_message("SO_PEERCRED: ");
    return nullptr;
  }
  if (cred.uid != ::geteuid()) {
    error = "the gateway on " + path + " runs as uid " + std::to_string(cred.uid) +
            ", not as this user (" + std::to_string(::geteuid()) + ")";
    return nullptr;
  }
  error = attach_limits_error(claims);
  if (!error.empty()) return nullptr;

  const std::vector<uint8_t> request =
      build_attach_request(claims, static_cast<uint32_t>(::getpid()));
  const ssize_t sent = ::send(a->socket, request.data(), request.size(), MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(request.size())) {
    error = sent < 0 ? errno_message("send attach request: ")
                     : std::string("send attach request: short write");
    return nullptr;
  }

  pollfd pfd{a->socket, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&pfd, 1, timeouts.reply_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    error = errno_message("poll: ");
    return nullptr;
  }
  if (ready == 0) {
    error = "the gateway did not answer the attach request";
    return nullptr;
  }
  std::vector<uint8_t> reply(kAttachReplyMax);
  alignas(cmsghdr) char control[56];
  iovec iov{reply.data(), reply.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(a->socket, &msg, MSG_CMSG_CLOEXEC);

  std::vector<int> fds;
  if (got > 0 || (got == 0 && msg.msg_controllen > 0)) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < n; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (fds.size() < kKeptDescriptors) {
          fds.push_back(fd);
        } else {
          ::close(fd);
        }
      }
    }
  }
  const std::size_t received_fds = fds.size();
  if (fds.size() >= 2) {
    a->engine_wake_page = map_page(fds[0]);
    a->venue_wake_page = map_page(fds[1]);
    if (a->engine_wake_page == nullptr || a->venue_wake_page == nullptr) {
      error = errno_message("cannot map the gateway's wake pages: ");
      close_all(fds);
      return nullptr;
    }
    ::close(fds[0]);
    ::close(fds[1]);
    fds.erase(fds.begin(), fds.begin() + 2);
  } else {
    close_all(fds);
  }
  // From here the attachment owns the eventfds; the extra ones are closed below.
  for (int fd : fds) {
    if (a->eventfd_count < kGatewayMaxVenues) {
      a->venue_eventfds[a->eventfd_count++] = fd;
    } else {
      ::close(fd);
    }
  }
  fds.clear();

  if (got <= 0) {
    error = "the gateway closed the connection without answering";
    return nullptr;
  }
  const std::size_t length = static_cast<std::size_t>(got);
  if (length < kAttachReplyHeaderBytes) {
    error = "short attach reply";
    return nullptr;
  }
  const uint8_t* r = reply.data();
  if (std::memcmp(r, kMagic, 4) != 0 || get<uint16_t>(r + 6) != 2) {
    error = "not a gateway reply";
    return nullptr;
  }
  if (get<uint16_t>(r + 4) != kGatewayProtocol) {
    error = "gateway protocol version " + std::to_string(get<uint16_t>(r + 4)) + ", this is " +
            std::to_string(kGatewayProtocol);
    return nullptr;
  }
  if (get<uint32_t>(r + 16) != 0) {
    const char* text = reinterpret_cast<const char*>(r + 48);
    error = "the gateway refused: " + std::string(text, ::strnlen(text, 480));
    return nullptr;
  }
  const uint32_t inst_size = get<uint32_t>(r + 32);
  if (inst_size != kInstrumentBytes) {
    error = "the gateway's Instrument is " + std::to_string(inst_size) + " bytes, this build's " +
            std::to_string(kInstrumentBytes) + ": run the same Quovix build on both sides";
    return nullptr;
  }
  const uint32_t v = get<uint32_t>(r + 24);
  const uint32_t n = get<uint32_t>(r + 28);
  const uint64_t expected = kAttachReplyHeaderBytes + uint64_t{kAttachVenueBytes} * v +
                            uint64_t{kInstrumentBytes} * n;
  if (expected != length || expected != get<uint32_t>(r + 8)) {
    error = "attach reply of " + std::to_string(length) + " bytes, expected " +
            std::to_string(expected);
    return nullptr;
  }
  if (v > kGatewayMaxVenues || n > kMaxInstruments) {
    error = "attach reply names too many venues or instruments";
    return nullptr;
  }
  if (a->engine_wake_page == nullptr || a->eventfd_count != v || received_fds != v + 2) {
    error = "the attach reply carries " + std::to_string(received_fds) +
            " descriptor(s), expected " + std::to_string(v + 2);
    return nullptr;
  }
  const uint16_t epoch = get<uint16_t>(r + 44);
  if (epoch == 0) {
    error = "the gateway gave no session epoch";
    return nullptr;
  }
  a->session_epoch = epoch;
  a->attachment_id = get<uint32_t>(r + 20);
  a->wake_venues = static_cast<uint8_t>(get<uint32_t>(r + 40) & 1u);

  a->venues.reserve(v);
  for (uint32_t i = 0; i < v; ++i) {
    const uint8_t* rec = r + kAttachReplyHeaderBytes + std::size_t{i} * kAttachVenueBytes;
    if (rec[0] != i) {
      error = "the gateway's venue ids are not dense";
      return nullptr;
    }
    GatewayVenue& gv = a->venues.emplace_back();
    gv.id = rec[0];
    const char* name = reinterpret_cast<const char*>(rec + 8);
    gv.name.assign(name, ::strnlen(name, 32));
    gv.supports_replace = (rec[1] & 1u) != 0;
    gv.replays_executions = (rec[1] & 2u) != 0;
    // open_shared_ring reads at most 128 characters, so an unterminated path stays inside.
    const auto ring_path = [rec](std::size_t at) {
      const char* p = reinterpret_cast<const char*>(rec + at);
      return std::string(p, ::strnlen(p, kSharedRingPathMax));
    };
    if (!open_shared_ring(ring_path(40).c_str(), gv.md, &error) ||
        !open_shared_ring(ring_path(168).c_str(), gv.events, &error) ||
        !open_shared_ring(ring_path(296).c_str(), gv.orders, &error)) {
      return nullptr;
    }
  }
  const uint8_t* records = r + kAttachReplyHeaderBytes + std::size_t{v} * kAttachVenueBytes;
  if (!load_instruments(records, n, a->instruments)) {
    error = "the gateway's instrument table does not load here";
    return nullptr;
  }
  error.clear();
  return a;
}

void wake_gateway_venue(GatewayAttachment& a, uint8_t index) noexcept {
  if (index >= a.eventfd_count || a.venue_wake_page == nullptr) return;
  auto* word = reinterpret_cast<uint32_t*>(a.venue_wake_page + 64 * (std::size_t{index} + 1));
  if (std::atomic_ref<uint32_t>(*word).exchange(0, std::memory_order_acq_rel) == 0) return;
  const uint64_t one = 1;
  (void)::write(a.venue_eventfds[index], &one, sizeof one);
}

}  // namespace quovix::live
