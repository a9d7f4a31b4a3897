// run_session: the frame that owns a session, its start-up and its main loop, and the
// registry of strategies built into this binary.

#include "quovix/live/session_runner.hpp"

#include <exception>

#include "quovix/live/session_frame.hpp"
#include "quovix/live/session_paths.hpp"
#include "quovix/log/logger.hpp"

namespace quovix::live {

std::vector<NativeStrategy>& native_strategies() {
  static std::vector<NativeStrategy> registry;
  return registry;
}

void register_native_strategy(NativeStrategy entry) {
  native_strategies().push_back(std::move(entry));
}

SessionFrame::SessionFrame(const Config& config, const LiveOptions& opts)
    : options(opts),
      effective(config),
      program(opts.program.empty() ? std::string("quovix-live") : opts.program),
      status_path(opts.status) {
  resolve_session_paths(effective, status_path);
}

// The members go in reverse order; release_session has already stopped every thread.
SessionFrame::~SessionFrame() = default;

void clear_strategy_notifier(SessionFrame& f) noexcept {
  if (f.notifier_cleared) return;
  f.notifier_cleared = true;
  if (!f.options.host.has_value() || !f.options.host->strategy.clear_notifier) return;
  try {
    f.options.host->strategy.clear_notifier();
  } catch (...) {
    // The notifier only unhooks the host; nothing to recover here.
  }
}

int run_session(const Config& config, const LiveOptions& options) {
  auto frame = std::make_unique<SessionFrame>(config, options);
  int code = 0;
  try {
    code = start_session(*frame);
  } catch (...) {
    // An exception of the start-up (the runner factory's among them) is the caller's to
    // report; what was built is released first, threads joined and files closed.
    clear_strategy_notifier(*frame);
    release_session(*frame);
    throw;
  }
  if (code != 0) {
    clear_strategy_notifier(*frame);
    release_session(*frame);
    return code == kLockStopped ? exit_code::kOk : code;
  }
  // The loop turns its own exceptions into an orderly shutdown; what reaches here threw
  // during that shutdown, so only the release is left to do.
  auto failed = [&frame](const char* what) {
    QUOVIX_LOG_ERROR("quovix-live: session failed: {}", what);
    clear_strategy_notifier(*frame);
    release_session(*frame);
    return exit_code::kFailed;
  };
  try {
    code = run_main_loop(*frame);
  } catch (const std::exception& e) {
    code = failed(e.what());
  } catch (...) {
    code = failed("unknown exception");
  }
  clear_strategy_notifier(*frame);
  return code;
}

}  // namespace quovix::live
