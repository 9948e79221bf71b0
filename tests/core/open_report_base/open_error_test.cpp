/*
 * These tests pin how failures while opening a report are classified and what the contract layer
 * reports for them. Small builders make inner errors, which are wrapped in an OpenError variant
 * and passed to job_error_to_contract; the result is compared as a struct in one table and as
 * serialized JSON in another. A result of nothing stands for a cancelled job rather than an error.
 * The remaining tests cover the steps that produce an OpenError in the first place, from a sidecar
 * error or a failed file operation, and the names used when one is printed. The tests share no
 * mutable state, so their order does not matter.
 */
#include "core/open_report_base/open_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace qen::open_report {
namespace {

using contracts::ErrorCode;
using contracts::ErrorInfo;
using sidecar::SidecarError;
namespace oe = open_error;

// Starts with no parameters set, so a mapping that adds an unexpected one fails the comparison.
// Tests that expect parameters fill them in on the returned value.
ErrorInfo code(ErrorCode c) { return ErrorInfo{c, {}, std::nullopt}; }

// Uses the generic category, where values are errno numbers. Error codes compare equal only when
// value and category both match, so the category matters wherever a test checks that an error was
// carried through.
std::error_code io(int value) { return std::error_code(value, std::generic_category()); }

using archive::ArchiveProblem;
using archive::InputError;
using taxonomy::TaxonomyStoreError;

// The Io case leaves the switch and shares the final return, so every path returns a value, while
// the switch without a default lets the compiler warn about a newly added kind.
InputError input(InputError::Kind kind) {
  switch (kind) {
    case InputError::Kind::Invalid:
      return InputError::invalid(ArchiveProblem::RatioTooHigh);
    case InputError::Kind::DiskFull:
      return InputError::disk_full();
    case InputError::Kind::Io:
      break;
  }
  return InputError::io(io(EACCES));
}

// Builds one store error per kind. Only the download error is given a host, which is why it is the
// one store row that expects hosts in its parameters.
TaxonomyStoreError store(TaxonomyStoreError::Kind kind) {
  // The check result is dereferenced without a test, so this literal has to remain a valid set id.
  const auto set = *contracts::SetId::check("nl-2024");
  switch (kind) {
    case TaxonomyStoreError::Kind::DiskFull:
      return TaxonomyStoreError::disk_full();
    case TaxonomyStoreError::Kind::Download:
      return TaxonomyStoreError::download(set, "www.nltaxonomie.nl", fetcher::FetchError::status(503));
    case TaxonomyStoreError::Kind::InvalidZip:
      return TaxonomyStoreError::invalid_zip(set);
    case TaxonomyStoreError::Kind::Io:
      break;
  }
  return TaxonomyStoreError::io(io(EACCES));
}

TEST(OpenErrorMapping, EveryVariantInItsPlaceWithItsErrorCode) {
  struct Case {
    const char* name;
    OpenError error;
    OpenError::Kind kind;
    // Written as a plain number so that inserting or reordering enumerators fails the test, which
    // comparing enumerators with each other would not reveal.
    int ordinal;
    std::optional<ErrorInfo> expected;  // nothing: shown as cancelled
  };
  ErrorInfo invalid_archive = code(ErrorCode::InvalidArchive);
  // The input error is built from a problem kind alone, so this figure has to come from the code
  // under test and not from the test's input.
  invalid_archive.params.bytes = 2147483648u;
  ErrorInfo download_failed = code(ErrorCode::TaxonomyDownloadFailed);
  download_failed.params.hosts = {"www.nltaxonomie.nl"};
  ErrorInfo incomplete = code(ErrorCode::TaxonomyIncomplete);
  // The count is the summary's own first value, not the length of a list: the matching row passes
  // 3 with two hosts and one address.
  incomplete.params.count = 3;
  incomplete.params.hosts = {"a.example", "b.example"};
  ErrorInfo unavailable = code(ErrorCode::TaxonomyUnavailable);
  // Hosts are expected in sorted order. The row below supplies z.example before a.example, and the
  // incomplete taxonomy row likewise supplies b before a.
  unavailable.params.hosts = {"a.example", "z.example"};

  // A kind has several rows where its code depends on the error inside it. For example,
  // TaxonomyStore yields DiskFull, TaxonomyDownloadFailed or InternalError, and an invalid zip
  // shares the download code but carries no hosts. A sidecar rpc error passes its own code
  // through, whereas a protocol error becomes ProcessingFailed.
  const std::vector<Case> cases = {
      {"input invalid", oe::InvalidInput{input(InputError::Kind::Invalid)}, OpenError::Kind::InvalidInput, 0,
       invalid_archive},
      {"input disk full", oe::InvalidInput{input(InputError::Kind::DiskFull)}, OpenError::Kind::InvalidInput,
       0, code(ErrorCode::DiskFull)},
      {"input io", oe::InvalidInput{input(InputError::Kind::Io)}, OpenError::Kind::InvalidInput, 0,
       code(ErrorCode::InternalError)},
      {"sidecar rpc", oe::Sidecar{SidecarError::rpc(ErrorCode::TaxonomyUnavailable)},
       OpenError::Kind::Sidecar, 1, code(ErrorCode::TaxonomyUnavailable)},
      {"sidecar rpc keeps any code", oe::Sidecar{SidecarError::rpc(ErrorCode::NotAnIxbrlReport)},
       OpenError::Kind::Sidecar, 1, code(ErrorCode::NotAnIxbrlReport)},
      {"sidecar protocol", oe::Sidecar{SidecarError::protocol()}, OpenError::Kind::Sidecar, 1,
       code(ErrorCode::ProcessingFailed)},
      {"sidecar io", oe::Sidecar{SidecarError::launch(io(ENOENT))}, OpenError::Kind::Sidecar, 1,
       code(ErrorCode::InternalError)},
      {"sidecar cancelled", oe::Sidecar{SidecarError::cancelled()}, OpenError::Kind::Sidecar, 1,
       std::nullopt},
      {"not a report", oe::NotAReport{}, OpenError::Kind::NotAReport, 2, code(ErrorCode::NotAnIxbrlReport)},
      {"io", oe::Io{io(EILSEQ), "a job path is not UTF-8"}, OpenError::Kind::Io, 3,
       code(ErrorCode::InternalError)},
      {"cancelled", oe::Cancelled{}, OpenError::Kind::Cancelled, 4, std::nullopt},
      {"choice unanswered", oe::ChoiceUnanswered{}, OpenError::Kind::ChoiceUnanswered, 5, std::nullopt},
      {"choice not offered", oe::ChoiceNotOffered{}, OpenError::Kind::ChoiceNotOffered, 6,
       code(ErrorCode::InternalError)},
      {"cache failed", oe::CacheFailed{viewer_cache::ViewerCacheError::io(io(EIO))},
       OpenError::Kind::CacheFailed, 7, code(ErrorCode::InternalError)},
      {"cache entry file not written",
       oe::CacheFailed{viewer_cache::ViewerCacheError::state(
           state_files::StateFileError::make_io("/cache/e/entry.json", io(EACCES)))},
       OpenError::Kind::CacheFailed, 7, code(ErrorCode::InternalError)},
      {"store disk full", oe::TaxonomyStore{store(TaxonomyStoreError::Kind::DiskFull)},
       OpenError::Kind::TaxonomyStore, 8, code(ErrorCode::DiskFull)},
      {"store download", oe::TaxonomyStore{store(TaxonomyStoreError::Kind::Download)},
       OpenError::Kind::TaxonomyStore, 8, download_failed},
      {"store invalid zip", oe::TaxonomyStore{store(TaxonomyStoreError::Kind::InvalidZip)},
       OpenError::Kind::TaxonomyStore, 8, code(ErrorCode::TaxonomyDownloadFailed)},
      {"store io", oe::TaxonomyStore{store(TaxonomyStoreError::Kind::Io)}, OpenError::Kind::TaxonomyStore, 8,
       code(ErrorCode::InternalError)},
      {"set resolution", oe::SetResolution{}, OpenError::Kind::SetResolution, 9,
       code(ErrorCode::InternalError)},
      {"fetch limit", oe::FetchLimit{}, OpenError::Kind::FetchLimit, 10, code(ErrorCode::TaxonomyIncomplete)},
      {"taxonomy incomplete",
       oe::TaxonomyIncomplete{MissingSummary{3, {"b.example", "a.example"}, {"https://a.example/x"}}},
       OpenError::Kind::TaxonomyIncomplete, 11, incomplete},
      {"proxy run failed", oe::ProxyRunFailed{}, OpenError::Kind::ProxyRunFailed, 12,
       code(ErrorCode::InternalError)},
      {"proxy token", oe::ProxyToken{}, OpenError::Kind::ProxyToken, 13, code(ErrorCode::InternalError)},
      {"consent refused", oe::ConsentRefused{{"z.example", "a.example"}}, OpenError::Kind::ConsentRefused, 14,
       unavailable},
      {"disk full", oe::DiskFull{io(ENOSPC)}, OpenError::Kind::DiskFull, 15, code(ErrorCode::DiskFull)},
      {"unsafe cache path", oe::UnsafeCachePath{}, OpenError::Kind::UnsafeCachePath, 16,
       code(ErrorCode::ProcessingFailed)},
      {"no viewer files", oe::NoViewerFiles{}, OpenError::Kind::NoViewerFiles, 17,
       code(ErrorCode::ProcessingFailed)},
      {"cached viewer gone", oe::CachedViewerGone{}, OpenError::Kind::CachedViewerGone, 18,
       code(ErrorCode::InternalError)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.ordinal);
    // Compares optionals, so a cancelled row passes only if the mapping returns nothing at all,
    // and the other rows fail if it does.
    EXPECT_EQ(job_error_to_contract(c.error), c.expected);
  }
}

// Compares the whole JSON text, so a stray key, a null or an empty hosts array would fail. Unset
// parameters are left out, but the params object itself stays, as in the fetch limit row.
TEST(OpenErrorMapping, OnlyTheNamedParametersAreWritten) {
  struct Case {
    OpenError error;
    std::string json;
  };
  const Case cases[] = {
      {oe::InvalidInput{input(InputError::Kind::Invalid)},
       R"({"code":"INVALID_ARCHIVE","params":{"bytes":2147483648}})"},
      {oe::FetchLimit{}, R"({"code":"TAXONOMY_INCOMPLETE","params":{}})"},
      // An incomplete taxonomy whose missing resources have no host still gives the count.
      {oe::TaxonomyIncomplete{MissingSummary{2, {}, {"x"}}},
       R"({"code":"TAXONOMY_INCOMPLETE","params":{"count":2}})"},
      {oe::TaxonomyStore{store(TaxonomyStoreError::Kind::Download)},
       R"({"code":"TAXONOMY_DOWNLOAD_FAILED","params":{"hosts":["www.nltaxonomie.nl"]}})"},
      {oe::ConsentRefused{{}}, R"({"code":"TAXONOMY_UNAVAILABLE","params":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto info = job_error_to_contract(c.error);
    // Must stop the test here, because the next line dereferences the optional.
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(contracts::serialize_error_info(*info), c.json);
  }
}

TEST(OpenErrorNames, AreTheVariantNames) {
  EXPECT_EQ(to_string(OpenError::Kind::InvalidInput), "InvalidInput");
  EXPECT_EQ(to_string(OpenError::Kind::TaxonomyIncomplete), "TaxonomyIncomplete");
  EXPECT_EQ(to_string(OpenError::Kind::CachedViewerGone), "CachedViewerGone");
  std::ostringstream os;
  // Streaming an error prints just the name of its kind, with none of its payload.
  os << OpenError(oe::NoViewerFiles{});
  EXPECT_EQ(os.str(), "NoViewerFiles");
}

// Cancellation is lifted out of the sidecar variant so that callers see one kind for it. The first
// table shows that a cancelled sidecar error left wrapped still maps to nothing, so both forms are
// reported alike.
TEST(SidecarFailures, CancelledBecomesTheJobsCancellationAndTheRestIsCarriedUnchanged) {
  const SidecarError carried[] = {SidecarError::rpc(ErrorCode::ProcessingFailed), SidecarError::protocol(),
                                  SidecarError::launch(io(EACCES))};
  for (const auto& e : carried) {
    SCOPED_TRACE(sidecar::to_string(e.kind));
    const auto got = sidecar_error_to_open_error(e);
    // Guards the get_if below, which yields no payload to read when the kind is different.
    ASSERT_EQ(got.kind(), OpenError::Kind::Sidecar);
    EXPECT_EQ(got.get_if<oe::Sidecar>()->error, e);
  }
  EXPECT_EQ(sidecar_error_to_open_error(SidecarError::cancelled()).kind(), OpenError::Kind::Cancelled);
}

TEST(DiskFull, StorageFullAndQuotaExceededCountAsDiskFull) {
  struct Case {
    std::error_code error;
    bool disk_full;
  };
  // The system category row rules out a plain comparison with a generic code: ENOSPC there differs
  // in category and matches only as an error condition. Quota exceeded has no std::errc name, so
  // it needs its own check. The default code, whose value is 0, still becomes Io, since io_failure
  // does not treat it as success.
  const Case cases[] = {
      {io(ENOSPC), true},
      {io(EDQUOT), true},
      {std::error_code(ENOSPC, std::system_category()), true},
      {std::make_error_code(std::errc::no_space_on_device), true},
      {io(EACCES), false},
      {io(EIO), false},
      {std::error_code(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    const auto e = io_failure(c.error, "writing the viewer");
    if (c.disk_full) {
      ASSERT_EQ(e.kind(), OpenError::Kind::DiskFull);
      // The original code is kept, category included, even though several codes lead to the same
      // kind.
      EXPECT_EQ(e.get_if<oe::DiskFull>()->error, c.error);
    } else {
      ASSERT_EQ(e.kind(), OpenError::Kind::Io);
      EXPECT_EQ(e.get_if<oe::Io>()->error, c.error);
      EXPECT_EQ(e.get_if<oe::Io>()->detail, "writing the viewer");
    }
  }
}

}  // namespace
}  // namespace qen::open_report
