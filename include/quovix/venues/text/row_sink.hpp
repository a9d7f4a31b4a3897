#pragma once
// The callback a reply reader hands each row to: a borrowed callable, never empty, with no
// copy and no allocation. The callable must outlive the call and must not throw (the
// readers are noexcept).

#include <type_traits>

namespace quovix::venues {

template <class Row>
class RowSink {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, RowSink>>>
  RowSink(F&& f) noexcept  // NOLINT(google-explicit-constructor)
      : ctx_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* ctx, const Row& row) {
          (*static_cast<std::remove_reference_t<F>*>(ctx))(row);
        }) {}
  void operator()(const Row& row) const { call_(ctx_, row); }

 private:
  void* ctx_;
  void (*call_)(void*, const Row&);
};

}  // namespace quovix::venues
