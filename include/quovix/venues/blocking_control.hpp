#pragma once
// The venue requests that must finish, or visibly fail, before their caller goes on:
// kill-switch cancels, disarming dead-man switches, transfers. The caller's build function
// makes each attempt from scratch (a fresh timestamp and signature); a throttled reply is
// retried while retries are left and the wait fits the deadline, which counts from
// construction and is shared by every call made through one object. Calling thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quovix/venues/rest/blocking_http.hpp"

namespace quovix::venues {

struct BlockingRequest {
  std::string method;
  std::string target;   // below the base URL's path
  std::string headers;  // whole lines, each ending in CRLF
  std::string body;
};

struct BlockingLimits {
  int32_t max_retries = 3;       // the request goes out at most max_retries + 1 times
  int64_t default_wait_ms = 400;  // without a usable Retry-After
  int64_t deadline_ms = 10000;    // budget of the whole object; negative counts as 0
  // A throttle reply of a venue that does not use 418 or 429; never sees a transport error.
  bool (*is_throttled)(const HttpReply&) = nullptr;
};

class BlockingControl {
 public:
  using Build = std::function<bool(BlockingRequest&)>;
  using Sleep = std::function<void(int64_t ms)>;
  using Clock = std::function<int64_t()>;  // monotonic ns

  // Never throws for a bad URL: its message is kept and every run returns it. sleep
  // defaults to nanosleep (resumed after a signal), clock to CLOCK_MONOTONIC.
  BlockingControl(std::string_view name, const std::string& base_url, BlockingHttpOptions options,
                  BlockingLimits limits, Sleep sleep = {}, Clock clock = {});
  ~BlockingControl();
  BlockingControl(const BlockingControl&) = delete;
  BlockingControl& operator=(const BlockingControl&) = delete;

  // The reply of the last attempt; run itself logs only the retry lines.
  HttpReply run(std::string_view what, const Build& build);

  // One run per target, in order, each logged by log_result; true when every check passed.
  // Every target is tried, also after a failure.
  template <class Target, class Key, class BuildFor, class Check>
  bool per_target(std::string_view what, std::span<const Target> targets, Key&& key,
                  BuildFor&& build, Check&& check) {
    bool all = true;
    for (const Target& t : targets) {
      std::string label(what);
      label += " for ";
      label += key(t);
      const HttpReply reply = run(label, [&](BlockingRequest& r) { return build(t, r); });
      std::string detail;
      const bool ok = check(reply, detail);
      log_result(label, reply, ok, detail);
      all = all && ok;
    }
    return all;
  }

  // INFO "<name>: <what> ok", or ERROR "<name>: <what> failed: status=<s> <why>".
  void log_result(std::string_view what, const HttpReply& reply, bool ok,
                  std::string_view detail) const;

  const std::string& name() const noexcept { return name_; }
  const std::string& setup_error() const noexcept { return setup_error_; }
  int64_t deadline_ns() const noexcept { return deadline_; }

 private:
  bool throttled(const HttpReply& reply) const;

  std::string name_;
  std::unique_ptr<BlockingHttp> http_;
  std::string setup_error_;
  BlockingLimits limits_;
  Sleep sleep_;
  Clock clock_;
  int64_t deadline_ = 0;
};

// The reply's error, else "HTTP <status> <first 200 bytes of the body>".
std::string describe_http_error(const HttpReply& reply);

// Sleeps ms milliseconds, going on after a signal for the rest of the time.
void sleep_ms_fully(int64_t ms) noexcept;

}  // namespace quovix::venues
