/*
 * Exercises the rule that lets only the newest update run change the shared state. A run claims an
 * epoch and hands it in with each publish, and the channel refuses the publish once a later epoch
 * has been claimed. The tests follow this from a fresh channel, through a second run that shuts
 * out the first, to a subscriber that waits for a change. The last one pins both fixed texts of
 * the listed failures.
 */
#include "updates/update_state.h"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"

namespace qen::updates {
namespace {

manifest::AppVersion v(std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
  return {major, minor, patch};
}

TEST(UpdateStateChannel, StartsCurrentWithEpochZero) {
  UpdateStateChannel channel;
  EXPECT_EQ(channel.epoch(), 0u);
  EXPECT_EQ(channel.snapshot(), UpdateState{state::Current{}});
  EXPECT_FALSE(is_update_required(channel.snapshot()));
}

TEST(UpdateStateChannel, OnlyTheLatestRunPublishes) {
  UpdateStateChannel channel;
  const auto first = channel.claim_epoch();
  EXPECT_TRUE(channel.publish(first, state::Checking{}));
  EXPECT_TRUE(channel.publish(first, state::Downloading{v(1, 3, 0)}));

  const auto second = channel.claim_epoch();
  EXPECT_GT(second, first);
  EXPECT_TRUE(channel.publish(second, state::Checking{}));
  // The first run's download ends after the second run started: ignored.
  EXPECT_FALSE(channel.publish(first, state::Required{v(1, 3, 0)}));
  EXPECT_EQ(channel.snapshot(), UpdateState{state::Checking{}});

  // The refusal above must leave the second epoch in force, so its run can still go on to
  // Required.
  EXPECT_TRUE(channel.publish(second, state::Required{v(1, 4, 0)}));
  EXPECT_TRUE(is_update_required(channel.snapshot()));
}

TEST(UpdateStateChannel, SubscribersWakeOnAcceptedChangesOnly) {
  runtime::Runtime rt(1);
  UpdateStateChannel channel;
  // Subscribing comes before the publishes, so the accepted one is a change this receiver has not
  // seen yet.
  auto receiver = channel.subscribe();
  // Both epochs are claimed before either publishes, which makes `stale` out of date from its very
  // first publish.
  const auto stale = channel.claim_epoch();
  const auto latest = channel.claim_epoch();
  EXPECT_FALSE(channel.publish(stale, state::Unavailable{}));
  EXPECT_TRUE(channel.publish(latest, state::Failed{UpdateFailure::SignatureInvalid}));
  auto changed = rt.block_on(receiver.changed());
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(receiver.borrow(), UpdateState{state::Failed{UpdateFailure::SignatureInvalid}});
}

TEST(UpdateFailure, TextsAndNames) {
  struct Case {
    UpdateFailure failure;
    std::string_view text;
    std::string_view name;
  };
  const Case cases[] = {
      {UpdateFailure::FeedUnreachable, "the update feed could not be reached", "FeedUnreachable"},
      {UpdateFailure::DownloadFailed, "the update could not be downloaded", "DownloadFailed"},
      {UpdateFailure::SignatureInvalid, "the update's signature is not valid", "SignatureInvalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.failure), c.text);
    EXPECT_EQ(debug_name(c.failure), c.name);
  }
}

}  // namespace
}  // namespace qen::updates
