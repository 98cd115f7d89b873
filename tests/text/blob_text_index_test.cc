// The blob search index: random edits and flushes against a brute-force model, the edge cases,
// damaged bases, failed flushes and the legacy JSON reader.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "storage/file_stamp_util.h"
#include "test_util.h"
#include "text/fts.h"
#include "util/bytes.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

using testing::TempDir;

// The terms spelled out below, such as "charli" for "charlie", are those the tokenizer gives with
// TALVO_FTS_LANG unset, so the variable is dropped ahead of the tests.
const bool kEnvCleared = [] {
  ::unsetenv("TALVO_FTS_LANG");
  return true;
}();

using BucketKey = std::pair<std::string, std::string>;

std::string read_bytes(const fs::Path& p) {
  auto r = fs::read_file(p);
  EXPECT_TRUE(r.has_value()) << p;
  return r ? *r : std::string();
}

BlobTextIndex empty_index(const TempDir& dir, EncryptionKeyPtr key = nullptr) {
  return BlobTextIndex(std::nullopt, dir / "index.json", dir / "index.mtidx", IndexData{},
                       std::move(key));
}

// Builds an index from the file alone, with an empty delta, so nothing that the old index had just
// in memory is carried over. open() gets a plain pointer to the key, which is moved into the index
// afterwards. If the open fails, the failure is recorded and the result has no base.
BlobTextIndex reopen(const TempDir& dir, EncryptionKeyPtr key = nullptr) {
  auto base = MmapBlobIndex::open(dir / "index.mtidx", key.get());
  EXPECT_TRUE(base.has_value()) << base.error();
  return BlobTextIndex(base ? std::optional<MmapBlobIndex>(std::move(*base)) : std::nullopt,
                       dir / "index.json", dir / "index.mtidx", IndexData{}, std::move(key));
}

// ---- The model ---------------------------------------------------------------------------------

struct Model {
  struct Doc {
    std::vector<std::string> terms;
    uint64_t text_bytes = 0;
  };
  // base is live as it stood at the last flush, kept because the document frequency still counts
  // rows that were changed since.
  std::map<BucketKey, Doc> live, base;
  std::set<BucketKey> touched;  // changed since the last flush

  // The object is marked as touched even when the text yields no terms, because such a text takes
  // it out of the index just as remove() does.
  void index(const BucketKey& k, const std::string& text) {
    touched.insert(k);
    auto terms = fts_tokenize(text);
    if (terms.empty())
      live.erase(k);
    else
      live[k] = Doc{std::move(terms), text.size()};
  }
  void remove(const BucketKey& k) {
    touched.insert(k);
    live.erase(k);
  }
  void flushed() {
    base = live;
    touched.clear();
  }
  static uint32_t count(const Doc& d, const std::string& t) {
    return static_cast<uint32_t>(std::count(d.terms.begin(), d.terms.end(), t));
  }
  // Between flushes a base row counts even if it was replaced or removed, and a changed live
  // document counts as well. Take an object with "alpha" in the base that is indexed again with
  // "alpha": the base gives 1, the touched live entry makes it 2, and after flushed() the result
  // is 1 again.
  uint64_t df(const std::string& t) const {
    uint64_t n = 0;
    for (const auto& [k, d] : base) n += count(d, t) > 0;
    for (const auto& [k, d] : live) n += touched.contains(k) && count(d, t) > 0;
    return n;
  }
  uint64_t tokens() const {
    uint64_t n = 0;
    for (const auto& [k, d] : live) n += d.terms.size();
    return n;
  }
  // Both maps are needed: a word whose last document was just removed is gone from live but keeps
  // a frequency above zero through base until the flush.
  std::set<std::string> vocabulary() const {
    std::set<std::string> v;
    for (const auto* m : {&live, &base})
      for (const auto& [k, d] : *m) v.insert(d.terms.begin(), d.terms.end());
    return v;
  }
};

void expect_matches(const BlobTextIndex& index, const Model& m) {
  EXPECT_EQ(index.live_doc_count(), m.live.size());
  EXPECT_EQ(index.live_token_count(), m.tokens());
  for (const std::string& t : m.vocabulary()) EXPECT_EQ(index.doc_freq(t), m.df(t)) << t;
}

