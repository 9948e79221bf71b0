/*
 * Writes requests to the sidecar and decodes the lines it sends back. A request is a variant of
 * parameter records, and the alternative it holds decides both the method name and the "params"
 * object. An incoming line is parsed, classified by its member names and passed to one of three
 * envelope readers, which read the nested records through read_json overloads. A failure on that
 * path ends as a text in MessageRefused or RpcInvalid. The functions keep no state between calls,
 * so matching a reply to its request is left to the caller.
 */
#include "contracts/records/sidecar_messages.h"

#include <array>
#include <type_traits>
#include <utility>

#include "contracts/json/reader.h"
#include "contracts/json/value.h"
#include "contracts/json/writer.h"
#include "contracts/records/spellings.h"

namespace qen::contracts {
namespace {

// The only value of the "jsonrpc" member and of a notification's "method".
enum class JsonRpcVersion : std::uint8_t { V2_0 };
// Classification looks only at whether "method" is present; reading its value into this enum is
// what refuses other names, so a notification with the method "status" fails here.
enum class ProgressNotificationMethod : std::uint8_t { Progress };

}  // namespace
}  // namespace qen::contracts

namespace qen::json {
// The specialisations must stand in qen::json, where the primary template lives, and before the
// readers below that use these enums, because a specialisation has to be declared before its first
// use.
template <>
struct EnumSpellings<contracts::JsonRpcVersion> {
  // One spelling for each enumerator, in enumerator order.
  static constexpr std::array<std::string_view, 1> names{"2.0"};
};
template <>
struct EnumSpellings<contracts::ProgressNotificationMethod> {
  static constexpr std::array<std::string_view, 1> names{"progress"};
};
}  // namespace qen::json

