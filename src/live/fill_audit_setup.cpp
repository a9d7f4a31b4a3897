#include "quovix/live/fill_audit_setup.hpp"

#include <utility>

#include "quovix/config/config.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"

namespace quovix::live {

FillAuditEntry make_fill_audit_entry(const VenueConfig& config, venues::Venue& venue,
                                     net::Reactor& reactor) {
  return FillAuditEntry{
      config.name,
      venue,
      [&reactor](std::function<void()> work) { reactor.post(std::move(work)); },
      int64_t{config.fill_audit_interval_s} * 1000,
      int64_t{config.fill_audit_lag_s} * 1000,
      config.fill_audit_mode == "book",
  };
}

void log_fill_audit_entries(const FillAuditor& auditor) {
  for (std::size_t i = 0; i < auditor.entry_count(); ++i) {
    const FillAuditEntry& e = auditor.entry(i);
    QUOVIX_LOG_INFO("{}: fill audit every {} s, {} s back ({})", e.name, e.interval_ms / 1000,
                    e.lag_ms / 1000, e.book ? "book what is missing" : "report");
  }
}

}  // namespace quovix::live
