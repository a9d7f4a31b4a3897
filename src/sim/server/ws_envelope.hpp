#pragma once
// Reading the JSON text messages of WebSocket sessions: the WebSocket API request
// envelope and the market-data subscription control message.

#include <string>
#include <string_view>
#include <vector>

#include "sim/server/sim_params.hpp"

namespace quovix::sim::server {

struct ApiEnvelope {
  std::string id;  // as written, trimmed; empty when there is none
  std::string method;
  RequestParams params;  // strings unescaped, numbers and literals as written, null empty
};

// True when the text is one JSON object with a string "method" and, if present, an object
// "params" and a scalar "id". On false, out.id holds the id read before the fault, if any.
bool parse_api_envelope(std::string_view text, ApiEnvelope& out);

struct ControlMessage {
  std::string id = "null";
  std::string method;
  std::vector<std::string> params;
};

// True when the text is one JSON object whose "method" (if present) is a string and whose
// "params" (if present) is an array of strings. An absent method is left empty.
bool parse_control_message(std::string_view text, ControlMessage& out);

}  // namespace quovix::sim::server
