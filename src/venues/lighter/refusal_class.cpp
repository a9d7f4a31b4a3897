// Lighter's error list and the class of each refusal.

#include "venues/lighter/refusal_class.hpp"

#include <algorithm>
#include <iterator>

#include "quovix/venues/text/nocase_match.hpp"

namespace quovix::venues::lighter {
namespace {

// The sendTx refusals of https://apidocs.lighter.xyz/docs/troubleshooting (20001 "invalid
// param", 20013 "invalid auth"), then every code of "Error Codes" on
// https://apidocs.lighter.xyz/docs/data-structures-constants-and-errors with its text as
// the page spells it. A code the page lists answers a transaction the venue did not take,
// but for its own failures (21502, 21503, 29500, 29501).
constexpr LtDocumentedError kLtErrors[] = {
    {20001, LtError::Refused, "invalid param"},
    {20013, LtError::Fatal, "invalid auth"},
    {21100, LtError::Fatal, "account not found"},
    {21101, LtError::Fatal, "account nonce not found"},
    {21102, LtError::Fatal, "invalid account index"},
    {21103, LtError::Refused, "invalid account l1 address"},
    {21104, LtError::Nonce, "invalid nonce"},
    {21105, LtError::Nonce, "batch transaction nonce is not increasing"},
    {21106, LtError::Refused, "invalid ToAccount"},
    {21107, LtError::Fatal, "invalid account"},
    {21108, LtError::Fatal, "invalid PublicKey,please run changePubKey"},
    {21109, LtError::Fatal, "api key not found"},
    {21110, LtError::Fatal, "invalid api key index"},
    {21111, LtError::Refused,
     "account is in pre-liquidation and the transaction doesn't increase the account health"},
    {21112, LtError::Refused, "account is in liquidation"},
    {21113, LtError::Refused, "invalid initial margin fraction"},
    {21114, LtError::Refused,
     "account value is over maintenance margin, can't activate liquidation"},
    {21116, LtError::Refused, "withdrawal amount is too small"},
    {21117, LtError::Refused, "withdrawal amount is too high"},
    {21118, LtError::Refused, "transfer amount is too small"},
    {21119, LtError::Refused, "transfer amount is too high"},
    {21120, LtError::Fatal, "invalid signature"},
    {21121, LtError::Refused,
     "all transactions in the batch must have use same account and apikey"},
    {21122, LtError::Refused, "dead man's switch should be triggered"},
    {21123, LtError::Fatal, "invalid account type"},
    {21124, LtError::Refused, "invalid route type"},
    {21125, LtError::Refused, "witness not found"},
    {21126, LtError::Refused, "Account with zero collateral can't change PublicKey"},
    {21127, LtError::Refused, "withdrawal from public pool is not allowed"},
    {21128, LtError::Refused, "invalid master account index"},
    {21129, LtError::Refused, "too many sub accounts"},
    {21130, LtError::Refused, "too many public pools"},
    {21131, LtError::Refused, "invalid l1 address"},
    {21132, LtError::Refused,
     "margin mode change on a market with position or open order is not allowed"},
    {21133, LtError::Refused, "invalid risk change"},
    {21134, LtError::Refused, "invalid fee"},
    {21135, LtError::Refused, "asset already exist for given index"},
    {21136, LtError::Fatal, "invalid PublicKey, update the sdk to the latest version"},
    {21137, LtError::Refused, "Withdrawals are restricted for this asset"},
    {21138, LtError::Refused, "maximum pending unlocks per account exceeded"},
    {21139, LtError::Refused, "no pending unlocks for the account"},
    {21140, LtError::Refused, "pending unlock is still in waiting period"},
    {21141, LtError::Refused, "only LIT asset can be used for pending unlock"},
    {21200, LtError::Refused, "invalid public pool index"},
    {21201, LtError::Refused, "invalid operator fee"},
    {21202, LtError::Refused, "invalid public pool status"},
    {21203, LtError::Refused, "public pool is frozen, only burning is allowed"},
    {21204, LtError::Refused, "invalid pool initial usdc amount"},
    {21205, LtError::Refused, "invalid min operator share rate"},
    {21206, LtError::Refused, "too many invested public pools"},
    {21207, LtError::Refused, "insufficient available shares"},
    {21208, LtError::Refused, "owner drops below minimum ownership"},
    {21209, LtError::Refused, "invalid mint share amount"},
    {21210, LtError::Refused, "invalid burn share amount"},
    {21211, LtError::Refused, "burnt share usdc amount is too high"},
    {21212, LtError::Refused, "entry usdc amount is too high"},
    {21213, LtError::Refused, "invalid update public pool status"},
    {21214, LtError::Refused, "invalid pool position to transfer"},
    {21215, LtError::Refused, "only master account can update public pool"},
    {21216, LtError::Refused, "public pool is in liquidation"},
    {21217, LtError::Refused, "public pool reached maximum invested pools"},
    {21218, LtError::Refused, "pool creation is disabled"},
    {21219, LtError::Refused, "max llp percentage exceeded"},
    {21220, LtError::Refused, "public pool has open positions"},
    {21221, LtError::Refused, "public pool has active orders"},
    {21222, LtError::Refused, "public pool has no shares"},
    {21223, LtError::Refused, "max llp amount exceeded"},
    {21224, LtError::Refused, "staking pool is frozen, only burning is allowed"},
    {21225, LtError::Refused, "invalid staking pool index"},
    {21226, LtError::Refused, "entry staked amount is too high"},
    {21227, LtError::Refused, "burnt share lit amount is too high"},
    {21228, LtError::Refused, "insufficient available staking shares"},
    {21229, LtError::Refused, "invalid unstake amount"},
    {21230, LtError::Refused, "staking pool is already initialized"},
    {21231, LtError::Refused, "mint share amount exceeds staked LIT value"},
    {21232, LtError::Refused, "invalid stake asset amount"},
    {21233, LtError::Refused, "invalid unstake asset amount"},
    {21234, LtError::Refused, "liquidity pool cooldown period has not passed yet"},
    {21235, LtError::Refused, "operator shares can't be force burned"},
    {21236, LtError::Refused, "staking pool does not exist"},
    {21237, LtError::Refused, "force burn shares amount exceeds staked LIT value"},
    {21300, LtError::Refused, "invalid asset amount"},
    {21301, LtError::Balance, "not enough collateral"},
    {21302, LtError::Refused, "invalid receiver asset amount"},
    {21303, LtError::Refused, "invalid fee account asset amount"},
    {21304, LtError::Balance, "not enough asset balance"},
    {21305, LtError::Balance, "not enough asset balance for fee"},
    {21400, LtError::Refused, "block not found"},
    {21401, LtError::Refused, "invalid block height"},
    {21500, LtError::Refused, "transaction not found"},
    {21501, LtError::Refused, "invalid tx info"},
    {21502, LtError::Unknown, "marshal tx failed"},
    {21503, LtError::Unknown, "marshal event failed"},
    {21504, LtError::Refused, "fail to l1 signature"},
    {21505, LtError::Refused, "unsupported tx type"},
    {21506, LtError::RateLimit, "too many pending txs. Please try again later"},
    {21507, LtError::Balance, "account is below maintenance margin, can't execute transaction"},
    {21508, LtError::Balance, "account is below initial margin, can't execute transaction"},
    {21511, LtError::Fatal, "invalid tx type for account"},
    {21512, LtError::Refused, "invalid l1 request id"},
    {21513, LtError::Refused, "TxInfos and TxTypes should have the same length"},
    {21514, LtError::Refused, "maximum 50 transactions allowed per batch"},
    {21515, LtError::Refused, "transaction is not allowed"},
    {21516, LtError::Refused, "outgoing transfers from treasury account are not allowed"},
    {21600, LtError::Gone, "given order is not an active limit order"},
    {21601, LtError::Refused, "order book is full"},
    {21602, LtError::Refused, "invalid market index"},
    {21603, LtError::Refused, "invalid min amounts for market"},
    {21605, LtError::Refused, "invalid market status"},
    {21606, LtError::Refused, "market already exist for given index"},
    {21607, LtError::Refused, "invalid market fees"},
    {21608, LtError::Refused, "invalid quote multiplier"},
    {21611, LtError::Refused, "invalid interest rate"},
    {21612, LtError::Refused, "invalid open interest"},
    {21613, LtError::Refused, "invalid margin mode"},
    {21614, LtError::Refused, "no position found"},
    {21615, LtError::Refused, "invalid update margin direction"},
    {21616, LtError::Refused, "asset does not exists for given index"},
    {21617, LtError::Refused, "invalid create market parameters"},
    {21618, LtError::Refused, "invalid order type for market"},
    {21619, LtError::Refused, "invalid market type"},
    {21620, LtError::Refused, "invalid funding clamp"},
    {21621, LtError::Refused, "invalid perps market index"},
    {21622, LtError::Refused, "invalid order quote limit"},
    {21623, LtError::Refused, "invalid open interest limit"},
    {21624, LtError::Refused, "invalid min base amount"},
    {21625, LtError::Refused, "invalid min quote amount"},
    {21626, LtError::Refused, "invalid margin fraction"},
    {21700, LtError::Refused, "invalid order index"},
    {21701, LtError::Refused, "invalid base amount"},
    {21702, LtError::Refused, "invalid price"},
    {21703, LtError::Refused, "invalid isAsk"},
    {21704, LtError::Refused, "invalid OrderType"},
    {21705, LtError::Refused, "invalid OrderTimeInForce"},
    {21706, LtError::Refused, "invalid order base or quote amount"},
    {21707, LtError::Refused, "account is not owner of the order"},
    {21708, LtError::Refused, "order is empty"},
    {21709, LtError::Gone, "order is inactive"},
    {21710, LtError::Refused, "unsupported order type"},
    {21711, LtError::Refused, "invalid expiry"},
    {21712, LtError::Refused, "account has a queued cancel all orders request"},
    {21713, LtError::Refused, "invalid cancel all time in force"},
    {21714, LtError::Refused, "invalid cancel all time"},
    {21715, LtError::Gone, "given order is not an active order"},
    {21716, LtError::Refused, "order is not expired"},
    {21717, LtError::RateLimit, "maximum active limit order count reached"},
    {21718, LtError::RateLimit, "maximum active limit order count per market reached"},
    {21719, LtError::RateLimit, "maximum pending order count reached"},
    {21720, LtError::RateLimit, "maximum pending order count per market reached"},
    {21721, LtError::Refused, "maximum twap order count reached"},
    {21722, LtError::Refused, "maximum conditional order count reached"},
    {21723, LtError::Refused, "invalid account health"},
    {21724, LtError::Refused, "invalid liquidation size"},
    {21725, LtError::Refused, "invalid liquidation price"},
    {21726, LtError::Refused, "insurance fund cannot be partially liquidated"},
    {21727, LtError::Refused, "invalid client order index"},
    {21728, LtError::Refused, "client order index already exists"},
    {21729, LtError::Refused, "invalid order trigger price"},
    {21730, LtError::Refused, "order status is not pending"},
    {21731, LtError::Refused, "order can not be triggered"},
    {21732, LtError::Refused, "reduce only increases position"},
    {21733, LtError::Refused, "order price flagged as an accidental price"},
    {21734, LtError::Refused, "limit order price is too far from the mark price"},
    {21735, LtError::Refused, "SL/TP order price is too far from the trigger price"},
    {21736, LtError::Refused, "invalid order trigger status"},
    {21737, LtError::Refused, "invalid order status"},
    {21738, LtError::Refused, "invalid reduce only direction"},
    {21739, LtError::Balance, "not enough margin to create the order"},
    {21740, LtError::Refused, "invalid reduce only mode"},
    {21741, LtError::Refused, "invalid grouping type"},
    {21742, LtError::Refused, "invalid order group size"},
    {21743, LtError::Refused, "invalid order info"},
    {21744, LtError::Refused, "pools are not allowed to trade in spot markets"},
    {21745, LtError::Refused, "only perps markets are allowed for L1 orders"},
    {21801, LtError::Refused, "invalid asset index"},
    {21802, LtError::Refused, "invalid asset margin mode"},
    {21803, LtError::Refused, "asset already exists for given index"},
    {21804, LtError::Refused, "asset does not exist for given index"},
    {21805, LtError::Refused, "only usdc transfer supported"},
    {21806, LtError::Refused, "invalid extension multiplier"},
    {21807, LtError::Refused, "invalid min transfer amount"},
    {21808, LtError::Refused, "invalid min withdrawal amount"},
    {21809, LtError::Refused, "asset not found"},
    {21901, LtError::Refused, "deleverage against itself"},
    {21902, LtError::Refused, "deleverage does not match liquidation status"},
    {21903, LtError::Refused, "deleverage with open orders"},
    {21904, LtError::Refused, "invalid deleverage size"},
    {21905, LtError::Refused, "invalid deleverage price"},
    {21906, LtError::Refused, "invalid deleverage side"},
    {22400, LtError::Refused,
     "invalid timestamps: end_timestamp must be greater than start_timestamp"},
    {22401, LtError::Refused,
     "invalid timestamp: timestamp must be greater than 0 and less than year 2286"},
    {22402, LtError::Refused, "invalid resolution: resolution unsupported"},
    {22403, LtError::Refused,
     "time range exceeds maximum allowed range for the specified resolution"},
    {23000, LtError::RateLimit, "Too Many Requests!"},
    {23001, LtError::RateLimit, "Too Many Subscriptions!"},
    {23002, LtError::RateLimit, "Too Many Different Accounts!"},
    {23003, LtError::RateLimit, "Too Many Connections!"},
    {23004, LtError::Refused, "Too Many L2 Withdrawal Requests!"},
    {29404, LtError::Refused, "not found"},
    {29500, LtError::Unknown, "internal server error"},
    {29501, LtError::Unknown, "process timeout"},
    {30000, LtError::Refused, "Invalid Json"},
    {30001, LtError::Refused, "Invalid Type"},
    {30002, LtError::Refused, "Not Subscribed to "},
    {30003, LtError::Refused, "Already Subscribed to "},
    {30004, LtError::Refused, "Failed to fetch "},
    {30005, LtError::Refused, "Invalid Channel"},
    {30006, LtError::Refused, "Operation isn't supported "},
    {30007, LtError::Refused, "Invalid Data"},
    {30008, LtError::Refused, "Invalid account type"},
    {30009, LtError::RateLimit, "Too Many Websocket Messages!"},
    {30010, LtError::RateLimit, "Too Many Inflight Messages!"},
    {30011, LtError::Refused, "Failed to connect"},
    {30012, LtError::Refused, "Failed to subscribe"},
    {41001, LtError::Refused, "Referral code already exists"},
    {41002, LtError::Refused, "Referral code is expired"},
    {41003, LtError::Refused, "Referral code already used"},
    {41004, LtError::Refused, "User can already access"},
    {41005, LtError::Refused, "User can't invite"},
    {41006, LtError::Refused, "Invalid referral code"},
    {41007, LtError::Refused, "Referral code is required"},
    {41008, LtError::Refused, "Kickback can only be updated once per week"},
    {41009, LtError::Refused, "Referral code has already been updated once, cannot update again"},
    {41010, LtError::Refused,
     "Referral code must be 4-14 characters and contain only uppercase letters (A-Z) and numbers "
     "(0-9)"},
    {41011, LtError::Refused, "only main account index is valid, please use the main account"},
    {41012, LtError::Refused, "cannot use your own referral code"},
    {61001, LtError::Refused, "api token expiry is before minimum allowed expiry of 1 day"},
    {61002, LtError::Refused, "api token expiry is after maximum allowed expiry of 10 years"},
    {61003, LtError::Refused, "maximum number of 10 api tokens for the account exceeded"},
    {61004, LtError::Refused, "custom scopes for api tokens are not supported yet"},
    {61005, LtError::Refused, "api token not found or does not belong to this account"},
    {61006, LtError::Refused, "api token has already been revoked"},
    {61007, LtError::Refused, "api token name cannot be empty"},
    {61008, LtError::Refused, "api token name cannot exceed 50 characters"},
    {61009, LtError::Refused,
     "api token name can only contain letters, numbers, spaces, hyphens, underscores, and periods"},
    {62001, LtError::Refused, "tier change already in progress"},
    {62002, LtError::Refused, "invalid tier"},
    {62003, LtError::Refused, "account already part of requested tier"},
    {62004, LtError::Refused, "account has open positions"},
    {62005, LtError::Refused, "account has open orders"},
    {62006, LtError::Refused, "too frequent tier change request"},
};

static_assert(std::is_sorted(std::begin(kLtErrors), std::end(kLtErrors),
                             [](const LtDocumentedError& a, const LtDocumentedError& b) {
                               return a.code < b.code;
                             }));

bool has(std::string_view text, std::string_view phrase) noexcept {
  return contains_nocase(text, phrase);
}

RefusalClass of_listed(LtError what) noexcept {
  RefusalClass c;
  c.known = 1;
  switch (what) {
    case LtError::Refused:
      break;
    case LtError::Nonce:
      c.refresh_nonce = 1;
      break;
    case LtError::Fatal:
      c.fatal = 1;
      break;
    case LtError::RateLimit:
      c.reason = RejectReason::VenueRateLimit;
      c.penalize = 1;
      break;
    case LtError::Balance:
      c.reason = RejectReason::InsufficientBalance;
      break;
    case LtError::Gone:
      c.reason = RejectReason::VenueUnknownOrder;
      c.unknown_order = 1;
      break;
    case LtError::Unknown:
      c.known = 0;
      break;
  }
  return c;
}

}  // namespace

std::span<const LtDocumentedError> documented_errors() noexcept { return kLtErrors; }

const LtDocumentedError* find_documented_error(int64_t code) noexcept {
  const auto* at = std::lower_bound(
      std::begin(kLtErrors), std::end(kLtErrors), code,
      [](const LtDocumentedError& e, int64_t c) { return static_cast<int64_t>(e.code) < c; });
  return at != std::end(kLtErrors) && at->code == code ? at : nullptr;
}

RefusalClass classify_refusal(int64_t code, std::string_view message) noexcept {
  if (const LtDocumentedError* e = find_documented_error(code)) return of_listed(e->what);
  RefusalClass c;
  const std::string_view m = message;
  if (code == 429 || has(m, "too many") || has(m, "rate limit") || has(m, "quota")) {
    c.reason = RejectReason::VenueRateLimit;
    c.penalize = 1;
  } else if (has(m, "nonce")) {
    c.refresh_nonce = 1;
  } else if (has(m, "account not found") || has(m, "signature") || has(m, "api key") ||
             has(m, "pubkey") || has(m, "invalid auth")) {
    c.fatal = 1;
  } else if (has(m, "post only") || has(m, "post-only")) {
    c.reason = RejectReason::PostOnlyWouldCross;
  } else if (has(m, "margin") || has(m, "balance") || has(m, "collateral")) {
    c.reason = RejectReason::InsufficientBalance;
  } else if (has(m, "not found") || has(m, "does not exist") || has(m, "order is not") ||
             has(m, "no order")) {
    c.reason = RejectReason::VenueUnknownOrder;
    c.unknown_order = 1;
  } else if (has(m, "min") && (has(m, "amount") || has(m, "quote"))) {
    c.reason = RejectReason::BelowMinNotional;
  } else {
    return c;
  }
  c.known = 1;
  return c;
}

}  // namespace quovix::venues::lighter
