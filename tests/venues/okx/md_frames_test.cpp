/*
 * Checks how parse_md_frame sorts whole frames: the bare pong word, event replies, channel pushes,
 * and text that is broken, cut short or too long. The fixture's parse feeds one frame with chosen
 * bytes behind it, and the tests compare the result and the counters in the shared state. The last
 * two tests use expect_read_as_parser, which reads a compact frame and a spaced copy of it with
 * two separate states and requires the same outcome. Those states must see the same frames in the
 * same order, because their running counters are compared as well.
 */
#include "quovix/venues/okx/md_frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "quovix/core/instrument_index.hpp"

namespace quovix::venues::okx::md_frames_test {
namespace {

constexpr uint8_t kVenue = 3;
constexpr uint32_t kSwap = 7;

// One md connection's state over a session index; frames are handed over as the receive
// buffer does, with 64 readable bytes behind them that are not zeros.
class OkxMdFramesTest : public ::testing::Test {
 protected:
  OkxMdFramesTest() {
    EXPECT_EQ(index.insert(kVenue, kSwap, "BTC-USDT-SWAP"), InstrumentIndex::InsertResult::Ok);
    // Registered under another venue only, so that a push for ETH-USDT on this connection must
    // come back as an unknown instrument.
    EXPECT_EQ(index.insert(kVenue + 1, 9, "ETH-USDT"), InstrumentIndex::InsertResult::Ok);
    state = std::make_unique<MdFeedState>(index, kVenue, 1 << 16);
    std::memset(events, 0xAB, sizeof events);
  }

  // The default pad is a bracket rather than a zero, so a read beyond the frame's length meets
  // something that looks like JSON. The text stays in a member, which keeps it readable for checks
  // on the result until the next parse.
  MdParseResult parse(const std::string& text, char pad = ']') {
    buffer = text;
    buffer.append(kMdFramePadding, pad);
    // The receive stamps 1 and 2 are the same ones that expect_read_as_parser passes for the
    // spaced frame; otherwise the byte comparison of the events would fail.
    return parse_md_frame(*state, text.size(), buffer.data(), 1, 2, events, sizeof events);
  }

  // The frame and the same frame with a blank after its opening brace, which only the
  // parser reads (spaced keeps the parser's own state): the same result, counters, event
  // bytes and level texts. The compact frame's result.
  MdParseResult expect_read_as_parser(const std::string& text, MdFeedState& spaced) {
    std::string other = text;
    // Puts the blank behind the first character, so text must not be empty and should begin with
    // its opening brace. A blank inside a string would change the content instead of only the
    // form.
    other.insert(1, " ");
    // A local that lives to the end of the function, so level texts that refer into the frame can
    // still be compared below.
    std::string padded = other + std::string(kMdFramePadding, ']');
    std::memset(spaced_events, 0xAB, sizeof spaced_events);
    std::memset(events, 0xAB, sizeof events);
    const MdParseResult want = parse_md_frame(spaced, other.size(), padded.data(), 1, 2,
                                              spaced_events, sizeof spaced_events);
    // Uses the fixture's own state and buffers, leaving the spaced reading untouched for the
    // comparison.
    const MdParseResult got = parse(text);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.bytes, want.bytes);
    EXPECT_EQ(got.events, want.events);
    EXPECT_EQ(got.has_checksum, want.has_checksum);
    EXPECT_EQ(got.checksum, want.checksum);
    // Compares all counters since both states were made, not just this frame's share. The
    // fixture's state must therefore not have read other frames first, and one difference shows up
    // again in every later call.
    EXPECT_EQ(std::memcmp(&state->stats, &spaced.stats, sizeof spaced.stats), 0);
    // Only the bytes reported as written are compared, and only when there are events.
    if (want.status == kMdEvents) {
      EXPECT_EQ(std::memcmp(events, spaced_events, want.bytes), 0);
    }
    EXPECT_EQ(state->level_count, spaced.level_count);
    EXPECT_EQ(state->bid_count, spaced.bid_count);
    // Bounded by both counts, so when the counts differ the test reports it above and does not
    // index past the shorter list.
    for (uint32_t i = 0; i < spaced.level_count && i < state->level_count; ++i) {
      EXPECT_EQ(state->levels[i].price, spaced.levels[i].price);
      EXPECT_EQ(state->levels[i].price_text, spaced.levels[i].price_text);
      EXPECT_EQ(state->levels[i].size_text, spaced.levels[i].size_text);
      EXPECT_EQ(state->levels[i].removed, spaced.levels[i].removed);
    }
    return got;
  }

