// The HTTP response head parser and the response reader (Content-Length, chunked and
// until-close bodies) on arbitrary bytes. The stream is fed once whole and once split
// at points drawn from the input: both must end the same way (status, body, bytes
// consumed, or the same error), and every view must lie inside the received bytes.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "quovix/net/byte_buffer.hpp"
#include "quovix/net/http_response.hpp"

using namespace quovix;
using net::ByteBuffer;
using net::ResponseReader;

namespace {

constexpr uint64_t kRxBytes = 1 << 16;

struct Outcome {
  int result = ResponseReader::kNeedMore;
  int32_t status = 0;
  std::string body;
  uint64_t consumed = 0;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

bool inside(std::string_view v, const ByteBuffer& buf) {
  if (v.empty()) return true;
  return v.data() >= buf.data && v.data() + v.size() <= buf.data + buf.write;
}

void check_response(const net::HttpResponse& r, const ByteBuffer& buf) {
  QUOVIX_FUZZ_CHECK(r.header_count <= net::kMaxHttpHeaders);
  for (uint64_t i = 0; i < r.header_count; ++i) {
    QUOVIX_FUZZ_CHECK(inside(r.headers[i].name, buf));
    QUOVIX_FUZZ_CHECK(inside(r.headers[i].value, buf));
  }
  QUOVIX_FUZZ_CHECK(inside(r.body, buf));
}

// Feeds stream in pieces of the given sizes (0 ends the list; the rest goes in one).
Outcome run(std::string_view stream, bool head_request, const std::vector<uint32_t>& cuts,
            bool peer_closes) {
  ByteBuffer buf;
  buf.init_padded(kRxBytes);
  ResponseReader reader;
  reader.reset(head_request);
  Outcome out;
  std::size_t fed = 0;
  std::size_t cut = 0;
  net::HttpResponse response;
  while (true) {
    std::size_t n = stream.size() - fed;
    if (cut < cuts.size() && cuts[cut] < n) n = cuts[cut];
    ++cut;
    if (n > buf.space()) n = buf.space();
    std::memcpy(buf.write_ptr(), stream.data() + fed, n);
    buf.write += n;
    fed += n;
    uint64_t consumed = 0;
    out.result = reader.read(buf, response, consumed);
    QUOVIX_FUZZ_CHECK(reader.scan <= buf.unread());
    if (out.result == ResponseReader::kComplete) {
      QUOVIX_FUZZ_CHECK(consumed <= buf.unread());
      check_response(response, buf);
      out.status = response.status;
      QUOVIX_FUZZ_CHECK(out.status >= 100 && out.status <= 599);
      out.body.assign(response.body);
      out.consumed = consumed;
      return out;
    }
    if (out.result == ResponseReader::kError) {
      QUOVIX_FUZZ_CHECK(!reader.error.empty());
      out.error.assign(reader.error);
      return out;
    }
    QUOVIX_FUZZ_CHECK(out.result == ResponseReader::kNeedMore);
    if (fed == stream.size() || buf.space() == 0) break;
  }
  if (peer_closes && reader.state == ResponseReader::UntilClose) {
    uint64_t consumed = 0;
    out.result = reader.finish(buf, response, consumed);
    if (out.result == ResponseReader::kComplete) {
      QUOVIX_FUZZ_CHECK(consumed <= buf.unread());
      check_response(response, buf);
      out.status = response.status;
      out.body.assign(response.body);
      out.consumed = consumed;
    } else {
      out.error.assign(reader.error);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Draw draw(data, size);
  const uint8_t flags = draw.byte();
  std::vector<uint32_t> cuts;
  for (int i = 0; i < 8; ++i) cuts.push_back(draw.byte());
  const std::string_view stream = draw.rest();

  // The head parser alone, on a padded copy.
  const fuzz::Padded padded(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  net::HttpResponseHead head;
  const int h = net::parse_http_head(padded.size(), padded.data(), head);
  QUOVIX_FUZZ_CHECK(h == net::kHeadComplete || h == net::kHeadIncomplete ||
                    h == net::kHeadMalformed || h == net::kHeadTooManyHeaders);
  if (h == net::kHeadComplete) {
    QUOVIX_FUZZ_CHECK(head.head_length <= padded.size());
    QUOVIX_FUZZ_CHECK(head.header_count <= net::kMaxHttpHeaders);
  }

  const bool head_request = (flags & 1) != 0;
  const bool peer_closes = (flags & 2) != 0;
  const Outcome whole = run(stream, head_request, {}, peer_closes);
  const Outcome split = run(stream, head_request, cuts, peer_closes);
  QUOVIX_FUZZ_CHECK(whole == split);
  return 0;
}
