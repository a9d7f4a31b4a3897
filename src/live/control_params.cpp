#include "quovix/live/control_params.hpp"

#include <cstring>
#include <stdexcept>

#include "quovix/core/clock.hpp"
#include "quovix/core/param_table.hpp"
#include "quovix/log/logger.hpp"
#include "strategies/slow_channel.hpp"

namespace quovix::live {

namespace {

constexpr uint8_t kOriginControl = 1;

// Working copies freed unless they replace the current sets.
struct Copies {
  ParamPublisher::DestroyFn destroy;
  std::vector<uint8_t*> blocks;
  ~Copies() {
    for (uint8_t* b : blocks) {
      if (b != nullptr && destroy != nullptr) destroy(b);
    }
  }
};

}  // namespace

ParamPublisher::~ParamPublisher() {
  for (Set& s : sets) {
    if (s.block != nullptr && s.destroy != nullptr) s.destroy(s.block);
  }
}

uint64_t validate_param_request(ParamPublisher& p,
                                const std::vector<std::pair<std::string, std::string>>& pairs,
                                uint32_t instrument, std::string_view source) {
  std::lock_guard lock(p.mutex);
  if (p.closed) return 0;
  if (pairs.size() > kMaxParamUpdatePairs) {
    throw std::invalid_argument("at most " + std::to_string(kMaxParamUpdatePairs) +
                                " parameters per update, got " + std::to_string(pairs.size()));
  }
  // With no set to check against, nothing would vet the names or values.
  if (p.sets.empty()) throw std::invalid_argument("the strategy keeps no parameter set to update");
  std::size_t first = 0;
  std::size_t last = p.sets.size();
  if (instrument != kNoInstrumentIndex) {
    if (!p.per_instrument) {
      throw std::invalid_argument(
          "the strategy keeps one parameter set for all instruments; publish without an "
          "instrument");
    }
    if (instrument >= p.sets.size()) {
      throw std::invalid_argument("instrument " + std::to_string(instrument) +
                                  " is not in the instrument table");
    }
    first = instrument;
    last = first + 1;
  }

  ParamUpdateEvent msg;
  std::memset(&msg, 0, sizeof msg);
  Copies copies{p.destroy, {}};
  copies.blocks.reserve(last - first);
  const ParamTable& table = *p.table;
  for (std::size_t s = first; s < last; ++s) {
    uint8_t* copy = p.clone(p.sets[s].block);
    copies.blocks.push_back(copy);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      const std::string& name = pairs[k].first;
      const int32_t row = table.find(name);
      if (row < 0) throw std::invalid_argument("unknown parameter '" + name + "'");
      for (std::size_t j = 0; j < k; ++j) {
        if (pairs[j].first == name) {
          throw std::invalid_argument("parameter '" + name + "' given twice");
        }
      }
      const ParamRow& r = table.row(static_cast<uint32_t>(row));
      if (std::optional<std::string> e = r.set(table.access(copy), pairs[k].second)) {
        throw std::invalid_argument("parameter '" + name + "': " + *e);
      }
      msg.fields[k] = static_cast<uint16_t>(row);
      msg.values[k] = static_cast<int64_t>(r.get(table.access(copy)));
    }
    if (p.check) {
      std::string error;
      p.check(error, copy);
      if (!error.empty()) {
        if (p.per_instrument) error = "instrument " + std::to_string(s) + ": " + error;
        throw std::invalid_argument(error);
      }
    }
  }

  msg.header.length = kParamUpdateBytes;
  msg.header.type = EventType::ParamUpdate;
  msg.header.version = kEventVersion;
  msg.header.venue = kNoVenueIndex;
  msg.header.flags = kParamUpdateFlags;
  msg.header.instrument = instrument;
  msg.count = static_cast<uint32_t>(pairs.size());
  msg.origin = kOriginControl;
  msg.sequence = p.seq + 1;
  const std::size_t n = source.size() < kControlSourceMax ? source.size() : kControlSourceMax;
  if (n != 0) std::memcpy(msg.source, source.data(), n);
  msg.wall_ns = wall_clock_ns();
  if (p.publish == nullptr || !p.publish(p.publish_context, &msg)) {
    ++p.dropped;
    return 0;
  }
  ++p.seq;
  for (std::size_t s = first; s < last; ++s) {
    ParamPublisher::Set& set = p.sets[s];
    if (set.block != nullptr && set.destroy != nullptr) set.destroy(set.block);
    set.block = copies.blocks[s - first];
    set.destroy = p.destroy;
    copies.blocks[s - first] = nullptr;
  }
  return p.seq;
}

namespace {
void free_param_block(uint8_t* block) { delete[] block; }
}  // namespace

std::unique_ptr<ParamPublisher> make_param_publisher(const ParamTable& table,
                                                     std::span<const uint8_t> start,
                                                     std::size_t sets,
                                                     ParamPublisher::PublishFn publish,
                                                     void* publish_context) {
  // A table of no parameter still has one byte per block, so a set is never null.
  const std::size_t bytes =
      table.param_bytes() > 0 ? static_cast<std::size_t>(table.param_bytes()) : 1;
  auto p = std::make_unique<ParamPublisher>();
  p->publish = publish;
  p->publish_context = publish_context;
  p->table = &table;
  p->clone = [bytes](const uint8_t* set) {
    auto* b = new uint8_t[bytes];
    std::memcpy(b, set, bytes);
    return b;
  };
  p->destroy = &free_param_block;
  // The engine keeps one parameter block per instrument and applies a scoped update to
  // that instrument's block only.
  p->per_instrument = true;
  p->sets.reserve(sets);
  const std::size_t head = start.size() < bytes ? start.size() : bytes;
  for (std::size_t i = 0; i < sets; ++i) {
    auto* b = new uint8_t[bytes]();
    if (head != 0) std::memcpy(b, start.data(), head);
    p->sets.push_back({&free_param_block, b});  // reserved: never throws
  }
  return p;
}

void close_param_publisher(ParamPublisher& publisher) {
  std::lock_guard lock(publisher.mutex);
  publisher.closed = true;
}

std::function<ControlPlane::ParamResult(const ControlPlane::ParamRequest&)> param_request_handler(
    ParamPublisher& publisher) {
  return [&publisher](const ControlPlane::ParamRequest& request) {
    ControlPlane::ParamResult result;
    try {
      result.seq =
          validate_param_request(publisher, request.pairs, request.instrument, request.source);
    } catch (const std::invalid_argument& e) {
      result.error = e.what();
      return result;
    }
    if (result.seq == 0) {
      result.error = "the control ring is full; try again";
      return result;
    }
    QUOVIX_LOG_INFO("control socket: param seq={} source={}", result.seq,
                    request.source.empty() ? std::string_view("-")
                                           : std::string_view(request.source));
    return result;
  };
}

}  // namespace quovix::live