  InstrumentIndex index;
  std::unique_ptr<MdFeedState> state;
  std::string buffer;
  alignas(64) uint8_t events[kMdEventBufferBytes];
  alignas(64) uint8_t spaced_events[kMdEventBufferBytes];
};

TEST_F(OkxMdFramesTest, PongIsTheExactWordOnly) {
  MdParseResult r = parse("pong");
  EXPECT_EQ(r.status, kMdNothing);
  EXPECT_EQ(r.event, WsEventKind::Pong);
  EXPECT_EQ(r.accepted, 1);
  // A pong counts as a control frame, although it is not JSON and yields nothing to forward.
  EXPECT_EQ(state->stats.control, 1u);
  // Anything else is read as JSON, which these are not.
  for (const char* text : {"PONG", "pong\n", " pong", "ping"}) {
    SCOPED_TRACE(text);
    r = parse(text);
    EXPECT_EQ(r.status, kMdMalformed);
    EXPECT_EQ(r.event, WsEventKind::None);
  }
  EXPECT_EQ(state->stats.malformed, 4u);
  EXPECT_EQ(state->stats.control, 1u);
  // Malformed frames are counted as frames too: one pong and four others.
  EXPECT_EQ(state->stats.frames, 5u);
}

TEST_F(OkxMdFramesTest, EventWordsClassify) {
  struct Case {
    const char* word;
    WsEventKind kind;
  };
  // The match is exact in case and length, so Login, subscribes and the empty word are all Other.
  // Both connection count words share one kind, and pong is no event word because it arrives as a
  // bare frame.
  const Case cases[] = {
      {"subscribe", WsEventKind::Subscribe},
      {"unsubscribe", WsEventKind::Unsubscribe},
      {"login", WsEventKind::Login},
      {"error", WsEventKind::Error},
      {"channel-conn-count", WsEventKind::ChannelConnCount},
      {"channel-conn-count-error", WsEventKind::ChannelConnCount},
      {"notice", WsEventKind::Notice},
      {"Login", WsEventKind::Other},
      {"pong", WsEventKind::Other},
      {"", WsEventKind::Other},
      {"subscribes", WsEventKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // The length comes first and is passed separately from the text.
    EXPECT_EQ(event_kind(std::strlen(c.word), c.word), c.kind);
  }
}

TEST_F(OkxMdFramesTest, EventFrames) {
  struct Case {
    const char* text;
    uint8_t status;
    WsEventKind event;
    uint8_t accepted;
    int32_t code;
    const char* msg;
    const char* channel;
  };
  // The code is taken from a string only: a bare 60012 leaves it at 0, while a string that is no
  // valid non-negative int32 gives -1. 4294967296 is 2 to the 32nd and would become 0, meaning
  // success, if it were just cut to 32 bits. A login with code 0 or none is accepted, one with
  // another code is refused, and an error is refused in every row whatever its code. Notices and
  // connection count errors keep their code but do not count as refused. The result's channel
  // comes from arg, so a channel at the top level leaves it empty.
  const Case cases[] = {
      {R"({"event":"login","code":"0","msg":"","connId":"a4d3ae55"})", kMdNothing,
       WsEventKind::Login, 1, 0, "", ""},
      {R"({"event":"login","code":"60009","msg":"Login failed.","connId":"x"})", kMdRefused,
       WsEventKind::Login, 0, 60009, "Login failed.", ""},
      // Members before "event" count as well.
      {R"({"code":"60009","msg":"bad","event":"login"})", kMdRefused, WsEventKind::Login, 0, 60009,
       "bad", ""},
      {R"({"event":"login"})", kMdNothing, WsEventKind::Login, 1, 0, "", ""},
      {R"({"event":"error","code":"abc","msg":"x"})", kMdRefused, WsEventKind::Error, 0, -1, "x",
       ""},
      {R"({"event":"error","msg":"Invalid request"})", kMdRefused, WsEventKind::Error, 0, 0,
       "Invalid request", ""},
      {R"({"event":"error","code":60012,"msg":"m"})", kMdRefused, WsEventKind::Error, 0, 0, "m",
       ""},
      {R"({"event":"error","code":"12345678901234567890"})", kMdRefused, WsEventKind::Error, 0, -1,
       "", ""},
      {R"({"event":"error","code":"4294967296"})", kMdRefused, WsEventKind::Error, 0, -1, "", ""},
      {R"({"event":"error","code":"-1"})", kMdRefused, WsEventKind::Error, 0, -1, "", ""},
      {R"({"event":"subscribe","arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"connId":"1"})",
       kMdNothing, WsEventKind::Subscribe, 1, 0, "", "books"},
      {R"({"arg":{"instId":"BTC-USDT-SWAP","channel":"trades"},"event":"subscribe"})", kMdNothing,
       WsEventKind::Subscribe, 1, 0, "", "trades"},
      {R"({"event":"unsubscribe","arg":{"channel":"bbo-tbt"}})", kMdNothing,
       WsEventKind::Unsubscribe, 1, 0, "", "bbo-tbt"},
      {R"({"event":"channel-conn-count-error","channel":"books","connCount":"30","code":"60030"})",
       kMdNothing, WsEventKind::ChannelConnCount, 1, 60030, "", ""},
      {R"({"event":"channel-conn-count","channel":"books","connCount":"2","connId":"z"})",
       kMdNothing, WsEventKind::ChannelConnCount, 1, 0, "", ""},
      {R"({"event":"notice","code":"64008","msg":"service upgrade"})", kMdNothing,
       WsEventKind::Notice, 1, 64008, "service upgrade", ""},
      {R"({"event":"Login","code":"1"})", kMdNothing, WsEventKind::Other, 1, 1, "", ""},
      // A member of another type, or a break behind "event", leaves the field alone.
      {R"({"event":"subscribe","arg":{"channel":5},"msg":"later"})", kMdNothing,
       WsEventKind::Subscribe, 1, 0, "later", ""},
      {R"({"event":"error","code":"7","msg":"m","arg":{"x" "channel":"books"}})", kMdRefused,
       WsEventKind::Error, 0, 7, "m", ""},
      {R"({"event":"error","code":"7","msg":tru})", kMdRefused, WsEventKind::Error, 0, 7, "", ""},
  };
  uint64_t control = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const MdParseResult r = parse(c.text);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.event, c.event);
    EXPECT_EQ(r.accepted, c.accepted);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.msg, c.msg);
    EXPECT_EQ(r.channel, c.channel);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.events, 0u);
    // Every row is a control frame, including the refused ones.
    EXPECT_EQ(state->stats.control, ++control);
    // Once the event word has been read, a break further on no longer makes the frame malformed;
    // the last two rows rely on this.
    EXPECT_EQ(state->stats.malformed, 0u);
  }
}

