/*
 * Writes small journals with the real writer and returns what went in, so that tests can compare
 * it with what a reader gives back. Everything is derived from the record index and fixed session
 * values, which makes each run repeatable. Records go into a ring first and reach the file when
 * the writer stops; only then are the part list and the failure state taken.
 */
#include "journal_sample.hpp"

#include <cstring>
#include <memory>

#include "quovix/core/fnv1a.hpp"
#include "quovix/core/instrument.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/core/param_table.hpp"
#include "quovix/store/journal_writer.hpp"

namespace quovix::test {
namespace {

Instrument sample_instrument(uint32_t id, const char* symbol) {
  Instrument in;
  in.id = id;
  in.venue = 0;
  in.tick = 1'000'000;
  in.symbol_len = static_cast<uint8_t>(std::strlen(symbol));
  // Copies no terminating zero; symbol_len marks the end, and the text must fit the field.
  std::memcpy(in.symbol, symbol, in.symbol_len);
  return in;
}

std::unique_ptr<ParamTable> sample_params() {
  std::vector<ParamDescriptor> d;
  const std::pair<const char*, uint8_t> list[] = {{"spread_ticks", 0}, {"size", 1}, {"on", 2}};
  uint32_t offset = 0;
  for (const auto& [name, kind] : list) {
    ParamDescriptor p;
    p.name = name;
    p.kind = kind;
    p.offset = offset;
    // Each parameter takes 8 bytes: offsets 0, 8 and 16, total 24.
    offset += 8;
    d.push_back(std::move(p));
  }
  return std::make_unique<ParamTable>(std::move(d), offset);
}

}  // namespace

std::vector<uint8_t> journal_sample_record(uint64_t i) {
  const uint32_t len = static_cast<uint32_t>(64 * (1 + i % 3));
  std::vector<uint8_t> m(len);
  // The pattern goes in first and the real fields overwrite it. Record 4 has length 128, type 2
  // and 36 in byte 8.
  for (uint32_t k = 0; k < len; ++k) m[k] = static_cast<uint8_t>(i * 7 + k);
  std::memcpy(m.data(), &len, sizeof len);
  m[4] = static_cast<uint8_t>(1 + i % 3);
  const uint64_t stamp = kJournalSampleFirstStamp + i;
  std::memcpy(m.data() + 16, &stamp, sizeof stamp);
  return m;
}

JournalSample write_journal_sample(const std::string& path, uint64_t records,
                                   uint64_t part_limit) {
  JournalSample out;
  out.config_text = "[engine]\nname = \"sample\"\nrng_seed = 7\n";
  out.meta = "{\"strategy\":\"sample\",\"v\":2}";
  const Instrument instruments[2] = {sample_instrument(0, "BTCUSDT"),
                                     sample_instrument(1, "ETHUSDT")};
  const std::unique_ptr<ParamTable> params = sample_params();
  JournalSessionInfo info;
  info.session_start_ns = 1'765'800'000'000'000'000;
  info.created_ns = 1'765'800'000'100'000'000;
  info.config_hash = fnv1a64(out.config_text);
  info.rng_seed = 7;
  info.strategy_name = "sample";
  info.instruments = instruments;
  info.live = true;
  info.session_epoch = 3;
  info.orders_flag = 1;
  info.venue_set_a = 1;
  info.config_text = out.config_text;
  info.params = params.get();
  info.meta = out.meta;

  // The ring holds every record: the writer drains it on this thread, at stop.
  uint64_t bytes = 0;
  for (uint64_t i = 0; i < records; ++i) bytes += 64 * (1 + i % 3);
  // Doubling keeps the capacity a power of two. 50 records take 6336 bytes, so it ends at 16384.
  std::size_t capacity = 4096;
  while (capacity < bytes * 2) capacity *= 2;
  const std::unique_ptr<MsgRing> ring = make_msg_ring(capacity);
  JournalFileWriter writer(*ring, path, info, JournalSync::Async, part_limit);
  for (uint64_t i = 0; i < records; ++i) {
    out.records.push_back(journal_sample_record(i));
    // A refused push marks the sample as failed, which callers check before using it.
    if (!ring->try_push(out.records.back().data())) {
      out.failed = true;
      break;
    }
  }
  writer.stop();
  out.parts = writer.parts();
  out.failed = out.failed || writer.failed();
  return out;
}

}  // namespace quovix::test
