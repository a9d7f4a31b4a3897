// Signing nonces across threads: every nonce of one signer address is taken once, whether
// the threads share a signer or each has its own signer on the same key (two venues on one
// account), and with the real clock or one frozen in a single millisecond.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "venues/hyperliquid/signing.hpp"

namespace quovix::venues::hyperliquid {
namespace {

constexpr int kNonceThreads = 8;
constexpr int kNoncesEach = 10'000;

// Each thread takes its nonces from signers[t % signers.size()]; frozen_ns < 0 means the
// real clock. Checks that each thread saw its own nonces strictly increase and that no
// nonce was taken twice overall.
void expect_unique_nonces(const std::vector<const ActionSigner*>& signers, int64_t frozen_ns) {
  std::vector<std::vector<uint64_t>> taken(kNonceThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kNonceThreads; ++t) {
    threads.emplace_back([&, t] {
      const ActionSigner& s = *signers[static_cast<std::size_t>(t) % signers.size()];
      std::vector<uint64_t>& mine = taken[static_cast<std::size_t>(t)];
      mine.reserve(kNoncesEach);
      // Start together, so the compare-and-swap loses races.
      ready.fetch_add(1);
      while (ready.load() < kNonceThreads) {
      }
      for (int i = 0; i < kNoncesEach; ++i) {
        mine.push_back(frozen_ns < 0 ? next_nonce(s) : next_nonce(s, frozen_ns));
      }
    });
  }
  for (std::thread& th : threads) th.join();

  std::vector<uint64_t> all;
  for (const auto& mine : taken) {
    EXPECT_TRUE(std::adjacent_find(mine.begin(), mine.end(), std::greater_equal<>()) == mine.end())
        << "a thread's nonces did not strictly increase";
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a nonce was taken twice";
  EXPECT_EQ(all.size(), std::size_t{kNonceThreads} * kNoncesEach);
}

// A key no other test in the program uses, so its word starts fresh.
ParsedSigningKey nonce_key(char last_digit) {
  return parse_signing_key(std::string(63, '0') + last_digit);
}

TEST(HlNonceThreads, OneSignerEightThreads) {
  const ParsedSigningKey k = nonce_key('7');
  ASSERT_NE(k.key, nullptr);
  ActionSigner s;
  ASSERT_TRUE(make_action_signer(k.key.get(), k.address_bytes, true, "", s));
  expect_unique_nonces({&s}, -1);
  // All in one millisecond: only the word keeps them apart.
  expect_unique_nonces({&s}, 1'700'000'000'000'000'000);
}

// Two venues on one key: two parses of the same text, two signers, one word.
TEST(HlNonceThreads, TwoSignersOnOneKeyShareTheWord) {
  const ParsedSigningKey first = nonce_key('8');
  const ParsedSigningKey second = nonce_key('8');
  ASSERT_NE(first.key, nullptr);
  ASSERT_NE(second.key, nullptr);
  ActionSigner a, b;
  ASSERT_TRUE(make_action_signer(first.key.get(), first.address_bytes, true, "", a));
  ASSERT_TRUE(make_action_signer(second.key.get(), second.address_bytes, false,
                                 "0x1111111111111111111111111111111111111111", b));
  ASSERT_EQ(a.last_nonce, b.last_nonce);
  expect_unique_nonces({&a, &b}, -1);
  expect_unique_nonces({&a, &b}, 1'800'000'000'000'000'000);
}

// Lookups of one new address from many threads at once all find the same word.
TEST(HlNonceThreads, ConcurrentLookupsFindOneWord) {
  AddressBytes address{};
  address[0] = 0x5a;
  address[19] = 0xc3;
  std::vector<std::atomic<uint64_t>*> found(kNonceThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kNonceThreads; ++t) {
    threads.emplace_back(
        [&, t] { found[static_cast<std::size_t>(t)] = &last_nonce_word(address); });
  }
  for (std::thread& th : threads) th.join();
  for (auto* word : found) EXPECT_EQ(word, found[0]);
  address[19] = 0xc4;
  EXPECT_NE(&last_nonce_word(address), found[0]);
}

}  // namespace
}  // namespace quovix::venues::hyperliquid