// The flushed file: the live documents in (bucket, key) order, every live term with its postings
// renumbered to those rows.
void expect_file_matches(const fs::Path& path, const EncryptionKey* key, const Model& m) {
  auto x = MmapBlobIndex::open(path, key);
  ASSERT_TRUE(x.has_value()) << x.error();
  ASSERT_EQ(x->doc_count(), m.live.size());
  EXPECT_EQ(x->token_total(), m.tokens());
  // std::map walks its pairs by bucket, then key, comparing bytes as unsigned, which is the row
  // order the file must have. The running number is therefore the expected row of an object, and
  // the postings below are translated with it.
  std::map<BucketKey, uint32_t> row_of;
  uint32_t i = 0;
  for (const auto& [k, d] : m.live) {
    const auto row = x->doc_at(i);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->bucket, k.first);
    EXPECT_EQ(row->key, k.second);
    EXPECT_EQ(row->token_length, d.terms.size());
    EXPECT_EQ(row->text_bytes, d.text_bytes);
    row_of[k] = i++;
  }
  std::set<std::string> terms;
  for (const auto& [k, d] : m.live) terms.insert(d.terms.begin(), d.terms.end());
  ASSERT_EQ(x->term_count(), terms.size());
  i = 0;
  for (const std::string& t : terms) {
    const auto row = x->term_at(i++);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->term, t);
    std::vector<BlobFilePosting> want, got;
    for (const auto& [k, d] : m.live)
      if (auto c = Model::count(d, t)) want.push_back({row_of[k], c});
    x->for_each_posting(*row, [&](BlobFilePosting p) { got.push_back(p); });
    EXPECT_EQ(got, want) << t;
  }
}

// Gives 0 to 8 words, repeats allowed. An empty text, or one made of "the", "of" and "x", has no
// terms and so exercises the path that drops an object. The model calls the same fts_tokenize as
// its reference, so the accented and capitalised words need no expected stems here.
std::string random_text(std::mt19937_64& rng) {
  static const std::vector<std::string> words = {"alpha",   "bravo", "charlie", "delta", "echo",
                                                 "foxtrot", "golf",  "the",     "of",    "x",
                                                 "Deltas",  "échos", "İndia"};
  std::string s;
  const int n = static_cast<int>(rng() % 9);
  for (int i = 0; i < n; ++i) s += words[rng() % words.size()] + " ";
  return s;
}

class BlobIndexModel : public ::testing::TestWithParam<bool> {};