TEST_F(OkxMdFramesTest, DispatchOutcomes) {
  struct Case {
    const char* text;
    uint8_t status;
    // Names the one counter that the row must raise, so the loop below can check different
    // counters with the same code.
    uint64_t MdFeedStats::*counter;
  };
  using S = MdFeedStats;
  // What is missing decides the outcome. Without a channel the push is malformed, without a usable
  // instId the instrument is unknown, and without data the frame is ignored. An event member that
  // is not a string makes the frame malformed instead of a control frame. Channel names are
  // case-sensitive, so Trades is ignored like any channel not handled. The index-tickers row is
  // unknown because this fixture leaves index_list empty.
  const Case cases[] = {
      {"hello", kMdMalformed, &S::malformed},
      {"", kMdMalformed, &S::malformed},
      {R"({"arg":{"channel":"trades","instId":"BTC-USDT-SWAP"},"data":[{"px")", kMdMalformed,
       &S::malformed},
      {R"({"arg":{"channel":"trades")", kMdMalformed, &S::malformed},
      {R"([{"event":"login","code":"0"}])", kMdMalformed, &S::malformed},
      {R"({"a":1} {"b":2})", kMdMalformed, &S::malformed},
      {R"({"event":0})", kMdMalformed, &S::malformed},
      {R"({"event":null,"code":"1"})", kMdMalformed, &S::malformed},
      {R"({"arg":{"instId":"BTC-USDT-SWAP"},"data":[]})", kMdMalformed, &S::malformed},
      {R"({"arg":{},"data":[]})", kMdMalformed, &S::malformed},
      {R"({"arg":"books","data":[]})", kMdMalformed, &S::malformed},
      {R"({"arg":{"channel":5,"instId":"BTC-USDT-SWAP"},"data":[]})", kMdMalformed, &S::malformed},
      {R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":1,"data":[]})", kMdMalformed,
       &S::malformed},
      {R"({"arg" {"channel":"books"}})", kMdMalformed, &S::malformed},
      {"{}", kMdNothing, &S::ignored},
      {" { } ", kMdNothing, &S::ignored},
      {R"({"op":"x","id":"1"})", kMdNothing, &S::ignored},
      {R"({"arg":{"channel":"trades","instId":"BTC-USDT-SWAP"}})", kMdNothing, &S::ignored},
      {R"({"arg":{"channel":"tickers","instId":"BTC-USDT-SWAP"},"data":[{}]})", kMdNothing,
       &S::ignored},
      {R"({"arg":{"channel":"Trades","instId":"BTC-USDT-SWAP"},"data":[{}]})", kMdNothing,
       &S::ignored},
      // "data" before "arg": no channel is known yet.
      {R"({"data":[{}],"arg":{"channel":"trades","instId":"BTC-USDT-SWAP"}})", kMdNothing,
       &S::ignored},
      {R"({"arg":{"channel":"trades"},"data":[{}]})", kMdUnknownInstrument, &S::unknown_instrument},
      {R"({"arg":{"channel":"trades","instId":7},"data":[{}]})", kMdUnknownInstrument,
       &S::unknown_instrument},
      {R"({"arg":{"channel":"trades","instId":"ETH-USDT"},"data":[{}]})", kMdUnknownInstrument,
       &S::unknown_instrument},
      {R"({"arg":{"channel":"index-tickers","instId":"BTC-USDT"},"data":[{}]})",
       kMdUnknownInstrument, &S::unknown_instrument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The state is shared by all rows, so each row is judged by how far the counters moved and not
    // by their totals.
    const MdFeedStats before = state->stats;
    const MdParseResult r = parse(c.text);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.events, 0u);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.event, WsEventKind::None);
    EXPECT_EQ(state->stats.*c.counter, before.*c.counter + 1);
    EXPECT_EQ(state->stats.frames, before.frames + 1);
    // None of these may pass for an event reply or a pong, even those that contain the word event.
    EXPECT_EQ(state->stats.control, before.control);
  }
}

