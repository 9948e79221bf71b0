#pragma once

// The JSON-RPC 2.0 messages exchanged with the viewer generator (the sidecar) over its standard input and
// output, one JSON text per line.
//
// Outgoing: `SidecarRequest` with one of five parameter records, written by `serialize_sidecar_request`
// byte for byte (compact, members in a fixed order, "acceptMissing" left out when not set).
//
// Incoming: `classify_rpc_message` tells a notification, a result and an error reply apart by which of the
// member names "method", "result" and "error" the object has; the readers then take the record apart
// strictly (unknown members, missing members, wrong types, unknown spellings and a bad report hash all
// refuse the whole message). `decode_rpc_reply` does the whole job for one line.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contracts/core/error_code.h"
#include "contracts/core/patterns.h"

namespace qen::json {
class Value;
}

namespace qen::contracts {

// Whether "path" is a report package or a single report document.
enum class InspectResultKind : std::uint8_t { Package, Document };
// The step a "progress" notification reports.
enum class ProgressParamsStep : std::uint8_t {
  LoadingReport,
  LoadingTaxonomy,
  BuildingViewer,
  WritingViewer
};

std::string_view to_string(InspectResultKind kind);   // "package", "document"
std::string_view to_string(ProgressParamsStep step);  // "loadingReport", ...

// ---- Requests -------------------------------------------------------------------------------------------

struct HashParams {
  std::string path{};
  friend bool operator==(const HashParams&, const HashParams&) = default;
};

struct InspectParams {
  InspectResultKind kind = InspectResultKind::Package;
  std::string path{};
  friend bool operator==(const InspectParams&, const InspectParams&) = default;
};

struct DetectParams {
  InspectResultKind kind = InspectResultKind::Package;
  std::string path{};
  std::string report_path{};
  friend bool operator==(const DetectParams&, const DetectParams&) = default;
};

struct DiscoverParams {
  std::string cache_dir{};
  InspectResultKind kind = InspectResultKind::Package;
  std::string path{};
  std::string report_path{};
  std::vector<std::string> taxonomy_packages{};
  friend bool operator==(const DiscoverParams&, const DiscoverParams&) = default;
};

struct GenerateParams {
  std::optional<bool> accept_missing{};  // left out of the request when not set
  std::string cache_dir{};
  InspectResultKind kind = InspectResultKind::Package;
  std::string output_dir{};
  std::string path{};
  std::string report_path{};
  std::vector<std::string> taxonomy_packages{};
  friend bool operator==(const GenerateParams&, const GenerateParams&) = default;
};

using SidecarParams = std::variant<InspectParams, HashParams, DetectParams, DiscoverParams, GenerateParams>;

struct SidecarRequest {
  std::uint64_t id = 1;
  SidecarParams params{};
};

// The method name of a request: "inspect", "hash", "detect", "discover" or "generate".
std::string_view method_name(const SidecarParams& params);

// Appends the request's compact JSON text to `out`, without the line feed that ends the line:
//   {"method":"hash","id":1,"jsonrpc":"2.0","params":{"path":"..."}}
// Strings get the standard JSON escapes only (quote, backslash, \b \f \n \r \t, \u00xx for the other
// controls); the solidus and non-ASCII characters are written unchanged. A byte that is not part of valid
// UTF-8 is written as U+FFFD so that the line is always valid UTF-8 JSON.
void serialize_sidecar_request(const SidecarRequest& request, std::string& out);

// ---- Incoming records -----------------------------------------------------------------------------------

struct ReportRef {
  std::string path{};
  friend bool operator==(const ReportRef&, const ReportRef&) = default;
};

struct MissingResource {
  std::string cache_path{};
  std::string url{};
  friend bool operator==(const MissingResource&, const MissingResource&) = default;
};

struct HashResult {
  ReportPackageHash report_package_hash;
  friend bool operator==(const HashResult&, const HashResult&) = default;
};

struct InspectResult {
  InspectResultKind kind = InspectResultKind::Package;
  std::vector<ReportRef> reports{};
  friend bool operator==(const InspectResult&, const InspectResult&) = default;
};

struct DetectResult {
  std::vector<std::string> entrypoints{};
  friend bool operator==(const DetectResult&, const DetectResult&) = default;
};

struct DiscoverResult {
  std::vector<MissingResource> missing{};
  friend bool operator==(const DiscoverResult&, const DiscoverResult&) = default;
};

struct GenerateResult {
  std::vector<MissingResource> missing{};
  std::optional<std::string> title{};  // absent or null: no title
  std::vector<std::string> viewer_files{};
  friend bool operator==(const GenerateResult&, const GenerateResult&) = default;
};

// Why an incoming message was refused. The text is for diagnostics only; the exchange treats every
// refused message alike.
struct MessageRefused {
  std::string text{};
};

enum class RpcMessageKind : std::uint8_t { Notification, Result, Error, Unrecognised };

// Looks only at which of "method", "result" and "error" are present (null values count as present).
// Exactly one of them decides the kind; none, two or three give `Unrecognised`, and so does a value
// that is not an object.
RpcMessageKind classify_rpc_message(const json::Value& message);

// {"jsonrpc":"2.0","method":"progress","params":{"step":...}} -> the step.
std::expected<ProgressParamsStep, MessageRefused> read_progress_notification(const json::Value& message);

// {"jsonrpc":"2.0","id":<u64>,"result":T} -> T. The id must be well formed but is not compared with the
// request's. Defined for HashResult, InspectResult, DetectResult, DiscoverResult and GenerateResult.
template <class Result>
std::expected<Result, MessageRefused> read_result_envelope(const json::Value& message);

// {"error":{"code":<i64>,"data":{"errorCode":...},"message":"..."},"id":<u64>,"jsonrpc":"2.0"} -> the
// errorCode of the data.
std::expected<ErrorCode, MessageRefused> read_error_response(const json::Value& message);

// The result record that belongs to each request's parameters.
template <class Params>
struct SidecarResultOf;
template <>
struct SidecarResultOf<HashParams> {
  using type = HashResult;
};
template <>
struct SidecarResultOf<InspectParams> {
  using type = InspectResult;
};
template <>
struct SidecarResultOf<DetectParams> {
  using type = DetectResult;
};
template <>
struct SidecarResultOf<DiscoverParams> {
  using type = DiscoverResult;
};
template <>
struct SidecarResultOf<GenerateParams> {
  using type = GenerateResult;
};

// What one incoming line turned out to be.
struct RpcInvalid {
  std::string text{};  // diagnostics only
};
template <class Result>
using RpcReply = std::variant<RpcInvalid, ProgressParamsStep, Result, ErrorCode>;

// Reads one line (already cut, trailing CR/LF removed) as exactly one JSON value with optional JSON
// whitespace around it, requires an object, classifies it and reads the matching record: a progress
// step, the method's result, the error reply's code, or invalid.
template <class Result>
RpcReply<Result> decode_rpc_reply(std::string_view line);

}  // namespace qen::contracts
