/*
 * Checks properties of the record decoders on arbitrary input, with one entry point per kind of
 * input. Input that a decoder refuses is a normal outcome and gives true; false means that a
 * property did not hold, and a line on stderr says which one. The properties are agreement between
 * decoders, the same outcome when decoding is repeated, a text in refusals, and, for events, a
 * round trip through both written forms.
 */
#include "contracts/records/fuzz/fuzz_entries.h"

#include <cstdio>
#include <string>
#include <variant>

#include "contracts/json/reader.h"
#include "contracts/records/desktop_event.h"
#include "contracts/records/manifest.h"
#include "contracts/records/sidecar_messages.h"
#include "contracts/records/ui_requests.h"

namespace qen::contracts::fuzz {
namespace {

// The constant false lets a check report and fail in one `return` statement.
bool broken(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  return false;
}

// What a reply is, apart from the result record itself.
template <class Result>
int reply_kind(const RpcReply<Result>& reply) {
  // The index depends on the order of alternatives in `RpcReply`; the checks below take 2 as a
  // result, and 1 and 3 as a notification or an error.
  return static_cast<int>(reply.index());
}

template <class Result>
std::optional<ProgressParamsStep> step_of(const RpcReply<Result>& reply) {
  if (auto* s = std::get_if<ProgressParamsStep>(&reply)) return *s;
  return std::nullopt;
}

template <class Result>
std::optional<ErrorCode> code_of(const RpcReply<Result>& reply) {
  if (auto* c = std::get_if<ErrorCode>(&reply)) return *c;
  return std::nullopt;
}

}  // namespace

bool sidecar_line(std::string_view line) {
  // The same line is decoded once for each result type, because only the shape of a result may
  // depend on the method.
  const auto hash = decode_rpc_reply<HashResult>(line);
  const auto inspect = decode_rpc_reply<InspectResult>(line);
  const auto detect = decode_rpc_reply<DetectResult>(line);
  const auto discover = decode_rpc_reply<DiscoverResult>(line);
  const auto generate = decode_rpc_reply<GenerateResult>(line);

  // One match is enough, since a line that fits one method's result may be refused by the others.
  const bool is_result = hash.index() == 2 || inspect.index() == 2 || detect.index() == 2 ||
                         discover.index() == 2 || generate.index() == 2;
  if (!is_result) {
    // Not a result for any method: the line means the same to every method.
    const int k = reply_kind(hash);
    if (reply_kind(inspect) != k || reply_kind(detect) != k || reply_kind(discover) != k ||
        reply_kind(generate) != k)
      return broken("a non-result line decoded differently for different methods");
    // Replies that hold neither a step nor a code give nullopt on both sides and so compare equal.
    if (step_of(hash) != step_of(generate) || code_of(hash) != code_of(generate))
      return broken("a notification or error decoded to different values");
  } else {
    // A result line is never also a notification or an error reply.
    for (int k : {reply_kind(hash), reply_kind(inspect), reply_kind(detect), reply_kind(discover),
                  reply_kind(generate)})
      if (k == 1 || k == 3) return broken("a result line decoded as a notification or an error");
    // Classifies the parsed line independently of the typed decoders, so the two paths have to
    // agree.
    if (auto value = json::parse(line); !value || classify_rpc_message(*value) != RpcMessageKind::Result)
      return broken("a decoded result was not classified as a result");
  }
  return true;
}

bool ui_request(std::string_view input) {
  // The first line is the command name and the rest is the JSON body: "x\n{}" gives command "x"
  // and body "{}". Without a line break the whole input is the command and the body is empty.
  const auto newline = input.find('\n');
  const std::string_view command = input.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);
  auto value = json::parse(body);
  if (!value) return true;
  auto first = decode_command_request(command, *value);
  auto second = decode_command_request(command, *value);
  // Comparing the outcomes first is what makes it valid to use `second` below: it then holds a
  // value or an error just as `first` does.
  if (first.has_value() != second.has_value()) return broken("decoding is not deterministic");
  if (!first) {
    if (first.error().text.empty()) return broken("a refusal without a text");
    if (first.error() != second.error()) return broken("a refusal changed between two decodings");
    return true;
  }
  if (*first != *second) return broken("a decoded request changed between two decodings");
  return true;
}

bool manifest(std::string_view document) {
  auto first = deserialize_manifest(document);
  auto second = deserialize_manifest(document);
  if (first.has_value() != second.has_value()) return broken("reading is not deterministic");
  if (!first) {
    // Only the presence of a text is checked for refusals here; the two errors are not compared
    // with each other.
    if (first.error().text.empty()) return broken("a refusal without a text");
    return true;
  }
  if (*first != *second) return broken("a manifest read differently twice");
  return true;
}

bool desktop_event(std::string_view text) {
  auto event = read_desktop_event(text);
  if (!event) {
    if (event.error().text.empty()) return broken("a refusal without a text");
    return true;
  }
  const std::string compact = serialize_desktop_event_compact(*event);
  auto from_compact = read_desktop_event(compact);
  // The failure test comes first, because `*from_compact` may be read only when the event was
  // decoded.
  if (!from_compact || *from_compact != *event) return broken("the compact form does not read back");
  auto from_pretty = read_desktop_event(serialize_desktop_event_pretty(*event));
  if (!from_pretty || *from_pretty != *event) return broken("the pretty form does not read back");
  // Writes the reread event once more and compares bytes, which also catches differences in the
  // text that equality of events would not show.
  if (serialize_desktop_event_compact(*from_compact) != compact)
    return broken("the compact form is not stable");
  return true;
}

}  // namespace qen::contracts::fuzz
