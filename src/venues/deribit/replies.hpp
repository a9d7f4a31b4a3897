#pragma once
// Deribit JSON-RPC replies on the private connection: the header (id, error object, send
// time) and what the request returned (an order, the auth tokens, an element count or an
// integer), read in place from the frame the private handler already parsed; and the error
// object of the REST cancel-all replies. The frame readers never fail: what they cannot
// read stays at its initial value. Venue thread only; the frame path allocates nothing.

#include <cstddef>
#include <cstdint>
#include <string>

#include <simdjson.h>

#include "venues/deribit/private_frame.hpp"

namespace quovix::venues::deribit {

// A private frame without "method": its id (counted in replies; a frame without one is
// counted in ignored and keeps its kind), "usOut", then the error object (status
// ErrorReply, "result" unread) or the result.
PrivateFrameResult parse_rpc_reply(RpcStats& stats, simdjson::ondemand::object& root,
                                   PrivateFrameResult initial) noexcept;

// A "result" object: an "order" object (buy, sell, edit), else the object itself when it
// has a string "order_id" (cancel), else the tokens of public/auth.
void read_rpc_result(simdjson::ondemand::object& result, PrivateFrameResult& out) noexcept;
// One order object; present is set before any member is read.
void read_reply_order(simdjson::ondemand::object& order, RpcOrderResult& out) noexcept;

// The outcome of a REST cancel-all body.
struct RpcReplyStatus {
  bool ok = false;  // a "result" member was present
  int64_t code = 0;
  std::string message;
  std::string reason;
};

// True with ok for a body with "result" (any value); true with code, message and reason
// for an error object with an integer "code"; false for everything else (an empty body,
// a root that is not an object, an error without a readable code). Copies the body and
// parses it with a parser of its own: the kill switch's path, not the frame path. A
// failed allocation is a false result.
bool parse_error_reason(std::size_t length, const char* body, RpcReplyStatus& out) noexcept;

}  // namespace quovix::venues::deribit
