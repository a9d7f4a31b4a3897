/*
 * Deletes the .qvj files directly inside one directory whose last write is older than a given
 * number of days, and returns how many went. Subdirectories are not entered, a directory that
 * cannot be opened gives 0, and an entry that cannot be checked is skipped, so one bad entry does
 * not stop the walk.
 */
#include <chrono>
#include <filesystem>
#include <system_error>

#include "quovix/core/errno_text.hpp"
#include "quovix/store/journal_writer.hpp"

namespace quovix {

std::size_t prune_journals(const std::string& directory, int days, std::string* message,
                           JournalFs* fs) {
  namespace fsys = std::filesystem;
  JournalFs& sys = fs != nullptr ? *fs : real_journal_fs();
  std::error_code ec;
  if (!fsys::is_directory(directory, ec)) return 0;
  // The product is taken in 64 bits: 30000 days are 2592000000 seconds, more than a 32-bit int
  // holds.
  const auto cutoff =
      fsys::file_time_type::clock::now() - std::chrono::seconds(int64_t{days} * 86'400);

  std::size_t removed = 0;
  fsys::directory_iterator it(directory, ec);
  if (ec) return 0;
  for (const fsys::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return removed;
    const fsys::directory_entry& entry = *it;
    const fsys::file_type type = entry.symlink_status(ec).type();
    if (ec) continue;
    if (type != fsys::file_type::regular) {
      // A link (or an entry the walk could not type) counts when it leads to a file; the
      // link itself is what goes.
      if (type != fsys::file_type::symlink && type != fsys::file_type::unknown) continue;
      if (!fsys::is_regular_file(entry.status(ec)) || ec) continue;
    }
    const fsys::path& path = entry.path();
    if (path.extension() != ".qvj") continue;
    const auto written = fsys::last_write_time(path, ec);
    if (ec || written >= cutoff) continue;
    if (sys.unlink(path.c_str()) != 0) {
      // Keeps the first failure; later ones leave the text as it is.
      if (message != nullptr && message->empty()) *message = errno_text("cannot remove", path.native());
      continue;
    }
    ++removed;
  }
  return removed;
}

}  // namespace quovix
