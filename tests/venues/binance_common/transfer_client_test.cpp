#include "quovix/venues/binance_common/transfer_client.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"

namespace quovix::venues::binance {
namespace {

using quovix::test::ScopedEnv;

HttpReply reply(int32_t status, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
HttpReply transport_error() {
  HttpReply r;
  r.error = "connect: Connection refused";
  return r;
}

// The transport stand-in: records each label and the target its builder makes, answers
// the canned replies in turn.
struct Wire {
  std::deque<HttpReply> replies;
  std::vector<std::string> labels;
  std::vector<BlockingRequest> requests;

  TransferClient::Transport hook() {
    return [this](std::string_view label, const BlockingControl::Build& build) {
      labels.emplace_back(label);
      BlockingRequest r;
      EXPECT_TRUE(build(r));
      requests.push_back(r);
      if (replies.empty()) return reply(500, "no reply scripted");
      HttpReply next = replies.front();
      replies.pop_front();
      return next;
    };
  }
  std::string query(std::size_t i) const {
    const std::string& t = requests.at(i).target;
    return t.substr(t.find('?') + 1);
  }
};

TransferSettings settings(std::string wallet) {
  TransferSettings s;
  s.venue_name = "bn1";
  s.api_key = "transfer-key";
  s.api_secret = "transfer-secret";
  s.wallet = std::move(wallet);
  return s;
}

TransferRequest request(int64_t amount = 150'000'000, int64_t requested_ms = 1'700'000'000'000) {
  TransferRequest r;
  r.id = "t42";
  r.from_account = "";
  r.to_account = "sub@x.io";
  r.asset = "USDT";
  r.amount = amount;
  r.requested_ms = requested_ms;
  return r;
}

// The query without its signature value.
std::string unsigned_part(const std::string& q) { return q.substr(0, q.find("&signature=")); }

TEST(TransferClientTest, SpotIsOneLegToTheSubAccount) {
  Wire wire;
  wire.replies = {reply(200, R"({"tranId":123})")};
  TransferClient c(settings("SPOT"), wire.hook(), [] { return int64_t{1'700'000'000'500}; });
  const TransferResult r = c.start_transfer(request());
  EXPECT_EQ(r.state, TransferState::pending);
  EXPECT_EQ(r.venue_id, "123");
  EXPECT_EQ(r.detail, "");
  ASSERT_EQ(wire.requests.size(), 1u);
  EXPECT_EQ(wire.labels[0], "transfer t42");
  EXPECT_EQ(wire.requests[0].method, "POST");
  EXPECT_EQ(wire.requests[0].target.substr(0, wire.requests[0].target.find('?')),
            "/sapi/v1/sub-account/universalTransfer");
  EXPECT_EQ(wire.requests[0].headers, "X-MBX-APIKEY: transfer-key\r\n");
  EXPECT_EQ(wire.requests[0].body, "");
  EXPECT_EQ(unsigned_part(wire.query(0)),
            "amount=1.5&asset=USDT&clientTranId=t42&fromAccountType=SPOT&recvWindow=10000&"
            "timestamp=1700000000500&toAccountType=SPOT&toEmail=sub%40x.io");
  const std::string sig = wire.query(0).substr(wire.query(0).find("&signature=") + 11);
  EXPECT_EQ(sig.size(), 64u);
}

TEST(TransferClientTest, FuturesWalletTakesTwoLegs) {
  Wire wire;
  wire.replies = {reply(200, R"({"tranId":"9"})"), reply(200, R"({"tranId":10})")};
  TransferClient c(settings("USDT_FUTURE"), wire.hook(), [] { return int64_t{5}; });
  const TransferResult r = c.start_transfer(request());
  EXPECT_EQ(r.state, TransferState::pending);
  EXPECT_EQ(r.venue_id, "9");
  ASSERT_EQ(wire.requests.size(), 2u);
  EXPECT_EQ(wire.labels, (std::vector<std::string>{"transfer t42a", "transfer t42b"}));
  EXPECT_EQ(unsigned_part(wire.query(0)),
            "amount=1.5&asset=USDT&clientTranId=t42a&fromAccountType=USDT_FUTURE&"
            "recvWindow=10000&timestamp=5&toAccountType=SPOT&toEmail=sub%40x.io");
  EXPECT_EQ(unsigned_part(wire.query(1)),
            "amount=1.5&asset=USDT&clientTranId=t42b&fromAccountType=SPOT&fromEmail=sub%40x.io&"
            "recvWindow=10000&timestamp=5&toAccountType=USDT_FUTURE&toEmail=sub%40x.io");

  Wire refused;
  refused.replies = {reply(200, R"({"tranId":9})"), reply(400, R"({"code":-1,"msg":"x"})")};
  TransferClient c2(settings("USDT_FUTURE"), refused.hook());
  const TransferResult r2 = c2.start_transfer(request());
  EXPECT_EQ(r2.state, TransferState::pending);
  EXPECT_EQ(r2.detail, "second step not taken yet: HTTP 400 code -1 x");
}

TEST(TransferClientTest, SubmitOutcomes) {
  const std::string html(200, 'h');
  struct Case {
    const char* name;
    HttpReply answer;
    TransferState state;
    std::string venue_id;
    std::string detail;
  };
  const Case cases[] = {
      {"200 number", reply(200, R"({"tranId":123})"), TransferState::pending, "123", ""},
      {"200 without tranId", reply(200, R"({"ok":1})"), TransferState::unknown, "",
       R"(no tranId in {"ok":1})"},
      {"200 not JSON", reply(200, html), TransferState::unknown, "",
       "no tranId in " + html.substr(0, 120)},
      {"503", reply(503, "busy"), TransferState::unknown, "", "HTTP 503 busy"},
      {"transport error", transport_error(), TransferState::unknown, "",
       "connect: Connection refused"},
      {"400 error body", reply(400, R"({"code":-1,"msg":"x"})"), TransferState::failed, "",
       "HTTP 400 code -1 x"},
      {"400 not JSON", reply(400, html), TransferState::failed, "",
       "HTTP 400 " + html.substr(0, 120)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire;
    wire.replies = {c.answer};
    TransferClient client(settings("SPOT"), wire.hook());
    const TransferResult r = client.start_transfer(request());
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.venue_id, c.venue_id);
    EXPECT_EQ(r.detail, c.detail);
  }
}

TEST(TransferClientTest, UnbuildableRequestsSendNothing) {
  TransferRequest no_asset = request();
  no_asset.asset.clear();
  TransferRequest no_id = request();
  no_id.id.clear();
  TransferRequest long_mail = request();
  long_mail.to_account = std::string(600, 'm');
  for (const TransferRequest& req : {request(0), request(-1), no_asset, no_id, long_mail}) {
    Wire wire;
    TransferClient c(settings("SPOT"), wire.hook());
    const TransferResult r = c.start_transfer(req);
    EXPECT_EQ(r.state, TransferState::failed);
    EXPECT_EQ(r.detail, "the transfer request cannot be built");
    EXPECT_TRUE(wire.requests.empty());
  }
  Wire wire;
  TransferSettings keyless = settings("SPOT");
  keyless.api_secret.clear();
  TransferClient c(keyless, wire.hook());
  EXPECT_EQ(c.start_transfer(request()).state, TransferState::failed);
  EXPECT_EQ(c.start_transfer(request()).detail, "no transfer key (transfer_api_key_env)");
  EXPECT_EQ(c.poll_transfer(request()).state, TransferState::unknown);
  EXPECT_EQ(c.poll_transfer(request()).detail, "no transfer key (transfer_api_key_env)");
  EXPECT_TRUE(wire.requests.empty());
}

std::string history(const std::string& rows) { return R"({"result":[)" + rows + "]}"; }

TEST(TransferClientTest, HistoryQueryAndStartTime) {
  struct Case {
    int64_t requested_ms;
    std::string expect;
  };
  const Case cases[] = {
      {60'000, "clientTranId=t42&recvWindow=10000&timestamp=7"},
      {60'001, "clientTranId=t42&recvWindow=10000&startTime=1&timestamp=7"},
  };
  for (const Case& c : cases) {
    Wire wire;
    wire.replies = {reply(200, history(""))};
    TransferClient client(settings("SPOT"), wire.hook(), [] { return int64_t{7}; });
    EXPECT_EQ(client.poll_transfer(request(1, c.requested_ms)).state, TransferState::not_found);
    ASSERT_EQ(wire.requests.size(), 1u);
    EXPECT_EQ(wire.requests[0].method, "GET");
    EXPECT_EQ(wire.labels[0], "transfer status t42");
    EXPECT_EQ(unsigned_part(wire.query(0)), c.expect);
  }
}

TEST(TransferClientTest, HistoryOutcomes) {
  struct Case {
    const char* name;
    HttpReply answer;
    TransferState state;
    std::string venue_id;
    std::string detail;
  };
  const Case cases[] = {
      {"success",
       reply(
           200,
           history(
               R"({"clientTranId":"other","tranId":1,"status":"FAILURE"},{"clientTranId":"t42","tranId":2,"status":"SUCCESS"})")),
       TransferState::done, "2", ""},
      {"failure", reply(200, history(R"({"clientTranId":"t42","tranId":"3","status":"FAILURE"})")),
       TransferState::failed, "3", "the venue reports FAILURE"},
      {"failed", reply(200, history(R"({"clientTranId":"t42","status":"FAILED"})")),
       TransferState::failed, "", "the venue reports FAILED"},
      {"processing", reply(200, history(R"({"clientTranId":"t42","tranId":4,"status":"PROCESS"})")),
       TransferState::pending, "4", "PROCESS"},
      {"other rows only", reply(200, history(R"({"clientTranId":"t4","status":"SUCCESS"})")),
       TransferState::not_found, "", ""},
      {"empty result", reply(200, history("")), TransferState::not_found, "", ""},
      {"no result", reply(200, "{}"), TransferState::not_found, "", ""},
      {"not JSON", reply(200, "<html>"), TransferState::unknown, "",
       "transfer history: invalid JSON"},
      {"400", reply(400, R"({"code":-1,"msg":"x"})"), TransferState::unknown, "",
       "HTTP 400 code -1 x"},
      {"transport", transport_error(), TransferState::unknown, "", "connect: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire;
    wire.replies = {c.answer};
    TransferClient client(settings("SPOT"), wire.hook());
    const TransferResult r = client.poll_transfer(request());
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.venue_id, c.venue_id);
    EXPECT_EQ(r.detail, c.detail);
  }
}

TEST(TransferClientTest, TwoLegPollStates) {
  const std::string a_done = history(R"({"clientTranId":"t42a","tranId":1,"status":"SUCCESS"})");
  const std::string note = "the amount is in the receiving account's SPOT wallet: ";
  struct Case {
    const char* name;
    std::vector<HttpReply> answers;
    std::size_t requests;
    TransferState state;
    std::string venue_id;
    std::string detail;
  };
  const Case cases[] = {
      {"leg A pending",
       {reply(200, history(R"({"clientTranId":"t42a","tranId":1,"status":"P"})"))},
       1,
       TransferState::pending,
       "1",
       "P"},
      {"leg B not found, sent",
       {reply(200, a_done), reply(200, history("")), reply(200, R"({"tranId":5})")},
       3,
       TransferState::pending,
       "5",
       "second step sent"},
      {"leg B not found, refused",
       {reply(200, a_done), reply(200, history("")), reply(400, R"({"code":-9,"msg":"no"})")},
       3,
       TransferState::failed,
       "",
       note + "HTTP 400 code -9 no"},
      {"leg B pending",
       {reply(200, a_done),
        reply(200, history(R"({"clientTranId":"t42b","tranId":6,"status":"P"})"))},
       2,
       TransferState::pending,
       "6",
       "P"},
      {"leg B done",
       {reply(200, a_done),
        reply(200, history(R"({"clientTranId":"t42b","tranId":6,"status":"SUCCESS"})"))},
       2,
       TransferState::done,
       "6",
       ""},
      {"leg B failed",
       {reply(200, a_done),
        reply(200, history(R"({"clientTranId":"t42b","tranId":6,"status":"FAILED"})"))},
       2,
       TransferState::failed,
       "6",
       note + "the venue reports FAILED"},
      {"leg B unknown",
       {reply(200, a_done), reply(503, "down")},
       2,
       TransferState::unknown,
       "",
       "HTTP 503 down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire;
    wire.replies.assign(c.answers.begin(), c.answers.end());
    TransferClient client(settings("USDT_FUTURE"), wire.hook());
    const TransferResult r = client.poll_transfer(request());
    EXPECT_EQ(wire.requests.size(), c.requests);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.venue_id, c.venue_id);
    EXPECT_EQ(r.detail, c.detail);
  }
}

// Like Binance's: the test network serves no transfer endpoint.
constexpr NetworkEndpoint kTransferEndpoints[] = {
    {"transfer_rest_url", {}, kDefaultTransferRestUrl}};
constexpr std::string_view kTransferHosts[] = {"api.binance.com", "api1.binance.com"};
constexpr VenueNetworks kTransferNetworks{"Binance Spot", kTransferEndpoints, kTransferHosts,
                                          true};

TransferSettings parse(const VenueConfig& table, std::string_view wallet, bool read_no_key) {
  return parse_transfer_settings("bn1", table, wallet, read_no_key, kTransferNetworks);
}

// A production table: transfers move funds between the real accounts.
VenueConfig table(std::initializer_list<std::pair<const char*, const char*>> keys) {
  VenueConfig v;
  v.name = "bn1";
  v.testnet = false;
  v.ca_file = "/etc/ca.pem";
  v.insecure_tls = true;
  for (const auto& [k, val] : keys) v.extra[k] = val;
  return v;
}

TEST(TransferSettingsTest, KeysAndErrors) {
  ScopedEnv key("QV_T_KEY", "k1");
  ScopedEnv secret("QV_T_SECRET", "s1");
  ScopedEnv empty("QV_T_EMPTY", "");
  ScopedEnv unset("QV_T_UNSET", std::nullopt);

  const TransferSettings s =
      parse(table({{"transfer_api_key_env", "QV_T_KEY"},
                   {"transfer_api_secret_env", "QV_T_SECRET"},
                   {"sub_account_email", "a@b.c"}}),
            "SPOT", false);
  EXPECT_EQ(s.api_key, "k1");
  EXPECT_EQ(s.api_secret, "s1");
  EXPECT_EQ(s.sub_account_email, "a@b.c");
  EXPECT_EQ(s.rest_url, "https://api.binance.com");
  EXPECT_EQ(s.wallet, "SPOT");
  EXPECT_EQ(s.ca_file, "/etc/ca.pem");
  EXPECT_EQ(s.recv_window_ms, 10000);

  // Not reading the key leaves the environment alone, even an unset variable.
  const TransferSettings dry = parse(
      table({{"transfer_api_key_env", "QV_T_UNSET"}, {"transfer_api_secret_env", "QV_T_UNSET"}}),
      "USDT_FUTURE", true);
  EXPECT_TRUE(dry.api_key.empty() && dry.api_secret.empty());
  EXPECT_FALSE(TransferClient(dry).holds_key());
  EXPECT_TRUE(parse(table({}), "SPOT", false).api_key.empty());

  struct Case {
    std::vector<std::pair<const char*, const char*>> keys;
    bool read_no_key;
    std::string error;
  };
  const Case cases[] = {
      {{{"transfer_api_key_env", "QV_T_KEY"}},
       true,
       "venue 'bn1': transfer_api_key_env and transfer_api_secret_env go together"},
      {{{"transfer_api_secret_env", "QV_T_SECRET"}},
       false,
       "venue 'bn1': transfer_api_key_env and transfer_api_secret_env go together"},
      {{{"transfer_api_key_env", "QV_T_UNSET"}, {"transfer_api_secret_env", "QV_T_SECRET"}},
       false,
       "venue 'bn1': environment variable 'QV_T_UNSET' (the transfer key) is not set"},
      {{{"transfer_api_key_env", "QV_T_KEY"}, {"transfer_api_secret_env", "QV_T_EMPTY"}},
       false,
       "venue 'bn1': environment variable 'QV_T_EMPTY' (the transfer key) is not set"},
      {{{"transfer_api_key_env", "QV_T_KEY"},
        {"transfer_api_secret_env", "QV_T_SECRET"},
        {"transfer_rest_url", "http://api.binance.com"}},
       false,
       "venue 'bn1': transfer_rest_url must be an https URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    VenueConfig v = table({});
    for (const auto& [k, val] : c.keys) v.extra[k] = val;
    try {
      (void)parse(v, "SPOT", c.read_no_key);
      ADD_FAILURE() << "no throw";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// Transfers move real funds: testnet = true (the default) never sends one to production.
TEST(TransferSettingsTest, TheTransferUrlIsHeldToTestnet) {
  ScopedEnv key("QV_T_KEY", "k1");
  ScopedEnv secret("QV_T_SECRET", "s1");
  const std::pair<const char*, const char*> keyed[] = {{"transfer_api_key_env", "QV_T_KEY"},
                                                       {"transfer_api_secret_env", "QV_T_SECRET"}};
  struct Case {
    const char* url;  // transfer_rest_url; empty: not given
    bool testnet;
    bool with_key;
    std::string rest_url;  // what the settings reach
    std::string error;
  };
  const Case cases[] = {
      {"https://api.binance.com", true, true, "",
       "venues.bn1.testnet: true (the default) with the production host api.binance.com "
       "(transfer_rest_url): set testnet = false for production"},
      {"https://API1.binance.com.", true, false, "",  // refused with no key too
       "venues.bn1.testnet: true (the default) with the production host API1.binance.com "
       "(transfer_rest_url): set testnet = false for production"},
      // A host the kind does not list is no test network's either.
      {"https://api.binance.com.example.net", true, false, "",
       "venues.bn1.testnet: true (the default) with the host api.binance.com.example.net "
       "(transfer_rest_url), which is not on Binance Spot's test network: set testnet = false "
       "for production"},
      {"", true, true, "",
       "venues.bn1.testnet: true (the default), but Binance Spot's test network has no "
       "transfer_rest_url: set testnet = false for production, or name a local "
       "transfer_rest_url"},
      {"", true, false, "", ""},  // no key: nothing to send
      {"https://127.0.0.1:9443", true, true, "https://127.0.0.1:9443", ""},
      {"https://api.binance.com", false, true, "https://api.binance.com", ""},
      {"", false, true, "https://api.binance.com", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + (c.testnet ? " testnet" : "") + (c.with_key ? " key" : ""));
    VenueConfig v = table({});
    v.testnet = c.testnet;
    if (*c.url != '\0') v.extra["transfer_rest_url"] = c.url;
    if (c.with_key) {
      for (const auto& [k, val] : keyed) v.extra[k] = val;
    }
    try {
      const TransferSettings s = parse(v, "SPOT", false);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(s.rest_url, c.rest_url);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace quovix::venues::binance
