// Blob search: ranking over base and delta, the bucket filter, the order of ties and of scores
// that are not numbers, the limit, the score cap and the rows.
#include "text/blob_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "test_util.h"

namespace talvo {
namespace {

using testing::TempDir;

// The lambda runs while the program's globals are set up, ahead of the test bodies, so a
// TALVO_FTS_LANG left in the caller's shell is gone before a test indexes or searches text.
const bool kEnvCleared = [] {
  ::unsetenv("TALVO_FTS_LANG");
  return true;
}();

const Bm25Settings kDefaults{};

// With no base and an empty IndexData, the index starts without documents even when the folder
// already holds an index.mtidx. The first test relies on this to build an unflushed index beside a
// flushed one.
std::unique_ptr<BlobSearchIndex> empty_index(const TempDir& dir) {
  return std::make_unique<BlobSearchIndex>(
      BlobTextIndex(std::nullopt, dir / "index.json", dir / "index.mtidx", IndexData{}));
}

// Deferral is switched on before the edit, so the document stays in the delta until flush() is
// called; that is how a test chooses which half of the index holds it. A failed ASSERT returns
// from this helper, not from the calling test.
void put(BlobSearchIndex& index, std::string_view bucket, std::string_view key,
         std::string_view text) {
  index.index.set_deferred_flush(true);
  ASSERT_TRUE(index.index.index_document(bucket, key, text).has_value());
}

void flush(BlobSearchIndex& index) {
  auto r = index.index.flush();
  ASSERT_TRUE(r.has_value()) << r.error();
}

std::vector<std::string> names(const std::vector<BlobSearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.bucket + "/" + h.key);
  return out;
}

// Drops the order and keeps the exact doubles, so comparing two of these maps allows no tolerance.
std::map<std::string, double> scores(const std::vector<BlobSearchHit>& hits) {
  std::map<std::string, double> out;
  for (const auto& h : hits) out[h.bucket + "/" + h.key] = h.score;
  return out;
}

std::vector<BlobSearchHit> search(const BlobSearchIndex& index, std::string_view query,
                                  std::optional<std::string_view> bucket = std::nullopt,
                                  uint64_t limit = 10, const Bm25Settings& s = kDefaults) {
  return blob_search_hits(index, bucket, query, limit, s);
}

// All three texts have four words, so length favours none of them, and the frequency of "apple", 3
// against 1, alone puts "thrice" ahead of "once".
TEST(BlobSearch, RanksByTermFrequencyAndScoresAlikeBeforeAndAfterFlush) {
  TempDir dir;
  auto index = empty_index(dir);
  put(*index, "b", "once", "apple kiwi melon grape");
  put(*index, "b", "thrice", "apple apple apple kiwi");
  put(*index, "b", "other", "banana cherry plum fig");
  const auto delta_hits = search(*index, "apple");
  EXPECT_EQ(names(delta_hits), (std::vector<std::string>{"b/thrice", "b/once"}));
  EXPECT_GT(delta_hits[0].score, delta_hits[1].score);

  // The same objects found through the base: numbers and statistics unchanged, so the scores
  // are the same to the bit.
  flush(*index);
  const auto base_hits = search(*index, "apple kiwi");
  EXPECT_EQ(scores(base_hits).size(), 2u);
  auto index2 = empty_index(dir);
  put(*index2, "b", "once", "apple kiwi melon grape");
  put(*index2, "b", "thrice", "apple apple apple kiwi");
  put(*index2, "b", "other", "banana cherry plum fig");
  EXPECT_EQ(scores(search(*index2, "apple kiwi")), scores(base_hits));

  // A repeated query word counts once per occurrence.
  const auto once = scores(search(*index2, "kiwi"));
  // Adding a double to itself is exact, so equality with 2 * s needs no tolerance.
  const auto twice = scores(search(*index2, "kiwi kiwi"));
  ASSERT_EQ(once.size(), 2u);
  for (const auto& [name, s] : once) EXPECT_EQ(twice.at(name), 2 * s) << name;
}

TEST(BlobSearch, BucketFilterOverBaseAndDelta) {
  TempDir dir;
  auto index = empty_index(dir);
  put(*index, "a", "base", "apple pie");
  put(*index, "b", "base", "apple tart");
  put(*index, "A", "base", "apple crumble");
  flush(*index);
  put(*index, "a", "delta", "apple juice");
  put(*index, "b", "delta", "apple cider");
  const auto all = scores(search(*index, "apple"));
  ASSERT_EQ(all.size(), 5u);

  struct Case {
    std::string bucket;
    std::vector<std::string> expected;
  };
  // "ab" starts with an existing bucket name and "A" differs from "a" in case, so a prefix match
  // or a case-blind one would show here. The empty string is a filter that matches none of these
  // buckets, unlike nullopt, which searches them all.
  for (const Case& c : std::vector<Case>{{"a", {"a/base", "a/delta"}},
                                         {"b", {"b/base", "b/delta"}},
                                         {"A", {"A/base"}},
                                         {"ab", {}},
                                         {"", {}}}) {
    const auto hits = search(*index, "apple", c.bucket);
    auto got = names(hits);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expected) << c.bucket;
    // The filter leaves N and the document frequencies those of the whole index.
    for (const auto& h : hits) EXPECT_EQ(h.score, all.at(h.bucket + "/" + h.key));
  }
}