TEST_F(OkxMdFramesTest, PushesCutShortGiveNoEvents) {
  // Ends after a complete trade, with the array and the frame still open. The cases supply the
  // ending, so whatever is wrong comes after data that could already be published.
  const std::string trades =
      R"({"arg":{"channel":"trades","instId":"BTC-USDT-SWAP"},"data":[{"tradeId":"1","px":"1",)"
      R"("sz":"1","side":"buy"})";
  // The same for a book snapshot with one ask and one bid.
  const std::string books =
      R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":"snapshot","data":[{"asks":)"
      R"([["2","1"]],"bids":[["1","1"]],"prevSeqId":1,"seqId":2})";
  struct Case {
    std::string text;
    uint8_t status;
  };
  // The frame must be well formed to its last byte before anything is published. This covers parts
  // whose content is not used: a broken second element refuses the push although only the first is
  // read for its book, and so does a broken member behind data.
  const Case cases[] = {
      {trades + "]}", kMdEvents},
      {trades + R"(],"extra":{"a":[1,2]}})", kMdEvents},
      {books + "]}", kMdEvents},
      {books + R"(,{"asks":[]}]})", kMdEvents},  // only the first element is read
      {trades + "}", kMdMalformed},
      {trades + "]", kMdMalformed},
      {trades + "]}}", kMdMalformed},
      {books + "}", kMdMalformed},
      {books + R"(]} {"a":1})", kMdMalformed},
      {books + R"(]},{"a":1})", kMdMalformed},
      {books + R"(],"x" 1})", kMdMalformed},
      {books + R"(,{"asks":[}]})", kMdMalformed},
  };
  // Whatever the receive buffer holds behind the frame.
  for (const char pad : {']', '}', '\0', ' ', ',', '"'}) {
    // The pad must not complete a frame. With a closing brace as pad, the row that ends in a
    // bracket is followed in memory by exactly the brace it lacks, and a read past the given
    // length would accept it.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text + " pad " + std::to_string(int{pad}));
      const MdFeedStats before = state->stats;
      const MdParseResult r = parse(c.text, pad);
      EXPECT_EQ(r.status, c.status);
      // Each case is either a trade or a snapshot, so the sum rises by one for a published frame
      // and stays put for a refused one.
      const uint64_t pushes = state->stats.trades + state->stats.snapshots;
      if (c.status == kMdEvents) {
        EXPECT_EQ(r.events, 1u);
        EXPECT_EQ(pushes, before.trades + before.snapshots + 1);
        continue;
      }
      EXPECT_EQ(r.events, 0u);
      EXPECT_EQ(r.bytes, 0u);
      EXPECT_EQ(pushes, before.trades + before.snapshots);
      EXPECT_EQ(state->stats.malformed, before.malformed + 1);
      // No levels remain after a refusal, neither those read before the break nor those of an
      // earlier frame.
      EXPECT_EQ(state->level_count, 0u);
    }
  }
}

