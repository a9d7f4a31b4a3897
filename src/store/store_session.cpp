/*
 * Takes a trading session's storage from configuration to shutdown. The ring size and backend name
 * come from the config; open_storage then opens the backend and wraps it in a StoreThread,
 * begin_store_session writes the session and its instruments and starts the thread, and
 * end_store_session stops it, writes the closing row and closes the backend. The backend is called
 * directly only before the thread starts and after it stops, so the two sides do not use it at
 * once. Setup failures print one line to stderr and return 3.
 */
#include "quovix/store/store_session.hpp"

#include <unistd.h>

#include <bit>
#include <charconv>
#include <cstdio>
#include <string>
#include <system_error>

#include "quovix/config/config_toml.hpp"
#include "quovix/core/build_version.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/fnv1a.hpp"
#include "quovix/core/store_backend_registry.hpp"
#include "quovix/log/logger.hpp"

namespace quovix::store {
namespace {

std::string text_of(std::string_view s) { return std::string(s); }

int fail_line(std::string_view program, const std::string& error) {
  // The program name is a string_view and may lack a closing zero, so it is printed with an
  // explicit length.
  std::fprintf(stderr, "%.*s: [storage] %s\n", static_cast<int>(program.size()), program.data(),
               error.c_str());
  return 3;
}

}  // namespace

// Leaves bytes untouched on failure. The whole text must parse: "1e6" stops at the e and is
// refused. A value of 3000000 becomes 4194304, the next power of two, provided the minimum is not
// larger. The upper limit matters because std::bit_ceil is undefined when the result does not fit
// the type.
int store_ring_bytes(const Config& config, std::string_view program, uint64_t& bytes) {
  const auto it = config.storage.values.find("ring_bytes");
  if (it == config.storage.values.end()) {
    bytes = kDefaultStoreRingBytes;
    return 0;
  }
  const std::string& text = it->second;
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Digits only, and small enough to round up to a power of two.
  const bool whole = !text.empty() && text[0] != '-' && text[0] != '+' && ec == std::errc() &&
                     ptr == end && value <= (uint64_t{1} << 62);
  if (!whole) {
    std::fprintf(stderr, "%.*s: [storage] ring_bytes = \"%s\" is not a whole number of bytes\n",
                 static_cast<int>(program.size()), program.data(), text.c_str());
    return 3;
  }
  bytes = std::bit_ceil(value < kMinStoreRingBytes ? kMinStoreRingBytes : value);
  return 0;
}

std::string storage_backend_name(const Config& config) {
  const auto it = config.storage.values.find("backend");
  return it == config.storage.values.end() ? std::string("sqlite") : it->second;
}

// The backend "none" succeeds and leaves slot as it was; with an empty slot, begin_store_session
// then does nothing. The slot is filled only after the backend has opened, so a failed open does
// not hand over a StoreThread.
int open_storage(std::string_view backend_name, std::string_view program, const Config& config,
                 std::unique_ptr<StoreThread>& slot, MsgRing& ring) {
  if (backend_name == "none") return 0;
  // Registration has to come before the lookup, which searches the registry.
  register_store_backends();
  std::vector<BackendEntry>& registry = BackendRegistry::instance();
  std::unique_ptr<Backend> backend;
  if (const BackendEntry* e = BackendRegistry::find(registry, backend_name);
      e != nullptr && e->make_backend != nullptr) {
    e->make_backend(backend);
  }
  if (backend == nullptr) {
    std::string have = "none";
    for (const BackendEntry& e : registry) {
      have += ", ";
      have += e.name;
    }
    std::fprintf(stderr, "%.*s: [storage] backend = \"%.*s\" is not registered (have %s)\n",
                 static_cast<int>(program.size()), program.data(),
                 static_cast<int>(backend_name.size()), backend_name.data(), have.c_str());
    return 3;
  }
  OpenOptions options;
  options.storage = &config.storage.values;
  options.name = config.engine.name;
  options.dir = config.engine.journal_dir;
  options.read_only = false;
  if (StoreResult r = backend->open(options); !r.ok()) return fail_line(program, r.error);
  slot = std::make_unique<StoreThread>(ring, std::move(backend), StoreThread::kBatchRecords);
  QUOVIX_LOG_INFO("storage: {}", backend_name);
  return 0;
}

// Entries keep the table's row order, and a row without a name gets an empty one.
std::vector<ParamSchemaEntry> param_list_of(const ParamTable& table) {
  std::vector<ParamSchemaEntry> out;
  out.reserve(table.row_count());
  for (uint32_t i = 0; i < table.row_count(); ++i) {
    const ParamRow& row = table.row(i);
    out.push_back({row.name != nullptr ? row.name : "", row.kind});
  }
  return out;
}

SessionRow build_session_row(const StoreSessionStart& start) {
  // Stands in when the caller passes no config, so the row then records default settings.
  static const Config kDefaults;
  const Config& config = start.config != nullptr ? *start.config : kDefaults;
  SessionRow row;
  row.session_id = start.session_id;
  row.session_epoch = start.session_epoch;
  row.started_ns = wall_clock_ns();
  row.engine = config.engine.name;
  row.strategy = start.strategy;
  row.version = text_of(kReleaseVersion);
  row.build = text_of(kBuildDescription);
  // Hashed from the very bytes that are stored.
  row.config_toml = config_to_toml(config);
  row.config_hash = fnv1a64(row.config_toml);
  row.journal_path = start.journal_path;
  char host[65] = {};  // a 64-byte name still ends in a zero
  if (::gethostname(host, 64) == 0) row.host = host;
  row.pid = static_cast<int32_t>(::getpid());
  row.dry_run = start.dry_run;
  row.pnl_carry_raw = start.pnl_carry_raw;
  row.venues = start.venues;
  row.param_schema = start.param_list;
  if (start.params != nullptr && start.param_block != nullptr) {
    std::unique_lock<std::mutex> lock;
    // The lock is optional. When given, it is held until the end of this branch, so the values are
    // read as one consistent set against writers that take the same mutex.
    if (start.param_lock != nullptr) lock = std::unique_lock<std::mutex>(*start.param_lock);
    const ParamTable& table = *start.params;
    // The accessors read a block they do not change.
    const ParamAccess access = table.access(const_cast<uint8_t*>(start.param_block));
    for (uint32_t i = 0; i < table.row_count(); ++i) {
      const ParamRow& p = table.row(i);
      row.param_values.push_back(
          {p.name != nullptr ? p.name : "", p.format(access), p.get(access), true});
    }
    row.params_complete = true;
  } else {
    // Without a live table and block, the configured texts are stored as written, with a raw value
    // of 0, and the row is marked incomplete.
    for (const auto& [key, text] : config.strategy.params) {
      row.param_values.push_back({key, text, 0, false});
    }
    row.params_complete = false;
  }
  return row;
}

// The session row goes in before the instruments, which refer to it, and both before the thread
// starts, so no queued record is written ahead of its session.
int begin_store_session(std::unique_ptr<StoreThread>& slot, const StoreSessionStart& start) {
  if (slot == nullptr) return 0;
  Backend& backend = slot->backend();
  const SessionRow row = build_session_row(start);
  if (StoreResult r = backend.begin_session(row); !r.ok()) return fail_line(start.program, r.error);
  const Instrument* records =
      start.instruments != nullptr ? start.instruments->instruments : nullptr;
  const std::size_t count = start.instruments != nullptr ? start.instruments->count : 0;
  if (StoreResult r = backend.insert_instruments(start.session_id, records, count); !r.ok()) {
    return fail_line(start.program, r.error);
  }
  slot->start();
  return 0;
}

// Stopping first drains the ring, so the closing row and the logged counts cover the last records.
// Errors are logged and do not cut the shutdown short; close comes last because the backend's
// counters and last error are read before it.
void end_store_session(StoreThread& store, const SessionEnd& end) {
  store.stop();
  Backend& backend = store.backend();
  if (StoreResult r = backend.end_session(end); !r.ok()) QUOVIX_LOG_ERROR("store: {}", r.error);
  const StoreStats stats = store.stats();
  QUOVIX_LOG_INFO("store: {} record(s) in {} batch(es), {} row(s), {} error(s), {} dropped",
                  stats.records, stats.batches, backend.rows_written(), backend.errors(),
                  end.records_dropped + backend.rows_lost());
  if (backend.errors() != 0) QUOVIX_LOG_ERROR("store: last error: {}", backend.last_error());
  backend.close();
}

}  // namespace quovix::store