TEST_P(BlobIndexModel, RandomEditsFlushesAndReopens) {
  const bool sealed = GetParam();
  auto key_or = EncryptionKey::from_bytes(std::string(32, 'k'));
  ASSERT_TRUE(key_or);
  const EncryptionKeyPtr key = sealed ? *key_or : nullptr;
  TempDir dir;
  // Fixed seeds make a failing step repeatable: the C++ standard defines this engine's output, and
  // the values are reduced with % rather than by a distribution, whose results may differ between
  // libraries.
  std::mt19937_64 rng(sealed ? 5 : 9);
  // "a" is a prefix of two other buckets, one key is empty, and one holds a tab, the character
  // that joins bucket and key in the delta's ids. The 24 combinations are drawn about 17 times
  // each on average over 400 steps, so objects are often replaced, removed and brought back.
  const std::vector<std::string> buckets = {"a", "ab", "b", "a\xC3\xA9"};
  const std::vector<std::string> keys = {"x", "y", "", "x/y", "z\tw", "xy"};
  BlobTextIndex index = empty_index(dir, key);
  index.set_deferred_flush(true);
  Model m;
  for (int step = 0; step < 400; ++step) {
    const BucketKey k{buckets[rng() % buckets.size()], keys[rng() % keys.size()]};
    const int op = static_cast<int>(rng() % 20);
    std::string what;
    if (op < 12) {
      const std::string text = random_text(rng);
      ASSERT_TRUE(index.index_document(k.first, k.second, text).has_value());
      m.index(k, text);
      EXPECT_TRUE(index.dirty());
      what = "index";
    } else if (op < 17) {
      ASSERT_TRUE(index.remove_document(k.first, k.second).has_value());
      m.remove(k);
      what = "remove";
    } else if (op < 19) {
      ASSERT_TRUE(index.flush().has_value());
      index.clear_dirty();
      m.flushed();
      expect_file_matches(dir / "index.mtidx", key.get(), m);
      EXPECT_TRUE(index.delta().docs.empty());
      EXPECT_EQ(index.deleted_count(), 0u);
      what = "flush";
    } else {
      // An immediate flush on change, then a reopen over the file alone.
      index.set_deferred_flush(false);
      // The flush set off by this edit also writes the edits still pending from earlier steps.
      // That is why the model's flushed() takes over its whole live state and the dirty flag has
      // to come out clear.
      ASSERT_TRUE(index.remove_document(k.first, k.second).has_value());
      m.remove(k);
      m.flushed();
      EXPECT_FALSE(index.dirty());
      index = reopen(dir, key);
      index.set_deferred_flush(true);
      what = "reopen";
    }
    SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
    expect_matches(index, m);
    // A failed check inside a helper does not end this function, so the test has to stop by
    // itself. Past the first mismatch the index and the model have parted, and later steps would
    // bury the cause.
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, BlobIndexModel, ::testing::Bool());

// ---- Edge cases --------------------------------------------------------------------------------

TEST(BlobTextIndex, TwoBucketsGoldenBytes) {
  // Deferral is left off, so both edits write the file. The first flush holds "ab" alone; the
  // second has to merge "a" in front of it, which moves "ab" from row 0 to row 1 and renumbers the
  // posting of "cat" with it.
  TempDir dir;
  BlobTextIndex index = empty_index(dir);
  ASSERT_TRUE(index.index_document("ab", "x", "cats").has_value());
  ASSERT_TRUE(index.index_document("a", "x", "dogs").has_value());
  // The header takes 4 + 4 + 8 + 4 + 4 + 8 + 8 + 8 = 48 bytes. Doc rows, postings, term rows,
  // document strings and term strings follow with no padding between them, and the integers are
  // little-endian.
  std::string want = "TLTB";
  for (uint64_t v : {1ull}) append_le<uint32_t>(want, static_cast<uint32_t>(v));
  append_le<uint64_t>(want, 2);   // token total
  append_le<uint32_t>(want, 2);   // D
  append_le<uint32_t>(want, 2);   // T
  append_le<uint64_t>(want, 16);  // P
  append_le<uint64_t>(want, 5);   // S: "ax" + "abx"
  append_le<uint64_t>(want, 6);   // W: "cat" + "dog"
  // A doc row takes 24 bytes: offset into the document strings, bucket length, key length, token
  // count and text size. One token and 4 bytes fit both "cats" and "dogs". "ax" starts at offset
  // 0, so "abx" starts at 2.
  auto doc = [&](uint64_t off, uint16_t bl, uint16_t kl) {
    append_le<uint64_t>(want, off);
    append_le<uint16_t>(want, bl);
    append_le<uint16_t>(want, kl);
    append_le<uint32_t>(want, 1);
    append_le<uint64_t>(want, 4);
  };
  doc(0, 1, 1);  // bucket "a" first
  doc(2, 2, 1);
  for (uint32_t v : {1u, 1u, 0u, 1u}) append_le<uint32_t>(want, v);  // cat: row 1; dog: row 0
  // A term row takes 22 bytes: offset into the term strings, length, byte offset into the postings
  // and number of postings. A posting is two 32-bit integers, so the one for "dog" starts at byte
  // 8, not at 1.
  auto term = [&](uint64_t off, uint64_t post) {
    append_le<uint64_t>(want, off);
    append_le<uint16_t>(want, 3);
    append_le<uint64_t>(want, post);
    append_le<uint32_t>(want, 1);
  };
  term(0, 0);
  term(3, 8);
  want += "axabxcatdog";
  EXPECT_EQ(testing::stamped_image(read_bytes(dir / "index.mtidx")), want);
}

TEST(BlobTextIndex, EdgeCases) {
  TempDir dir;
  BlobTextIndex index = empty_index(dir);
  index.set_deferred_flush(true);
  // A flush with no base and an empty delta writes the 48-byte header.
  ASSERT_TRUE(index.flush().has_value());
  EXPECT_EQ(testing::stamped_image(read_bytes(dir / "index.mtidx")).size(), 48u);

  // Indexing twice replaces: one entry, only the second text's postings and total.
  ASSERT_TRUE(index.index_document("b", "k", "alpha bravo").has_value());
  ASSERT_TRUE(index.index_document("b", "k", "charlie charlie delta").has_value());
  ASSERT_EQ(index.delta().docs.size(), 1u);
  EXPECT_EQ(index.delta().total_term_count, 3u);
  EXPECT_EQ(index.doc_freq("alpha"), 0u);
  // Ids join bucket and key with a tab. The frequency sits in the posting, while the document's
  // own list names a term once however often it occurs. With that list a removal can go straight
  // to the postings concerned.
  EXPECT_EQ(index.delta().postings.at("charli"), (std::vector<Posting>{{"b\tk", 2}}));
  EXPECT_EQ(index.delta().docs.at("b\tk").terms, (std::vector<std::string>{"charli", "delta"}));
  // A text of stop words leaves the object out.
  ASSERT_TRUE(index.index_document("b", "s", "the of and x").has_value());
  EXPECT_EQ(index.live_doc_count(), 1u);
  ASSERT_TRUE(index.flush().has_value());

  // Indexing an object of the base marks its row deleted; N stays; after the flush one row.
  ASSERT_TRUE(index.index_document("b", "k", "echo").has_value());
  EXPECT_EQ(index.live_doc_count(), 1u);
  EXPECT_EQ(index.deleted_count(), 1u);
  EXPECT_EQ(index.doc_freq("charli"), 1u);  // deleted base rows count until the flush
  ASSERT_TRUE(index.flush().has_value());
  EXPECT_EQ(index.base()->doc_count(), 1u);
  EXPECT_EQ(index.doc_freq("charli"), 0u);

  // Removing an unknown object only sets the dirty flag; the next flush writes nothing.
  index.clear_dirty();
  ASSERT_TRUE(index.remove_document("nope", "k").has_value());
  EXPECT_TRUE(index.dirty());
  // A flush puts its new file in place with a rename, so the number of renames tells whether it
  // wrote one at all.
  auto faults = std::make_shared<fs::FaultFs>();
  fs::install(faults);
  ASSERT_TRUE(index.flush().has_value());
  EXPECT_EQ(faults->count(fs::FaultFs::Op::Rename), 0u);
  // ... unless the file is gone.
  ASSERT_TRUE(fs::remove(dir / "index.mtidx").has_value());
  // The base that the index holds stays usable after its file is removed, so the one live document
  // can be written out again from it.
  ASSERT_TRUE(index.flush().has_value());
  EXPECT_EQ(faults->count(fs::FaultFs::Op::Rename), 1u);
  fs::install(nullptr);
  EXPECT_EQ(MmapBlobIndex::open(dir / "index.mtidx")->doc_count(), 1u);
}

// A delta document equal in (bucket, key) to a live base row (only a constructed state can hold
// both): the base row is written first.
TEST(BlobTextIndex, BaseRowFirstOnEqualKeys) {
  TempDir dir;
  {
    BlobTextIndex first = empty_index(dir);
    ASSERT_TRUE(first.index_document("a", "x", "alpha alpha").has_value());
  }
  // The delta is handed to the constructor ready-made, because index_document() would mark the
  // base row as deleted and the two could not meet in one flush.
  IndexData delta;
  delta.docs["a\tx"] = DocInfo{"a", "x", 1, 5, {"bravo"}};
  delta.postings["bravo"] = {Posting{"a\tx", 1}};
  BlobTextIndex index(MmapBlobIndex::open(dir / "index.mtidx").value(), dir / "index.json",
                      dir / "index.mtidx", std::move(delta));
  EXPECT_EQ(index.delta().total_term_count, 1u);  // recomputed from the documents
  ASSERT_TRUE(index.flush().has_value());
  auto x = MmapBlobIndex::open(dir / "index.mtidx");
  ASSERT_TRUE(x.has_value());
  ASSERT_EQ(x->doc_count(), 2u);
  EXPECT_EQ(x->doc_at(0)->token_length, 2u);  // the base's row
  EXPECT_EQ(x->doc_at(1)->token_length, 1u);
  // The postings stay with their own rows: "bravo" from the delta points to row 1 and "alpha" from
  // the base to row 0, although both objects have the same name.
  EXPECT_EQ(x->posting(*x->find_term("bravo"), 0).doc, 1u);
  EXPECT_EQ(x->posting(*x->find_term("alpha"), 0).doc, 0u);
}

// An entry of the JSON form without its term list is still removed, through a scan of all terms.
TEST(BlobTextIndex, LegacyEntriesWithoutTerms) {
  TempDir dir;
  // In a raw string, \t reaches the parser as a JSON escape and becomes the tab inside the id.
  // Object k has no term list while j has one. The token count is taken from total_terms, 3 + 4 =
  // 7, not from the frequencies, which add up to 4.
  auto data = parse_index_data(R"({
    "postings": {"cat": [{"doc_id": "b\tk", "frequency": 2}, {"doc_id": "b\tj", "frequency": 1}],
                 "dog": [{"doc_id": "b\tk", "frequency": 1}]},
    "docs": {"b\tk": {"bucket": "b", "key": "k", "total_terms": 3},
             "b\tj": {"bucket": "b", "key": "j", "total_terms": 4, "terms": ["cat"]}}
  })");
  ASSERT_TRUE(data.has_value()) << data.error().display();
  BlobTextIndex index(std::nullopt, dir / "index.json", dir / "index.mtidx", std::move(*data));
  index.set_deferred_flush(true);
  EXPECT_EQ(index.live_token_count(), 7u);
  ASSERT_TRUE(index.remove_document("b", "k").has_value());
  // Removing k takes its posting out of "cat", where j's stays, and out of "dog", which is left
  // with none and goes from the map. The token count falls by k's 3, from 7 to 4.
  EXPECT_EQ(index.doc_freq("cat"), 1u);
  EXPECT_EQ(index.doc_freq("dog"), 0u);
  EXPECT_FALSE(index.delta().postings.contains("dog"));
  EXPECT_EQ(index.live_token_count(), 4u);
}

