// Every code of Lighter's error list answering a new order, a modify and a cancel on the
// trade connection, booked as the page says it must be: a refusal, a nonce refresh, a fatal
// stop of order entry, a rate limit, a balance refusal, an order already gone or an unknown
// outcome; and the adapter's list against the page, code by code and text by text.
//
// The list is "Error Codes" on
// https://apidocs.lighter.xyz/docs/data-structures-constants-and-errors, each code with its
// text verbatim (the page's own spelling and spacing).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "lt_trading_rig.hpp"
#include "quovix/core/events.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "venues/lighter/refusal_class.hpp"

namespace quovix::venues::lighter::test {
namespace lt_error_table_test {

enum Outcome : uint8_t {
  kRefused,      // a reject (cancel reject) with the venue's code and text
  kNonce,        // refused, and the next nonce asked for
  kFatal,        // refused, ERROR naming the code and text, order entry off, the venue killed
  kRateLimited,  // refused, and the rate limiter slowed down
  kBalance,      // refused for margin or balance
  kGone,         // the order is not active: a cancel is held open and a round asked
  kUnknown,      // no event, every shadow kept, WARN, a reconcile round
};

struct Row {
  int32_t code;
  const char* text;
  Outcome outcome;
};

constexpr Row kPage[] = {
    {21100, "account not found", kFatal},
    {21101, "account nonce not found", kFatal},
    {21102, "invalid account index", kFatal},
    {21103, "invalid account l1 address", kRefused},
    {21104, "invalid nonce", kNonce},
    {21105, "batch transaction nonce is not increasing", kNonce},
    {21106, "invalid ToAccount", kRefused},
    {21107, "invalid account", kFatal},
    {21108, "invalid PublicKey,please run changePubKey", kFatal},
    {21109, "api key not found", kFatal},
    {21110, "invalid api key index", kFatal},
    {21111, "account is in pre-liquidation and the transaction doesn't increase the account health",
     kRefused},
    {21112, "account is in liquidation", kRefused},
    {21113, "invalid initial margin fraction", kRefused},
    {21114, "account value is over maintenance margin, can't activate liquidation", kRefused},
    {21116, "withdrawal amount is too small", kRefused},
    {21117, "withdrawal amount is too high", kRefused},
    {21118, "transfer amount is too small", kRefused},
    {21119, "transfer amount is too high", kRefused},
    {21120, "invalid signature", kFatal},
    {21121, "all transactions in the batch must have use same account and apikey", kRefused},
    {21122, "dead man's switch should be triggered", kRefused},
    {21123, "invalid account type", kFatal},
    {21124, "invalid route type", kRefused},
    {21125, "witness not found", kRefused},
    {21126, "Account with zero collateral can't change PublicKey", kRefused},
    {21127, "withdrawal from public pool is not allowed", kRefused},
    {21128, "invalid master account index", kRefused},
    {21129, "too many sub accounts", kRefused},
    {21130, "too many public pools", kRefused},
    {21131, "invalid l1 address", kRefused},
    {21132, "margin mode change on a market with position or open order is not allowed", kRefused},
    {21133, "invalid risk change", kRefused},
    {21134, "invalid fee", kRefused},
    {21135, "asset already exist for given index", kRefused},
    {21136, "invalid PublicKey, update the sdk to the latest version", kFatal},
    {21137, "Withdrawals are restricted for this asset", kRefused},
    {21138, "maximum pending unlocks per account exceeded", kRefused},
    {21139, "no pending unlocks for the account", kRefused},
    {21140, "pending unlock is still in waiting period", kRefused},
    {21141, "only LIT asset can be used for pending unlock", kRefused},
    {21200, "invalid public pool index", kRefused},
    {21201, "invalid operator fee", kRefused},
    {21202, "invalid public pool status", kRefused},
    {21203, "public pool is frozen, only burning is allowed", kRefused},
    {21204, "invalid pool initial usdc amount", kRefused},
    {21205, "invalid min operator share rate", kRefused},
    {21206, "too many invested public pools", kRefused},
    {21207, "insufficient available shares", kRefused},
    {21208, "owner drops below minimum ownership", kRefused},
    {21209, "invalid mint share amount", kRefused},
    {21210, "invalid burn share amount", kRefused},
    {21211, "burnt share usdc amount is too high", kRefused},
    {21212, "entry usdc amount is too high", kRefused},
    {21213, "invalid update public pool status", kRefused},
    {21214, "invalid pool position to transfer", kRefused},
    {21215, "only master account can update public pool", kRefused},
    {21216, "public pool is in liquidation", kRefused},
    {21217, "public pool reached maximum invested pools", kRefused},
    {21218, "pool creation is disabled", kRefused},
    {21219, "max llp percentage exceeded", kRefused},
    {21220, "public pool has open positions", kRefused},
    {21221, "public pool has active orders", kRefused},
    {21222, "public pool has no shares", kRefused},
    {21223, "max llp amount exceeded", kRefused},
    {21224, "staking pool is frozen, only burning is allowed", kRefused},
    {21225, "invalid staking pool index", kRefused},
    {21226, "entry staked amount is too high", kRefused},
    {21227, "burnt share lit amount is too high", kRefused},
    {21228, "insufficient available staking shares", kRefused},
    {21229, "invalid unstake amount", kRefused},
    {21230, "staking pool is already initialized", kRefused},
    {21231, "mint share amount exceeds staked LIT value", kRefused},
    {21232, "invalid stake asset amount", kRefused},
    {21233, "invalid unstake asset amount", kRefused},
    {21234, "liquidity pool cooldown period has not passed yet", kRefused},
    {21235, "operator shares can't be force burned", kRefused},
    {21236, "staking pool does not exist", kRefused},
    {21237, "force burn shares amount exceeds staked LIT value", kRefused},
    {21300, "invalid asset amount", kRefused},
    {21301, "not enough collateral", kBalance},
    {21302, "invalid receiver asset amount", kRefused},
    {21303, "invalid fee account asset amount", kRefused},
    {21304, "not enough asset balance", kBalance},
    {21305, "not enough asset balance for fee", kBalance},
    {21400, "block not found", kRefused},
    {21401, "invalid block height", kRefused},
    {21500, "transaction not found", kRefused},
    {21501, "invalid tx info", kRefused},
    {21502, "marshal tx failed", kUnknown},
    {21503, "marshal event failed", kUnknown},
    {21504, "fail to l1 signature", kRefused},
    {21505, "unsupported tx type", kRefused},
    {21506, "too many pending txs. Please try again later", kRateLimited},
    {21507, "account is below maintenance margin, can't execute transaction", kBalance},
    {21508, "account is below initial margin, can't execute transaction", kBalance},
    {21511, "invalid tx type for account", kFatal},
    {21512, "invalid l1 request id", kRefused},
    {21513, "TxInfos and TxTypes should have the same length", kRefused},
    {21514, "maximum 50 transactions allowed per batch", kRefused},
    {21515, "transaction is not allowed", kRefused},
    {21516, "outgoing transfers from treasury account are not allowed", kRefused},
    {21600, "given order is not an active limit order", kGone},
    {21601, "order book is full", kRefused},
    {21602, "invalid market index", kRefused},
    {21603, "invalid min amounts for market", kRefused},
    {21605, "invalid market status", kRefused},
    {21606, "market already exist for given index", kRefused},
    {21607, "invalid market fees", kRefused},
    {21608, "invalid quote multiplier", kRefused},
    {21611, "invalid interest rate", kRefused},
    {21612, "invalid open interest", kRefused},
    {21613, "invalid margin mode", kRefused},
    {21614, "no position found", kRefused},
    {21615, "invalid update margin direction", kRefused},
    {21616, "asset does not exists for given index", kRefused},
    {21617, "invalid create market parameters", kRefused},
    {21618, "invalid order type for market", kRefused},
    {21619, "invalid market type", kRefused},
    {21620, "invalid funding clamp", kRefused},
    {21621, "invalid perps market index", kRefused},
    {21622, "invalid order quote limit", kRefused},
    {21623, "invalid open interest limit", kRefused},
    {21624, "invalid min base amount", kRefused},
    {21625, "invalid min quote amount", kRefused},
    {21626, "invalid margin fraction", kRefused},
    {21700, "invalid order index", kRefused},
    {21701, "invalid base amount", kRefused},
    {21702, "invalid price", kRefused},
    {21703, "invalid isAsk", kRefused},
    {21704, "invalid OrderType", kRefused},
    {21705, "invalid OrderTimeInForce", kRefused},
    {21706, "invalid order base or quote amount", kRefused},
    {21707, "account is not owner of the order", kRefused},
    {21708, "order is empty", kRefused},
    {21709, "order is inactive", kGone},
    {21710, "unsupported order type", kRefused},
    {21711, "invalid expiry", kRefused},
    {21712, "account has a queued cancel all orders request", kRefused},
    {21713, "invalid cancel all time in force", kRefused},
    {21714, "invalid cancel all time", kRefused},
    {21715, "given order is not an active order", kGone},
    {21716, "order is not expired", kRefused},
    {21717, "maximum active limit order count reached", kRateLimited},
    {21718, "maximum active limit order count per market reached", kRateLimited},
    {21719, "maximum pending order count reached", kRateLimited},
    {21720, "maximum pending order count per market reached", kRateLimited},
    {21721, "maximum twap order count reached", kRefused},
    {21722, "maximum conditional order count reached", kRefused},
    {21723, "invalid account health", kRefused},
    {21724, "invalid liquidation size", kRefused},
    {21725, "invalid liquidation price", kRefused},
    {21726, "insurance fund cannot be partially liquidated", kRefused},
    {21727, "invalid client order index", kRefused},
    {21728, "client order index already exists", kRefused},
    {21729, "invalid order trigger price", kRefused},
    {21730, "order status is not pending", kRefused},
    {21731, "order can not be triggered", kRefused},
    {21732, "reduce only increases position", kRefused},
    {21733, "order price flagged as an accidental price", kRefused},
    {21734, "limit order price is too far from the mark price", kRefused},
    {21735, "SL/TP order price is too far from the trigger price", kRefused},
    {21736, "invalid order trigger status", kRefused},
    {21737, "invalid order status", kRefused},
    {21738, "invalid reduce only direction", kRefused},
    {21739, "not enough margin to create the order", kBalance},
    {21740, "invalid reduce only mode", kRefused},
    {21741, "invalid grouping type", kRefused},
    {21742, "invalid order group size", kRefused},
    {21743, "invalid order info", kRefused},
    {21744, "pools are not allowed to trade in spot markets", kRefused},
    {21745, "only perps markets are allowed for L1 orders", kRefused},
    {21801, "invalid asset index", kRefused},
    {21802, "invalid asset margin mode", kRefused},
    {21803, "asset already exists for given index", kRefused},
    {21804, "asset does not exist for given index", kRefused},
    {21805, "only usdc transfer supported", kRefused},
    {21806, "invalid extension multiplier", kRefused},
    {21807, "invalid min transfer amount", kRefused},
    {21808, "invalid min withdrawal amount", kRefused},
    {21809, "asset not found", kRefused},
    {21901, "deleverage against itself", kRefused},
    {21902, "deleverage does not match liquidation status", kRefused},
    {21903, "deleverage with open orders", kRefused},
    {21904, "invalid deleverage size", kRefused},
    {21905, "invalid deleverage price", kRefused},
    {21906, "invalid deleverage side", kRefused},
    {22400, "invalid timestamps: end_timestamp must be greater than start_timestamp", kRefused},
    {22401, "invalid timestamp: timestamp must be greater than 0 and less than year 2286",
     kRefused},
    {22402, "invalid resolution: resolution unsupported", kRefused},
    {22403, "time range exceeds maximum allowed range for the specified resolution", kRefused},
    {23000, "Too Many Requests!", kRateLimited},
    {23001, "Too Many Subscriptions!", kRateLimited},
    {23002, "Too Many Different Accounts!", kRateLimited},
    {23003, "Too Many Connections!", kRateLimited},
    {23004, "Too Many L2 Withdrawal Requests!", kRefused},
    {29404, "not found", kRefused},
    {29500, "internal server error", kUnknown},
    {29501, "process timeout", kUnknown},
    {30000, "Invalid Json", kRefused},
    {30001, "Invalid Type", kRefused},
    {30002, "Not Subscribed to ", kRefused},
    {30003, "Already Subscribed to ", kRefused},
    {30004, "Failed to fetch ", kRefused},
    {30005, "Invalid Channel", kRefused},
    {30006, "Operation isn't supported ", kRefused},
    {30007, "Invalid Data", kRefused},
    {30008, "Invalid account type", kRefused},
    {30009, "Too Many Websocket Messages!", kRateLimited},
    {30010, "Too Many Inflight Messages!", kRateLimited},
    {30011, "Failed to connect", kRefused},
    {30012, "Failed to subscribe", kRefused},
    {41001, "Referral code already exists", kRefused},
    {41002, "Referral code is expired", kRefused},
    {41003, "Referral code already used", kRefused},
    {41004, "User can already access", kRefused},
    {41005, "User can't invite", kRefused},
    {41006, "Invalid referral code", kRefused},
    {41007, "Referral code is required", kRefused},
    {41008, "Kickback can only be updated once per week", kRefused},
    {41009, "Referral code has already been updated once, cannot update again", kRefused},
    {41010,
     "Referral code must be 4-14 characters and contain only uppercase letters (A-Z) and numbers "
     "(0-9)",
     kRefused},
    {41011, "only main account index is valid, please use the main account", kRefused},
    {41012, "cannot use your own referral code", kRefused},
    {61001, "api token expiry is before minimum allowed expiry of 1 day", kRefused},
    {61002, "api token expiry is after maximum allowed expiry of 10 years", kRefused},
    {61003, "maximum number of 10 api tokens for the account exceeded", kRefused},
    {61004, "custom scopes for api tokens are not supported yet", kRefused},
    {61005, "api token not found or does not belong to this account", kRefused},
    {61006, "api token has already been revoked", kRefused},
    {61007, "api token name cannot be empty", kRefused},
    {61008, "api token name cannot exceed 50 characters", kRefused},
    {61009,
     "api token name can only contain letters, numbers, spaces, hyphens, underscores, and periods",
     kRefused},
    {62001, "tier change already in progress", kRefused},
    {62002, "invalid tier", kRefused},
    {62003, "account already part of requested tier", kRefused},
    {62004, "account has open positions", kRefused},
    {62005, "account has open orders", kRefused},
    {62006, "too frequent tier change request", kRefused},
};

// Beyond the page: the sendTx refusals of https://apidocs.lighter.xyz/docs/troubleshooting,
// an HTTP code in the reply, and codes no page lists.
constexpr Row kOffThePage[] = {
    {20001, "invalid param: BaseAmount", kRefused},
    {20013, "invalid auth: token expired", kFatal},
    {429, "too many requests", kRateLimited},
    {500, "internal server error", kUnknown},
    {503, "service unavailable", kUnknown},
    {21999, "a code the page does not list", kUnknown},
    {1, "nope", kUnknown},
};

constexpr std::string_view kNonceTarget = "/api/v1/nextNonce?account_index=5&api_key_index=4";

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class LtErrorTable : public LtTradingRig {
 public:
  std::size_t requests_to(std::string_view target) const {
    std::size_t n = 0;
    for (const auto& r : rest) n += r.target == target ? 1 : 0;
    return n;
  }
};

int expected_reason(Outcome o) {
  switch (o) {
    case kRateLimited:
      return static_cast<int>(RejectReason::VenueRateLimit);
    case kBalance:
      return static_cast<int>(RejectReason::InsufficientBalance);
    case kGone:
      return static_cast<int>(RejectReason::VenueUnknownOrder);
    default:
      return static_cast<int>(RejectReason::VenueReject);
  }
}

TEST_F(LtErrorTable, TheAdaptersListIsThePages) {
  EXPECT_EQ(std::size(kPage), 239u);
  for (const Row& r : kPage) {
    SCOPED_TRACE(std::to_string(r.code) + " " + r.text);
    const LtDocumentedError* e = find_documented_error(r.code);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->text, r.text);
  }
  // Nothing the page does not hold but the troubleshooting page's two.
  EXPECT_EQ(documented_errors().size(), std::size(kPage) + 2);
}

TEST_F(LtErrorTable, EveryCodeIsBookedAsThePageSaysOnANewOrderAModifyAndACancel) {
  static constexpr const char* kKinds[] = {"new", "modify", "cancel"};
  std::vector<Row> all(std::begin(kPage), std::end(kPage));
  all.insert(all.end(), std::begin(kOffThePage), std::end(kOffThePage));
  std::size_t runs = 0;
  for (const Row& r : all) {
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE(std::to_string(r.code) + " " + r.text + " (" + kKinds[kind] + ")");
      ++runs;
      make(lt_trading_config());
      send(new_order(5));
      if (kind != 0) {
        ws_reply("1", 200);
        send(kind == 1 ? replace(6, 5) : cancel(5));
      }
      (void)events();
      (void)log();
      const std::string id = kind == 0 ? "1" : "2";
      const uint64_t subject = kind == 1 ? 6 : 5;
      const uint64_t unknown = venue->trade_counters().unknown_outcomes;
      const uint64_t asks = venue->trade_counters().reconcile_asks;
      ws_reply(id, r.code, r.text);
      std::vector<LtEvent> all_events = events();
      std::vector<LtEvent> got = all_events;
      std::erase_if(got, [](const LtEvent& e) { return e.type < 5 || e.type > 8; });
      const std::string text = log();
      const bool asked_round = venue->trade_counters().reconcile_asks > asks;

      if (r.outcome == kUnknown) {
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(has_shadow(5));
        if (kind == 1) {
          EXPECT_TRUE(has_shadow(6));
        }
        EXPECT_EQ(venue->trade_counters().unknown_outcomes, unknown + 1);
        EXPECT_TRUE(asked_round);
        EXPECT_EQ(count_of(text, "outcome unknown"), 1u) << text;
        EXPECT_FALSE(venue->fatal());
        continue;
      }
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].type, kind == 2 ? 8 : 6);
      EXPECT_EQ(got[0].client, subject);
      EXPECT_EQ(got[0].venue_code, r.code);
      EXPECT_EQ(got[0].text, (std::to_string(r.code) + " " + r.text).substr(0, 40));
      EXPECT_EQ(got[0].reason, expected_reason(r.outcome));
      // A refused create takes its shadow, a refused modify the new one; a cancel leaves it.
      EXPECT_EQ(has_shadow(5), kind != 0);
      if (kind == 1) {
        EXPECT_FALSE(has_shadow(6));
      }
      if (kind == 2) {
        EXPECT_EQ(got[0].bytes[73], r.outcome == kGone ? kRejectOutcomeOpen : 0);
        EXPECT_EQ(asked_round, r.outcome == kGone);
      }
      EXPECT_EQ(venue->rate().penalties, r.outcome == kRateLimited ? 1u : 0u);
      EXPECT_EQ(requests_to(kNonceTarget), r.outcome == kNonce ? 1u : 0u);
      const bool fatal = r.outcome == kFatal;
      EXPECT_EQ(venue->fatal(), fatal);
      std::size_t kills = 0;
      for (const LtEvent& e : all_events) kills += e.type == 13 ? 1 : 0;
      EXPECT_EQ(kills, fatal ? 1u : 0u);
      const std::string fatal_line =
          "lt: fatal venue error (" + std::to_string(r.code) + " " + r.text + ")";
      EXPECT_EQ(count_of(text, fatal_line), fatal ? 1u : 0u) << text;
      if (!fatal) continue;
      // Order entry stays off: the next order goes nowhere and no second line is written.
      const std::size_t written = wire.written.size();
      send(new_order(9));
      got = events();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].type, 6);
      EXPECT_EQ(got[0].reason, static_cast<int>(RejectReason::VenueKilled));
      EXPECT_EQ(wire.written.size(), written);
      EXPECT_EQ(count_of(log(), "fatal venue error"), 0u);
    }
  }
  EXPECT_EQ(runs, 3 * (std::size(kPage) + std::size(kOffThePage)));
}

// A refusal that carries its code alone is named by the page's text of it.
TEST_F(LtErrorTable, ACodeWithoutAMessageTakesThePagesText) {
  make(lt_trading_config());
  send(new_order(5));
  (void)events();
  ws_reply("1", 21107);
  std::vector<LtEvent> got = events();
  std::erase_if(got, [](const LtEvent& e) { return e.type != 6; });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "21107 invalid account");
  EXPECT_EQ(count_of(log(), "lt: fatal venue error (21107 invalid account); order entry disabled"),
            1u);
}

}  // namespace lt_error_table_test
}  // namespace quovix::venues::lighter::test
