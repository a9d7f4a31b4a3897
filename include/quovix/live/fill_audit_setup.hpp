#pragma once
// What the session needs to set up the fill audit from a venue's configuration: the
// entry of one audited venue and the line per entry it logs once the auditor is built.

#include "quovix/live/fill_auditor.hpp"

namespace quovix {
struct VenueConfig;
namespace net {
class Reactor;
}
}  // namespace quovix

namespace quovix::live {

// The entry of a venue with fill_audit_interval_s above 0, its work posted to reactor
// (the venue slot's). The venue and the reactor must outlive the auditor.
FillAuditEntry make_fill_audit_entry(const VenueConfig& config, venues::Venue& venue,
                                     net::Reactor& reactor);

// INFO "<venue>: fill audit every <interval> s, <lag> s back (<mode>)" per entry.
void log_fill_audit_entries(const FillAuditor& auditor);

}  // namespace quovix::live
