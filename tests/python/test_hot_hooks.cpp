// Hot hooks for the module's tests: each counts its calls and the calls that did not see
// the program's initial record (its first 8 bytes are the marker below). The tests take
// the addresses through ctypes and read the counters the same way.

#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint64_t kRecordMarker = 0x51564858484f4f4bULL;
constexpr int kCounters = 24;  // 5 hooks, 16 timers and spares
std::atomic<uint64_t> g_calls[kCounters];
std::atomic<uint64_t> g_bad_record[kCounters];
std::atomic<uint64_t> g_bad_context[kCounters];
std::atomic<int64_t> g_last_param{0};
std::atomic<int64_t> g_params_seen{0};

// The signed 64-bit value at offset 8 of the state record, a parameter's place.
int64_t param_at_8(const void* state) {
  int64_t v = 0;
  if (state != nullptr) std::memcpy(&v, static_cast<const uint8_t*>(state) + 8, sizeof v);
  return v;
}

int32_t count(int which, void* state, const void* ctx) {
  g_calls[which].fetch_add(1, std::memory_order_relaxed);
  uint64_t head = 0;
  if (state != nullptr) std::memcpy(&head, state, sizeof head);
  if (head != kRecordMarker) g_bad_record[which].fetch_add(1, std::memory_order_relaxed);
  // The context carries the instrument's tick as a double at 16 and as 1e-8 at 48.
  double tick = 0.0;
  int64_t tick_fixed = 0;
  if (ctx != nullptr) {
    std::memcpy(&tick, static_cast<const uint8_t*>(ctx) + 16, sizeof tick);
    std::memcpy(&tick_fixed, static_cast<const uint8_t*>(ctx) + 48, sizeof tick_fixed);
  }
  if (ctx == nullptr || tick <= 0.0 || tick_fixed <= 0) {
    g_bad_context[which].fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

}  // namespace

extern "C" {

uint64_t qv_test_record_marker() { return kRecordMarker; }
uint64_t qv_test_calls(int which) { return which >= 0 && which < kCounters ? g_calls[which].load() : 0; }
uint64_t qv_test_bad_record(int which) {
  return which >= 0 && which < kCounters ? g_bad_record[which].load() : 0;
}
uint64_t qv_test_bad_context(int which) {
  return which >= 0 && which < kCounters ? g_bad_context[which].load() : 0;
}
void qv_test_reset() {
  for (int i = 0; i < kCounters; ++i) {
    g_calls[i] = 0;
    g_bad_record[i] = 0;
    g_bad_context[i] = 0;
  }
  g_last_param = 0;
  g_params_seen = 0;
}

int32_t qv_test_on_book(void* s, void* c, void*) { return count(0, s, c); }
int32_t qv_test_on_fill(void* s, void* c, void*) { return count(1, s, c); }
int32_t qv_test_on_quoting(void* s, void* c, void*) { return count(2, s, c); }
int32_t qv_test_on_connection(void* s, void* c, void*) { return count(3, s, c); }
// Keeps what the parameter at offset 8 held when on_params last ran.
int32_t qv_test_on_params(void* s, void* c, void*) {
  g_params_seen.store(param_at_8(s), std::memory_order_relaxed);
  return count(4, s, c);
}
int64_t qv_test_params_seen() { return g_params_seen.load(); }
int32_t qv_test_timer_a(void* s, void* c, void*) { return count(5, s, c); }
int32_t qv_test_timer_b(void* s, void* c, void*) { return count(6, s, c); }
int32_t qv_test_timer_param(void* s, void* c, void*) {
  g_last_param.store(param_at_8(s), std::memory_order_relaxed);
  return count(8, s, c);
}
int64_t qv_test_last_param() { return g_last_param.load(); }
// Fails every call after the first with status 9: the session's first hook failure.
int32_t qv_test_timer_fails(void* s, void* c, void*) {
  const uint64_t before = g_calls[7].load();
  (void)count(7, s, c);
  return before == 0 ? 0 : 9;
}

}  // extern "C"
