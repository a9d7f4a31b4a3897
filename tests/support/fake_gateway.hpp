/*
 * The constructor lays out everything an attach needs (ring files, wake pages, eventfds, a
 * listening socket) before it starts the thread, so a client may connect as soon as the object
 * exists. The thread then takes one connection, stores the request, builds the reply from the
 * script, lets the script edit it and sends bytes and descriptors in a single message. The test
 * shares the venue page and the eventfds with the client and can watch wakes directly. The stored
 * request is handed out after joining the thread, which stands in for a lock.
 */
#pragma once
// A gateway stand-in on a test thread: serves one attach on a Unix sequenced-packet socket,
// keeps the request, and answers with ring files, two memfd wake pages and one eventfd per
// venue, unless told to fault. The thread is joined within 5 s.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quovix/core/instrument.hpp"
#include "quovix/core/msg_ring.hpp"

namespace quovix::test {

struct FakeGatewayScript {
  uint32_t venues = 2;
  std::vector<Instrument> instruments;
  // With 2 venues, -1 makes one eventfd and sends 3 descriptors; -3 makes none and sends only the
  // engine page.
  int extra_descriptors = 0;  // added to (or, negative, taken from) venues + 2
  // The connection is still held open, so the client meets a missing answer, not a hang-up.
  bool silent = false;        // read the request, never answer
  uint32_t wake_flags = 1;
  uint16_t epoch = 42;
  // Last word on the reply bytes before they go out.
  std::function<void(std::vector<uint8_t>&)> edit;
};

// A shared ring file of 4,096 data bytes at path.
inline bool make_shared_ring_file(const std::string& path) {
  // Zero filled, so everything past the header fields set below starts at zero.
  std::vector<uint8_t> file(kSharedRingHeaderBytes + 4096, 0);
  SharedRingHeader h{};
  std::memcpy(h.magic, kSharedRingMagic, 8);
  h.version = kSharedRingVersion;
  h.capacity = 4096;
  std::memcpy(file.data(), &h, sizeof h);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as failure too.
  const bool ok = ::write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size());
  ::close(fd);
  return ok;
}

// The symbol is copied without its terminator, so symbol_len marks its end; the text must fit
// inst.symbol.
inline Instrument gateway_instrument(uint32_t id, uint8_t venue, const char* symbol) {
  Instrument inst;
  inst.id = id;
  inst.venue = venue;
  inst.tick = 1'000'000;
  inst.lot = 100'000;
  inst.symbol_len = static_cast<uint8_t>(std::strlen(symbol));
  std::memcpy(inst.symbol, symbol, inst.symbol_len);
  return inst;
}

