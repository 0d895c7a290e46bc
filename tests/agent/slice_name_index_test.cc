// The destination names of a URL-list slice: verdicts, growth keeping every
// name and its line, the cap on recorded names, and clearing.
#include "agent/slice_name_index.h"

#include <gtest/gtest.h>

#include <string>

namespace fl::agent {
namespace {

using Verdict = SliceNameIndex::Verdict;

std::string Name(size_t i) { return "object-" + std::to_string(i); }
std::string Url(size_t i, int variant) {
  return "http://h/" + std::to_string(variant) + "/" + Name(i);
}

TEST(SliceNameIndexTest, VerdictsNameTheEarlierLine) {
  SliceNameIndex idx;
  EXPECT_EQ(idx.Note("same", "http://h/a/same", 0).verdict, Verdict::kNew);
  SliceNameIndex::Outcome again = idx.Note("same", "http://h/a/same", 40);
  EXPECT_EQ(again.verdict, Verdict::kSameUrl);
  EXPECT_EQ(again.earlier_line, 0);
  SliceNameIndex::Outcome taken = idx.Note("same", "http://h/b/same", 80);
  EXPECT_EQ(taken.verdict, Verdict::kTaken);
  EXPECT_EQ(taken.earlier_line, 0);  // the first line keeps the name
  EXPECT_EQ(idx.Note("Same", "http://h/b/Same", 120).verdict, Verdict::kNew);  // names are exact
  EXPECT_EQ(idx.size(), 2u);

  idx.noted_to = 160;
  idx.Clear();
  EXPECT_EQ(idx.size(), 0u);
  EXPECT_EQ(idx.noted_to, 0);
  EXPECT_EQ(idx.Note("same", "http://h/b/same", 0).verdict, Verdict::kNew);
}

TEST(SliceNameIndexTest, GrowsToTheCapThenChecksOnlyTheRecordedNames) {
  SliceNameIndex idx;
  const size_t n = SliceNameIndex::kMaxNames;
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(idx.Note(Name(i), Url(i, 0), static_cast<int64_t>(i)).verdict, Verdict::kNew) << i;
  }
  EXPECT_TRUE(idx.full());
  for (size_t i = 0; i < n; i += 997) {
    SliceNameIndex::Outcome same = idx.Note(Name(i), Url(i, 0), -1);
    EXPECT_EQ(same.verdict, Verdict::kSameUrl) << i;
    EXPECT_EQ(same.earlier_line, static_cast<int64_t>(i));
    EXPECT_EQ(idx.Note(Name(i), Url(i, 1), -1).verdict, Verdict::kTaken) << i;
  }
  // Past the cap a new name is not recorded: a later clash with it goes
  // unseen, and the recorded names stay as they are.
  EXPECT_EQ(idx.Note(Name(n), Url(n, 0), 1).verdict, Verdict::kNew);
  EXPECT_EQ(idx.Note(Name(n), Url(n, 1), 2).verdict, Verdict::kNew);
  EXPECT_EQ(idx.size(), n);
  EXPECT_EQ(idx.Note(Name(0), Url(0, 1), 3).verdict, Verdict::kTaken);
}

}  // namespace
}  // namespace fl::agent
