#pragma once
// The fixed texts of an enumeration's values in one constexpr table: each row holds a value, its display
// text and its debug name, rows in the order of the values (0, 1, 2, ...), so that one lookup by ordinal
// gives either text. A value outside the table (a cast of some other number) gives the fallback's row.
//
//   constexpr auto kHostErrorNames = text::enum_names<HostError>(HostError::Malformed, {
//       {HostError::Scheme, "only http and https are allowed", "Scheme"},
//       ...});
//   static_assert(kHostErrorNames.complete(HostError::Localhost));
//   std::string_view to_string(HostError e) { return kHostErrorNames.text(e); }

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

namespace qen::text {

template <class E>
struct EnumName {
  E value;
  std::string_view text;   // the display text
  std::string_view debug;  // the name of the value in code
};

template <class E, std::size_t N>
requires std::is_enum_v<E>
class EnumNames {
 public:
  constexpr EnumNames(E fallback, const std::array<EnumName<E>, N>& rows)
      : fallback_(fallback), rows_(rows) {}

  constexpr const EnumName<E>& row(E e) const {
    const auto i = static_cast<std::size_t>(e);
    return i < N ? rows_[i] : rows_[static_cast<std::size_t>(fallback_)];
  }
  constexpr std::string_view text(E e) const { return row(e).text; }
  constexpr std::string_view debug(E e) const { return row(e).debug; }

  // Row i holds the value i for every i, the last row holds `last` and the fallback has a row: a table
  // that lost or misplaced a value fails this (checked by a static_assert beside each table).
  constexpr bool complete(E last) const {
    for (std::size_t i = 0; i < N; ++i)
      if (static_cast<std::size_t>(rows_[i].value) != i) return false;
    return N > 0 && rows_[N - 1].value == last && static_cast<std::size_t>(fallback_) < N;
  }

 private:
  E fallback_;
  std::array<EnumName<E>, N> rows_;
};

template <class E, std::size_t N>
constexpr EnumNames<E, N> enum_names(E fallback, const EnumName<E> (&rows)[N]) {
  return EnumNames<E, N>(fallback, std::to_array(rows));
}

}  // namespace qen::text
