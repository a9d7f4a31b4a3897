// The md connection's frames: each goes to the feed, which parses it, keeps the books in
// sequence and checks their checksums; what is left here is the event frames (the tbt
// login, refusals, notices: 64008 rotates the connection), which act on the venue itself.

#include "okx_links.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/okx/md_frames.hpp"
#include "quovix/venues/okx/okx_md_feed.hpp"

namespace quovix::venues::okx {

void OkxVenue::on_md_text(std::string_view frame, int64_t recv_ns) noexcept {
  if (links_ && links_->recorders[kOkxRoleMd].is_open()) {
    links_->recorders[kOkxRoleMd].write(recv_ns, frame);
  }
  if (md_ == nullptr) return;
  const MdParseResult& r = md_->on_text(frame.size(), frame.data(), recv_ns);
  ++md_frames_;
  last_md_ns_ = recv_ns;
  if (r.status != kMdEvents && r.status != kMdMalformed) on_md_event(r);
}

void OkxVenue::on_md_event(const MdParseResult& r) noexcept {
  switch (r.event) {
    case WsEventKind::Login:
      if (r.accepted != 0) {
        QUOVIX_LOG_INFO("{}: market-data connection logged in", config_.name);
        // The session waiting for its login goes on to its subscriptions.
        if (links_) {
          if (links_->md.plain) links_->md.plain->begin_subscribe();
          if (links_->md.tls) links_->md.tls->begin_subscribe();
        }
        return;
      }
      QUOVIX_LOG_ERROR("{}: market-data login failed: {} {}", config_.name, r.code, r.msg);
      {
        // A refused login always stops something: a code the table does not know is fatal.
        const ErrorClass cls = error_class(classify_error(r.code, r.msg));
        apply_error_class(cls == ErrorClass::none ? ErrorClass::fatal : cls, r.code, r.msg);
      }
      return;
    case WsEventKind::Error: {
      QUOVIX_LOG_ERROR("{}: market-data request refused: {} {}", config_.name, r.code, r.msg);
      // Before a logged-in md link is live a refusal may be its login's.
      if (!md_logs_in() || md_link_ == kLinkLive) return;
      const ErrorClass cls = error_class(classify_error(r.code, r.msg));
      if (cls == ErrorClass::clock || cls == ErrorClass::fatal) {
        apply_error_class(cls, r.code, r.msg);
      }
      return;
    }
    case WsEventKind::Notice:
      // The books go on across the switch to a new connection.
      take_link_notice<MdNoticeLines>(config_.name, r.code, r.msg, links_ ? &links_->md : nullptr);
      return;
    default:
      return;
  }
}

}  // namespace quovix::venues::okx