// A valid frame of n bytes: {"arg":{"channel":"none"},"pad":"aaa...a"}
std::string padded_frame(std::size_t n) {
  // This prefix is 33 bytes long. The channel is not a handled one, so a frame that is read
  // successfully ends up as ignored.
  std::string s = R"({"arg":{"channel":"none"},"pad":")";
  // Leaves two bytes for the closing quote and brace: n = 40 gives five letters. n must be at
  // least 35, since the subtraction is unsigned and would wrap to a huge count below that.
  s.append(n - s.size() - 2, 'a');
  s += "\"}";
  return s;
}

TEST_F(OkxMdFramesTest, FrameAboveTheParserMaximumIsMalformed) {
  // Exactly the maximum is still read, and the frame is ignored for its channel.
  MdParseResult r = parse(padded_frame(kMdParserMaxBytes));
  EXPECT_EQ(r.status, kMdNothing);
  EXPECT_EQ(state->stats.ignored, 1u);
  // One byte more is refused although the JSON is valid, so the length alone decides.
  r = parse(padded_frame(kMdParserMaxBytes + 1));
  EXPECT_EQ(r.status, kMdMalformed);
  EXPECT_EQ(state->stats.malformed, 1u);
  // The parser is still good for the next frame.
  r = parse(R"({"event":"login","code":"0"})");
  // A refusal for length must not leave the parser in a state that spoils the next frame.
  EXPECT_EQ(r.status, kMdNothing);
  EXPECT_EQ(r.accepted, 1);
}

}  // namespace
}  // namespace quovix::venues::okx::md_frames_test

