// The rows of a reader table (a record's members, each read one way from an answer) name
// their member by a member pointer, so that the compiler checks the member and that the
// row's kind can write the member's type; the walker then writes at the member's offset.
//   template <Kind K, class M> struct Takes : std::bool_constant<...> {};  // per table family
//   #define FIELD(key, kind, member) {key, Kind::kind, ROW_OFFSET(Takes, Kind::kind, R, member)},
//   FIELD("name", Text, name)                 // one row vocabulary: key, kind, member
#pragma once

#include <cstddef>
#include <type_traits>

namespace wirelane::rows {

// The member's offset, once the family's Takes<kind, member type> accepts the row.
template <template <auto, class> class Takes, auto kKind, class Record, class Member>
constexpr size_t CheckedOffset(Member Record::*, size_t offset) {
  static_assert(Takes<kKind, Member>::value, "the row's kind cannot write this member's type");
  return offset;
}

template <class T, size_t... kWidths>
inline constexpr bool kIntegerOf = (std::is_integral_v<T> || std::is_enum_v<T>) && ((sizeof(T) == kWidths) || ...);

template <class T, class Char>
inline constexpr bool kInlineTextOf = std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, Char>;

}  // namespace wirelane::rows

// A member of the row's record R (a nested one as outer, member).
#define ROW_OFFSET(Takes, kind, R, member) \
  ::wirelane::rows::CheckedOffset<Takes, kind>(&R::member, offsetof(R, member))
#define ROW_OFFSET_IN(Takes, kind, R, outer, member)                                                    \
  ::wirelane::rows::CheckedOffset<Takes, kind>(&std::remove_cvref_t<decltype(std::declval<R&>().outer)>::member, \
                                               offsetof(R, outer.member))
