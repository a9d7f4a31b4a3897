#pragma once
// The store's steps in a live session: the ring size from [storage], opening the
// configured backend with its writer, the session's identity rows and the writer thread,
// and the end sequence. The set-up steps run on the session's thread before any venue is
// opened; each returns 0 to go on or 3 (a configuration or set-up error) after printing
// the reason to standard error.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/config.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/core/param_table.hpp"
#include "quovix/store/backend.hpp"
#include "quovix/store/store_thread.hpp"

namespace quovix::store {

inline constexpr uint64_t kDefaultStoreRingBytes = 4194304;
inline constexpr uint64_t kMinStoreRingBytes = 65536;

// The store ring's capacity: [storage] ring_bytes (default 4194304), raised to 65536 and
// rounded up to a power of two. A value that is not a whole decimal number of bytes prints
// "<program>: [storage] ring_bytes = "<text>" is not a whole number of bytes" and gives 3.
int store_ring_bytes(const Config& config, std::string_view program, uint64_t& bytes);

// The [storage] backend name, "sqlite" when the key is absent.
std::string storage_backend_name(const Config& config);

// Looks the backend up, opens it and puts a StoreThread without a thread in slot. The
// name "none" leaves the slot empty and returns 0.
int open_storage(std::string_view backend_name, std::string_view program, const Config& config,
                 std::unique_ptr<StoreThread>& slot, MsgRing& ring);

// What the session hands begin_store_session.
struct StoreSessionStart {
  uint64_t session_id = 0;
  uint16_t session_epoch = 0;
  const Config* config = nullptr;
  std::string strategy;
  std::string journal_path;  // of the first journal part; empty without a journal
  bool dry_run = false;
  int64_t pnl_carry_raw = 0;
  std::vector<std::string> venues;  // in venue-index order
  // The strategy's parameter list, name and type code (0 int, 1 double, 2 bool,
  // 3 decimal, 4 bps, 5 ms).
  std::vector<ParamSchemaEntry> param_list;
  // The live parameter table and the strategy state its accessors read, under its lock;
  // without a table the starting values are the configured [strategy.params] texts.
  const ParamTable* params = nullptr;
  const uint8_t* param_block = nullptr;
  std::mutex* param_lock = nullptr;
  std::string_view program;
  const InstrumentTable* instruments = nullptr;
};

// The parameter list of a table, each parameter with its kind as the type code.
std::vector<ParamSchemaEntry> param_list_of(const ParamTable& table);

// The session row as the start builds it: wall clock, host, pid, version and build, the
// configuration text and its FNV-1a 64, and the starting parameter values.
SessionRow build_session_row(const StoreSessionStart& start);

// Writes the session, journal, venue, parameter and instrument rows, then starts the
// writer thread. Does nothing (0) when the slot is empty.
int begin_store_session(std::unique_ptr<StoreThread>& slot, const StoreSessionStart& start);

// The end sequence, after the engine has stopped writing: stop the writer (its final drain
// included), write the closing row, log the totals and the last error, close the backend.
void end_store_session(StoreThread& store, const SessionEnd& end);

}  // namespace quovix::store
