// The configuration file's lock and the key instruments' locks, in the user's state
// directory, so that what one engine means (one file, one key on one instrument) is one
// lock on the machine whatever path, link, mount or copy reaches it.

#include "quovix/live/account_locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "quovix/config/config.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/config/venue_kind_rows.hpp"
#include "quovix/core/errno_text.hpp"
#include "quovix/venues/keys/key_floor.hpp"

namespace quovix::live {
namespace {

std::string_view registered_kind(std::string_view kind) noexcept {
  for (const venues::VenueKindRow& row : venues::kVenueKindRows) {
    if (row.kind == kind) return row.kind;
    for (const std::string_view alias : row.aliases) {
      if (alias == kind) return row.kind;
    }
  }
  return kind;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string hex(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

struct LockEntry {
  std::string path;
  std::string what;  // "the configuration file <path>" or "<symbol> on <venue> ..."
  bool file = false;
};

void drop_held(int fd) noexcept {
  (void)::ftruncate(fd, 0);
  (void)::flock(fd, LOCK_UN);
  ::close(fd);
}

int64_t now_ms() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string user_state_dir(const EngineConfig& engine) {
  if (!engine.state_dir.empty()) return engine.state_dir;
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/quovix";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/quovix";
  return {};
}

std::string key_state_dir(const std::string& state_dir) { return state_dir + "/keys"; }

std::string make_private_directories(const std::string& path) {
  if (path.empty()) return {};
  std::string at;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t slash = path.find('/', i);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    at = path.substr(0, end);
    i = end + 1;
    if (at.empty() || at == "." || at == "..") continue;
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) continue;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
      return errno_text("cannot create the state directory", at);
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno_text("cannot use the state directory", path);
  if (!S_ISDIR(st.st_mode)) return "the state directory " + path + " is not a directory";
  return {};
}

std::vector<AccountKey> session_account_keys(const Config& config,
                                             const InstrumentTable& instruments) {
  std::vector<AccountKey> keys;
  const std::vector<VenueConfig>& tables = config.venues;
  for (std::size_t v = 0; v < tables.size(); ++v) {
    const VenueConfig& t = tables[v];
    if (t.public_only || t.api_key.empty()) continue;
    const std::string kind(registered_kind(t.kind));
    const std::string fingerprint = venues::key_fingerprint(kind, t.api_key);
    AccountKey* key = nullptr;
    for (AccountKey& k : keys) {
      if (k.kind == kind && k.fingerprint == fingerprint) key = &k;
    }
    if (key == nullptr) {
      keys.push_back({t.name, kind, fingerprint, {}});
      key = &keys.back();
    }
    // A pool member sends orders for its primary's instruments.
    const int32_t primary = t.pool_of.empty() ? -1 : config.venue_index(t.pool_of);
    for (uint32_t i = 0; i < instruments.count; ++i) {
      const Instrument& ins = instruments.instruments[i];
      if (ins.venue == v || (primary >= 0 && ins.venue == static_cast<uint32_t>(primary))) {
        key->symbols.push_back(upper(ins.symbol_view()));
      }
    }
  }
  for (AccountKey& k : keys) {
    std::sort(k.symbols.begin(), k.symbols.end());
    k.symbols.erase(std::unique(k.symbols.begin(), k.symbols.end()), k.symbols.end());
  }
  return keys;
}

std::string key_epoch_path(const std::string& state_dir, const AccountKey& key) {
  return key_state_dir(state_dir) + "/" + key.kind + "-" + key.fingerprint + ".epoch";
}

std::string key_instrument_lock_path(const std::string& state_dir, const AccountKey& key,
                                     std::string_view symbol) {
  std::string name;
  for (const char c : symbol) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '_' || c == '-' || (c == '.' && !name.empty())) {
      name += c;
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", u);
      name += buf;
    }
  }
  return key_state_dir(state_dir) + "/" + key.kind + "-" + key.fingerprint + ".locks/" + name +
         ".lock";
}

std::string file_lock_path(const std::string& state_dir, uint64_t device, uint64_t inode) {
  return state_dir + "/files/" + hex(device) + "-" + hex(inode) + ".lock";
}

std::vector<std::string> key_epoch_paths(const AccountLockPlan& plan) {
  std::vector<std::string> out;
  for (const AccountKey& k : plan.keys) out.push_back(key_epoch_path(plan.state_dir, k));
  return out;
}

AccountLockPlan account_lock_plan(const Config& config, const InstrumentTable& instruments,
                                  bool keys) {
  AccountLockPlan plan;
  plan.state_dir = user_state_dir(config.engine);
  plan.device = config.source_device;
  plan.inode = config.source_inode;
  if (plan.device != 0 || plan.inode != 0) {
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(config.source_path, ec);
    plan.config_path = ec ? config.source_path : abs.lexically_normal().string();
  }
  if (keys) plan.keys = session_account_keys(config, instruments);
  return plan;
}

LockHolder read_lock_holder(const std::string& path) {
  LockHolder out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return out;
  char buf[4352];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n <= 0) return out;
  const std::string_view text(buf, static_cast<std::size_t>(n));
  const std::size_t line = text.find('\n');
  uint64_t pid = 0;
  std::size_t i = 0;
  for (; i < text.size() && i < 10 && text[i] >= '0' && text[i] <= '9'; ++i) {
    pid = pid * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (i == 0 || i != line || pid > UINT32_MAX) return out;
  out.pid = static_cast<uint32_t>(pid);
  const std::size_t end = text.find('\n', line + 1);
  if (end != std::string_view::npos)
    out.config_path = std::string(text.substr(line + 1, end - line - 1));
  return out;
}

int take_account_locks(InstanceLock& lock, const AccountLockPlan& plan, std::string_view program,
                       int64_t wait_ms, std::FILE* err) {
  const auto say = [&](const std::string& text) {
    std::fprintf(err, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), text.c_str());
  };
  std::vector<LockEntry> entries;
  if (plan.device != 0 || plan.inode != 0) {
    entries.push_back({file_lock_path(plan.state_dir, plan.device, plan.inode),
                       "the configuration file " + plan.config_path, true});
  }
  for (const AccountKey& key : plan.keys) {
    for (const std::string& symbol : key.symbols) {
      entries.push_back(
          {key_instrument_lock_path(plan.state_dir, key, symbol),
           symbol + " on " + key.kind + " key " + key.fingerprint + " (venue " + key.venue + ")",
           false});
    }
  }
  if (entries.empty()) return 0;
  if (plan.state_dir.empty()) {
    say("no state directory for the account keys' locks and floors: set [engine] state_dir, "
        "XDG_STATE_HOME or HOME");
    return 3;
  }
  std::vector<int> taken;
  const auto fail = [&](int code) {
    for (const int fd : taken) drop_held(fd);
    return code;
  };
  const std::string text = std::to_string(::getpid()) + "\n" + plan.config_path + "\n";
  const int64_t deadline = now_ms() + (wait_ms > 0 ? wait_ms : 0);
  for (const LockEntry& e : entries) {
    const std::string dir = e.path.substr(0, e.path.rfind('/'));
    if (std::string error = make_private_directories(dir); !error.empty()) {
      say(error);
      return fail(3);
    }
    const int fd = ::open(e.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      say(errno_text("cannot open the lock", e.path));
      return fail(3);
    }
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
      const int why = errno;
      if (why == EINTR) continue;
      if (why != EWOULDBLOCK) {
        errno = why;
        say(errno_text("cannot lock", e.path));
        ::close(fd);
        return fail(3);
      }
      if (now_ms() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      ::close(fd);
      const LockHolder holder = read_lock_holder(e.path);
      const std::string who =
          "process " + std::to_string(holder.pid) + " (configuration " +
          (holder.config_path.empty() ? std::string("given as text") : holder.config_path) + ")";
      if (e.file) {
        say(who + " trades " + e.what +
            ": the same file by another path, hard link or mount (lock " + e.path +
            "); one file is one engine. Stop it, or take it over through " +
            (holder.config_path.empty() ? std::string("the path it was started with")
                                        : holder.config_path) +
            ".");
      } else {
        say(who + " trades " + e.what +
            " on this machine; two engines on one key may not trade one instrument (lock " +
            e.path + "). Stop it, or trade other instruments with this key.");
      }
      return fail(8);
    }
    if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, text.data(), text.size(), 0);
    taken.push_back(fd);
  }
  lock.held.insert(lock.held.end(), taken.begin(), taken.end());
  return 0;
}

}  // namespace quovix::live
