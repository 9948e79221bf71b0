// The record example of contracts/json/README.md, compiled and run so that the example stays true. It sits
// in a namespace of its own: the real MoveFocusRequest of the generated records must never meet this one
// in one program.
#include <gtest/gtest.h>

#include "contracts/core/patterns.h"
#include "contracts/json/reader.h"
#include "contracts/json/writer.h"

namespace qen::contracts::record_example {
enum class MoveFocusRequestTarget : std::uint8_t { Main, Viewer };
struct MoveFocusRequest {
  MoveFocusRequestTarget target;
  std::optional<UuidString> viewer_id;
};
}  // namespace qen::contracts::record_example
// A specialisation has to stand in a namespace that encloses the primary template, so the
// example's namespace is closed for it and reopened. It must also come before the first code that
// reads or writes the enum.
template <>
struct qen::json::EnumSpellings<qen::contracts::record_example::MoveFocusRequestTarget> {
  // In the order of the enumerators: Main is 0 and takes "main".
  static constexpr std::array<std::string_view, 2> names{"main", "viewer"};
};
namespace qen::contracts::record_example {
// The second parameter carries no data. It selects the overload for this record, since overloads
// cannot differ by return type alone.
std::expected<MoveFocusRequest, json::ReadError> read_json(const json::Value& v,
                                                           std::type_identity<MoveFocusRequest>) {
  MoveFocusRequest r{};
  // The calls are chained and the error is taken once, from finish(), be it a missing target, a
  // bad viewerId or an unknown member.
  auto done = json::RecordReader(v, "MoveFocusRequest", json::ipc_rules)
                  .required("target", r.target)
                  .optional("viewerId", r.viewer_id)
                  .finish();
  if (!done) return std::unexpected(done.error());
  return r;
}
json::Value write_json(const MoveFocusRequest& r) {
  return json::ObjectBuilder().add("target", r.target).add_optional("viewerId", r.viewer_id).build();
}

namespace {

// Reads the text and writes it back, with errors folded into the same string, so that each case
// below is one comparison.
std::string decode(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "parse: " + v.error().text;
  auto r = json::read_value<MoveFocusRequest>(*v, json::ipc_rules);
  if (!r) return r.error().text;
  return *json::write_compact(write_json(*r));
}

TEST(RecordExample, MoveFocusRequest) {
  const std::string id = "123e4567-e89b-42d3-a456-426614174000";
  // An absent and a null viewerId both come back as no member, and the output order is that of
  // write_json, whatever the input order was.
  EXPECT_EQ(decode(R"({"target":"viewer"})"), R"({"target":"viewer"})");
  EXPECT_EQ(decode(R"({"viewerId":null,"target":"main"})"), R"({"target":"main"})");
  EXPECT_EQ(decode(R"({"viewerId":")" + id + R"(","target":"viewer"})"),
            R"({"target":"viewer","viewerId":")" + id + R"("})");
  EXPECT_EQ(decode(R"({"target":"Viewer"})"), "unknown variant `Viewer`, expected `main` or `viewer`");
  EXPECT_EQ(decode(R"({"target":1})"), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(decode(R"({"target":"main","viewerId":"123E4567-E89B-42D3-A456-426614174000"})"),
            "doesn't match pattern \"" + std::string(UuidString::pattern) + "\"");
  EXPECT_EQ(decode(R"({"target":"main","x":1})"), "unknown field `x`, expected `target` or `viewerId`");
  EXPECT_EQ(decode(R"({})"), "missing field `target`");
  EXPECT_EQ(decode(R"([])"), "invalid type: sequence, expected struct MoveFocusRequest");
}

}  // namespace
}  // namespace qen::contracts::record_example
