#include "quovix/live/control_plane.hpp"

#include <optional>
#include <span>

#include "quovix/core/decimal.hpp"

namespace quovix::live {

namespace {

constexpr std::string_view kRingFull = "the control ring is full; try again";
constexpr std::string_view kNoRing = "this session has no control ring";

// Largest stale_md_ms whose nanoseconds still fit a signed 64-bit field.
constexpr int64_t kMaxStaleMdMs = INT64_MAX / 1'000'000;

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string quoted_arg(std::string_view text, std::string_view tail) {
  std::string s = "'";
  s.append(text).append("'").append(tail);
  return s;
}

// Stores one risk key's value into the record; nullopt when the key is no risk key.
std::optional<std::string> set_risk_key(RiskLimits& r, std::string_view key,
                                        std::string_view value) {
  const auto decimal = [&](int64_t& field) -> std::string {
    const ParsedValue p = parse_fixed8(value);
    if (!p.ok) return quoted_arg(value, " is not a decimal");
    field = p.value;
    return {};
  };
  if (key == "max_order_qty") return decimal(r.max_order_qty);
  if (key == "max_order_notional") return decimal(r.max_order_notional);
  if (key == "max_position") return decimal(r.max_position);
  if (key == "max_loss") return decimal(r.max_loss);
  if (key == "max_open_orders") return read_whole_number32(value, r.max_open_orders);
  if (key == "orders_per_sec") return read_whole_number32(value, r.orders_per_sec);
  if (key == "burst") return read_whole_number32(value, r.burst);
  if (key == "max_feed_lag_ms") return read_whole_number32(value, r.max_feed_lag_ms);
  if (key == "price_collar_bps") return read_whole_number64(value, r.price_collar_bps);
  if (key == "fat_finger_bps") return read_whole_number64(value, r.fat_finger_bps);
  if (key == "stale_md_ms") {
    int64_t ms = 0;
    if (!read_whole_number64(value, ms).empty()) {
      return quoted_arg(value, " is not a whole number of milliseconds >= 0");
    }
    if (ms > kMaxStaleMdMs) {
      return quoted_arg(value, " is not a whole number of milliseconds from 0 to 9223372036854");
    }
    r.stale_md_ns = ms * 1'000'000;
    return std::string();
  }
  if (key == "stp") {
    if (value == "true" || value == "1" || value == "on") {
      r.stp = true;
    } else if (value == "false" || value == "0" || value == "off") {
      r.stp = false;
    } else {
      return quoted_arg(value, " is not true or false");
    }
    return std::string();
  }
  return std::nullopt;
}

}  // namespace

const std::string_view kControlHelpText =
    "commands (one per datagram; status and help aside, ok or error)\n"
    "  pull [--instrument SYM | --venue NAME]   stop quoting: everywhere, or in that scope\n"
    "  resume [--instrument SYM | --venue NAME] quote again; without a scope it also clears\n"
    "                                           every scoped pull and stops a running flatten\n"
    "  param <name>=<value> ... [--instrument SYM] [--source WHO]\n"
    "                                           new strategy parameters, validated here; the\n"
    "                                           reply's seq is applied once `params` shows it\n"
    "  params [--instrument SYM]                the parameters' values, and the sequence\n"
    "                                           numbers published and applied\n"
    "  limits <key>=<value> ...                 new risk limits (the [risk] keys, and\n"
    "                                           underlying.<BASE>.max_net)\n"
    "  flatten [--instrument SYM] [--max-slippage-bps N]  work the position off, reduce-only\n"
    "  kill                                     trip the kill switch (quotes pulled, all\n"
    "                                           orders cancelled; the position stays)\n"
    "  unkill                                   clear it and quote again (SIGHUP)\n"
    "  stop                                     shut the session down (SIGTERM)\n"
    "  handoff                                  shut down for the process waiting on the\n"
    "                                           instance lock (quovix-live --standby)\n"
    "  status                                   one line per topic\n"
    "  help                                     this text\n";

std::string ok_reply(std::string_view text) {
  std::string s = "ok ";
  s.append(text).push_back('\n');
  return s;
}

std::string error_reply(std::string_view text) {
  std::string s = "error ";
  s.append(text).push_back('\n');
  return s;
}

std::string ControlPlane::queue(uint8_t command, uint32_t instrument, uint8_t venue,
                                int64_t argument, std::string_view lead) {
  if (!post) return error_reply(kNoRing);
  if (!post(build_control_message(command, venue, instrument, argument))) {
    return error_reply(kRingFull);
  }
  return ok_reply(std::string(lead) + scope_text(instruments, instrument, venue));
}

std::string ControlPlane::handle(std::string_view request) {
  const std::vector<std::string_view> all = split_words(request);
  if (all.empty()) return error_reply("empty command; `help` lists them");
  const std::string_view command = all[0];
  const std::span<const std::string_view> words(all.data() + 1, all.size() - 1);

  const auto no_arguments = [&](std::string_view name) -> std::optional<std::string> {
    if (words.empty()) return std::nullopt;
    return error_reply(std::string(name) + " takes no arguments");
  };

  if (command == "pull" || command == "resume" || command == "flatten") {
    const bool flatten = command == "flatten";
    ControlArgs args;
    ControlFlags flags;
    flags.venue = !flatten;
    flags.slippage = flatten;
    if (std::string e = parse_control_args(*this, words, flags, args); !e.empty()) {
      return error_reply(e);
    }
    if (args.instrument != 4294967295u && args.venue != 255) {
      return error_reply("give --instrument or --venue, not both");
    }
    if (flatten) {
      return queue(static_cast<uint8_t>(ControlCommand::Flatten), args.instrument, args.venue,
                   args.max_slippage_bps, "flatten queued");
    }
    const auto code = command == "pull" ? ControlCommand::Pull : ControlCommand::Resume;
    return queue(static_cast<uint8_t>(code), args.instrument, args.venue, 0,
                 std::string(command) + " queued");
  }
  if (command == "kill") {
    if (auto e = no_arguments("kill")) return *e;
    if (!post) return error_reply(kNoRing);
    if (!post(build_control_message(static_cast<uint8_t>(ControlCommand::Kill), 255,
                                    4294967295u, 0))) {
      return error_reply(kRingFull);
    }
    return ok_reply("kill queued (quotes pulled, every order cancelled; the position stays)");
  }
  if (command == "unkill") {
    if (auto e = no_arguments("unkill")) return *e;
    if (!unkill) return error_reply("this session cannot clear its kill switch");
    if (!unkill()) return error_reply(kRingFull);
    return ok_reply("kill switch cleared");
  }
  if (command == "stop") {
    if (auto e = no_arguments("stop")) return *e;
    if (!stop) return error_reply("this session cannot be stopped over the socket");
    stop();
    return ok_reply("stopping (kill switch, cancel-all, shutdown)");
  }
  if (command == "handoff") {
    if (auto e = no_arguments("handoff")) return *e;
    if (!handoff) return error_reply("this session cannot hand over");
    if (std::string refused = handoff(); !refused.empty()) return error_reply(refused);
    return ok_reply(
        "handing over (kill switch, cancel-all, shutdown; the instance lock goes last)");
  }
  if (command == "status") {
    if (!control_status) return error_reply("this session publishes no status");
    return control_status();
  }
  if (command == "help") return std::string(kControlHelpText);
  if (command == "params") {
    ControlArgs args;
    if (std::string e = parse_control_args(*this, words, ControlFlags{}, args); !e.empty()) {
      return error_reply(e);
    }
    if (!params_text) return error_reply("this session takes no parameter updates");
    return ok_reply(params_text(args.instrument));
  }
  if (command == "param") return param_command(words);
  if (command == "limits") return limits_command(words);
  return error_reply("unknown command '" + std::string(command) + "'; `help` lists them");
}

std::string ControlPlane::param_command(std::span<const std::string_view> words) {
  ControlArgs args;
  ControlFlags flags;
  flags.pairs = true;
  flags.source = true;
  if (std::string e = parse_control_args(*this, words, flags, args); !e.empty()) {
    return error_reply(e);
  }
  if (args.pairs.empty()) return error_reply("param needs at least one name=value");
  if (!forward_param_request) return error_reply("this session takes no parameter updates");
  ParamRequest request;
  request.pairs = std::move(args.pairs);
  request.instrument = args.instrument;
  request.source = args.source;
  const ParamResult result = forward_param_request(request);
  if (!result.error.empty()) return error_reply(result.error);
  std::string text = "param queued";
  if (result.seq != 0) text += " seq=" + std::to_string(result.seq);
  if (!args.source.empty()) text += " source=" + args.source;
  text += scope_text(instruments, args.instrument, 255);
  return ok_reply(text);
}

std::string ControlPlane::limits_command(std::span<const std::string_view> words) {
  ControlArgs args;
  ControlFlags flags;
  flags.pairs = true;
  if (std::string e = parse_control_args(*this, words, flags, args); !e.empty()) {
    return error_reply(e);
  }
  if (args.pairs.empty()) return error_reply("limits needs at least one key=value");

  constexpr std::string_view kPrefix = "underlying.";
  constexpr std::string_view kSuffix = ".max_net";
  RiskLimits next = limits;
  bool any_risk_key = false;
  std::vector<std::pair<std::size_t, int64_t>> underlying_updates;
  for (const auto& [key, value] : args.pairs) {
    const std::string_view k = key;
    if (k.starts_with(kPrefix)) {
      if (k.size() < kPrefix.size() + 1 + kSuffix.size() || !k.ends_with(kSuffix)) {
        return error_reply(quoted_arg(k, ": expected underlying.<BASE>.max_net"));
      }
      const std::string_view base =
          k.substr(kPrefix.size(), k.size() - kPrefix.size() - kSuffix.size());
      std::size_t index = underlyings.size();
      for (std::size_t i = 0; i < underlyings.size(); ++i) {
        if (underlyings[i].base == base) {
          index = i;
          break;
        }
      }
      if (index == underlyings.size()) {
        return error_reply("underlying " + std::string(base) +
                           " has no [risk.underlying] section in this session (add one, "
                           "max_net = 0 tracks it without a limit, and restart)");
      }
      const ParsedValue p = parse_fixed8(value);
      if (!p.ok || p.value < 0) return error_reply(quoted_arg(value, " is not a non-negative decimal"));
      underlying_updates.emplace_back(index, p.value);
      continue;
    }
    std::optional<std::string> e = set_risk_key(next, k, value);
    if (!e) {
      return error_reply("unknown limit '" + key +
                         "' (max_order_qty, max_order_notional, max_position, max_open_orders, "
                         "price_collar_bps, fat_finger_bps, stale_md_ms, max_loss, "
                         "orders_per_sec, burst, stp, max_feed_lag_ms)");
    }
    if (!e->empty()) return error_reply(*e);
    any_risk_key = true;
  }
  if (!post) return error_reply(kNoRing);
  if (any_risk_key) {
    if (!post(build_limits_message(next))) return error_reply(kRingFull);
    limits = next;
  }
  for (const auto& [index, max_net] : underlying_updates) {
    if (!post(build_underlying_message(static_cast<uint8_t>(index), max_net,
                                       underlyings[index].base))) {
      return error_reply(kRingFull);
    }
    underlyings[index].max_net = max_net;
  }
  return ok_reply("limits queued (" + std::to_string(args.pairs.size()) + " key(s))");
}

}  // namespace quovix::live
