/*
 * Checks the request-head parser against itself. The input is parsed whole, an accepted head is
 * parsed again without its leftover, and then prefixes of the input are parsed and compared with
 * the whole answer. The first broken invariant is printed and ends the check with false.
 */
#include "egress/proxy/fuzz/fuzz_entries.h"

#include <cstdio>
#include <string>
#include <variant>

#include "egress/proxy/request_head.h"

namespace qen::proxy::fuzz {
namespace {

// Returns false in every case, so a check can report and fail in one statement.
bool broken(const char* what, std::string_view input) {
  std::fprintf(stderr, "fuzz invariant broken: %s (input %zu bytes)\n", what, input.size());
  return false;
}

bool same_head(const RequestHead& a, const RequestHead& b) {
  return a.method == b.method && a.target == b.target && a.minor_version == b.minor_version &&
         a.headers == b.headers && a.leftover == b.leftover;
}

// The prefixes worth trying: all of them for a short input, else every line end and an even spread.
bool worth_trying(std::string_view input, std::size_t k) {
  if (input.size() <= 512) return true;
  // An input of 1000 bytes gives a step of 1000 / 256 + 1 = 4, so 250 evenly spread prefixes are
  // tried besides those at line ends.
  if (k % (input.size() / 256 + 1) == 0) return true;
  // A prefix of length k ends before input[k], so these tests cut both just before and just after
  // each CR or LF. The caller keeps k below the size, which keeps input[k] in range.
  return input[k] == '\r' || input[k] == '\n' || (k > 0 && (input[k - 1] == '\r' || input[k - 1] == '\n'));
}

}  // namespace

bool request_head(std::string_view input) {
  const HeadParse whole = parse_request_head(input);
  if (const auto* head = std::get_if<RequestHead>(&whole)) {
    if (head->method.empty() || head->target.empty()) return broken("a head without method or target", input);
    if (head->headers.size() > kHeadMaxHeaders) return broken("more headers than the limit", input);
    if (head->leftover.size() > input.size() || !input.ends_with(head->leftover))
      return broken("the leftover is not the end of the input", input);
    const std::string_view used = input.substr(0, input.size() - head->leftover.size());
    const HeadParse alone = parse_request_head(used);
    const auto* again = std::get_if<RequestHead>(&alone);
    if (!again || !again->leftover.empty()) return broken("the head alone does not parse to a head", input);
    // The second parse saw no bytes after the head, so the leftover is cleared before comparing.
    RequestHead expect = *head;
    expect.leftover.clear();
    if (!same_head(*again, expect)) return broken("the head alone parses to another head", input);
  }

  for (std::size_t k = 0; k < input.size(); ++k) {
    if (!worth_trying(input, k)) continue;
    const HeadParse prefix = parse_request_head(input.substr(0, k));
    // An undecided prefix fits any answer for the whole input.
    if (std::holds_alternative<HeadIncomplete>(prefix)) continue;
    if (const auto* status = std::get_if<ProxyStatus>(&prefix)) {
      const auto* later = std::get_if<ProxyStatus>(&whole);
      if (!later || *later != *status)
        return broken("a refused prefix is not refused the same way in full", input);
      continue;
    }
    const auto& early = std::get<RequestHead>(prefix);
    const auto* later = std::get_if<RequestHead>(&whole);
    if (!later) return broken("a complete prefix head is not a head in full", input);
    RequestHead cut = *later;
    // Take 100 bytes of which the full head leaves 30, so it ends at 70. A prefix of 80 must leave
    // 30 - 20 = 10, while one of 60 cannot hold the head, as 30 < 40. The test also keeps the
    // subtraction below from wrapping.
    if (cut.leftover.size() < input.size() - k)
      return broken("a prefix head ends after the full head", input);
    cut.leftover.resize(cut.leftover.size() - (input.size() - k));
    if (!same_head(early, cut)) return broken("a prefix head differs from the full head", input);
  }
  return true;
}

}  // namespace qen::proxy::fuzz
