/*
 * Pins the exact text of JSON-RPC requests written for the sidecar and how strictly its reply
 * lines are read. The request tests compare complete output, so member order, escaping and the
 * handling of unset values are all part of the contract. The reply tests pass one line to
 * decode_rpc_reply, templated on the expected result record, and check which alternative of the
 * returned variant holds: a progress step, an error code, the result or RpcInvalid. Classification
 * by member presence is tested separately on parsed values. The tests share no state and can run
 * in any order.
 */
#include "contracts/records/sidecar_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contracts/json/reader.h"

namespace qen::contracts {
namespace {

// The buffer starts empty because serialize_sidecar_request appends to it, so the return value is
// exactly one request. Callers that leave out id get 1, which is the id in their expected texts.
std::string serialized(SidecarParams params, std::uint64_t id = 1) {
  std::string out;
  serialize_sidecar_request(SidecarRequest{id, std::move(params)}, out);
  return out;
}

// ---- Writing requests -----------------------------------------------------------------------------------

TEST(SerializeSidecarRequest, HashPathWithBackslashesAndNonAsciiIsWrittenByteForByte) {
  const std::string path = "C:\\Users\\Zo\xC3\xAB\\Jaarrekening \xE2\x82\xAC 2024\\report.xbri";
  EXPECT_EQ(serialized(HashParams{path}),
            "{\"method\":\"hash\",\"id\":1,\"jsonrpc\":\"2.0\",\"params\":{\"path\":"
            "\"C:\\\\Users\\\\Zo\xC3\xAB\\\\Jaarrekening \xE2\x82\xAC 2024\\\\report.xbri\"}}");
}

// The envelope has the fixed order method, id, jsonrpc, params, while the members inside params
// come in alphabetical order. The params records are filled by position in that same order.
// Several neighbouring fields are strings, so swapping two of them in a record would still compile
// and would only show up here as a wrong text.
TEST(SerializeSidecarRequest, EveryMethodHasItsMembersInOrder) {
  const std::vector<std::string> packages{"/t/a.zip", "/t/b.zip"};
  // The two generate cases differ in how unset values are written: an acceptMissing of nullopt
  // leaves the key out altogether, whereas an empty reportPath is written as "" and an empty
  // package list as [].
  const std::vector<std::pair<SidecarParams, std::string>> cases{
      {InspectParams{InspectResultKind::Document, "/j/in.xhtml"},
       R"({"method":"inspect","id":1,"jsonrpc":"2.0","params":{"kind":"document","path":"/j/in.xhtml"}})"},
      {DetectParams{InspectResultKind::Package, "/j/in.zip", "r/report.xhtml"},
       R"({"method":"detect","id":1,"jsonrpc":"2.0","params":{"kind":"package","path":"/j/in.zip",)"
       R"("reportPath":"r/report.xhtml"}})"},
      {DiscoverParams{"/j/cache", InspectResultKind::Package, "/j/in.zip", "r.xhtml", packages},
       R"({"method":"discover","id":1,"jsonrpc":"2.0","params":{"cacheDir":"/j/cache","kind":"package",)"
       R"("path":"/j/in.zip","reportPath":"r.xhtml","taxonomyPackages":["/t/a.zip","/t/b.zip"]}})"},
      {GenerateParams{
           std::nullopt, "/j/cache", InspectResultKind::Package, "/j/out", "/j/in.zip", "r.xhtml", {}},
       R"({"method":"generate","id":1,"jsonrpc":"2.0","params":{"cacheDir":"/j/cache","kind":"package",)"
       R"("outputDir":"/j/out","path":"/j/in.zip","reportPath":"r.xhtml","taxonomyPackages":[]}})"},
      {GenerateParams{true, "/c", InspectResultKind::Document, "/o", "/p", "", {"/t.zip"}},
       R"({"method":"generate","id":1,"jsonrpc":"2.0","params":{"acceptMissing":true,"cacheDir":"/c",)"
       R"("kind":"document","outputDir":"/o","path":"/p","reportPath":"","taxonomyPackages":["/t.zip"]}})"},
  };
  for (const auto& [params, expected] : cases) EXPECT_EQ(serialized(params), expected);
}

TEST(SerializeSidecarRequest, EscapesOnlyWhatJsonRequires) {
  // The explicit length 13 counts five printable characters, five short escapes and the bytes 01,
  // 1F and 7F; the four-byte UTF-8 character is added after them.
  const std::string path = std::string("a\"b/c\b\f\n\r\t\x01\x1f\x7f", 13) + "\xF0\x9F\x98\x80";
  EXPECT_EQ(serialized(HashParams{path}),
            "{\"method\":\"hash\",\"id\":1,\"jsonrpc\":\"2.0\",\"params\":{\"path\":"
            "\"a\\\"b/c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xF0\x9F\x98\x80\"}}");
}

TEST(SerializeSidecarRequest, AppendsToTheBufferAndWritesLargeIds) {
  // The leading x must survive, which shows that the serializer adds to the buffer and does not
  // clear it. A caller that reuses a buffer has to empty it first.
  std::string out = "x";
  // This id is 2^64 - 1, the largest 64-bit unsigned value. Passing it through a double would
  // round it to 18446744073709551616, so the digits must come straight from the integer.
  serialize_sidecar_request(SidecarRequest{18446744073709551615ull, HashParams{"p"}}, out);
  EXPECT_EQ(out, R"(x{"method":"hash","id":18446744073709551615,"jsonrpc":"2.0","params":{"path":"p"}})");
}

TEST(SerializeSidecarRequest, InvalidUtf8BecomesReplacementCharacters) {
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape. The four bytes are a, FF, b, C3: FF can't occur in UTF-8 at all, and C3 opens a
  // two-byte sequence that the string ends before completing.
  const std::string written =
      serialized(HashParams{std::string("a\xFF"
                                        "b\xC3",
                                        4)});
  // Each of the two bad bytes is replaced by U+FFFD, which is EF BF BD in UTF-8, and the valid
  // letters around them are kept.
  EXPECT_EQ(written,
            "{\"method\":\"hash\",\"id\":1,\"jsonrpc\":\"2.0\",\"params\":{\"path\":"
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"}}");
  // Whatever bytes the path holds, the request has to remain JSON that the project's own reader
  // accepts.
  EXPECT_TRUE(json::parse(written).has_value());
}

// ---- Classification -------------------------------------------------------------------------------------

TEST(ClassifyRpcMessage, OnlyThePresenceOfMethodResultAndErrorCounts) {
  // A member counts as present even when its value is null or has the wrong type, and exactly one
  // of the three must be present. Thus {"method":null,"id":3} is a Notification here, although
  // decode_rpc_reply refuses a notification that carries an id. A null error beside a result makes
  // two members, hence Unrecognised, and so is anything that is not an object.
  const std::vector<std::pair<std::string, RpcMessageKind>> cases{
      {R"({"method":"progress"})", RpcMessageKind::Notification},
      {R"({"method":null,"id":3})", RpcMessageKind::Notification},
      {R"({"result":null})", RpcMessageKind::Result},
      {R"({"error":5,"jsonrpc":"x"})", RpcMessageKind::Error},
      {R"({"result":{},"error":null})", RpcMessageKind::Unrecognised},
      {R"({"method":"progress","result":1})", RpcMessageKind::Unrecognised},
      {R"({"method":1,"result":1,"error":1})", RpcMessageKind::Unrecognised},
      {R"({"id":1,"jsonrpc":"2.0"})", RpcMessageKind::Unrecognised},
      {R"({})", RpcMessageKind::Unrecognised},
      {R"([{"result":1}])", RpcMessageKind::Unrecognised},
  };
  for (const auto& [text, kind] : cases) {
    auto v = json::parse(text);
    // The value is dereferenced on the next line, so a text that does not parse has to end the
    // test here.
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(classify_rpc_message(*v), kind) << text;
  }
}

// ---- Reading replies ------------------------------------------------------------------------------------

template <class Result>
bool is_invalid(std::string_view line) {
  // Result can't be deduced from the line, so callers name it. The check covers only the fact of
  // refusal, not which rule the line broke.
  return std::holds_alternative<RpcInvalid>(decode_rpc_reply<Result>(line));
}

// Member order does not matter, and white space around the object, including a trailing CR LF, is
// accepted. Progress lines come back as a step whatever their place in the exchange; the Result
// type plays no part in reading them.
TEST(DecodeRpcReply, ReadsProgressSteps) {
  const std::vector<std::pair<std::string, ProgressParamsStep>> cases{
      {R"({"jsonrpc":"2.0","method":"progress","params":{"step":"loadingReport"}})",
       ProgressParamsStep::LoadingReport},
      {R"( {"params":{"step":"loadingTaxonomy"},"method":"progress","jsonrpc":"2.0"} )",
       ProgressParamsStep::LoadingTaxonomy},
      {R"({"jsonrpc":"2.0","method":"progress","params":{"step":"buildingViewer"}})",
       ProgressParamsStep::BuildingViewer},
      {"\t{\"jsonrpc\":\"2.0\",\"method\":\"progress\",\"params\":{\"step\":\"writingViewer\"}}\r\n",
       ProgressParamsStep::WritingViewer},
  };
  for (const auto& [line, step] : cases) {
    auto reply = decode_rpc_reply<GenerateResult>(line);
    ASSERT_TRUE(std::holds_alternative<ProgressParamsStep>(reply)) << line;
    EXPECT_EQ(std::get<ProgressParamsStep>(reply), step);
  }
}

// Each line departs from a valid progress notification in one respect: an id is present, the step
// or method has the wrong case, the step is unknown, jsonrpc is not the string "2.0", or params is
// absent, null or has an extra member.
TEST(DecodeRpcReply, RefusesMalformedNotifications) {
  for (const char* line : {
           R"({"jsonrpc":"2.0","method":"progress","params":{"step":"loadingReport"},"id":1})",
           R"({"jsonrpc":"2.0","method":"progress","params":{"step":"LoadingReport"}})",
           R"({"jsonrpc":"2.0","method":"progress","params":{"step":"done"}})",
           R"({"jsonrpc":"2.0","method":"Progress","params":{"step":"loadingReport"}})",
           R"({"jsonrpc":"2.1","method":"progress","params":{"step":"loadingReport"}})",
           R"({"jsonrpc":2,"method":"progress","params":{"step":"loadingReport"}})",
           R"({"jsonrpc":"2.0","method":"progress"})",
           R"({"jsonrpc":"2.0","method":"progress","params":null})",
           R"({"jsonrpc":"2.0","method":"progress","params":{"step":"loadingReport","extra":1}})",
       }) {
    EXPECT_TRUE(is_invalid<GenerateResult>(line)) << line;
  }
}

TEST(DecodeRpcReply, ReadsEveryResultRecord) {
  {
    auto r = decode_rpc_reply<HashResult>(
        R"({"jsonrpc":"2.0","id":1,"result":{"reportPackageHash":"AbC+/=09zzzzzzzz"}})");
    // Index 2 is the alternative that holds the decoded result. The assertion has to come before
    // std::get<2>, which throws when another alternative is active.
    ASSERT_EQ(r.index(), 2u);
    // The hash has 16 characters, and +, / and = are accepted among them.
    EXPECT_EQ(std::get<2>(r).report_package_hash.str(), "AbC+/=09zzzzzzzz");
  }
  {
    auto r = decode_rpc_reply<InspectResult>(
        R"({"jsonrpc":"2.0","id":1,"result":{"kind":"package","reports":[{"path":"a/b.xhtml"},{"path":""}]}})");
    ASSERT_EQ(r.index(), 2u);
    // The second report has an empty path: the member must be present, but its text may be empty.
    EXPECT_EQ(std::get<2>(r), (InspectResult{InspectResultKind::Package, {{"a/b.xhtml"}, {""}}}));
  }
  {
    auto r = decode_rpc_reply<DetectResult>(
        R"({"jsonrpc":"2.0","id":7,"result":{"entrypoints":["http://x/e.xsd"]}})");
    // The decoder receives only the line, so it has no request id to compare with. Whoever needs
    // replies matched to requests must do that elsewhere.
    ASSERT_EQ(r.index(), 2u) << "an id that differs from the request's is accepted";
    EXPECT_EQ(std::get<2>(r).entrypoints, std::vector<std::string>{"http://x/e.xsd"});
  }
  {
    auto r = decode_rpc_reply<DiscoverResult>(
        R"({"jsonrpc":"2.0","id":1,"result":{"missing":[{"url":"https://h/a.xsd","cachePath":"c/h/a.xsd"}]}})");
    ASSERT_EQ(r.index(), 2u);
    // MissingResource is filled with the cache path first and the URL second, the reverse of the
    // JSON above. Both are strings, so a mix-up would compile.
    EXPECT_EQ(std::get<2>(r).missing, (std::vector<MissingResource>{{"c/h/a.xsd", "https://h/a.xsd"}}));
  }
}

// An absent title and a null title both decode to nullopt. The lists missing and viewerFiles are
// required, and null does not stand in for an empty list.
TEST(DecodeRpcReply, GenerateTitleIsOptionalButViewerFilesAreNot) {
  // The result text is only the inner object, which the loop wraps in an envelope. The title is
  // compared only for cases marked valid.
  struct Case {
    const char* result;
    bool valid;
    std::optional<std::string> title;
  };
  const std::vector<Case> cases{
      {R"({"missing":[],"viewerFiles":[]})", true, std::nullopt},
      {R"({"missing":[],"title":null,"viewerFiles":["index.html"]})", true, std::nullopt},
      {R"({"missing":[],"title":"Jaarrekening","viewerFiles":["index.html"]})", true, "Jaarrekening"},
      {R"({"missing":[],"title":""})", false, std::nullopt},
      {R"({"title":"t","viewerFiles":[]})", false, std::nullopt},
      {R"({"missing":null,"viewerFiles":[]})", false, std::nullopt},
      {R"({"missing":[],"viewerFiles":[1]})", false, std::nullopt},
      {R"({"missing":[{"url":"u"}],"viewerFiles":[]})", false, std::nullopt},
      {R"({"missing":[],"viewerFiles":[],"title":5})", false, std::nullopt},
      {R"({"missing":[],"viewerFiles":[],"extra":true})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string line = std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + c.result + "}";
    auto r = decode_rpc_reply<GenerateResult>(line);
    // Validity is asserted first because std::get<2> below would throw on a refused reply.
    ASSERT_EQ(r.index() == 2, c.valid) << c.result;
    if (c.valid) {
      EXPECT_EQ(std::get<2>(r).title, c.title) << c.result;
    }
  }
}

// The hash cases bracket the length of 16 with 15 and 17 characters, then try a character outside
// the accepted set. The id must be written as a non-negative integer, so 1.0 and 1e0 fail although
// they equal 1, and 18446744073709551616 fails because it is one more than 64 bits can hold.
TEST(DecodeRpcReply, RefusesBadEnvelopesAndResults) {
  for (const char* line : {
           R"({"jsonrpc":"2.0","id":1,"result":{"reportPackageHash":"AbC+/=09zzzzzzz"}})",    // 15
           R"({"jsonrpc":"2.0","id":1,"result":{"reportPackageHash":"AbC+/=09zzzzzzzzz"}})",  // 17
           R"({"jsonrpc":"2.0","id":1,"result":{"reportPackageHash":"AbC+/=09zzzzzzz-"}})",
           R"({"jsonrpc":"2.0","id":-1,"result":{"reportPackageHash":"AbC+/=09zzzzzzzz"}})",
           R"({"jsonrpc":"2.0","id":1.0,"result":{"reportPackageHash":"AbC+/=09zzzzzzzz"}})",
           R"({"jsonrpc":"2.0","id":1e0,"result":{"reportPackageHash":"AbC+/=09zzzzzzzz"}})",
           R"({"jsonrpc":"2.0","id":18446744073709551616,"result":{"reportPackageHash":"AbC+/=09zzzzzzzz"}})",
           R"({"jsonrpc":"2.0","result":{"reportPackageHash":"AbC+/=09zzzzzzzz"}})",
           R"({"jsonrpc":"2.0","id":1,"result":null})",
           R"({"jsonrpc":"2.0","id":1,"result":{"reportPackageHash":"AbC+/=09zzzzzzzz"},"x":1})",
       }) {
    EXPECT_TRUE(is_invalid<HashResult>(line)) << line;
  }
  // The largest 64-bit id still decodes, so the limit lies exactly between this value and the
  // refused one above.
  EXPECT_FALSE(is_invalid<HashResult>(
      R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{"reportPackageHash":"AbC+/=09zzzzzzzz"}})"));
  EXPECT_TRUE(
      is_invalid<InspectResult>(R"({"jsonrpc":"2.0","id":1,"result":{"kind":"Package","reports":[]}})"));
  EXPECT_TRUE(
      is_invalid<InspectResult>(R"({"jsonrpc":"2.0","id":1,"result":{"kind":"package","reports":[{}]}})"));
}

TEST(DecodeRpcReply, ReadsTheErrorCodeOfAnErrorReply) {
  // The code and message must be well formed but are not returned; the error code is taken from
  // data.errorCode alone.
  auto r = decode_rpc_reply<GenerateResult>(
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"boom","data":{"errorCode":"TAXONOMY_INCOMPLETE"}}})");
  ASSERT_TRUE(std::holds_alternative<ErrorCode>(r));
  EXPECT_EQ(std::get<ErrorCode>(r), ErrorCode::TaxonomyIncomplete);
  // The number itself is pinned, so a change that gives this error another ordinal fails here.
  EXPECT_EQ(ordinal(ErrorCode::TaxonomyIncomplete), 4);
}

TEST(DecodeRpcReply, RefusesMalformedErrorReplies) {
  // This error object is valid, so the lines built from it are refused for their id alone: null,
  // negative, written as 1.0, or absent.
  const std::string ok_error = R"({"code":1,"data":{"errorCode":"DISK_FULL"},"message":"m"})";
  // The other lines spoil the error object itself. The errorCode spelling must match exactly,
  // without a change of case or a leading space, and 9223372036854775808 is 2^63, one past the
  // largest signed 64-bit code.
  for (
      const std::string& line : std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":null,"error":)" + ok_error + "}",
          R"({"jsonrpc":"2.0","id":-1,"error":)" + ok_error + "}",
          R"({"jsonrpc":"2.0","id":1.0,"error":)" + ok_error + "}",
          std::string(R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"m"}})"),
          std::string(R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"data":{},"message":"m"}})"),
          std::string(
              R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"data":{"errorCode":"disk_full"},"message":"m"}})"),
          std::string(
              R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"data":{"errorCode":" DISK_FULL"},"message":"m"}})"),
          std::string(
              R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"data":{"errorCode":"DISK_FULL"},"message":"m"}})"),
          std::string(
              R"({"jsonrpc":"2.0","id":1,"error":{"code":9223372036854775808,"data":{"errorCode":"DISK_FULL"},"message":"m"}})"),
          std::string(
              R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"data":{"errorCode":"DISK_FULL"},"message":null}})"),
          std::string(
              R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"data":{"errorCode":"DISK_FULL","x":0},"message":"m"}})"),
          std::string(R"({"jsonrpc":"2.0","error":)") + ok_error + "}",
      }) {
    EXPECT_TRUE(is_invalid<GenerateResult>(line)) << line;
  }
  // The smallest signed 64-bit code and an empty message are both accepted, which fixes the lower
  // limit.
  EXPECT_FALSE(is_invalid<GenerateResult>(
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-9223372036854775808,"data":{"errorCode":"DISK_FULL"},"message":""}})"));
}

