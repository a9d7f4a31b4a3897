#pragma once
// A venue for the fill auditor's tests, on a reactor thread of its own like a venue slot:
// it answers a fill-audit request after a delay with scripted rows, refuses it, answers
// "not read in full", or never answers, and records the thread of every call. Also the
// log lines written since the last look.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quovix/live/fill_auditor.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/venue.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace quovix::live::test {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;

class AuditVenue : public venues::Venue {
 public:
  enum class Answer { rows, refuse, incomplete, never };

  struct Call {
    std::string what;  // "audit" or "replay"
    int64_t from = 0;  // the replay's since
    int64_t to = 0;
    std::thread::id thread;
  };

  AuditVenue() : reactor_(net::ReactorBackend::epoll), thread_([this] { loop(); }) {}
  ~AuditVenue() override {
    quit_.store(true);
    reactor_.post([] {});
    thread_.join();
  }

  // Scripted answer of the next requests.
  void script(Answer a, std::vector<AuditFill> rows = {}, int64_t delay_ms = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = a;
    rows_ = std::move(rows);
    delay_ms_ = delay_ms;
  }

  FillAuditEntry entry(std::string name, int64_t interval_ms, int64_t lag_ms, bool book) {
    return FillAuditEntry{std::move(name), *this,
                          [this](std::function<void()> work) { reactor_.post(std::move(work)); },
                          interval_ms, lag_ms, book};
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::thread::id reactor_thread() const { return thread_.get_id(); }

  // Answers the request still pending, now, on the venue's thread.
  void release() {
    reactor_.post([this] { complete(); });
  }

  // Everything posted before this call has run on the venue's thread.
  void sync() {
    std::atomic<bool> ran{false};
    reactor_.post([&ran] { ran.store(true); });
    EXPECT_TRUE(quovix::test::eventually([&] { return ran.load(); }));
  }

  bool request_fill_audit(int64_t from, int64_t to, venues::AuditCompletion done) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({"audit", from, to, std::this_thread::get_id()});
    if (answer_ == Answer::refuse) return false;
    pending_ = std::move(done);
    if (answer_ != Answer::never) {
      reactor_.schedule_after(delay_ms_ * 1'000'000, [this] { complete(); });
    }
    return true;
  }
  bool replay_fills(int64_t since) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({"replay", since, 0, std::this_thread::get_id()});
    return true;
  }
  bool supports_fill_audit() const noexcept override { return true; }

  venues::VenueId id() const noexcept override { return venues::VenueId{0}; }
  std::string_view name() const noexcept override { return "binance"; }
  venues::VenueReadiness readiness() const noexcept override { return {}; }
  venues::VenueOutcome<venues::Nothing> load_reference_data(InstrumentTable&) override { return {}; }
  void attach(const InstrumentIndex*, InstrumentTable*, RingWriter*, RingWriter*, MsgRing*) override {}
  void connect(net::Reactor&) override {}
  void disconnect() override {}
  void subscribe(const uint32_t*, std::size_t) override {}
  void tick(int64_t) override {}
  void drain_commands() override {}
  void send_commands(const venues::OrderCommand* const*, uint32_t) override {}
  void resync_books() override {}
  void request_reconcile() override {}
  bool cancel_all() override { return false; }
  venues::VenueStatus read_status() const noexcept override { return {}; }

 private:
  void loop() {
    while (!quit_.load()) reactor_.poll(50);
  }
  // On the venue's thread, as a real venue completes.
  void complete() {
    venues::AuditCompletion done;
    bool ok;
    std::vector<AuditFill> rows;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done = std::move(pending_);
      pending_ = nullptr;
      ok = answer_ == Answer::rows;
      rows = rows_;
    }
    if (done) done(ok, std::move(rows));
  }

  mutable std::mutex mutex_;
  Answer answer_ = Answer::rows;
  std::vector<AuditFill> rows_;
  int64_t delay_ms_ = 1;
  venues::AuditCompletion pending_;
  std::vector<Call> calls_;
  net::Reactor reactor_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// The whole line that holds needle ("" when none does).
inline std::string line_with(const std::string& log, const std::string& needle) {
  const auto at = log.find(needle);
  if (at == std::string::npos) return {};
  const auto begin = log.rfind('\n', at);
  const auto end = log.find('\n', at);
  const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
  return log.substr(from, (end == std::string::npos ? log.size() : end) - from);
}

}  // namespace quovix::live::test
