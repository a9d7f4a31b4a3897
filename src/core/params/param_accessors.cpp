// 128 slots of four entry points each, one definition instantiated per slot index.

#include <cstring>
#include <string>
#include <utility>

#include "quovix/core/param_table.hpp"

namespace quovix {
namespace {

template <uint32_t I>
std::optional<std::string> set_slot(ParamAccess ctx, std::string_view text) {
  return ParamTable::set_from_text(*ctx.descriptors, I, ctx.block, text);
}

template <uint32_t I>
std::string format_slot(ParamAccess ctx) {
  const ParamDescriptor& d = (*ctx.descriptors)[I];
  const uint8_t* p = ctx.block + d.offset;
  switch (static_cast<ParamKind>(d.kind)) {
    case ParamKind::Bool:
      return *p != 0 ? "true" : "false";
    case ParamKind::Double: {
      double x;
      // memcpy allows an offset that is not 8-byte aligned.
      std::memcpy(&x, p, 8);
      return format_shortest(x);
    }
    case ParamKind::Int:
      break;
  }
  int64_t v;
  std::memcpy(&v, p, 8);
  return std::to_string(v);
}

template <uint32_t I>
uint64_t get_slot(ParamAccess ctx) {
  // Int and double values come back as raw bits: 1.0 gives 0x3ff0000000000000. store_slot() takes
  // the same form.
  const ParamDescriptor& d = (*ctx.descriptors)[I];
  const uint8_t* p = ctx.block + d.offset;
  if (d.kind == static_cast<uint8_t>(ParamKind::Bool)) return *p != 0 ? 1 : 0;
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

template <uint32_t I>
void store_slot(ParamAccess ctx, uint64_t raw) {
  const ParamDescriptor& d = (*ctx.descriptors)[I];
  // No bounds are checked here, unlike in set_slot(). A double's _raw field, if it has one, is
  // refreshed too.
  ParamField::store({d.offset, d.raw_offset, d.kind}, ctx.block, raw);
}

template <std::size_t... I>
constexpr std::array<ParamAccessorRow, sizeof...(I)> make_rows(std::index_sequence<I...>) {
  return {{{&set_slot<I>, &format_slot<I>, &get_slot<I>, &store_slot<I>}...}};
}

}  // namespace

// constinit forces compile-time construction, so a ParamTable built by a static initializer
// elsewhere finds the rows filled.
constinit const std::array<ParamAccessorRow, kMaxParams> param_accessors =
    make_rows(std::make_index_sequence<kMaxParams>{});

}  // namespace quovix
