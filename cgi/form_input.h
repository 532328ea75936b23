// Form input: texts of url-encoded pairs split into a table of pairs that
// are decoded when a lookup needs them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "errors/failure.h"

namespace CgiLayer {

// One form field as it stands in the text it was split from (the body or the
// query string, which outlive the table), still encoded: a lookup decodes
// only what it compares or returns.
struct FormPair {
  std::string_view Name;
  std::string_view Value;
};
// Slot 0 is always empty. One slot is reserved for every "=" in the split
// texts; FormSlots counts them. Once they reach kFormSlotLimit no lookup can
// succeed, so the table is let go and only the count is kept.
extern std::vector<FormPair> FormPairs;
extern size_t FormSlots;
constexpr size_t kFormSlotLimit = 32767;

// Appends the pairs of `text` to FormPairs. Fails with a bad escape when a
// name or a value holds one, wherever it stands.
[[nodiscard]] Errors::Failure SplitPairs(std::string_view text);
// "+" becomes a blank, then each "%" and one or two hexadecimal digits one
// character; fails with a bad escape where the digits are not there, and
// leaves `decoded` empty.
[[nodiscard]] Errors::Failure UrlDecode(std::string_view text, std::string& decoded);
// The values of the field `name`, compared without regard to case, joined
// by ";" (empty where there is none). Fails with an overflow when the table
// has 32,767 slots or more.
[[nodiscard]] Errors::Failure FieldValue(std::string_view name, std::string& value);
// Upper case of the ASCII letters only, whatever the locale: field names and
// the field's command values compare in it.
std::string UpperCase(std::string text);

}  // namespace CgiLayer