namespace quovix::venues::okx::md_frames_test {
namespace {

// Compact frames (read straight from their text) against the same frames with a blank
// after the opening brace, which only the parser reads: the same result, counters, event
// bytes and level texts, for frames published, refused or ignored alike.
TEST_F(OkxMdFramesTest, CompactFramesReadAsTheParserReadsThem) {
  const std::string arg = R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},)";
  // Closes the book element, the data array and the frame, so a case only has to supply what comes
  // before ts.
  const std::string tail = R"("ts":"1734567890123","checksum":-855196043,"prevSeqId":5,"seqId":6}]})";
  const std::string trade =
      R"({"instId":"BTC-USDT-SWAP","tradeId":"163","px":"96500.1","sz":"2","side":"sell",)"
      R"("ts":"1734567890100","count":"1"})";
  // No outcome is written beside the cases, because the spaced reading is the reference. What
  // matters for a new row is its form: member order, duplicate or missing members, values of an
  // unusual type, a bracket too many, a brace too few, or a blank at the end. Each form is a place
  // where a reader of fixed text could take a different path from a general parser.
  const std::string cases[] = {
      arg + R"("action":"update","data":[{"asks":[["96500.2","14","0","3"]],"bids":[],)" + tail,
      arg + R"("action":"snapshot","data":[{"asks":[["96500.2","14","0","3"],["96500.3","0","0","0"]],)"
            R"("bids":[["96500.1","1.5","0","2"]],)" + tail,
      // members out of order, missing or extra, values of other forms
      arg + R"("action":"update","data":[{"bids":[["1","2"]],"asks":[],"seqId":6,"prevSeqId":-1}]})",
      arg + R"("action":"update","data":[{"asks":[],"bids":[],"ts":"x","checksum":1.5,"prevSeqId":5,"seqId":6}]})",
      arg + R"("action":"update","data":[{"asks":[["1.123456789","2"]],"bids":[],)" + tail,
      arg + R"("action":"update","data":[{"asks":[["0096500","2"]],"bids":[],)" + tail,
      arg + R"("action":"update","data":[{"asks":[["1","2",3]],"bids":[],)" + tail,
      arg + R"("action":"update","data":[{"asks":[],"bids":[],"extra":{"a":[1]},)" + tail,
      arg + R"("data":[{"asks":[],"bids":[],)" + tail + "",
      // broken or refused
      arg + R"("action":"update","data":[{"asks":[],"asks":[],"bids":[],)" + tail,
      arg + R"("action":"update","data":[{"asks":[],"bids":[],"prevSeqId":5}]})",
      arg + R"("action":"update","data":[{"asks":[["x","2"]],"bids":[],)" + tail,
      arg + R"("action":"partial","data":[{"asks":[],"bids":[],)" + tail,
      arg + R"("action":"update","data":[{"asks":[],"bids":[],)" + tail + "]",
      arg + R"("action":"update","data":[{"asks":[],"bids":[],)" + tail.substr(0, tail.size() - 1),
      R"({"arg":{"channel":"books","instId":"ETH-USDT-SWAP"},"action":"update","data":[{"asks":[],"bids":[],)" + tail,
      R"({"arg":{"channel":"bbo-tbt","instId":"BTC-USDT-SWAP"},"data":[{"asks":[["96500.2","14","0","3"]],)"
      R"("bids":[["96500.1","362","0","11"]],"ts":"1734567890123","seqId":38241657021}]})",
      R"({"arg":{"channel":"bbo-tbt","instId":"BTC-USDT-SWAP"},"data":[{"asks":[["96500.2","0","0","3"]],)"
      R"("bids":[],"ts":"17","seqId":-4}]})",
      R"({"arg":{"channel":"bbo-tbt","instId":"BTC-USDT-SWAP"},"data":[{"asks":[["1","1"],["2","1"],["3","1"]],)"
      R"("bids":[],"ts":"17","seqId":4}]})",
      R"({"arg":{"channel":"trades","instId":"BTC-USDT-SWAP"},"data":[)" + trade + "," + trade + "]}",
      R"({"arg":{"channel":"trades","instId":"BTC-USDT-SWAP"},"data":[{"side":"buy","sz":"3",)"
      R"("px":"1.5","tradeId":"9","seqId":77}]})",
      R"({"arg":{"channel":"trades","instId":"BTC-USDT-SWAP"},"data":[{"tradeId":"9","px":"1",)"
      R"("sz":"1","side":"buy","ts":"5","px":"2"}]})",
      R"({"arg":{"channel":"trades","instId":"BTC-USDT-SWAP"},"data":[{"tradeId":"x9","px":"1",)"
      R"("sz":"1","side":"buy"}]})",
      R"({"arg":{"channel":"trades","instId":"BTC-USDT-SWAP"},"data":[]})",
      R"({"arg":{"channel":"trades","instId":"BTC-USDT-SWAP"},"data":[)" + trade + "]} ",
      R"({"arg":{"channel":"tickers","instId":"BTC-USDT-SWAP"},"data":[]})",
  };
  // One state for the whole table, not one per row, since the helper compares running totals.
  MdFeedState spaced(index, kVenue, 1 << 16);
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    expect_read_as_parser(text, spaced);
  }
  // The table publishes books, tops and trades, not only refusals.
  EXPECT_GT(state->stats.updates + state->stats.snapshots, 5u);
  EXPECT_GE(state->stats.tops, 2u);
  EXPECT_GE(state->stats.trades, 3u);
}

