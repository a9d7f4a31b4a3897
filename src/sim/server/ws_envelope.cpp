#include "sim/server/ws_envelope.hpp"

#include <simdjson.h>

namespace quovix::sim::server {
namespace {

namespace od = simdjson::ondemand;

bool blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view t) noexcept {
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  return t;
}

std::string_view without_bom(std::string_view t) noexcept {
  if (t.size() > 2 && t.substr(0, 3) == "\xEF\xBB\xBF") t.remove_prefix(3);
  return t;
}

// First and last structural characters are the braces of one object.
bool looks_like_object(std::string_view t) noexcept {
  t = trimmed(t);
  return t.size() >= 2 && t.front() == '{' && t.back() == '}';
}

// One parser per thread: every session of a server is served on its loop thread.
od::parser& parser() {
  thread_local od::parser p;
  return p;
}

// The value's text as written: strings unescaped, containers as their raw text, null as
// empty. False when the value is malformed.
bool value_text(od::value& v, std::string& out) {
  od::json_type type;
  if (v.type().get(type) != simdjson::SUCCESS) return false;
  std::string_view raw;
  switch (type) {
    case od::json_type::string:
      if (v.get_string().get(raw) != simdjson::SUCCESS) return false;
      break;
    case od::json_type::object: {
      od::object o;
      if (v.get_object().get(o) != simdjson::SUCCESS || o.raw_json().get(raw) != simdjson::SUCCESS) return false;
      break;
    }
    case od::json_type::array: {
      od::array a;
      if (v.get_array().get(a) != simdjson::SUCCESS || a.raw_json().get(raw) != simdjson::SUCCESS) return false;
      break;
    }
    case od::json_type::null: {
      bool is_null = false;
      if (v.is_null().get(is_null) != simdjson::SUCCESS || !is_null) return false;
      out.clear();
      return true;
    }
    case od::json_type::boolean: {
      bool b = false;
      if (v.get_bool().get(b) != simdjson::SUCCESS) return false;
      raw = b ? "true" : "false";
      break;
    }
    case od::json_type::number: {
      raw = trimmed(v.raw_json_token());
      od::number n;  // reading it checks the number's grammar
      if (v.get_number().get(n) != simdjson::SUCCESS) return false;
      break;
    }
  }
  out.assign(raw);
  return true;
}

// An id: a scalar as written (a string keeps its quotes), trimmed. False for a container
// or a malformed value.
bool id_text(od::value& v, std::string& out) {
  od::json_type type;
  if (v.type().get(type) != simdjson::SUCCESS) return false;
  if (type == od::json_type::object || type == od::json_type::array) return false;
  const std::string_view kept = trimmed(v.raw_json_token());
  // Validate the scalar by reading it.
  switch (type) {
    case od::json_type::string: {
      std::string_view s;
      if (v.get_string().get(s) != simdjson::SUCCESS) return false;
      break;
    }
    case od::json_type::number: {
      od::number n;
      if (v.get_number().get(n) != simdjson::SUCCESS) return false;
      break;
    }
    case od::json_type::boolean: {
      bool b = false;
      if (v.get_bool().get(b) != simdjson::SUCCESS) return false;
      break;
    }
    default: {
      bool is_null = false;
      if (v.is_null().get(is_null) != simdjson::SUCCESS || !is_null) return false;
      break;
    }
  }
  out.assign(kept);
  return true;
}

// Walks the object's members; member(key, value) returns false to stop as malformed.
template <class Member>
bool walk_object(std::string_view text, Member&& member) {
  text = without_bom(text);
  if (!looks_like_object(text)) return false;
  const simdjson::padded_string padded(text);
  // The tree parser checks the whole text (one value, nothing after it); the on-demand
  // walk then reads the members as written.
  thread_local simdjson::dom::parser checker;
  if (checker.parse(padded).error() != simdjson::SUCCESS) return false;
  od::document doc;
  if (parser().iterate(padded).get(doc) != simdjson::SUCCESS) return false;
  od::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return false;
  for (auto field : obj) {
    od::field f;
    if (std::move(field).get(f) != simdjson::SUCCESS) return false;
    std::string_view key;
    if (f.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    od::value v = f.value();
    if (!member(key, v)) return false;
  }
  return true;
}

bool skip_value(od::value& v) {
  std::string ignored;
  return value_text(v, ignored);
}

}  // namespace

bool parse_api_envelope(std::string_view text, ApiEnvelope& out) {
  bool have_method = false;
  const bool ok = walk_object(text, [&](std::string_view key, od::value& v) {
    if (key == "id") return id_text(v, out.id);
    if (key == "method") {
      std::string_view m;
      if (v.get_string().get(m) != simdjson::SUCCESS) return false;
      out.method.assign(m);
      have_method = true;
      return true;
    }
    if (key == "params") {
      od::object params;
      if (v.get_object().get(params) != simdjson::SUCCESS) return false;
      out.params.clear();
      for (auto field : params) {
        od::field f;
        if (std::move(field).get(f) != simdjson::SUCCESS) return false;
        std::string_view name;
        if (f.unescaped_key().get(name) != simdjson::SUCCESS) return false;
        od::value pv = f.value();
        std::string value;
        if (!value_text(pv, value)) return false;
        out.params.emplace_back(std::string(name), std::move(value));
      }
      return true;
    }
    return skip_value(v);
  });
  return ok && have_method && !out.method.empty();
}

bool parse_control_message(std::string_view text, ControlMessage& out) {
  return walk_object(text, [&](std::string_view key, od::value& v) {
    if (key == "id") {
      std::string id;
      if (!id_text(v, id)) return false;
      out.id = id.empty() ? "null" : std::move(id);
      return true;
    }
    if (key == "method") {
      std::string_view m;
      if (v.get_string().get(m) != simdjson::SUCCESS) return false;
      out.method.assign(m);
      return true;
    }
    if (key == "params") {
      od::array a;
      if (v.get_array().get(a) != simdjson::SUCCESS) return false;
      out.params.clear();
      for (auto element : a) {
        std::string_view s;
        if (element.get_string().get(s) != simdjson::SUCCESS) return false;
        out.params.emplace_back(s);
      }
      return true;
    }
    return skip_value(v);
  });
}

}  // namespace quovix::sim::server
