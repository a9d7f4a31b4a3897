// Every code of the venue's error list for order entry, cancel and amend, booked through
// the REST order reply and the trade API reply as the page says it must be: a refusal, an
// unknown outcome, a rate limit, an order already gone, a fatal stop or a clock resync.
//
// The list is https://bybit-exchange.github.io/docs/v5/error, sections "HTTP Code", "WS OE
// General code", "UTA" and "Spot Trade", each code with its text verbatim (the page's own
// spelling and markup); struck-through codes are marked deprecated. The other sections
// (asset, loans, earn, broker, RFQ, strategy, prediction) answer requests this system never
// makes.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bybit_order_rig.hpp"
#include "quovix/core/events.hpp"

namespace quovix::venues::bybit::test {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;

enum Section : uint8_t { kHttp, kTradeApi, kUta, kSpot };

enum Outcome : uint8_t {
  kTaken,        // retCode 0: acknowledged, no refusal
  kRefused,      // reject (cancel reject) with the venue's code and text
  kReconcile,    // refused, and a reconcile round asked
  kUnknown,      // no event, every shadow kept, mark settled, WARN, a reconcile round
  kRateLimited,  // refused, and order entry cools down
  kGone,         // a cancel closes by the order's real state: held open, a round asked
  kFatal,        // refused, ERROR naming the code, order entry off, the venue killed
  kClock,        // refused, and the venue clock resynchronised
};

struct Documented {
  Section section;
  int32_t code;  // the HTTP status in section kHttp
  const char* text;
  Outcome outcome;
  bool deprecated = false;
  int32_t status = 200;  // the HTTP status of a JSON reply
};

constexpr Documented kBybitErrors[] = {
    {kHttp, 400,
     "Bad request. Need to send the request with **GET** / **POST** (must be capitalized)",
     kRefused},
    {kHttp, 401,
     "Invalid request. 1. Need to use the correct key to access; 2. Need to put authentication "
     "params in the request header",
     kFatal},
    {kHttp, 403,
     "Forbidden request. Possible causes: 1. IP rate limit breached; 2. You send GET request with "
     "an empty json body; 3. You are using U.S IP",
     kRateLimited},
    {kHttp, 404,
     "Cannot find path. Possible causes: 1. Wrong path; 2. Category value does not match account "
     "mode",
     kFatal},
    {kHttp, 429, "System level frequency protection. Please retry when encounter this",
     kRateLimited},
    {kTradeApi, 10404, "1. op type is not found; 2. `category` is not correct/supported", kFatal},
    {kTradeApi, 10429, "System level frequency protection", kRateLimited},
    {kTradeApi, 10003, "Too many sessions under the same UID", kFatal},
    {kTradeApi, 10016, "1. internal server error; 2. Service is restarting", kUnknown},
    {kTradeApi, 10019,
     "ws trade service is restarting, do not accept new request, but the request in the process is "
     "not affected. You can build new connection to be routed to normal service",
     kRefused},
    {kTradeApi, 20003, "Too frequent requests under the same session", kRateLimited},
    {kTradeApi, 20006, "reqId is duplicated", kRefused},
    {kUta, 0, "OK", kTaken},
    {kUta, -1, "request expired: o@0, now[] diff[]", kClock},
    {kUta, 429,
     "The trading service is experiencing a high server load. Please retry if you encounter this "
     "issue.",
     kRateLimited},
    {kUta, -2015, "(Spot) Your api key has expired", kFatal},
    {kUta, 33004, "(Derivatives) Your api key has expired", kFatal},
    {kUta, 10000, "Server Timeout", kUnknown},
    {kUta, 10001, "Request parameter error", kRefused},
    {kUta, 10002, "The request time exceeds the time window range.", kClock},
    {kUta, 10003,
     "API key is invalid. Check whether the key and domain are matched, there are 4 env: mainnet, "
     "testnet, mainnet-demo, testnet-demo",
     kFatal},
    {kUta, 10004, "Error sign, please check your signature generation algorithm.", kFatal},
    {kUta, 10005, "Permission denied, please check your API key permissions.", kFatal},
    {kUta, 10006, "Too many visits. Exceeded the API Rate Limit.", kRateLimited},
    {kUta, 10007, "User authentication failed.", kFatal},
    {kUta, 10008, "Common banned, please check your account mode", kFatal},
    {kUta, 10009,
     "Service Restricted: Access is currently unavailable for your region. Please contact our "
     "support team for further assistance",
     kFatal},
    {kUta, 10010, "Unmatched IP, please check your API key's bound IP addresses.", kFatal},
    {kUta, 10014, "Invalid duplicate request.", kUnknown},
    {kUta, 10016, "Server error.", kUnknown},
    {kUta, 10017, "Route not found.", kFatal},
    {kUta, 10018, "Exceeded the IP Rate Limit.", kRateLimited, true},
    {kUta, 10024, "Compliance rules triggered", kFatal},
    {kUta, 10027, "Transactions are banned.", kFatal},
    {kUta, 10029, "The requested symbol is invalid, please check symbol whitelist", kRefused},
    {kUta, 10028, "The API can only be accessed by unified account users.", kFatal},
    {kUta, 30035, "Option: Too fast to cancel, Try it later", kRateLimited},
    {kUta, 30133,
     "OTC loan: The symbol you select for USDT Perpetual is not allowed by Institutional Lending",
     kRefused},
    {kUta, 30134,
     "OTC loan: The symbol you select for USDC Contract is not allowed by Institutional Lending",
     kRefused},
    {kUta, 30135,
     "The leverage you select for USDT Perpetual trading cannot exceed the maximum leverage "
     "allowed by Institutional Lending.",
     kRefused},
    {kUta, 30136,
     "The leverage you select for USDC Perpetual or Futures trading cannot exceed the maximum "
     "leverage allowed by Institutional Lending.",
     kRefused},
    {kUta, 30208,
     "Failed to submit order(s). The order price is higher than the maximum buying price",
     kRefused},
    {kUta, 30209,
     "Failed to submit order(s). The order price is lower than the minimum selling price.",
     kRefused},
    {kUta, 30228, "No new positions during delisting", kRefused},
    {kUta, 30256,
     "Margin limit exceeded. The maintenance margin required for this order exceeds the available "
     "risk margin under current LTV constraints (Spot)",
     kRefused},
    {kUta, 40004,
     "the order is modified during the process of replacing , please check the order status again",
     kUnknown},
    {kUta, 100028, "The API cannot be accessed by unified account users.", kFatal},
    {kUta, 110001, "Order does not exist", kGone},
    {kUta, 110003,
     "Order price exceeds the <a "
     "href=\"https://www.bybithelp.com/en-US/s/article/Contract-Price-Limits\">allowable "
     "range</a>.",
     kRefused},
    {kUta, 110004, "Wallet balance is insufficient", kRefused},
    {kUta, 110005, "position status error", kRefused},
    {kUta, 110006, "The assets are estimated to be unable to cover the position margin", kRefused},
    {kUta, 110007, "Available balance is insufficient", kRefused},
    {kUta, 110008, "The order has been completed or cancelled.", kGone},
    {kUta, 110009, "The number of stop orders exceeds the maximum allowable limit", kRefused},
    {kUta, 110010, "The order has been cancelled", kGone},
    {kUta, 110011, "Liquidation will be triggered immediately by this adjustment", kRefused},
    {kUta, 110012, "Insufficient available balance.", kRefused},
    {kUta, 110013, "Cannot set leverage due to risk limit level.", kRefused},
    {kUta, 110014, "Insufficient available balance to add additional margin.", kRefused},
    {kUta, 110015, "The position is in cross margin mode.", kRefused},
    {kUta, 110016,
     "The quantity of contracts requested exceeds the risk limit, please adjust your risk limit "
     "level before trying again",
     kRefused, true},
    {kUta, 110017, "orderQty will be truncated to zero", kRefused},
    {kUta, 110018, "User ID is illegal.", kRefused},
    {kUta, 110019, "Order ID is illegal.", kRefused},
    {kUta, 110020, "Not allowed to have more than 500 active orders.", kRefused},
    {kUta, 110021, "Not allowed to exceeded position limits due to Open Interest.", kRefused},
    {kUta, 110022,
     "Quantity has been restricted and orders cannot be modified to increase the quantity.",
     kRefused},
    {kUta, 110023,
     "Currently you can only reduce your position on this contract. please check our announcement "
     "or contact customer service for details.",
     kRefused},
    {kUta, 110024, "You have an existing position, so the position mode cannot be switched.",
     kRefused},
    {kUta, 110025, "Position mode has not been modified.", kRefused},
    {kUta, 110026, "Cross/isolated margin mode has not been modified.", kRefused},
    {kUta, 110027, "Margin has not been modified.", kRefused},
    {kUta, 110028, "You have existing open orders, so the position mode cannot be switched.",
     kRefused},
    {kUta, 110029, "Hedge mode is not supported for this symbol.", kRefused},
    {kUta, 110030, "Duplicate orderId", kRefused, true},
    {kUta, 110031, "Non-existing risk limit info, please check the risk limit rules.", kRefused},
    {kUta, 110032, "Order is illegal", kRefused},
    {kUta, 110033, "You can't set margin without an open position", kRefused},
    {kUta, 110034, "There is no net position", kRefused},
    {kUta, 110035, "Cancellation of orders was not completed before liquidation", kReconcile},
    {kUta, 110036, "You are not allowed to change leverage due to cross margin mode.", kRefused},
    {kUta, 110037, "User setting list does not have this symbol", kRefused},
    {kUta, 110038, "You are not allowed to change leverage due to portfolio margin mode.",
     kRefused},
    {kUta, 110039, "Maintenance margin rate is too high. This may trigger liquidation.", kRefused},
    {kUta, 110040, "The order will trigger a forced liquidation, please re-submit the order.",
     kRefused},
    {kUta, 110041, "Skip liquidation is not allowed when a position or maker order exists",
     kRefused},
    {kUta, 110042,
     "Currently,due to pre-delivery status, you can only reduce your position on this contract.",
     kRefused},
    {kUta, 110043, "Set leverage has not been modified.", kRefused},
    {kUta, 110044, "Available margin is insufficient.", kRefused},
    {kUta, 110045, "Wallet balance is insufficient.", kRefused},
    {kUta, 110046, "Liquidation will be triggered immediately by this adjustment.", kRefused},
    {kUta, 110047, "Risk limit cannot be adjusted due to insufficient available margin.", kRefused},
    {kUta, 110048,
     "Risk limit cannot be adjusted as the current/expected position value exceeds the revised "
     "risk limit.",
     kRefused},
    {kUta, 110049, "Tick notes can only be numbers", kRefused},
    {kUta, 110050, "Invalid coin", kRefused},
    {kUta, 110051,
     "The user's available balance cannot cover the lowest price of the current market", kRefused},
    {kUta, 110052, "Your available balance is insufficient to set the price", kRefused},
    {kUta, 110053,
     "The user's available balance cannot cover the current market price and upper limit price",
     kRefused},
    {kUta, 110054,
     "This position has at least one take profit link order, so the take profit and stop loss mode "
     "cannot be switched",
     kRefused},
    {kUta, 110055,
     "This position has at least one stop loss link order, so the take profit and stop loss mode "
     "cannot be switched",
     kRefused},
    {kUta, 110056,
     "This position has at least one trailing stop link order, so the take profit and stop loss "
     "mode cannot be switched",
     kRefused},
    {kUta, 110057, "Conditional order or limit order contains TP/SL related params", kRefused},
    {kUta, 110058,
     "You can't set take profit and stop loss due to insufficient size of remaining position size.",
     kRefused},
    {kUta, 110059, "Not allowed to  modify the TP/SL of a partially filled open order", kRefused},
    {kUta, 110060, "Under full TP/SL mode, it is not allowed to modify TP/SL", kRefused},
    {kUta, 110061, "Not allowed to have more than 20 TP/SLs under Partial tpSlMode", kRefused},
    {kUta, 110062, "There is no MMP information of the institution found.", kRefused},
    {kUta, 110063, "Settlement in progress! {{key0}} not available for trading.", kRefused},
    {kUta, 110064,
     "The modified contract quantity cannot be less than or equal to the filled quantity.",
     kRefused},
    {kUta, 110065, "MMP hasn't yet been enabled for your account. Please contact your BD manager.",
     kFatal},
    {kUta, 110066, "Trading is currently not allowed.", kRefused},
    {kUta, 110067, "Unified account is not supported.", kFatal},
    {kUta, 110068, "Leveraged trading is not allowed.", kFatal},
    {kUta, 110069, "Ins lending customer is not allowed to trade.", kFatal},
    {kUta, 110070, "ETP symbols cannot be traded.", kRefused},
    {kUta, 110071,
     "Sorry, we're revamping the Unified Margin Account! Currently, new upgrades are not "
     "supported. If you have any questions, please contact our 24/7 customer support.",
     kRefused},
    {kUta, 110072, "OrderLinkedID is duplicate", kUnknown},
    {kUta, 110073, "Set margin mode failed", kRefused},
    {kUta, 110074, "This contract is not live", kRefused},
    {kUta, 110075, "RiskId not modified", kRefused, true},
    {kUta, 110076, "Only isolated mode can set auto-add-margin", kRefused},
    {kUta, 110077, "Pm mode cannot support", kRefused},
    {kUta, 110078, "Added margin more than max can reduce margin", kRefused},
    {kUta, 110079, "The order is processing and can not be operated, please try again later",
     kReconcile},
    {kUta, 110080,
     "Operations Restriction: The current LTV ratio of your Institutional Lending has hit the "
     "liquidation threshold. Assets in your account are being liquidated (trade/risk "
     "limit/leverage)",
     kRefused},
    {kUta, 110082,
     "You cannot lift Reduce-Only restrictions, as no Reduce-Only restrictions are applied to your "
     "position",
     kRefused},
    {kUta, 110083,
     "Reduce-Only restrictions must be lifted for both Long and Short positions at the same time",
     kRefused},
    {kUta, 110085,
     "The risk limit and margin ratio for this contract has been updated, please select a "
     "supported risk limit and place your order again",
     kRefused},
    {kUta, 110086,
     "Current order leverage exceeds the maximum available for your current Risk Limit tier. "
     "Please lower leverage before placing an order",
     kRefused},
    {kUta, 110087,
     "Leverage for Perpetual or Futures contracts cannot exceed the maximum allowed for your "
     "Institutional loan",
     kRefused},
    {kUta, 110088, "Please Upgrade to UTA to trade", kFatal},
    {kUta, 110089, "Exceeds the maximum risk limit level", kRefused},
    {kUta, 110090,
     "Order placement failed as your position may exceed the max limit. Please adjust your "
     "leverage to {{leverage}} or below to increase the max. position limit",
     kRefused},
    {kUta, 110092, "expect Rising, but trigger_price[XXXXX] <= current[XXXXX]??laste", kRefused},
    {kUta, 110093, "expect Falling, but trigger_price[XXXXX] >= current[XXXXX]??last", kRefused},
    {kUta, 110094, "Order notional value below the lower limit", kRefused},
    {kUta, 110095,
     "You cannot create, modify or cancel Pre-Market Perpetual orders during the Call Auction.",
     kRefused},
    {kUta, 110096, "Pre-Market Perpetual Trading does not support Portfolio Margin mode.",
     kRefused},
    {kUta, 110097,
     "Non-UTA users cannot access Pre-Market Perpetual Trading. To place, modify or cancel "
     "Pre-Market Perpetual orders, please upgrade your Standard Account to UTA.",
     kRefused},
    {kUta, 110098, "Only Good-Till-Canceled (GTC) orders are supported during Call Auction.",
     kRefused},
    {kUta, 110099,
     "You cannot create TP/SL orders during the Call Auction for Pre-Market Perpetuals.", kRefused},
    {kUta, 110100,
     "You cannot place, modify, or cancel Pre-Market Perpetual orders when you are in Demo "
     "Trading.",
     kRefused},
    {kUta, 110101,
     "Trading inverse contracts under Cross and Portfolio modes requires enabling the settlement "
     "asset as collateral.",
     kRefused},
    {kUta, 110102,
     "The user does not support trading Inverse contracts - copy trading pro, Ins loan account are "
     "not supported",
     kRefused},
    {kUta, 110103, "Only Post-Only orders are available at this stage", kRefused},
    {kUta, 110104,
     "The LTV for ins Loan has exceeded the limit, and opening inverse contracts is prohibited",
     kRefused},
    {kUta, 110105,
     "The LTV for ins Loan has exceeded the limit, and trading inverse contracts is prohibited",
     kRefused},
    {kUta, 110106,
     "Restrictions on Ins Loan; inverse contracts are not on the whitelist and are not allowed for "
     "trading",
     kRefused},
    {kUta, 110107,
     "Restrictions on ins Loan; leverage exceeding the limit for inverse contracts is not allowed.",
     kRefused},
    {kUta, 110108, "Allowable range: 1 to 10000 tick size", kRefused},
    {kUta, 110109, "Allowable range: 0.01% to 10%", kRefused},
    {kUta, 110110, "Spread trading is not available in isolated margin trading mode", kRefused},
    {kUta, 110111, "To access spread trading, upgrade to the latest version of UTA", kRefused},
    {kUta, 110112, "Spread trading is not available for Copy Trading", kRefused},
    {kUta, 110113, "Spread trading is not available in hedge mode", kRefused},
    {kUta, 110114, "You have a Spread trading order in progress. Please try again later", kRefused},
    {kUta, 110115,
     "The cancellation of a combo single-leg order can only be done by canceling the combo order",
     kRefused},
    {kUta, 110116,
     "The entry price of a single leg, derived from the combo order price, exceeds the limit price",
     kRefused},
    {kUta, 110117,
     "The modification of a combo single-leg order can only be done by modifying the combo order",
     kRefused},
    {kUta, 110118, "Unable to retrieve a pruce of the market order due to low liquidity", kRefused},
    {kUta, 110119, "Order failed. RPI orders are restricted to approved market makers only",
     kRefused},
    {kUta, 110120, "Order price cannot be smaller than xxxx, the price limitation", kRefused},
    {kUta, 110121, "Order price cannot be higher than xxxx, the price limitation", kRefused},
    {kUta, 110123, "You must agree to the Trading Terms", kFatal},
    {kUta, 110124, "Trading is temporarily restricted due to an active cooling-off period.",
     kFatal},
    {kUta, 110125, "You must agree to the Trading Terms before trading this contract", kRefused},
    {kUta, 110131,
     "Margin limit exceeded. The maintenance margin required for this order exceeds the available "
     "risk margin under current LTV constraints (Perps)",
     kRefused},
    {kUta, 110132, "Product not available in your region", kFatal},
    {kUta, 110135,
     "You currently hold a position in an Event Futures contract. Order placement and modification "
     "are not supported under Portfolio Margin (PM) mode. Please close the relevant positions "
     "before proceeding.",
     kRefused},
    {kUta, 110136,
     "Event Futures are currently available for trading via OpenAPI to whitelisted accounts only. "
     "Your account does not have the required access at this time.",
     kRefused},
    {kUta, 110137,
     "This Event Futures contract has entered the reduce-only window before settlement. New orders "
     "and order modifications are temporarily suspended.",
     kRefused},
    {kUta, 170346, "Settle coin is not a collateral coin, cannot trade", kRefused},
    {kUta, 170360,
     "symbol[XXXX] cannot trade. Used for spread trading in particular when collateral is not "
     "turned on",
     kRefused},
    {kUta, 181017, "OrderStatus must be final status", kRefused},
    {kUta, 182100, "Compulsory closing of positions, no repayment allowed", kRefused},
    {kUta, 182101, "Failed repayment, insufficient collateral balance", kRefused},
    {kUta, 182102, "Failed repayment, there are no liabilities in the current currency", kRefused},
    {kUta, 182103, "Institutional lending users are not supported", kRefused},
    {kUta, 182108,
     "Switching failed, margin verification failed, please re-adjust the currency status",
     kRefused},
    {kUta, 182110, "Failed to switch", kRefused},
    {kUta, 182111,
     "The requested currency has a non guaranteed gold currency or does not support switching "
     "status currencies",
     kRefused},
    {kUta, 182112, "Duplicate currency, please re-adjust", kRefused},
    {kUta, 182011,
     "The {{coin}} collateral amount has reached the platform limit. Enable collateral for another "
     "asset, or transfer another supported asset to your account as collateral.",
     kRefused},
    {kUta, 3100181, "UID can not be null", kRefused},
    {kUta, 3100197, "Temporary banned due to the upgrade to UTA", kFatal},
    {kUta, 3200316,
     "USDC Options Trading Restriction: The current LTV ratio for your Institutional Lending has "
     "reached the maximum allowable amount for USDC Options trading.",
     kRefused},
    {kUta, 3200317,
     "USDC Options Open Position Restriction: The current LTV ratio for your Institutional Lending "
     "has reached the maximum allowable amount for opening USDC Options positions.",
     kRefused},
    {kUta, 3100326, "BaseCoin is required", kRefused},
    {kUta, 3200403, "isolated margin can not create order", kRefused},
    {kUta, 3200419,
     "Unable to switch to Portfolio margin due to active pre-market Perpetual orders and positions",
     kRefused},
    {kUta, 3200425,
     "You currently hold a position in an Event Futures contract. Switching to Portfolio Margin "
     "(PM) mode is not allowed. Please close the relevant positions before switching.",
     kRefused},
    {kUta, 3200320,
     "Operations Restriction: The current LTV ratio of your Institutional Lending has hit the "
     "liquidation threshold. Assets in your account are being liquidated. (margin mode or spot "
     "leverage)",
     kRefused},
    {kUta, 3200641,
     "{{coin}} collateral has reached the platform limit. Disable {{coin}} collateral before "
     "switching margin mode.",
     kRefused},
    {kUta, 3400208, "You have unclosed hedge mode or isolated mode USDT perpetual positions",
     kRefused},
    {kUta, 3400209,
     "You have USDT perpetual positions, so upgrading is prohibited for 10 minutes before and "
     "after the hour every hour",
     kRefused},
    {kUta, 3400210, "The risk rate of your Derivatives account is too high", kRefused},
    {kUta, 3400211, "Once upgraded, the estimated risk rate will be too high", kRefused},
    {kUta, 3400212,
     "You have USDC perpetual positions or Options positions, so upgrading is prohibited for 10 "
     "minutes before and after the hour every hour",
     kRefused},
    {kUta, 3400213, "The risk rate of your USDC Derivatives account is too high", kRefused},
    {kUta, 3400052, "You have uncancelled USDC perpetual orders", kRefused},
    {kUta, 3400053, "You have uncancelled Options orders", kRefused},
    {kUta, 3400054, "You have uncancelled USDT perpetual orders", kRefused},
    {kUta, 3400214, "Server error, please try again later", kUnknown},
    {kUta, 3400071, "The net asset is not satisfied", kRefused},
    {kUta, 3401010, "Cannot switch to PM mode (for copy trading master trader)", kRefused},
    {kUta, 3400139,
     "The total value of your positions and orders has exceeded the risk limit for a Perpetual or "
     "Futures contract",
     kRefused},
    {kUta, 34040,
     "Not modified. Indicates you already set this TP/SL value or you didn't pass a required "
     "parameter",
     kRefused},
    {kUta, 500010, "The subaccount specified does not belong to the parent account", kRefused},
    {kUta, 500011, "The Uid 592334 provided is not associated with a Unified Trading Account",
     kRefused},
    {kSpot, 170001, "Internal error.", kUnknown},
    {kSpot, 170005, "Too many new orders; current limit is %s orders per %s.", kRateLimited},
    {kSpot, 170007, "Timeout waiting for response from backend server.", kUnknown},
    {kSpot, 170010,
     "Purchase failed: Exceed the maximum position limit of leveraged tokens, the current "
     "available limit is %s USDT",
     kRefused},
    {kSpot, 170011, "\"Purchase failed: Exceed the maximum position limit of innovation tokens,",
     kRefused},
    {kSpot, 170019, "the current available limit is ''{{.replaceKey0}}'' USDT\"", kRefused},
    {kSpot, 170031, "The feature has been suspended", kRefused},
    {kSpot, 170032, "Network error. Please try again later", kUnknown},
    {kSpot, 170033, "margin Insufficient account balance", kRefused},
    {kSpot, 170034, "Liability over flow in spot leverage trade!", kRefused},
    {kSpot, 170035, "Submitted to the system for processing!", kUnknown},
    {kSpot, 170036,
     "You haven't enabled Cross Margin Trading yet. To do so, please head to the PC trading site "
     "or the Bybit app",
     kRefused},
    {kSpot, 170037, "Cross Margin Trading not yet supported by the selected coin", kRefused},
    {kSpot, 170105, "Parameter '%s' was empty.", kRefused},
    {kSpot, 170115, "Invalid timeInForce.", kRefused},
    {kSpot, 170116, "Invalid orderType.", kRefused},
    {kSpot, 170117, "Invalid side.", kRefused},
    {kSpot, 170121, "Invalid symbol.", kRefused},
    {kSpot, 170124, "Order amount too large.", kRefused},
    {kSpot, 170130, "Data sent for paramter '%s' is not valid.", kRefused},
    {kSpot, 170131, "Balance insufficient", kRefused},
    {kSpot, 170132, "Order price too high.", kRefused},
    {kSpot, 170133, "Order price lower than the minimum.", kRefused},
    {kSpot, 170134, "Order price decimal too long.", kRefused},
    {kSpot, 170371, "Order price cannot be lower than {}, the price limitation", kRefused},
    {kSpot, 170372, "Order price cannot be higher than 0, the price limitation", kRefused},
    {kSpot, 170381, "Order quantity too large.", kRefused},
    {kSpot, 170382, "Order quantity too large.", kRefused},
    {kSpot, 170136, "Order quantity lower than the minimum.", kRefused},
    {kSpot, 170137, "Order volume decimal too long", kRefused},
    {kSpot, 170139, "Order has been filled.", kGone},
    {kSpot, 170140, "Order value exceeded lower limit", kRefused},
    {kSpot, 170141, "Duplicate clientOrderId", kUnknown},
    {kSpot, 170142, "Order has been cancelled", kGone},
    {kSpot, 170143, "Cannot be found on order book", kGone},
    {kSpot, 170144, "Order has been locked", kReconcile},
    {kSpot, 170145, "This order type does not support cancellation", kRefused},
    {kSpot, 170146, "Order creation timeout", kUnknown},
    {kSpot, 170147, "Order cancellation timeout", kUnknown},
    {kSpot, 170148, "Market order amount decimal too long", kRefused},
    {kSpot, 170149, "Create order failed", kRefused},
    {kSpot, 170150, "Cancel order failed", kRefused},
    {kSpot, 170151, "The trading pair is not open yet", kRefused},
    {kSpot, 170157, "The trading pair is not available for api trading", kRefused},
    {kSpot, 170159,
     "Market Order is not supported within the first %s minutes of newly launched pairs due to "
     "risk control.",
     kRefused},
    {kSpot, 170190, "Cancel order has been finished", kGone},
    {kSpot, 170191, "Can not cancel order, please try again later", kReconcile},
    {kSpot, 170192, "Order price cannot be higher than %s .", kRefused},
    {kSpot, 170193, "Buy order price cannot be higher than %s.", kRefused},
    {kSpot, 170194, "Sell order price cannot be lower than %s.", kRefused},
    {kSpot, 170195,
     "Please note that your order may not be filled. ETP buy order price deviates from risk "
     "control",
     kRefused},
    {kSpot, 170196,
     "Please note that your order may not be filled. ETP sell order price deviates from risk "
     "control",
     kRefused},
    {kSpot, 170197,
     "Your order quantity to buy is too large. The filled price may deviate significantly from the "
     "market price. Please try again",
     kRefused},
    {kSpot, 170198,
     "Your order quantity to sell is too large. The filled price may deviate significantly from "
     "the market price. Please try again",
     kRefused},
    {kSpot, 170199,
     "Your order quantity to buy is too large. The filled price may deviate significantly from the "
     "nav. Please try again.",
     kRefused},
    {kSpot, 170200,
     "Your order quantity to sell is too large. The filled price may deviate significantly from "
     "the nav. Please try again.",
     kRefused},
    {kSpot, 170201, "Invalid orderFilter parameter", kRefused},
    {kSpot, 170202, "Please enter the TP/SL price.", kRefused},
    {kSpot, 170203, "trigger price cannot be higher than 110% price.", kRefused},
    {kSpot, 170204, "trigger price cannot be lower than 90% of qty.", kRefused},
    {kSpot, 170206,
     "Stop_limit Order is not supported within the first 5 minutes of newly launched pairs",
     kRefused},
    {kSpot, 170207, "The loan amount of the platform is not enough.", kRefused},
    {kSpot, 170209, "This trading pair is only available to the xxx, yyyy,etc region.", kRefused},
    {kSpot, 170210, "New order rejected.", kRefused},
    {kSpot, 170212, "Cancel order request processing", kUnknown},
    {kSpot, 170213, "Order does not exist.", kGone},
    {kSpot, 170215,
     "Spot Trading (Buy) Restriction: The current LTV ratio of your institutional lending has "
     "reached the maximum allowable amount for buy orders",
     kRefused},
    {kSpot, 170216,
     "The leverage you select for Spot Trading cannot exceed the maximum leverage allowed by "
     "Institutional Lending",
     kRefused},
    {kSpot, 170217, "Only LIMIT-MAKER order is supported for the current pair.", kRefused},
    {kSpot, 170218, "The LIMIT-MAKER order is rejected due to invalid price.", kRefused},
    {kSpot, 170219, "UID {{xxx}} is not available to this feature", kRefused},
    {kSpot, 170220,
     "Spot Trading Restriction: The current LTV ratio of your institutional lending has reached "
     "the maximum allowable amount for Spot trading",
     kRefused},
    {kSpot, 170221, "This coin does not exist.", kRefused},
    {kSpot, 170222, "Too many requests in this time frame.", kRateLimited},
    {kSpot, 170223,
     "Your Spot Account with Institutional Lending triggers an alert or liquidation.", kRefused},
    {kSpot, 170224, "You're not a user of the Innovation Zone.", kFatal},
    {kSpot, 170226, "Your Spot Account for Margin Trading is being liquidated.", kRefused},
    {kSpot, 170227, "This feature is not supported.", kRefused},
    {kSpot, 170228,
     "The purchase amount of each order exceeds the estimated maximum purchase amount.", kRefused},
    {kSpot, 170229, "The sell quantity per order exceeds the estimated maximum sell quantity.",
     kRefused},
    {kSpot, 170230,
     "Operations Restriction: Due to the deactivation of Margin Trading for institutional loan",
     kRefused},
    {kSpot, 170234, "System Error", kUnknown},
    {kSpot, 170241,
     "To proceed with trading, users must read through and confirm that they fully understand the "
     "project's risk disclosure document. For App users, please update your Bybit App to version "
     "4.16.0 to process.",
     kRefused},
    {kSpot, 170310, "Order modification timeout", kUnknown},
    {kSpot, 170311, "Order modification failed", kRefused},
    {kSpot, 170312, "The current order does not support modification", kRefused},
    {kSpot, 170313, "The modified contract quantity cannot be less than to the filled quantity",
     kRefused},
    {kSpot, 170341, "Request order quantity exceeds maximum limit", kRefused},
    {kSpot, 170344, "Symbol is not supported on Margin Trading", kRefused},
    {kSpot, 170348, "Please go to (https://www.bybit-tr.com) to proceed.", kFatal},
    {kSpot, 170355, "RPI orders are restricted to approved market makers only", kRefused},
    {kSpot, 170358, "The current site does not support ETP", kRefused},
    {kSpot, 170359, "TThe current site does not support leveraged trading", kRefused},
    {kSpot, 170709, "OTC loan: The select trading pair is not in the whitelist pair", kRefused},
    {kSpot, 170810, "Cannot exceed maximum of 500 conditional, TP/SL and active orders.", kRefused},
};

// Beyond the list: the venue's own code under a 5xx (the gateway timed out after the write),
// and codes the page does not hold.
constexpr Documented kOffTheList[] = {
    {kUta, 10000, "Server Timeout", kUnknown, false, 504},
    {kUta, 10001, "Request parameter error", kUnknown, false, 503},
    {kUta, 110007, "Available balance is insufficient", kUnknown, false, 500},
    {kUta, 999999, "a code the page does not list", kUnknown},
    {kSpot, 170999, "a code the page does not list", kUnknown},
};

std::string json_text(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

std::string reply_body(int32_t code, std::string_view text) {
  return R"({"retCode":)" + std::to_string(code) + R"(,"retMsg":")" + json_text(text) +
         R"(","result":{},"retExtInfo":{},"time":1700000000000})";
}