namespace qen::contracts {

std::string_view to_string(InspectResultKind kind) { return json::spelling(kind); }
std::string_view to_string(ProgressParamsStep step) { return json::spelling(step); }

// ---- Requests -------------------------------------------------------------------------------------------

namespace {

// One params_value overload exists for each alternative of SidecarParams;
// serialize_sidecar_request picks among them with std::visit. Members are added in the order in
// which they are to appear in the text, so moving an add call changes the bytes sent.
json::Value params_value(const HashParams& p) { return json::ObjectBuilder().add("path", p.path).build(); }

json::Value params_value(const InspectParams& p) {
  return json::ObjectBuilder().add("kind", p.kind).add("path", p.path).build();
}

json::Value params_value(const DetectParams& p) {
  return json::ObjectBuilder()
      .add("kind", p.kind)
      .add("path", p.path)
      .add("reportPath", p.report_path)
      .build();
}

// The package list is added unconditionally, so "taxonomyPackages" is present even when there are
// no packages.
json::Value params_value(const DiscoverParams& p) {
  return json::ObjectBuilder()
      .add("cacheDir", p.cache_dir)
      .add("kind", p.kind)
      .add("path", p.path)
      .add("reportPath", p.report_path)
      .add("taxonomyPackages", p.taxonomy_packages)
      .build();
}

// "acceptMissing" has three states: unset leaves the member out, while true and false are both
// written. An explicit false is therefore not the same request as an unset value.
json::Value params_value(const GenerateParams& p) {
  return json::ObjectBuilder()
      .add_optional("acceptMissing", p.accept_missing)
      .add("cacheDir", p.cache_dir)
      .add("kind", p.kind)
      .add("outputDir", p.output_dir)
      .add("path", p.path)
      .add("reportPath", p.report_path)
      .add("taxonomyPackages", p.taxonomy_packages)
      .build();
}

}  // namespace

// The visitor has one overload for each alternative, so a new parameter record without a name here
// does not compile. The returned views refer to string literals and stay valid after the request
// is gone.
std::string_view method_name(const SidecarParams& params) {
  struct Name {
    std::string_view operator()(const InspectParams&) const { return "inspect"; }
    std::string_view operator()(const HashParams&) const { return "hash"; }
    std::string_view operator()(const DetectParams&) const { return "detect"; }
    std::string_view operator()(const DiscoverParams&) const { return "discover"; }
    std::string_view operator()(const GenerateParams&) const { return "generate"; }
  };
  return std::visit(Name{}, params);
}

// Text already in the output string is kept, so a caller that reuses a buffer has to clear it
// first.
void serialize_sidecar_request(const SidecarRequest& request, std::string& out) {
  // "method" and "params" come from the same variant and so cannot disagree. The order method, id,
  // jsonrpc, params is part of the fixed text and is not alphabetical.
  json::Value message =
      json::ObjectBuilder()
          .add_value("method", json::Value::string(std::string(method_name(request.params))))
          .add_value("id", json::Value::unsigned_integer(request.id))
          .add_value("jsonrpc", json::Value::string("2.0"))
          .add_value("params", std::visit([](const auto& p) { return params_value(p); }, request.params))
          .build();
  // A byte that is not part of valid UTF-8 (a Linux path may hold one) is written as U+FFFD.
  out += json::write_compact_lossy(message);
}

// ---- Incoming records -----------------------------------------------------------------------------------

namespace {

// Strict rules: a member that the records below do not name refuses the whole message, so a field
// added on the sidecar's side must be added here too.
constexpr const json::RecordRules& rules = json::ipc_rules;

}  // namespace

// Record readers, found by argument-dependent lookup from the generic readers.
std::expected<ReportRef, json::ReadError> read_json(const json::Value& v, std::type_identity<ReportRef>) {
  // The record is filled in place and dropped on an error, so a half-read one never reaches the
  // caller. The readers below follow the same pattern.
  ReportRef out;
  auto done = json::RecordReader(v, "ReportRef", rules).required("path", out.path).finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<MissingResource, json::ReadError> read_json(const json::Value& v,
                                                          std::type_identity<MissingResource>) {
  // Used for the elements of "missing" in both the discover and the generate result; one element
  // without its "url" refuses the whole reply.
  MissingResource out;
  auto done = json::RecordReader(v, "MissingResource", rules)
                  .required("cachePath", out.cache_path)
                  .required("url", out.url)
                  .finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<HashResult, json::ReadError> read_json(const json::Value& v, std::type_identity<HashResult>) {
  // Starts empty, so no placeholder hash is needed. The dereference in the return relies on the
  // check before it, since a missing or malformed hash has returned by then.
  std::optional<ReportPackageHash> hash;
  auto done = json::RecordReader(v, "HashResult", rules).required("reportPackageHash", hash).finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return HashResult{std::move(*hash)};
}

std::expected<InspectResult, json::ReadError> read_json(const json::Value& v,
                                                        std::type_identity<InspectResult>) {
  // The kind starts as Package, but that default cannot leak out: "kind" is required, so a reply
  // without it is an error.
  InspectResult out;
  auto done = json::RecordReader(v, "InspectResult", rules)
                  .required("kind", out.kind)
                  .required("reports", out.reports)
                  .finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<DetectResult, json::ReadError> read_json(const json::Value& v,
                                                       std::type_identity<DetectResult>) {
  DetectResult out;
  auto done = json::RecordReader(v, "DetectResult", rules).required("entrypoints", out.entrypoints).finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<DiscoverResult, json::ReadError> read_json(const json::Value& v,
                                                         std::type_identity<DiscoverResult>) {
  DiscoverResult out;
  auto done = json::RecordReader(v, "DiscoverResult", rules).required("missing", out.missing).finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<GenerateResult, json::ReadError> read_json(const json::Value& v,
                                                         std::type_identity<GenerateResult>) {
  // "missing" and "viewerFiles" must both be present, and no rule here ties one to the other. A
  // caller has to look at both lists to know what was generated and what was lacking.
  GenerateResult out;
  auto done = json::RecordReader(v, "GenerateResult", rules)
                  .required("missing", out.missing)
                  .optional("title", out.title)
                  .required("viewerFiles", out.viewer_files)
                  .finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

namespace {

// This record and the two after it exist only to take nested objects apart; their contents leave
// this file as a plain step or error code. The initial step is a placeholder that the required
// member overwrites.
struct ProgressParams {
  ProgressParamsStep step = ProgressParamsStep::LoadingReport;
};

struct RpcErrorData {
  ErrorCode error_code{};
};

struct RpcError {
  RpcErrorData data;
};

// The overloads for these local records sit in the same unnamed namespace as the types.
// Argument-dependent lookup reaches them through the template argument of std::type_identity, so
// type and reader must stay in one namespace.
std::expected<ProgressParams, json::ReadError> read_json(const json::Value& v,
                                                         std::type_identity<ProgressParams>) {
  ProgressParams out;
  auto done = json::RecordReader(v, "ProgressParams", rules).required("step", out.step).finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<RpcErrorData, json::ReadError> read_json(const json::Value& v,
                                                       std::type_identity<RpcErrorData>) {
  RpcErrorData out;
  auto done = json::RecordReader(v, "RpcErrorData", rules).required("errorCode", out.error_code).finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// "code" and "message" are read to enforce their presence and type, and then dropped; only the
// errorCode inside "data" is kept. JSON-RPC lets an error omit "data", but such an error is
// refused here.
std::expected<RpcError, json::ReadError> read_json(const json::Value& v, std::type_identity<RpcError>) {
  RpcError out;
  std::int64_t code = 0;
  std::string message;
  auto done = json::RecordReader(v, "RpcError", rules)
                  .required("code", code)
                  .required("data", out.data)
                  .required("message", message)
                  .finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace

RpcMessageKind classify_rpc_message(const json::Value& message) {
  if (!message.is_object()) return RpcMessageKind::Unrecognised;
  const bool method = message.contains("method");
  const bool result = message.contains("result");
  const bool error = message.contains("error");
  // The three tests exclude one another, so their order does not matter. For
  // {"result":1,"error":null} both result and error are true, no test matches, and the message is
  // Unrecognised.
  if (method && !result && !error) return RpcMessageKind::Notification;
  if (result && !method && !error) return RpcMessageKind::Result;
  if (error && !method && !result) return RpcMessageKind::Error;
  return RpcMessageKind::Unrecognised;
}

namespace {

// Keeps only the text of the error, because callers of the envelope readers get a reason for
// diagnostics and nothing to branch on.
MessageRefused refused(json::ReadError e) { return MessageRefused{std::move(e.text)}; }

}  // namespace

std::expected<ProgressParamsStep, MessageRefused> read_progress_notification(const json::Value& message) {
  // The version and the method are read only to be checked: each enum has a single spelling, so
  // any other text fails the read. An "id" in a notification is refused too, as an unknown member.
  JsonRpcVersion version{};
  ProgressNotificationMethod method{};
  ProgressParams params;
  auto done = json::RecordReader(message, "ProgressNotification", rules)
                  .required("jsonrpc", version)
                  .required("method", method)
                  .required("params", params)
                  .finish();
  if (!done) return std::unexpected(refused(std::move(done.error())));
  return params.step;
}

template <class Result>
std::expected<Result, MessageRefused> read_result_envelope(const json::Value& message) {
  JsonRpcVersion version{};
  std::uint64_t id = 0;
  // Held in an optional so that a Result needs no default value; it is dereferenced only after the
  // reader has succeeded.
  std::optional<Result> result;
  auto done = json::RecordReader(message, "ResultEnvelope", rules)
                  .required("jsonrpc", version)
                  .required("id", id)
                  .required("result", result)
                  .finish();
  if (!done) return std::unexpected(refused(std::move(done.error())));
  return std::move(*result);
}

// The template is defined in this source file, so other files can link only against the
// instantiations listed here. A new result type needs its own line.
template std::expected<HashResult, MessageRefused> read_result_envelope<HashResult>(const json::Value&);
template std::expected<InspectResult, MessageRefused> read_result_envelope<InspectResult>(const json::Value&);
template std::expected<DetectResult, MessageRefused> read_result_envelope<DetectResult>(const json::Value&);
template std::expected<DiscoverResult, MessageRefused> read_result_envelope<DiscoverResult>(
    const json::Value&);
template std::expected<GenerateResult, MessageRefused> read_result_envelope<GenerateResult>(
    const json::Value&);

std::expected<ErrorCode, MessageRefused> read_error_response(const json::Value& message) {
  RpcError error;
  // The id is required to be a u64 and is then dropped. JSON-RPC allows a null id in an error
  // reply to a request that could not be read; such a reply is refused here.
  std::uint64_t id = 0;
  JsonRpcVersion version{};
  auto done = json::RecordReader(message, "ErrorResponse", rules)
                  .required("error", error)
                  .required("id", id)
                  .required("jsonrpc", version)
                  .finish();
  if (!done) return std::unexpected(refused(std::move(done.error())));
  return error.data.error_code;
}

template <class Result>
RpcReply<Result> decode_rpc_reply(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return RpcInvalid{std::move(value.error().text)};
  // classify_rpc_message would also turn a non-object away, but as Unrecognised; testing first
  // gives the diagnostics a more exact text.
  if (!value->is_object()) return RpcInvalid{"the message is not an object"};
  // The kind rests on member names alone, so the chosen reader can still refuse the message.
  // {"result":{}} is classified as a Result and then fails for its missing members.
  switch (classify_rpc_message(*value)) {
    // Neither this case nor the error case uses Result, so such lines decode alike whichever
    // method is pending.
    case RpcMessageKind::Notification: {
      auto step = read_progress_notification(*value);
      if (!step) return RpcInvalid{std::move(step.error().text)};
      return *step;
    }
    case RpcMessageKind::Result: {
      auto result = read_result_envelope<Result>(*value);
      if (!result) return RpcInvalid{std::move(result.error().text)};
      // Index 2 is the place of Result in RpcReply, after RpcInvalid and ProgressParamsStep.
      // Reordering the variant means changing this number; the other returns choose their
      // alternative by type.
      return RpcReply<Result>(std::in_place_index<2>, std::move(*result));
    }
    case RpcMessageKind::Error: {
      auto code = read_error_response(*value);
      if (!code) return RpcInvalid{std::move(code.error().text)};
      return *code;
    }
    // Named instead of covered by a default label, so that compilers which check switches over
    // enums can point out a kind added later. It falls through to the common refusal below.
    case RpcMessageKind::Unrecognised:
      break;
  }
  return RpcInvalid{"the message is neither a notification, a result nor an error"};
}

// Each of these also instantiates the matching read_result_envelope; the earlier list serves
// callers that use the envelope reader directly. A sixth method needs a line here before other
// files can decode its replies.
template RpcReply<HashResult> decode_rpc_reply<HashResult>(std::string_view);
template RpcReply<InspectResult> decode_rpc_reply<InspectResult>(std::string_view);
template RpcReply<DetectResult> decode_rpc_reply<DetectResult>(std::string_view);
template RpcReply<DiscoverResult> decode_rpc_reply<DiscoverResult>(std::string_view);
template RpcReply<GenerateResult> decode_rpc_reply<GenerateResult>(std::string_view);

}  // namespace qen::contracts