// The four one-word documents tie, two in the base and two in the delta, so the order has to hold
// across both halves. Bytes compare as unsigned: x is 0x78, y 0x79 and the first byte of "é" 0xc3,
// which a signed comparison would put first. Z, 0x5a, would lead its bucket if the key came before
// the score.
TEST(BlobSearch, TiesByBucketThenKeyBytes) {
  TempDir dir;
  auto index = empty_index(dir);
  put(*index, "b", "x", "apple");
  put(*index, "a", "\xc3\xa9", "apple");  // "é": its first byte sorts after every ASCII byte
  flush(*index);
  put(*index, "a", "y", "apple");
  put(*index, "a", "x", "apple");
  put(*index, "a", "Z", "apple pie");  // longer: scores lower
  EXPECT_EQ(names(search(*index, "apple")),
            (std::vector<std::string>{"a/x", "a/y", "a/\xc3\xa9", "b/x", "a/Z"}));
}

TEST(BlobSearch, SortPutsNotANumberAfterEveryScore) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Compared by the literal rule (a NaN "equal" to every score, then bucket), these three would
  // form a cycle: (2, c) before (1, a) before (NaN, b) before (2, c).
  std::vector<BlobSearchHit> hits = {{"c", "k", 2.0},
                                     {"a", "k", 1.0},
                                     {"b", "k", nan},
                                     {"a", "j", nan},
                                     {"b", "a", 1.0},
                                     {"a", "a", 1.0},
                                     {"a", "z", -std::numeric_limits<double>::infinity()}};
  sort_search_hits(hits);
  std::vector<std::string> got;
  for (const auto& h : hits) got.push_back(h.bucket + "/" + h.key);
  // The three scores of 1 are ordered by bucket, then key: a/a, a/k, b/a. The NaN pair comes after
  // even minus infinity and follows the same rule, a/j before b/k.
  EXPECT_EQ(got, (std::vector<std::string>{"c/k", "a/a", "a/k", "b/a", "a/z", "a/j", "b/k"}));
}

// A damaged base: a posting with frequency 0 in a row of length 0 scores 0/0 with b = 1, and a
// key that is not UTF-8. Neither may upset the order or the rows.
TEST(BlobSearch, DamagedBaseGivesNullScoreLastAndLossyKey) {
  TempDir dir;
  {
    auto w = BlobIndexWriter::create(dir / "index.mtidx", 3, 3);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->push_doc("a", "bad\xff", 0, 0).has_value());
    ASSERT_TRUE(w->push_doc("a", "nan", 0, 0).has_value());
    ASSERT_TRUE(w->push_doc("a", "ok", 3, 10).has_value());
    // Pairs of row number and frequency. The rows have lengths 0, 0 and 3, so the average is 1,
    // and b = 1 makes the length factor length / average. Row 0 then has a denominator of 1 + 0,
    // row 1 divides 0 by 0, and row 2, longer than average, ranks below row 0.
    const std::vector<BlobFilePosting> postings = {{0, 1}, {1, 0}, {2, 1}};
    // Stored in the form fts_tokenize gives, because the words of a query are tokenized too and
    // must meet the same bytes.
    ASSERT_TRUE(w->push_term(fts_tokenize("apple").at(0), postings).has_value());
    ASSERT_TRUE(w->finish().has_value());
  }
  auto base = MmapBlobIndex::open(dir / "index.mtidx");
  ASSERT_TRUE(base.has_value()) << base.error();
  BlobSearchIndex index(
      BlobTextIndex(std::move(*base), dir / "index.json", dir / "index.mtidx", IndexData{}));
  const Bm25Settings b_one{kDefaultFtsK1, 1.0, kDefaultFtsScoreCap};
  const auto rows = blob_search(index, std::nullopt, "apple", 10, b_one);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].get("key")->as_string(), "nan");
  EXPECT_TRUE(rows[2].get("score")->is_null());
  // The invalid byte 0xff comes out as U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(rows[0].get("key")->as_string(), "bad\xef\xbf\xbd");
  EXPECT_EQ(rows[1].get("key")->as_string(), "ok");
  EXPECT_TRUE(rows[1].get("score")->is_number());
}

