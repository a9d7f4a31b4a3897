#pragma once
// A move-only callable that keeps its target inside the object when the target is at most
// Bytes big and moves without throwing, so building, moving and calling one never touches
// the heap; a larger target goes to the heap, so that callers off the hot path still
// compile. fits_inline<F> says which case a target is (hot callers static_assert it).
// Calling an empty one is undefined (test it with operator bool first).

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace quovix::core {

template <class Signature, std::size_t Bytes>
class InlineFunction;

template <class R, class... Args, std::size_t Bytes>
class InlineFunction<R(Args...), Bytes> {
 public:
  static constexpr std::size_t kBytes = Bytes;

  template <class F>
  static constexpr bool fits_inline =
      sizeof(F) <= Bytes && alignof(F) <= alignof(void*) && std::is_nothrow_move_constructible_v<F>;

  InlineFunction() noexcept = default;
  InlineFunction(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)

  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, InlineFunction> &&
                                     std::is_invocable_r_v<R, D&, Args...>>>
  InlineFunction(F&& f) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D> || nullable<D>::value) {
      // An empty pointer or wrapper makes an empty one, as std::function does.
      if (f == nullptr) return;
    }
    if constexpr (fits_inline<D>) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
      ops_ = &kInlineOps<D>;
    } else {
      D* p = new D(std::forward<F>(f));
      ::new (static_cast<void*>(buf_)) D*(p);
      ops_ = &kHeapOps<D>;
    }
  }

  InlineFunction(InlineFunction&& o) noexcept : ops_(o.ops_) {
    if (ops_ != nullptr) {
      ops_->move(buf_, o.buf_);
      o.ops_ = nullptr;
    }
  }
  InlineFunction& operator=(InlineFunction&& o) noexcept {
    if (this != &o) {
      reset();
      if (o.ops_ != nullptr) {
        o.ops_->move(buf_, o.buf_);
        ops_ = o.ops_;
        o.ops_ = nullptr;
      }
    }
    return *this;
  }
  InlineFunction& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  InlineFunction(const InlineFunction&) = delete;
  InlineFunction& operator=(const InlineFunction&) = delete;
  ~InlineFunction() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  friend bool operator==(const InlineFunction& f, std::nullptr_t) noexcept {
    return f.ops_ == nullptr;
  }

  R operator()(Args... args) const {
    return ops_->call(const_cast<unsigned char*>(buf_), std::forward<Args>(args)...);
  }

  // True when the target sits on the heap (tests, and checks on hot roads).
  bool on_heap() const noexcept { return ops_ != nullptr && ops_->heap; }

 private:
  template <class T>
  struct nullable : std::false_type {};
  template <class S>
  struct nullable<std::function<S>> : std::true_type {};
  template <class S, std::size_t N>
  struct nullable<InlineFunction<S, N>> : std::true_type {};

  struct Ops {
    R (*call)(unsigned char* buf, Args&&... args);
    // Moves the target from src into the empty dst and leaves src holding nothing.
    void (*move)(unsigned char* dst, unsigned char* src) noexcept;
    void (*destroy)(unsigned char* buf) noexcept;
    bool heap;
  };

  template <class D>
  static D& inline_target(unsigned char* buf) noexcept {
    return *std::launder(reinterpret_cast<D*>(buf));
  }
  template <class D>
  static D*& heap_target(unsigned char* buf) noexcept {
    return *std::launder(reinterpret_cast<D**>(buf));
  }

  template <class D>
  static constexpr Ops kInlineOps{
      [](unsigned char* buf, Args&&... args) -> R {
        return std::invoke(inline_target<D>(buf), std::forward<Args>(args)...);
      },
      [](unsigned char* dst, unsigned char* src) noexcept {
        D& from = inline_target<D>(src);
        ::new (static_cast<void*>(dst)) D(std::move(from));
        from.~D();
      },
      [](unsigned char* buf) noexcept { inline_target<D>(buf).~D(); },
      false,
  };

  template <class D>
  static constexpr Ops kHeapOps{
      [](unsigned char* buf, Args&&... args) -> R {
        return std::invoke(*heap_target<D>(buf), std::forward<Args>(args)...);
      },
      [](unsigned char* dst, unsigned char* src) noexcept {
        ::new (static_cast<void*>(dst)) D*(heap_target<D>(src));
      },
      [](unsigned char* buf) noexcept { delete heap_target<D>(buf); },
      true,
  };

  void reset() noexcept {
    if (ops_ != nullptr) {
      const Ops* ops = ops_;
      ops_ = nullptr;  // a target whose destructor reaches this object finds it empty
      ops->destroy(buf_);
    }
  }

  static_assert(Bytes >= sizeof(void*), "InlineFunction: the buffer must hold a pointer");
  alignas(void*) unsigned char buf_[Bytes];
  const Ops* ops_ = nullptr;
};

}  // namespace quovix::core