// ---- Damaged bases -----------------------------------------------------------------------------

struct RawDoc {
  std::string bucket, key;
  uint32_t tokens;
};
struct RawTerm {
  std::string term;
  std::vector<BlobFilePosting> postings;
};

// A TLTB image written by hand, so it can hold what the writer refuses.
std::string raw_tltb(const std::vector<RawDoc>& docs, const std::vector<RawTerm>& terms) {
  // The sections grow side by side because rows refer to strings and postings by offset: the size
  // of a section before an append is the offset of what gets appended. The header needs the final
  // sizes, so it is put together after the loops.
  std::string rows, postings, term_rows, doc_strings, term_strings;
  uint64_t total = 0;
  for (const RawDoc& d : docs) {
    append_le<uint64_t>(rows, doc_strings.size());
    append_le<uint16_t>(rows, static_cast<uint16_t>(d.bucket.size()));
    append_le<uint16_t>(rows, static_cast<uint16_t>(d.key.size()));
    append_le<uint32_t>(rows, d.tokens);
    append_le<uint64_t>(rows, 0);
    doc_strings += d.bucket + d.key;
    total += d.tokens;
  }
  for (const RawTerm& t : terms) {
    append_le<uint64_t>(term_rows, term_strings.size());
    append_le<uint16_t>(term_rows, static_cast<uint16_t>(t.term.size()));
    // An offset in bytes, at 8 to a posting: the term after a first one with two postings gets 16.
    append_le<uint64_t>(term_rows, postings.size());
    append_le<uint32_t>(term_rows, static_cast<uint32_t>(t.postings.size()));
    term_strings += t.term;
    for (const BlobFilePosting& p : t.postings) {
      append_le<uint32_t>(postings, p.doc);
      append_le<uint32_t>(postings, p.tf);
    }
  }
  std::string b = "TLTB";
  append_le<uint32_t>(b, 1);
  append_le<uint64_t>(b, total);
  append_le<uint32_t>(b, static_cast<uint32_t>(docs.size()));
  append_le<uint32_t>(b, static_cast<uint32_t>(terms.size()));
  append_le<uint64_t>(b, postings.size());
  append_le<uint64_t>(b, doc_strings.size());
  append_le<uint64_t>(b, term_strings.size());
  return b + rows + postings + term_rows + doc_strings + term_strings;
}

