/*
 * Pins the exact spelling, order and failure texts of error codes, error records and the schema
 * version. Codes are taken from ordinal to value to text and back, then read from JSON, where a
 * refusal lists the accepted names. Error records go through a direct serialiser and through an
 * in-memory JSON value, and both must give the same bytes. The comparisons are on whole strings,
 * so a changed word or member order fails here.
 */
#include <gtest/gtest.h>

#include "contracts/core/error_code.h"
#include "contracts/core/schema_version.h"
#include "contracts/json/writer.h"

namespace qen::contracts {
namespace {

// The position in `expected` is the ordinal, so moving a code or inserting one before the end
// breaks the loop; 10 is the first ordinal that must be refused.
TEST(ErrorCode, SpellingsInOrdinalOrder) {
  const char* expected[] = {"NOT_AN_IXBRL_REPORT",
                            "INVALID_ARCHIVE",
                            "TAXONOMY_DOWNLOAD_FAILED",
                            "TAXONOMY_UNAVAILABLE",
                            "TAXONOMY_INCOMPLETE",
                            "PROCESSING_FAILED",
                            "DISK_FULL",
                            "UPDATE_REQUIRED",
                            "JOBS_RUNNING",
                            "INTERNAL_ERROR"};
  for (std::uint8_t i = 0; i < 10; ++i) {
    const auto code = *error_code_from_ordinal(i);
    EXPECT_EQ(ordinal(code), i);
    EXPECT_EQ(to_string(code), expected[i]);
    EXPECT_EQ(*parse_error_code(expected[i]), code);
  }
  EXPECT_FALSE(error_code_from_ordinal(10));
  EXPECT_EQ(ordinal(ErrorCode::DiskFull), 6);
  EXPECT_EQ(to_string(*error_code_from_ordinal(3)), "TAXONOMY_UNAVAILABLE");
  EXPECT_EQ(sizeof(ErrorCode), 1u);
}

TEST(ErrorCode, ReaderRefusesAnythingButTheExactSpelling) {
  EXPECT_EQ(*json::read_text<ErrorCode>("\"DISK_FULL\""), ErrorCode::DiskFull);
  const std::string all =
      "one of `NOT_AN_IXBRL_REPORT`, `INVALID_ARCHIVE`, `TAXONOMY_DOWNLOAD_FAILED`, `TAXONOMY_UNAVAILABLE`, "
      "`TAXONOMY_INCOMPLETE`, `PROCESSING_FAILED`, `DISK_FULL`, `UPDATE_REQUIRED`, `JOBS_RUNNING`, "
      "`INTERNAL_ERROR`";
  for (const char* bad : {"disk_full", "Disk_Full", " DISK_FULL", "DISK_FULL ", "UNKNOWN"}) {
    auto r = json::read_value<ErrorCode>(json::Value::string(bad), json::ipc_rules);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, "unknown variant `" + std::string(bad) + "`, expected " + all);
  }
  // The plain parser gives only this short text; the list of variants comes with the JSON read
  // above.
  EXPECT_EQ(parse_error_code("disk_full").error().text, "invalid value");
}

TEST(ErrorInfo, WrittenCompactlyWithMembersInOrder) {
  ErrorInfo e{ErrorCode::DiskFull, {}, std::nullopt};
  EXPECT_EQ(serialize_error_info(e), R"({"code":"DISK_FULL","params":{}})");

  // Whether a parameter is set decides, not its value: 0 is written, while the unset ones are left
  // out.
  e.params.bytes = 0;
  EXPECT_EQ(serialize_error_info(e), R"({"code":"DISK_FULL","params":{"bytes":0}})");

  e.params.hosts = {};
  // The largest 64-bit unsigned value, 2^64 - 1, must come out digit for digit, and the hosts in
  // the order given, not sorted.
  ErrorInfo full{ErrorCode::TaxonomyUnavailable,
                 {18446744073709551615ull, 2, {"b.example.org", "a.example.org"}},
                 *CrashReportId::check(std::string(32, 'a'))};
  EXPECT_EQ(serialize_error_info(full),
            R"({"code":"TAXONOMY_UNAVAILABLE","params":{"bytes":18446744073709551615,"count":2,)"
            R"("hosts":["b.example.org","a.example.org"]},"reportId":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})");

  // The in-memory value has the same members in the same order.
  const json::Value v = write_json(full);
  ASSERT_EQ(v.members().size(), 3u);
  EXPECT_EQ(v.members()[0].key, "code");
  EXPECT_EQ(v.members()[1].key, "params");
  EXPECT_EQ(v.members()[2].key, "reportId");
  EXPECT_EQ(*json::write_compact(v), serialize_error_info(full));
}

TEST(SchemaVersion, OnlyOne) {
  EXPECT_TRUE(json::read_text<SchemaVersion>("1"));
  for (const char* bad : {"2", "0", "-1"})
    EXPECT_EQ(json::read_text<SchemaVersion>(bad).error().text, "invalid value");
  EXPECT_EQ(json::read_text<SchemaVersion>("1.0").error().text,
            "invalid type: floating point `1.0`, expected i64");
  // 2^63, one more than an i64 can hold, so it fails on range and not for being a version other
  // than 1.
  EXPECT_EQ(json::read_text<SchemaVersion>("9223372036854775808").error().text,
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(json::read_text<SchemaVersion>("\"1\"").error().text,
            R"(invalid type: string "1", expected i64)");
  EXPECT_EQ(*json::write_compact(json::to_value(SchemaVersion{})), "1");
}

}  // namespace
}  // namespace qen::contracts

#include "contracts/core/enum_text.h"

namespace qen::contracts {
namespace {

TEST(EnumText, ExactSpellingOnly) {
  EXPECT_EQ(*parse_enum<ErrorCode>("JOBS_RUNNING"), ErrorCode::JobsRunning);
  // A prefix, a change of case and trailing characters are refused alike, and so is the empty
  // text.
  for (const char* bad : {"", "JOBS", "jobs_running", "JOBS_RUNNING ", "JOBS_RUNNING:1"})
    EXPECT_EQ(parse_enum<ErrorCode>(bad).error().text, "invalid value") << bad;
  EXPECT_EQ(enum_text(ErrorCode::InvalidArchive), "INVALID_ARCHIVE");
}

}  // namespace
}  // namespace qen::contracts