// Integers of every length and form in each place the compact reader reads one: the
// bare seqId, prevSeqId and checksum of books and bbo-tbt, and the "ts" and "tradeId"
// strings. Each frame reads as the parser reads it; the plain ones are published with
// the value written.
TEST_F(OkxMdFramesTest, CompactIntegersReadAsTheParserReadsThem) {
  struct Bare {
    const char* text;
    bool plain;  // an int64 in the parser's form
    int64_t value;
  };
  // Digit counts run from 1 to 19, up to both ends of int64. 9223372036854775808 is one above the
  // maximum, and 18446744073709551616 is 2 to the 64th, which would wrap to 0 in 64-bit
  // arithmetic. Where plain is false, both readings only have to agree, and the value is not used.
  const Bare bare[] = {
      {"0", true, 0},
      {"7", true, 7},
      {"-1", true, -1},
      {"-0", true, 0},
      {"12345678", true, 12345678},
      {"123456789", true, 123456789},
      {"-38241657019", true, -38241657019},
      {"123456789012345", true, 123456789012345},
      {"1234567890123456", true, 1234567890123456},
      {"12345678901234567", true, 12345678901234567},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"18446744073709551616", false, 0},
      {"007", false, 0},
      {"-", false, 0},
      {"12.5", false, 0},
      {"1e3", false, 0},
      {"\"5\"", false, 0},
  };
  // Unlike in the test before, the action is already part of this prefix.
  const std::string arg = R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":"update",)";
  const std::string sides = R"("data":[{"asks":[["96500.2","14","0","3"]],"bids":[],"ts":"17",)";
  MdFeedState spaced(index, kVenue, 1 << 16);
  for (const Bare& b : bare) {
    SCOPED_TRACE(b.text);
    const std::string v = b.text;
    // The value goes into one place per frame: checksum, prevSeqId, seqId at the end, seqId as the
    // first member, and the seqId of a top of book. The other numbers are fixed at 3, 5 and 6.
    const std::string frames[] = {
        arg + sides + R"("checksum":)" + v + R"(,"prevSeqId":5,"seqId":6}]})",
        arg + sides + R"("checksum":3,"prevSeqId":)" + v + R"(,"seqId":6}]})",
        arg + sides + R"("checksum":3,"prevSeqId":5,"seqId":)" + v + "}]}",
        arg + R"("data":[{"seqId":)" + v + R"(,"asks":[],"bids":[],"prevSeqId":5}]})",
        R"({"arg":{"channel":"bbo-tbt","instId":"BTC-USDT-SWAP"},"data":[{"asks":[],"bids":[],)"
        R"("ts":"17","seqId":)" + v + "}]}",
    };
    for (const std::string& f : frames) {
      SCOPED_TRACE(f);
      const MdParseResult r = expect_read_as_parser(f, spaced);
      // A value that is not plain may be refused or replaced, as long as both readings do the
      // same.
      if (!b.plain) continue;
      ASSERT_EQ(r.status, kMdEvents);
      // The frame's text tells which field holds the value. This works because no plain row equals
      // the fixed 3 or 5; a plain row "5", for example, would match the fixed prevSeqId and leave
      // the seqId frames unchecked for their value.
      if (f.find("\"checksum\":" + v) != std::string::npos) {
        // Only the low 32 bits of the checksum are kept and read as signed: INT64_MAX gives -1 and
        // INT64_MIN gives 0.
        EXPECT_EQ(r.checksum, static_cast<int32_t>(static_cast<uint32_t>(b.value)));
      } else if (f.find("bbo-tbt") == std::string::npos) {
        BookEvent head;
        std::memcpy(&head, events, sizeof head);
        const bool prev = f.find("\"prevSeqId\":" + v) != std::string::npos;
        if (prev) {
          // A negative previous id is stored as 0, so -1 does not turn into a huge unsigned
          // number.
          EXPECT_EQ(head.prev_update_id, b.value < 0 ? 0 : static_cast<uint64_t>(b.value));
        } else {
          // The sequence itself is converted without such a floor: -1 is stored as
          // 18446744073709551615.
          EXPECT_EQ(head.sequence, static_cast<uint64_t>(b.value));
        }
      }
    }
  }
  struct Quoted {
    const char* text;
    bool plain;  // parse_int reads it
    int64_t value;
  };
  // Inside quotes, leading zeros are allowed, so 0001734567890123 reads as 1734567890123, while
  // the bare 007 above is no valid number. An empty string, a letter at the end or a value beyond
  // int64 makes the text unreadable.
  const Quoted quoted[] = {
      {"1734567890123", true, 1734567890123},
      {"5", true, 5},
      {"12345678", true, 12345678},
      {"123456789012345", true, 123456789012345},
      {"1234567890123456", true, 1234567890123456},
      {"12345678901234567", true, 12345678901234567},
      {"0001734567890123", true, 1734567890123},
      {"-17", true, -17},
      {"", false, 0},
      {"12a", false, 0},
      {"1234567a", false, 0},
      {"123456789012345a", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const Quoted& q : quoted) {
    SCOPED_TRACE(q.text);
    const std::string v = q.text;
    const std::string books = arg + R"("data":[{"asks":[],"bids":[],"ts":")" + v +
                              R"(","checksum":3,"prevSeqId":5,"seqId":6}]})";
    // The same text serves as trade id and as time, so one frame covers both places.
    const std::string trade =
        R"({"arg":{"channel":"trades","instId":"BTC-USDT-SWAP"},"data":[{"instId":"BTC-USDT-SWAP",)"
        R"("tradeId":")" + v + R"(","px":"1","sz":"2","side":"buy","ts":")" + v + R"("}]})";
    const MdParseResult rb = expect_read_as_parser(books, spaced);
    // The book is published even if its ts cannot be read; only the time is lost.
    ASSERT_EQ(rb.status, kMdEvents);
    BookEvent head;
    // Copied out before the trade frame is read, because that call fills and overwrites the same
    // event buffer.
    std::memcpy(&head, events, sizeof head);
    const int64_t ms = q.plain ? q.value : 0;
    // The limits are divided first so that the expected value cannot overflow here either. Above
    // 9,223,372,036,854 ms the nanoseconds no longer fit and 0 is expected, as for
    // 123456789012345; 1734567890123 gives 1,734,567,890,123,000,000, and -17 stays negative at
    // -17,000,000.
    EXPECT_EQ(head.exchange_ns, ms > INT64_MAX / 1'000'000 || ms < INT64_MIN / 1'000'000
                                    ? 0
                                    : ms * 1'000'000);
    const MdParseResult rt = expect_read_as_parser(trade, spaced);
    // A readable id is enough, even -17 or one whose time is too large for nanoseconds. For an
    // unreadable id, only the agreement of the two readings is checked.
    if (q.plain) {
      EXPECT_EQ(rt.status, kMdEvents);
    }
  }
}

}  // namespace
}  // namespace quovix::venues::okx::md_frames_test