BlobTextIndex over_raw(const TempDir& dir, const std::string& image) {
  auto f = fs::open(dir / "index.mtidx", fs::OpenMode::Truncate);
  EXPECT_TRUE(f && f->write_at(0, image).has_value());
  auto base = MmapBlobIndex::open(dir / "index.mtidx");
  EXPECT_TRUE(base.has_value());
  return BlobTextIndex(std::move(*base), dir / "index.json", dir / "index.mtidx", IndexData{});
}

TEST(BlobTextIndex, DamagedBaseBytesCarriedAndPostingsOutsideDropped) {
  TempDir dir;
  // Bucket, key and term bytes that are not UTF-8 are carried as they are; a posting naming a
  // doc index at or above D is dropped.
  BlobTextIndex index = over_raw(
      dir, raw_tltb({{"a", "k\xFF", 1}, {"b\xFE", "k", 2}},
                    {{"cat", {{0, 1}, {7, 1}}}, {"d\xFF", {{1, 2}}}, {"zebra", {{5, 1}}}}));
  // Two base rows make D = 2, so the postings naming rows 7 and 5 are out of range. "zebra" loses
  // its one base posting, but the new document sorts after both base rows, becomes row 2 and gives
  // the term a new posting, so the term stays in the file.
  index.set_deferred_flush(true);
  ASSERT_TRUE(index.index_document("c", "k", "zebras").has_value());
  ASSERT_TRUE(index.flush().has_value());
  auto x = MmapBlobIndex::open(dir / "index.mtidx");
  ASSERT_TRUE(x.has_value());
  ASSERT_EQ(x->doc_count(), 3u);
  EXPECT_EQ(x->doc_at(0)->key, "k\xFF");
  EXPECT_EQ(x->doc_at(1)->bucket, "b\xFE");
  EXPECT_EQ(x->find_doc("b\xFE", "k"), 1u);
  ASSERT_TRUE(x->find_term("d\xFF").has_value());
  EXPECT_EQ(x->find_term("cat")->count, 1u);
  ASSERT_TRUE(x->find_term("zebra").has_value());
  EXPECT_EQ(x->posting(*x->find_term("zebra"), 0), (BlobFilePosting{2, 1}));
}

