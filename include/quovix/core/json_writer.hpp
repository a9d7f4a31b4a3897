#pragma once
// Bounded JSON text writer for request and subscription messages. It appends into
// the caller's buffer, never allocates and never writes past capacity: the first
// write that does not fit clears ok() and every later write is dropped, so callers
// build the whole message and check ok() once before sending.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quovix {

class JsonWriter {
 public:
  // length and depth describe text the caller already put in the buffer
  // (say, a fixed prefix that opens an object and an array).
  JsonWriter(char* buffer, std::size_t capacity, std::size_t length = 0,
             int32_t depth = 0) noexcept;

  JsonWriter& begin_object() noexcept;
  JsonWriter& begin_array() noexcept;
  JsonWriter& end_object() noexcept;
  JsonWriter& end_array() noexcept;
  JsonWriter& key(std::string_view name) noexcept;
  JsonWriter& string_value(std::string_view text) noexcept;
  JsonWriter& int_value(int64_t v) noexcept;
  JsonWriter& bool_value(bool v) noexcept;
  // A ',' unless this is the first element; for callers that append the element
  // themselves (with write_escaped, for one). Ignores a pending key on purpose.
  JsonWriter& comma() noexcept;
  // The quoted, escaped text with no separator before it.
  JsonWriter& write_escaped(std::string_view text) noexcept;
  // Text that already is JSON (a number the caller formatted), after the usual separator;
  // all or nothing.
  JsonWriter& raw_value(std::string_view text) noexcept {
    separator();
    put(text.data(), text.size());
    return *this;
  }
  // Drops the text: the next write lands at the buffer's first byte, as on a new writer.
  void reset() noexcept {
    length_ = 0;
    ok_ = true;
    first_ = true;
    after_key_ = false;
    depth_ = 0;
  }

  const char* data() const noexcept { return buffer_; }
  std::size_t size() const noexcept { return length_; }
  bool ok() const noexcept { return ok_; }
  std::string_view view() const noexcept { return {buffer_, length_}; }
  int32_t depth() const noexcept { return depth_; }

 private:
  void separator() noexcept;
  bool put(char c) noexcept;
  bool put(const char* p, std::size_t n) noexcept;
  JsonWriter& close(char c) noexcept;

  char* buffer_;
  std::size_t capacity_;
  std::size_t length_;
  bool ok_;
  bool first_;
  bool after_key_;
  int32_t depth_;
};

static_assert(sizeof(std::size_t) == 8, "capacity and length are 64-bit");

// Inline: a request is a few dozen of these, each a handful of bytes.
inline bool JsonWriter::put(char c) noexcept {
  if (!ok_) return false;
  if (length_ == capacity_) {
    ok_ = false;
    return false;
  }
  buffer_[length_++] = c;
  return true;
}

// All or nothing.
inline bool JsonWriter::put(const char* p, std::size_t n) noexcept {
  if (!ok_) return false;
  if (capacity_ - length_ < n) {
    ok_ = false;
    return false;
  }
  if (n != 0) std::memcpy(buffer_ + length_, p, n);
  length_ += n;
  return true;
}

}  // namespace quovix
