/*
 * Sends blocking HTTP requests and repeats one while the venue answers that it is rate limited,
 * until the retry count or the deadline stops it. The constructor reads the clock once to fix that
 * deadline, so successive runs on one object share a single time budget. Setup and transport
 * exceptions derived from std::exception are turned into the reply's error text.
 */
#include "quovix/venues/blocking_control.hpp"

#include <cerrno>
#include <ctime>
#include <exception>

#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"

namespace quovix::venues {
namespace {

constexpr std::size_t kBodyPreview = 160;
constexpr std::size_t kDescribePreview = 200;
constexpr int64_t kNsPerMs = 1000000;

// Seconds of a Retry-After of plain digits, in ms; -1 unusable, INT64_MAX too large.
int64_t retry_after_ms(const HttpReply& reply) noexcept {
  const std::string* v = reply.header("Retry-After");
  if (v == nullptr || v->empty()) return -1;
  int64_t s = 0;
  for (const char c : *v) {
    // An HTTP date, a sign, a blank or "1.5" makes the header unusable, and run falls back to its
    // default wait.
    if (c < '0' || c > '9') return -1;
    if (__builtin_mul_overflow(s, int64_t{10}, &s) || __builtin_add_overflow(s, c - '0', &s)) {
      return INT64_MAX;
    }
  }
  int64_t ms = 0;
  return __builtin_mul_overflow(s, int64_t{1000}, &ms) ? INT64_MAX : ms;
}

}  // namespace

void sleep_ms_fully(int64_t ms) noexcept {
  if (ms <= 0) return;
  // 1500 ms splits into 1 s and 500000000 ns, which keeps the nanosecond part below the one second
  // nanosleep accepts.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * kNsPerMs)};
  // On a signal nanosleep stores the unslept rest in left, so the next turn sleeps only that;
  // another error ends the loop.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

BlockingControl::BlockingControl(std::string_view name, const std::string& base_url,
                                 BlockingHttpOptions options, BlockingLimits limits, Sleep sleep,
                                 Clock clock)
    : name_(name), limits_(limits), sleep_(std::move(sleep)), clock_(std::move(clock)) {
  if (!sleep_) sleep_ = [](int64_t ms) { sleep_ms_fully(ms); };
  if (!clock_) clock_ = [] { return net::Reactor::monotonic_ns(); };
  try {
    http_ = std::make_unique<BlockingHttp>(base_url, std::move(options));
  } catch (const std::exception& e) {
    setup_error_ = e.what();
  }
  // A zero or negative deadline_ms leaves no budget: the deadline is the moment of construction.
  const int64_t budget = limits_.deadline_ms > 0 ? limits_.deadline_ms : 0;
  int64_t budget_ns = 0;
  if (__builtin_mul_overflow(budget, kNsPerMs, &budget_ns)) budget_ns = INT64_MAX;
  const int64_t now = clock_();
  if (__builtin_add_overflow(now, budget_ns, &deadline_)) deadline_ = INT64_MAX;
}

BlockingControl::~BlockingControl() = default;

bool BlockingControl::throttled(const HttpReply& reply) const {
  if (reply.status == 418 || reply.status == 429) return true;
  // The venue's own test is asked only about a reply that arrived without a transport error.
  return limits_.is_throttled != nullptr && reply.error.empty() && limits_.is_throttled(reply);
}

HttpReply BlockingControl::run(std::string_view what, const Build& build) {
  HttpReply reply;
  if (!http_) {
    reply.error = setup_error_;
    return reply;
  }
  BlockingRequest request;
  for (int32_t attempt = 0;; ++attempt) {
    // build starts from an empty request on each attempt, so no header or body text carries over
    // from the one before.
    request = BlockingRequest{};
    if (!build(request)) {
      reply = HttpReply{};
      reply.error = "request not built";
      return reply;
    }
    try {
      reply = http_->perform(request.method, request.target, request.headers, request.body);
    } catch (const std::exception& e) {
      reply = HttpReply{};
      reply.error = e.what();
      return reply;
    }
    // The first send is attempt 0, so max_retries of 2 allows three sends.
    if (!throttled(reply) || attempt >= limits_.max_retries) return reply;

    const int64_t after = retry_after_ms(reply);
    const int64_t wait = after >= 0 ? after : limits_.default_wait_ms;
    int64_t wait_ns = 0;
    int64_t until = 0;
    const bool too_large = __builtin_mul_overflow(wait, kNsPerMs, &wait_ns) ||
                           __builtin_add_overflow(clock_(), wait_ns, &until);
    // A wait that would end past the deadline is refused before sleeping, and the throttled reply
    // is returned. INT64_MAX from retry_after_ms overflows the product and lands here too.
    if (too_large || until > deadline_) {
      QUOVIX_LOG_ERROR("{}: {} rate limited ({}); the venue asks for {} ms, past the deadline",
                       name_, what, reply.status, wait);
      return reply;
    }
    QUOVIX_LOG_WARN("{}: {} rate limited ({}); retrying in {} ms", name_, what, reply.status, wait);
    if (wait > 0) sleep_(wait);
  }
}

void BlockingControl::log_result(std::string_view what, const HttpReply& reply, bool ok,
                                 std::string_view detail) const {
  if (ok) {
    QUOVIX_LOG_INFO("{}: {} ok", name_, what);
    return;
  }
  std::string_view why = reply.error;
  if (why.empty()) why = detail;
  if (why.empty()) why = std::string_view(reply.body).substr(0, kBodyPreview);
  QUOVIX_LOG_ERROR("{}: {} failed: status={} {}", name_, what, reply.status, why);
}

std::string describe_http_error(const HttpReply& reply) {
  if (!reply.error.empty()) return reply.error;
  return "HTTP " + std::to_string(reply.status) + " " +
         std::string(std::string_view(reply.body).substr(0, kDescribePreview));
}

}  // namespace quovix::venues