TEST(BlobTextIndex, FlushRefusesBaseRowsOutOfOrder) {
  for (const bool rows : {true, false}) {
    SCOPED_TRACE(rows ? "doc rows" : "term rows");
    TempDir dir;
    const std::string image =
        rows ? raw_tltb({{"b", "k", 1}, {"a", "k", 1}}, {{"cat", {{0, 1}, {1, 1}}}})
             : raw_tltb({{"a", "k", 1}}, {{"dog", {{0, 1}}}, {"cat", {{0, 1}}}});
    BlobTextIndex index = over_raw(dir, image);
    index.set_deferred_flush(true);
    ASSERT_TRUE(index.index_document("c", "k", "cats").has_value());
    // Read before the flush and compared after it: a refused merge must leave the counts, the
    // pending document and the bytes of the file as they were. The order of the rows is first
    // objected to by the flush; opening the image succeeds.
    const uint64_t n = index.live_doc_count(), df = index.doc_freq("cat");
    auto r = index.flush();
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is<EngineError::Io>());
    EXPECT_EQ(r.error().display(),
              rows ? "io error: doc rows out of order" : "io error: terms out of order");
    EXPECT_EQ(index.live_doc_count(), n);
    EXPECT_EQ(index.doc_freq("cat"), df);
    EXPECT_EQ(index.delta().docs.size(), 1u);
    EXPECT_EQ(read_bytes(dir / "index.mtidx"), image);
  }
}

// ---- Failed flushes ----------------------------------------------------------------------------