// One line must hold exactly one object: a reply wrapped in an array, followed by more text or cut
// off before its last brace is refused. The final case is a single object, but its null error
// still counts as present beside the result.
TEST(DecodeRpcReply, LinesThatAreNotOneObjectAreInvalid) {
  for (const char* line : {
           "",
           "   ",
           "[]",
           "null",
           "\"x\"",
           R"([{"jsonrpc":"2.0","id":1,"result":{"entrypoints":[]}}])",
           R"({"jsonrpc":"2.0","id":1,"result":{"entrypoints":[]}} x)",
           R"({"jsonrpc":"2.0","id":1,"result":{"entrypoints":[]}}{})",
           R"({"jsonrpc":"2.0","id":1,"result":{"entrypoints":[]})",
           R"({"jsonrpc":"2.0","id":1,"result":{"entrypoints":[]},"error":null})",
       }) {
    EXPECT_TRUE(is_invalid<DetectResult>(line)) << line;
  }
}

// The earlier jsonrpc and the earlier entrypoints value would each be refused on their own. The
// reply decodes because only the last value of a repeated member is checked.
TEST(DecodeRpcReply, ARepeatedMemberKeepsItsLastValue) {
  auto r = decode_rpc_reply<DetectResult>(
      R"({"jsonrpc":"1.0","jsonrpc":"2.0","id":1,"result":{"entrypoints":[1]},"result":{"entrypoints":["e"]}})");
  ASSERT_EQ(r.index(), 2u);
  EXPECT_EQ(std::get<2>(r).entrypoints, std::vector<std::string>{"e"});
}

}  // namespace
}  // namespace qen::contracts
