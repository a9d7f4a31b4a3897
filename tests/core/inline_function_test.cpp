#include "quovix/core/inline_function.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quovix::core {
namespace {

using Fn = InlineFunction<int(int), 64>;

// Counts its live copies: every construction is matched by exactly one destruction.
struct Tally {
  int made = 0;
  int destroyed = 0;
  int live() const { return made - destroyed; }
};

struct Tracked {
  Tally* tally;
  int add;
  explicit Tracked(Tally* t, int a) : tally(t), add(a) { ++tally->made; }
  Tracked(Tracked&& o) noexcept : tally(o.tally), add(o.add) { ++tally->made; }
  Tracked(const Tracked&) = delete;
  ~Tracked() { ++tally->destroyed; }
  int operator()(int x) const { return x + add; }
};

// The same, padded past the buffer: it lives on the heap.
struct BigTracked : Tracked {
  std::array<char, 80> pad{};
  using Tracked::Tracked;
};

TEST(InlineFunction, EmptyStatesAreEmpty) {
  Fn a;
  Fn b = nullptr;
  Fn c{std::function<int(int)>{}};
  Fn d{static_cast<int (*)(int)>(nullptr)};
  Fn e{InlineFunction<int(int), 16>{}};
  for (const Fn* f : {&a, &b, &c, &d, &e}) {
    EXPECT_FALSE(*f);
    EXPECT_TRUE(*f == nullptr);
    EXPECT_FALSE(f->on_heap());
  }
}

TEST(InlineFunction, CallsWhatItHolds) {
  int calls = 0;
  Fn lambda = [&calls](int x) {
    ++calls;
    return x * 2;
  };
  Fn pointer = +[](int x) { return x - 1; };
  Fn wrapped = std::function<int(int)>([](int x) { return x + 100; });
  EXPECT_EQ(lambda(21), 42);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(pointer(10), 9);
  EXPECT_EQ(wrapped(1), 101);
  EXPECT_FALSE(lambda.on_heap());
  EXPECT_FALSE(wrapped.on_heap());
}

TEST(InlineFunction, MoveLeavesTheSourceEmptyAndDestroysOnce) {
  struct Case {
    const char* name;
    bool big;
  };
  for (const Case& c : {Case{"inline", false}, Case{"heap", true}}) {
    SCOPED_TRACE(c.name);
    Tally t;
    {
      Fn a = c.big ? Fn(BigTracked(&t, 5)) : Fn(Tracked(&t, 5));
      EXPECT_EQ(a.on_heap(), c.big);
      EXPECT_EQ(t.live(), 1);
      Fn b = std::move(a);
      EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move)
      ASSERT_TRUE(b);
      EXPECT_EQ(b(1), 6);
      EXPECT_EQ(t.live(), 1);
      Fn d;
      d = std::move(b);
      EXPECT_FALSE(b);  // NOLINT(bugprone-use-after-move)
      EXPECT_EQ(d(2), 7);
      EXPECT_EQ(t.live(), 1);
      d = std::move(d);  // self-move keeps it
      EXPECT_EQ(d(3), 8);
      EXPECT_EQ(t.live(), 1);
    }
    EXPECT_EQ(t.live(), 0);
  }
}

TEST(InlineFunction, AssigningOverATargetDestroysIt) {
  Tally first;
  Tally second;
  Fn f = Tracked(&first, 1);
  f = Fn(BigTracked(&second, 2));
  EXPECT_EQ(first.live(), 0);
  EXPECT_EQ(second.live(), 1);
  EXPECT_EQ(f(0), 2);
  f = nullptr;
  EXPECT_EQ(second.live(), 0);
  EXPECT_FALSE(f);
  f = nullptr;  // clearing an empty one does nothing
  EXPECT_FALSE(f);
}

TEST(InlineFunction, CapturesOwningMembersAreMovedAndFreed) {
  // ASan would report a double free or a leak of either capture.
  auto owner = std::make_shared<int>(7);
  std::string text(100, 'x');  // past the short-string buffer; not const, so it moves
  using Reply = InlineFunction<std::size_t(), 64>;
  Reply r = [owner, text]() { return text.size() + static_cast<std::size_t>(*owner); };
  EXPECT_FALSE(r.on_heap());
  EXPECT_EQ(owner.use_count(), 2);
  std::vector<Reply> kept;
  kept.push_back(std::move(r));
  for (int i = 0; i < 8; ++i) kept.emplace_back([] { return std::size_t{0}; });  // regrows
  EXPECT_EQ(kept.front()(), 107u);
  EXPECT_EQ(owner.use_count(), 2);
  kept.clear();
  EXPECT_EQ(owner.use_count(), 1);
}

TEST(InlineFunction, TargetsThatMayThrowOnMoveGoToTheHeap) {
  struct ThrowingMove {
    ThrowingMove() = default;
    ThrowingMove(ThrowingMove&&) noexcept(false) {}
    int operator()(int x) const { return x; }
  };
  static_assert(!Fn::fits_inline<ThrowingMove>);
  static_assert(Fn::fits_inline<Tracked>);
  static_assert(!Fn::fits_inline<BigTracked>);
  Fn f = ThrowingMove{};
  EXPECT_TRUE(f.on_heap());
  EXPECT_EQ(f(3), 3);
}

TEST(InlineFunction, ATargetMayClearItsOwnHolderWhileDestroyed) {
  // The holder reads as empty while its target's destructor runs.
  struct Probe {
    InlineFunction<void(), 32>* holder;
    bool* saw_empty;
    Probe(InlineFunction<void(), 32>* h, bool* s) : holder(h), saw_empty(s) {}
    Probe(Probe&& o) noexcept : holder(o.holder), saw_empty(o.saw_empty) { o.holder = nullptr; }
    ~Probe() {
      if (holder != nullptr) *saw_empty = !*holder;
    }
    void operator()() const {}
  };
  bool saw_empty = false;
  InlineFunction<void(), 32> f;
  f = InlineFunction<void(), 32>(Probe(&f, &saw_empty));
  f = nullptr;
  EXPECT_TRUE(saw_empty);
}

}  // namespace
}  // namespace quovix::core