TEST(BlobTextIndex, FailedFlushKeepsStateAndFile) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    auto key_or = EncryptionKey::from_bytes(std::string(32, 'k'));
    ASSERT_TRUE(key_or);
    const EncryptionKeyPtr key = sealed ? *key_or : nullptr;
    TempDir dir;
    BlobTextIndex index = empty_index(dir, key);
    index.set_deferred_flush(true);
    Model m;
    std::mt19937_64 rng(1);
    for (int i = 0; i < 300; ++i) {
      const BucketKey k{"b" + std::to_string(i % 7), "k" + std::to_string(i)};
      const std::string text = random_text(rng);
      ASSERT_TRUE(index.index_document(k.first, k.second, text).has_value());
      m.index(k, text);
    }
    ASSERT_TRUE(index.flush().has_value());
    m.flushed();
    // Every fourth object is removed and a new one indexed, 75 of each, so the flushes below have
    // base rows, deletions and a delta to merge.
    for (int i = 0; i < 300; i += 4) {
      const BucketKey k{"b" + std::to_string(i % 7), "k" + std::to_string(i)};
      ASSERT_TRUE(index.remove_document(k.first, k.second).has_value());
      m.remove(k);
      const BucketKey n{"c", "n" + std::to_string(i)};
      const std::string text = random_text(rng);
      ASSERT_TRUE(index.index_document(n.first, n.second, text).has_value());
      m.index(n, text);
    }
    const uint64_t deleted = index.deleted_count(), delta = index.delta().docs.size();
    auto faults = std::make_shared<fs::FaultFs>();
    fs::install(faults);
    const uint64_t w0 = faults->count(fs::FaultFs::Op::Write);
    {
      // Count the writes of one flush on a copy of the state, through an immediate flush of a
      // fresh index over the same content in another folder.
      TempDir other;
      // The probe gets the same key, so its file is written in the same form, plain or sealed. Its
      // texts are rebuilt from terms and need not equal the originals, because just the number of
      // writes is taken from it.
      BlobTextIndex probe = empty_index(other, key);
      probe.set_deferred_flush(true);
      for (const auto& [k, d] : m.live) {
        std::string text;
        for (const auto& t : d.terms) text += t + " ";
        ASSERT_TRUE(probe.index_document(k.first, k.second, text).has_value());
      }
      ASSERT_TRUE(probe.flush().has_value());
    }
    const uint64_t writes = faults->count(fs::FaultFs::Op::Write) - w0;
    std::vector<std::pair<fs::FaultFs::Op, uint64_t>> plan;
    // One round per write, then one each for the first fsync, rename and open. The count has to
    // fit the real flush: if that made fewer writes than the probe, the last planned fault would
    // not be reached, the flush would succeed and the round would fail.
    for (uint64_t n = 1; n <= writes; ++n) plan.emplace_back(fs::FaultFs::Op::Write, n);
    plan.emplace_back(fs::FaultFs::Op::Fsync, 1);
    plan.emplace_back(fs::FaultFs::Op::Rename, 1);
    plan.emplace_back(fs::FaultFs::Op::Open, 1);
    for (const auto& [op, nth] : plan) {
      // The previous fault is dropped before the next is armed, so a failure belongs to this
      // operation and position. A failed flush has to keep the pending edits, which is why the
      // same index can go through all rounds without being rebuilt.
      faults->clear_failures();
      faults->fail_nth(op, nth, EIO);
      auto r = index.flush();
      ASSERT_FALSE(r.has_value()) << static_cast<int>(op) << " " << nth;
      EXPECT_TRUE(r.error().is<EngineError::Io>());
      EXPECT_EQ(index.deleted_count(), deleted);
      EXPECT_EQ(index.delta().docs.size(), delta);
      expect_matches(index, m);
      // The file still holds the last flush.
      auto old = MmapBlobIndex::open(dir / "index.mtidx", key.get());
      ASSERT_TRUE(old.has_value());
      EXPECT_EQ(old->doc_count(), m.base.size());
    }
    faults->clear_failures();
    fs::install(nullptr);
    ASSERT_TRUE(index.flush().has_value());
    m.flushed();
    expect_matches(index, m);
    expect_file_matches(dir / "index.mtidx", key.get(), m);
  }
}

// ---- The legacy JSON form ----------------------------------------------------------------------

