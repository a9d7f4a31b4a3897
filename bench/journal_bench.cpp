// The journal writer against the plain alternative, on the same bytes and file system.
//
// Writer: the benchmark thread is the producer; each iteration pushes 8 MiB of 128-byte
// records into a 16 MiB journal ring and waits until the writer thread has drained them
// into the mapped part, so the time covers producer, ring, block copy and mapping.
// Parts roll at 256 MiB and closed parts are deleted as the run goes. Counters: system
// calls made by the writer (every call through its seam, idle waits included) per second
// and per record, and heap allocations per record.
// Baseline: the same records written to a file with one write() each, and (the floor of
// what a write()-based journal could reach) in 1 MiB write() calls.
// CRC-32C: the hardware routine beside the table routine over 1 MiB.
//
// Files go to $QUOVIX_BENCH_DIR, else /dev/shm (so the figures are the CPU path, not a
// device's).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/core/crc32c.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/store/journal_writer.hpp"

namespace {

using quovix::JournalFileWriter;
using quovix::JournalFs;
using quovix::JournalSessionInfo;
using quovix::JournalSync;
using quovix::MsgRing;

constexpr uint32_t kRecord = 128;
constexpr uint64_t kBatchBytes = uint64_t{8} << 20;
constexpr uint64_t kBatch = kBatchBytes / kRecord;
constexpr uint64_t kPartLimit = uint64_t{256} << 20;

std::string bench_dir() {
  const char* d = std::getenv("QUOVIX_BENCH_DIR");
  const std::string name = "/qv_journal_bench_" + std::to_string(::getpid());
  std::error_code ec;
  std::string base = (d != nullptr && *d != '\0' ? d : "/dev/shm") + name;
  if (!std::filesystem::create_directories(base, ec) && ec) {
    base = std::filesystem::temp_directory_path(ec).string() + name;  // no /dev/shm here
    std::filesystem::create_directories(base, ec);
  }
  return base;
}

std::vector<uint8_t> record_bytes() {
  std::vector<uint8_t> m(kRecord);
  for (uint32_t i = 0; i < kRecord; ++i) m[i] = static_cast<uint8_t>(i * 7);
  std::memcpy(m.data(), &kRecord, 4);
  m[4] = 1;
  return m;
}

// The real calls, counted.
class CountingFs : public JournalFs {
 public:
  std::atomic<uint64_t> calls{0};
  int open(const char* p, int f, unsigned m) noexcept override { return ++calls, JournalFs::open(p, f, m); }
  int close(int fd) noexcept override { return ++calls, JournalFs::close(fd); }
  int fallocate(int fd, uint64_t o, uint64_t l) noexcept override {
    return ++calls, JournalFs::fallocate(fd, o, l);
  }
  void* mmap(int fd, std::size_t l) noexcept override { return ++calls, JournalFs::mmap(fd, l); }
  int munmap(void* a, std::size_t l) noexcept override { return ++calls, JournalFs::munmap(a, l); }
  void populate(void* a, std::size_t l) noexcept override {
    ++calls;
    JournalFs::populate(a, l);
  }
  int msync(void* a, std::size_t l, int f) noexcept override {
    return ++calls, JournalFs::msync(a, l, f);
  }
  int fdatasync(int fd) noexcept override { return ++calls, JournalFs::fdatasync(fd); }
  int ftruncate(int fd, uint64_t l) noexcept override { return ++calls, JournalFs::ftruncate(fd, l); }
  int unlink(const char* p) noexcept override { return ++calls, JournalFs::unlink(p); }
  int rename(const char* a, const char* b) noexcept override { return ++calls, JournalFs::rename(a, b); }
  void futex_wait(std::atomic<uint32_t>* w, uint32_t e, int64_t t) noexcept override {
    ++calls;
    JournalFs::futex_wait(w, e, t);
  }
};

void BM_JournalWriter(benchmark::State& state) {
  const auto sync = state.range(0) == 0 ? JournalSync::Async : JournalSync::Fdatasync;
  const std::string dir = bench_dir();
  auto ring = quovix::make_msg_ring(std::size_t{16} << 20);
  CountingFs fs;
  JournalSessionInfo info;
  info.strategy_name = "bench";
  auto writer = std::make_unique<JournalFileWriter>(*ring, dir + "/bench.qvj", info, sync,
                                                    kPartLimit, &fs);
  if (writer->failed()) {
    state.SkipWithError("the journal did not open");
    return;
  }
  writer->start();
  std::vector<uint8_t> m = record_bytes();
  uint64_t stamp = 0, records = 0, calls = 0, allocs = 0;
  std::size_t removed = 0;
  for (auto _ : state) {
    const uint64_t calls0 = fs.calls.load(), allocs0 = quovix::bench::allocations();
    for (uint64_t i = 0; i < kBatch; ++i) {
      ++stamp;
      for (;;) {
        uint8_t* p = ring->reserve(kRecord);
        if (p != nullptr) {
          std::memcpy(p, m.data(), kRecord);
          std::memcpy(p + 16, &stamp, 8);
          ring->commit();
          break;
        }
      }
    }
    while (ring->tail() != ring->head()) {
    }
    calls += fs.calls.load() - calls0;
    allocs += quovix::bench::allocations() - allocs0;
    records += kBatch;
    state.PauseTiming();
    const std::vector<std::string> parts = writer->parts();
    for (; removed + 1 < parts.size(); ++removed) ::unlink(parts[removed].c_str());
    state.ResumeTiming();
  }
  writer->stop();
  if (writer->failed()) state.SkipWithError("the journal failed while writing");
  for (const std::string& p : writer->parts()) ::unlink(p.c_str());
  writer.reset();
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(static_cast<int64_t>(records));
  state.SetBytesProcessed(static_cast<int64_t>(records * kRecord));
  state.counters["syscalls/s"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
  state.counters["syscalls/record"] = static_cast<double>(calls) / static_cast<double>(records);
  state.counters["allocs/record"] = static_cast<double>(allocs) / static_cast<double>(records);
}
BENCHMARK(BM_JournalWriter)->ArgName("fdatasync")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: the same bytes with write(), chunk bytes per call, the file restarted at the
// part limit so it stays as large as a journal part.
void BM_WriteLoop(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const std::string dir = bench_dir();
  const std::string path = dir + "/plain.bin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    state.SkipWithError("cannot open the baseline file");
    return;
  }
  std::vector<uint8_t> buf(chunk);
  const std::vector<uint8_t> m = record_bytes();
  for (std::size_t at = 0; at < chunk; at += kRecord) std::memcpy(buf.data() + at, m.data(), kRecord);
  uint64_t stamp = 0, in_file = 0, records = 0;
  for (auto _ : state) {
    for (uint64_t done = 0; done < kBatchBytes; done += chunk) {
      for (std::size_t at = 0; at < chunk; at += kRecord) {
        ++stamp;
        std::memcpy(buf.data() + at + 16, &stamp, 8);
      }
      if (::write(fd, buf.data(), chunk) != static_cast<ssize_t>(chunk)) {
        state.SkipWithError("write failed");
        break;
      }
    }
    in_file += kBatchBytes;
    records += kBatch;
    if (in_file >= kPartLimit) {
      state.PauseTiming();
      (void)::ftruncate(fd, 0);
      (void)::lseek(fd, 0, SEEK_SET);
      in_file = 0;
      state.ResumeTiming();
    }
  }
  ::close(fd);
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(static_cast<int64_t>(records));
  state.SetBytesProcessed(static_cast<int64_t>(records * kRecord));
}
BENCHMARK(BM_WriteLoop)->ArgName("chunk")->Arg(kRecord)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

void crc_over(benchmark::State& state, quovix::Crc32cFn fn) {
  std::vector<uint8_t> data(std::size_t{1} << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = fn(data.data(), data.size(), crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
void BM_Crc32cHardware(benchmark::State& state) {
  if (!quovix::crc32c_hw_available()) {
    state.SkipWithError("no SSE4.2");
    return;
  }
  crc_over(state, &quovix::crc32c_update_hw);
}
void BM_Crc32cTable(benchmark::State& state) { crc_over(state, &quovix::crc32c_update); }
BENCHMARK(BM_Crc32cHardware);
BENCHMARK(BM_Crc32cTable);

}  // namespace
