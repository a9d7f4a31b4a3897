#include "quovix/store/journal_format.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "quovix/core/crc32c.hpp"
#include "quovix/core/param_table.hpp"

namespace quovix {
namespace {

using namespace journal_layout;

uint64_t padded(uint64_t n) noexcept { return (n + (kSectionAlign - 1)) & ~uint64_t{kSectionAlign - 1}; }

uint32_t crc_of(const void* data, std::size_t n) noexcept { return crc32c_fn(data, n, 0); }

void put_section(std::vector<uint8_t>& out, const void* data, std::size_t n) {
  if (n == 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + n);
  out.resize(out.size() + (padded(n) - n), 0);
}

}  // namespace

std::vector<uint8_t> build_journal_params(const ParamTable* params) {
  std::vector<uint8_t> out;
  if (params == nullptr) return out;
  for (const ParamDescriptor& d : params->descriptors()) {
    const std::size_t n = std::min<std::size_t>(d.name.size(), kParamNameMax);
    out.push_back(d.kind);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), d.name.begin(), d.name.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

std::vector<uint8_t> build_journal_header(const JournalSessionInfo& info) {
  const std::vector<uint8_t> params = build_journal_params(info.params);
  const uint64_t total = uint64_t{kInstrumentBytes} * (info.instruments.size() + 2) +
                         padded(info.config_text.size()) + padded(params.size()) +
                         padded(info.meta.size());
  if (total > UINT32_MAX) {
    throw std::invalid_argument("journal header: " + std::to_string(total) +
                                " bytes of header and sections do not fit 32 bits");
  }

  JournalFileHeader h;
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.magic, kFileMagic, sizeof h.magic);
  h.version = kVersion;
  h.header_bytes = static_cast<uint32_t>(total);
  h.instrument_count = static_cast<uint32_t>(info.instruments.size());
  h.session_start_ns = static_cast<uint64_t>(info.session_start_ns);
  h.created_ns = static_cast<uint64_t>(info.created_ns);
  if (info.tsc.valid) {
    h.tsc_base_ticks = info.tsc.base_ticks;
    h.tsc_base_realtime_ns = static_cast<uint64_t>(info.tsc.base_wall_ns);
    h.tsc_ns_per_tick_q32 = info.tsc.ns_per_tick_q32;
  }
  h.config_hash = info.config_hash;
  h.rng_seed = info.rng_seed;
  h.reserved_one = 1;
  h.max_block_payload = kMaxBlockPayload;
  const std::size_t name_bytes = std::min<std::size_t>(info.strategy_name.size(), kStrategyNameMax);
  if (name_bytes != 0) std::memcpy(h.strategy_name, info.strategy_name.data(), name_bytes);
  if (info.live) {
    h.session_epoch = info.session_epoch;
    h.orders_flag = info.orders_flag;
    h.venue_set_a = info.venue_set_a;
    h.venue_set_b = info.venue_set_b;
    h.flags = kFlagsLive;
  }
  if (info.flag_bit2) h.flags |= kFlagBit2;
  h.config_bytes = static_cast<uint32_t>(info.config_text.size());
  h.config_crc = crc_of(info.config_text.data(), info.config_text.size());
  h.param_count =
      info.params == nullptr ? 0 : static_cast<uint32_t>(info.params->descriptors().size());
  h.params_bytes = static_cast<uint32_t>(params.size());
  h.params_crc = crc_of(params.data(), params.size());
  h.meta_bytes = static_cast<uint32_t>(info.meta.size());
  h.meta_crc = crc_of(info.meta.data(), info.meta.size());
  h.header_crc = crc_of(&h, kHeaderCrcAt);

  std::vector<uint8_t> out;
  out.reserve(total);
  const auto* hp = reinterpret_cast<const uint8_t*>(&h);
  out.insert(out.end(), hp, hp + sizeof h);
  if (!info.instruments.empty()) {
    const auto* ip = reinterpret_cast<const uint8_t*>(info.instruments.data());
    out.insert(out.end(), ip, ip + info.instruments.size_bytes());
  }
  put_section(out, info.config_text.data(), info.config_text.size());
  put_section(out, params.data(), params.size());
  put_section(out, info.meta.data(), info.meta.size());
  return out;
}

std::string journal_part_path(std::string_view base, uint64_t k) {
  std::string out(base);
  if (k == 0) return out;
  const std::string part = "." + std::to_string(k);
  const std::size_t slash = base.rfind('/');
  const std::size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos && dot >= name_at) {
    out.insert(dot, part);
  } else {
    out += part;
  }
  return out;
}

}  // namespace quovix