TEST(IndexDataJson, Accepted) {
  // The fields "version", "extra" and "other" are unknown and get skipped, and blank space around
  // the object is allowed. 4294967295 and 18446744073709551615 are the largest unsigned values of
  // 32 and 64 bits, so both fields are read without loss at their upper end.
  auto d = parse_index_data(R"(  {"version": 3,
      "postings": {"cat": [{"doc_id": "a\tx", "frequency": 2, "extra": [1]}]},
      "docs": {"a\tx": {"bucket": "a", "key": "x", "total_terms": 4294967295,
                        "text_bytes": 18446744073709551615, "terms": ["cat"], "other": {}}},
      "total_term_count": 5}
  )");
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_EQ(d->postings.at("cat"), (std::vector<Posting>{{"a\tx", 2}}));
  const DocInfo& info = d->docs.at("a\tx");
  EXPECT_EQ(info.total_terms, 4294967295u);
  EXPECT_EQ(info.text_bytes, 18446744073709551615ull);
  EXPECT_EQ(info.terms, std::vector<std::string>{"cat"});
  // The parser hands back the stored total as it is, although the document's own count is far
  // larger. The total is worked out afresh when the data goes into an index, as the two-document
  // case below shows.
  EXPECT_EQ(d->total_term_count, 5u);

  auto minimal = parse_index_data(
      R"({"postings":{},"docs":{"b\tk":{"bucket":"b","key":"k","total_terms":3}}})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().display();
  EXPECT_EQ(minimal->total_term_count, 0u);
  EXPECT_EQ(minimal->docs.at("b\tk").text_bytes, 0u);
  EXPECT_TRUE(minimal->docs.at("b\tk").terms.empty());
  // Two documents of 3 and 4 terms and no total: 7 once loaded.
  auto two = parse_index_data(R"({"postings":{},"docs":{
      "a\tx":{"bucket":"a","key":"x","total_terms":3},
      "a\ty":{"bucket":"a","key":"y","total_terms":4}}})");
  ASSERT_TRUE(two.has_value());
  TempDir dir;
  BlobTextIndex index(std::nullopt, dir / "index.json", dir / "index.mtidx", std::move(*two));
  EXPECT_EQ(index.delta().total_term_count, 7u);
  // A repeated map key replaces the earlier value.
  auto repeated =
      parse_index_data(R"({"postings":{"cat":[{"doc_id":"a","frequency":1}],"cat":[]},"docs":{}})");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_TRUE(repeated->postings.at("cat").empty());
}

TEST(IndexDataJson, Refused) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The message is compared whole, position included, with columns counted from 1. A missing field
  // is reported at the closing brace of its object, column 11 for the 11 characters of the text
  // without "postings". A number out of range is reported at its last digit: -1 fills columns 47
  // and 48, hence 48. 4294967296 is one more than a u32 can hold.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {R"({"postings":{},"docs":{}} x)", "trailing characters at line 1 column 27"},
      {R"([])", "invalid type: sequence, expected struct IndexData at line 1 column 2"},
      {R"({"docs":{}})", "missing field `postings` at line 1 column 11"},
      {R"({"postings":{}})", "missing field `docs` at line 1 column 15"},
      {R"({"postings":{},"docs":{},"docs":{}})", "duplicate field `docs` at line 1 column 32"},
      {R"({"postings":[],"docs":{}})",
       "invalid type: sequence, expected a map at line 1 column 14"},
      {R"({"postings":{"cat":{}},"docs":{}})",
       "invalid type: map, expected a sequence at line 1 column 21"},
      {R"({"postings":{"cat":[{"doc_id":"a"}]},"docs":{}})",
       "missing field `frequency` at line 1 column 34"},
      {R"({"postings":{"cat":[{"frequency":1}]},"docs":{}})",
       "missing field `doc_id` at line 1 column 35"},
      {R"({"postings":{"cat":[{"doc_id":"a","frequency":-1}]},"docs":{}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 48"},
      {R"({"postings":{"cat":[{"doc_id":"a","frequency":4294967296}]},"docs":{}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 56"},
      {R"({"postings":{"cat":[{"doc_id":"a","doc_id":"b","frequency":1}]},"docs":{}})",
       "duplicate field `doc_id` at line 1 column 43"},
      {R"({"postings":{"cat":["a"]},"docs":{}})",
       "invalid type: string \"a\", expected struct Posting at line 1 column 23"},
      {R"({"postings":{},"docs":{"k":{"bucket":"b","key":"k"}}})",
       "missing field `total_terms` at line 1 column 51"},
      {R"({"postings":{},"docs":{"k":{"bucket":5,"key":"k","total_terms":1}}})",
       "invalid type: integer `5`, expected a string at line 1 column 38"},
      {R"({"postings":{},"docs":{"k":{"bucket":"b","key":"k","total_terms":1,"terms":"x"}}})",
       "invalid type: string \"x\", expected a sequence at line 1 column 78"},
      {R"({"postings":{},"docs":{"k":[]}})",
       "invalid type: sequence, expected struct DocInfo at line 1 column 29"},
      {R"({"postings":{},"docs":{},"total_term_count":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 47"},
      {R"({"postings":{},"docs":{},"total_term_count":null})",
       "invalid type: null, expected u64 at line 1 column 48"},
  };
  for (const Case& c : cases) {
    auto d = parse_index_data(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().display(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace talvo