const char* kind_name(int kind) { return kind == 0 ? "new" : kind == 1 ? "cancel" : "amend"; }

using BybitErrorTable = OrderRig;

// The reqId of the trade API request written last.
std::string last_req_id(const std::vector<std::string>& written) {
  if (written.empty()) return {};
  const std::string& frame = written.back();
  const std::string_view key = R"("reqId":")";
  const std::size_t at = frame.find(key);
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size();
  return frame.substr(from, frame.find('"', from) - from);
}

// Each documented code answers a new order, a cancel and an amend over REST, then over the
// trade API (its WebSocket replies take the same booking); the HTTP statuses have no trade
// API form.
TEST_F(BybitErrorTable, EveryDocumentedCodeIsBookedAsThePageSays) {
  std::size_t listed = 0;
  std::size_t runs = 0;
  std::vector<Documented> all(std::begin(kBybitErrors), std::end(kBybitErrors));
  all.insert(all.end(), std::begin(kOffTheList), std::end(kOffTheList));
  for (const bool trade_api : {false, true}) {
    for (const Documented& d : all) {
      if (trade_api && (d.section == kHttp || d.status != 200)) continue;
      for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(std::to_string(d.code) + " " + d.text + " (" + kind_name(kind) +
                     (trade_api ? ", trade API)" : ", REST)"));
        ++runs;
        make(order_config());
        venue->reconcile_driver().set_enabled(true);
        if (trade_api) trade_live();
        static constexpr const char* kOps[] = {"order.create", "order.cancel", "order.amend"};
        send(new_order(1));
        const std::string create_id = last_req_id(wire.written);
        if (kind == 1) send(cancel(1));
        if (kind == 2) send(amend(2, 1));
        const std::string req_id = last_req_id(wire.written);
        if (trade_api) {
          ASSERT_TRUE(rest.empty());
          ASSERT_EQ(wire.written.size(), kind == 0 ? 1u : 2u);
          ASSERT_FALSE(req_id.empty());
        } else {
          ASSERT_EQ(rest.size(), kind == 0 ? 1u : 2u);
        }
        if (kind != 0) {
          // The new order taken first.
          if (trade_api) {
            trade_frame(R"({"reqId":")" + create_id +
                        R"(","retCode":0,"retMsg":"OK","op":"order.create",)"
                        R"("data":{"orderId":"v1","orderLinkId":"qv000000000001"}})");
          } else {
            rest[0].reply(
                http_reply(200, R"({"retCode":0,"retMsg":"OK","result":{"orderId":"v1"}})"));
          }
        }
        (void)events();
        (void)drain_log();
        const uint64_t rounds = venue->reconcile_driver().round();
        const uint64_t unknown_before = venue->order_counters().unknown_outcomes;
        if (trade_api) {
          trade_frame(R"({"reqId":")" + req_id + R"(","retCode":)" + std::to_string(d.code) +
                      R"(,"retMsg":")" + json_text(d.text) + R"(","op":")" + kOps[kind] +
                      R"(","data":{},"retExtInfo":{},"header":{},"connId":"x"})");
        } else {
          // The HTTP codes come with the gateway's page, not the venue's JSON.
          const std::string body =
              d.section == kHttp ? std::string(d.text) : reply_body(d.code, d.text);
          rest.back().reply(http_reply(d.section == kHttp ? d.code : d.status, body));
        }
        const std::vector<OrderEvent> ev = events();
        const std::string log = drain_log();
        const uint64_t subject = kind == 2 ? 2 : 1;
        const bool asked_round = venue->reconcile_driver().round() > rounds;

        if (trade_api && kind == 1 && d.code == 20006) {
          // The reqId, not the cancel, was refused: it goes again over REST, no event.
          EXPECT_TRUE(ev.empty());
          ASSERT_EQ(rest.size(), 1u);
          EXPECT_EQ(rest[0].target, "/v5/order/cancel");
          ++listed;
          continue;
        }
        if (d.outcome == kTaken) {
          for (const OrderEvent& e : ev) EXPECT_TRUE(e.type != 6 && e.type != 8) << e.type;
          EXPECT_FALSE(venue->venue_fatal());
          ++listed;
          continue;
        }
        if (d.outcome == kUnknown) {
          EXPECT_TRUE(ev.empty());
          EXPECT_TRUE(has_shadow(1));
          if (kind == 2) {
            EXPECT_TRUE(has_shadow(2));
          }
          EXPECT_TRUE(asked_round);
          EXPECT_EQ(count_of(log, "outcome unknown"), 1u) << log;
          if (kind == 0) {
            EXPECT_EQ(venue->order_counters().unknown_outcomes, unknown_before + 1);
          }
          for (uint64_t i = 0; i < venue->marks().count; ++i) {
            if (venue->marks().at(i).client_order_id == subject && kind != 1) {
              EXPECT_EQ(venue->marks().at(i).answered, 1);
            }
          }
          ++listed;
          continue;
        }
        // Every other class refuses: one reject (or cancel reject) with the venue's code.
        ASSERT_GE(ev.size(), 1u);
        EXPECT_EQ(ev[0].type, kind == 1 ? 8 : 6);
        EXPECT_EQ(ev[0].client, subject);
        EXPECT_EQ(ev[0].venue_code, d.code);
        if (d.section != kHttp) {
          EXPECT_EQ(ev[0].text, std::string_view(d.text).substr(0, 40));
        }
        EXPECT_EQ(has_shadow(1), kind != 0);
        if (kind == 2) {
          EXPECT_FALSE(has_shadow(2));
        }
        const bool gone_cancel = d.outcome == kGone && kind == 1;
        EXPECT_EQ(ev[0].flags, gone_cancel ? kRejectOutcomeOpen : 0);
        if (d.outcome == kGone) {
          EXPECT_EQ(ev[0].reason, 68);  // VenueUnknownOrder
        }
        EXPECT_EQ(asked_round, d.outcome == kGone || d.outcome == kReconcile);
        const bool fatal = d.outcome == kFatal;
        EXPECT_EQ(venue->venue_fatal(), fatal);
        EXPECT_EQ(ev.size(), fatal ? 2u : 1u);
        if (fatal) {
          EXPECT_EQ(ev[1].type, 13);  // the venue kill the engine is asked for
          EXPECT_EQ(count_of(log, "by: fatal venue error (" + std::to_string(d.code) + " "), 1u)
              << log;
        }
        EXPECT_EQ(venue->order_counters().rate_limited, d.outcome == kRateLimited ? 1u : 0u);
        EXPECT_EQ(count_of(log, "by: rate limited ("), d.outcome == kRateLimited ? 1u : 0u) << log;
        EXPECT_EQ(venue->clock_resync_wanted(), d.outcome == kClock);
        ++listed;
      }
    }
  }
  EXPECT_EQ(listed, runs);
}

}  // namespace
}  // namespace quovix::venues::bybit::test