class FakeGateway {
 public:
  FakeGateway(const std::string& dir, FakeGatewayScript script)
      : dir_(dir), path_(dir + "/gw.sock"), script_(std::move(script)) {
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path must fit sun_path with its terminator, which comes from the zero fill of a.
    std::memcpy(a.sun_path, path_.data(), path_.size());
    ::unlink(path_.c_str());
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    for (uint32_t v = 0; v < script_.venues; ++v) {
      for (const char* kind : {"md", "ev", "or"}) {
        make_shared_ring_file(ring_path(v, kind));
      }
    }
    // Our ends of what we pass: the test reads the venue wake word and the eventfds.
    engine_page_fd_ = ::memfd_create("gw-engine", MFD_CLOEXEC);
    venue_page_fd_ = ::memfd_create("gw-venue", MFD_CLOEXEC);
    ::ftruncate(engine_page_fd_, 4096);
    ::ftruncate(venue_page_fd_, 4096);
    // MAP_SHARED makes what the client writes through its passed descriptor visible here.
    venue_page_ = static_cast<uint8_t*>(
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, venue_page_fd_, 0));
    // Signed arithmetic, because a negative extra can take the count below zero; the loop then
    // makes no eventfds.
    const int count = static_cast<int>(script_.venues) + script_.extra_descriptors;
    for (int i = 0; i < count; ++i) eventfds_.push_back(::eventfd(0, EFD_CLOEXEC));
    // Started last, since serve() reads the script and the descriptors set up above.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeGateway() {
    // Ends a running wait at its next 10 ms turn; the descriptors are closed only after the join
    // because the thread uses them.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
    for (int fd : eventfds_) ::close(fd);
    ::munmap(venue_page_, 4096);
    ::close(engine_page_fd_);
    ::close(venue_page_fd_);
  }
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  const std::string& path() const { return path_; }
  std::string ring_path(uint32_t venue, const char* kind) const {
    return dir_ + "/v" + std::to_string(venue) + "." + kind;
  }
  // Valid once the thread is joined (after the attach returned).
  const std::vector<uint8_t>& request() {
    // Blocks while the thread still holds the connection, so the client has to close its end first
    // or this lasts until the wait runs out.
    if (thread_.joinable()) thread_.join();
    return request_;
  }
  uint8_t* venue_page() const { return venue_page_; }
  int eventfd(std::size_t i) const { return eventfds_[i]; }

  // The reply the script asks for, before its edit.
  std::vector<uint8_t> reply() const {
    const std::size_t n = script_.instruments.size();
    // 2 venues and 1 instrument give 528 + 848 + 128 = 1504 bytes, all zero until set.
    std::vector<uint8_t> r(528 + 424 * std::size_t{script_.venues} + 128 * n, 0);
    const auto put32 = [&r](std::size_t at, uint32_t value) { std::memcpy(&r[at], &value, 4); };
    std::memcpy(r.data(), "QVGW", 4);
    const uint16_t version = 7, type = 2;
    std::memcpy(&r[4], &version, 2);
    std::memcpy(&r[6], &type, 2);
    put32(8, static_cast<uint32_t>(r.size()));
    put32(20, 9001);
    put32(24, script_.venues);
    put32(28, static_cast<uint32_t>(n));
    put32(32, 128);
    put32(40, script_.wake_flags);
    std::memcpy(&r[44], &script_.epoch, 2);
    for (uint32_t v = 0; v < script_.venues; ++v) {
      uint8_t* rec = &r[528 + 424 * std::size_t{v}];
      rec[0] = static_cast<uint8_t>(v);
      rec[1] = v == 0 ? 3 : 0;
      const std::string name = "gv" + std::to_string(v);
      std::memcpy(rec + 8, name.data(), name.size());
      // Three 128-byte path fields at 40, 168 and 296 end exactly at 424, the record's size; zero
      // fill terminates a shorter path.
      std::size_t at = 40;
      for (const char* kind : {"md", "ev", "or"}) {
        const std::string p = ring_path(v, kind);
        std::memcpy(rec + at, p.data(), p.size());
        at += 128;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      // Copies the raw object, so an Instrument has to span at least 128 bytes.
      std::memcpy(&r[528 + 424 * std::size_t{script_.venues} + 128 * i], &script_.instruments[i], 128);
    }
    return r;
  }

 private:
  // At most 500 polls of 10 ms, about 5 s. A hang-up also counts as readable, since poll reports
  // it unasked.
  bool wait_readable(int fd) {
    for (int turns = 0; turns < 500 && !stop_; ++turns) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) return true;
    }
    return false;
  }
  void serve() {
    if (!wait_readable(listener_)) return;
    const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    if (wait_readable(c)) {
      std::vector<uint8_t> buf(1 << 17);
      // A sequenced-packet socket keeps message boundaries, so one recv takes the whole request,
      // up to 131,072 bytes.
      const ssize_t n = ::recv(c, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) request_.assign(buf.begin(), buf.begin() + n);
    }
    if (!request_.empty() && !script_.silent) {
      std::vector<uint8_t> r = reply();
      if (script_.edit) script_.edit(r);
      std::vector<int> fds = {engine_page_fd_, venue_page_fd_};
      fds.insert(fds.end(), eventfds_.begin(), eventfds_.end());
      // Needed when the script takes away more than the eventfds: the two pages are always in the
      // list, so they are cut here.
      if (fds.size() > static_cast<std::size_t>(static_cast<int>(script_.venues) + 2 + script_.extra_descriptors)) {
        fds.resize(static_cast<std::size_t>(static_cast<int>(script_.venues) + 2 + script_.extra_descriptors));
      }
      // Built after the edit, so a reply the edit resized goes out at its new length, while the
      // length field inside keeps its old value unless edited too.
      iovec iov{r.data(), r.size()};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      // Room for at least one descriptor keeps the buffer non-empty even when none are sent.
      std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())), 0);
      if (!fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* h = CMSG_FIRSTHDR(&msg);
        h->cmsg_level = SOL_SOCKET;
        // The kernel gives the client its own duplicates, so closing ours later leaves the
        // client's open.
        h->cmsg_type = SCM_RIGHTS;
        h->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(h), fds.data(), sizeof(int) * fds.size());
      }
      ::sendmsg(c, &msg, MSG_NOSIGNAL);
    }
    // Hold the connection until the client closes it (or the bound passes).
    wait_readable(c);
    ::close(c);
  }

  std::string dir_;
  std::string path_;
  FakeGatewayScript script_;
  int listener_ = -1;
  int engine_page_fd_ = -1;
  int venue_page_fd_ = -1;
  uint8_t* venue_page_ = nullptr;
  std::vector<int> eventfds_;
  std::vector<uint8_t> request_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quovix::test