// 0.1 + 0.2 needs 17 digits to read back as the same double, a whole score keeps its ".0", and
// infinity, which JSON cannot spell, becomes null.
TEST(BlobSearch, RowsCarryShortestScore) {
  EXPECT_EQ(to_json_compact(blob_search_row({"b", "k", 0.1 + 0.2})),
            "{\"bucket\":\"b\",\"key\":\"k\",\"score\":0.30000000000000004}");
  EXPECT_EQ(to_json_compact(blob_search_row({"b", "k", 2.0})),
            "{\"bucket\":\"b\",\"key\":\"k\",\"score\":2.0}");
  EXPECT_EQ(to_json_compact(blob_search_row({"b", "k", std::numeric_limits<double>::infinity()})),
            "{\"bucket\":\"b\",\"key\":\"k\",\"score\":null}");
}

TEST(BlobSearch, LimitRulesAndEmptyResults) {
  TempDir dir;
  auto index = empty_index(dir);
  EXPECT_TRUE(search(*index, "apple").empty());  // no live document
  put(*index, "b", "1", "apple");
  put(*index, "b", "2", "apple apple pear");
  put(*index, "b", "3", "apple pear plum fig");
  // The largest possible limit gives the full ranking; the limited searches below must return a
  // prefix of it, and a limit of 4 just the three that exist.
  const auto all = search(*index, "apple", std::nullopt, std::numeric_limits<uint64_t>::max());
  ASSERT_EQ(all.size(), 3u);
  for (uint64_t limit : {0, 1, 2, 3, 4}) {
    const auto hits = search(*index, "apple", std::nullopt, limit);
    ASSERT_EQ(hits.size(), std::min<uint64_t>(limit, 3)) << limit;
    for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i], all[i]) << limit;
  }
  for (std::string_view q : {"", "   ", "the and of", "zebra"})
    EXPECT_TRUE(search(*index, q).empty()) << q;
  EXPECT_TRUE(search(*index, "apple", "nobucket").empty());
}

// After the removal, the base still has a posting of "kiwi" for x, which must not become a hit.
// The live documents are y and z in both "apple" searches, so the change in score comes from the
// document frequency.
TEST(BlobSearch, RemovedAfterFlushIsGoneButStillCountsInDocFrequency) {
  TempDir dir;
  auto index = empty_index(dir);
  put(*index, "b", "x", "apple kiwi");
  put(*index, "b", "y", "apple");
  put(*index, "b", "z", "pear");
  flush(*index);
  ASSERT_TRUE(index->index.remove_document("b", "x").has_value());
  EXPECT_TRUE(search(*index, "kiwi").empty());
  const auto before = search(*index, "apple");
  ASSERT_EQ(names(before), std::vector<std::string>{"b/y"});
  flush(*index);
  const auto after = search(*index, "apple");
  ASSERT_EQ(names(after), std::vector<std::string>{"b/y"});
  // df of "apple" drops from 2 to 1 with the flush: its idf rises.
  EXPECT_LT(before[0].score, after[0].score);
}

TEST(BlobSearch, ScoreCapKeepsTheFirstDocumentOfTheRarestTerm) {
  TempDir dir;
  auto index = empty_index(dir);
  put(*index, "a", "1", "common rare");
  put(*index, "a", "2", "common");
  put(*index, "a", "3", "common");
  flush(*index);
  put(*index, "a", "0", "common rare rare");  // delta: reached after the base postings
  // Room for one scored document. "rare" occurs in a/1 and a/0 and "common" in all four, so "rare"
  // goes first and its base posting, a/1, takes the place. a/0 holds "rare" twice and is still
  // left out: the cap goes by the order of visiting, not by score.
  const Bm25Settings cap_one{kDefaultFtsK1, kDefaultFtsB, 1};
  EXPECT_EQ(names(search(*index, "common rare", std::nullopt, 10, cap_one)),
            std::vector<std::string>{"a/1"});
  EXPECT_EQ(search(*index, "common rare", std::nullopt, 10, kDefaults).size(), 4u);
}

}  // namespace
}  // namespace talvo
