// Composite indexes: tuple order, prefix scans in the three modes against a model, the successor
// rule of Resident descending scans, and the .mcidx file.
#include "index/composite_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "index/mmap_composite_index.h"
#include "storage/file_stamp_util.h"
#include "test_util.h"
#include "util/bytes.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

using testing::TempDir;

// The integer and floating makers are kept apart on purpose: 1 and 1.0 compare as equal keys but
// have different kinds, and several tests below depend on choosing one of them.
IndexValue N() { return IndexValue::null(); }
IndexValue B(bool v) { return IndexValue::boolean(v); }
IndexValue I(int64_t v) { return IndexValue::integer(v); }
IndexValue F(double v) { return IndexValue::floating(v); }
IndexValue D(int64_t v) { return IndexValue::date(v); }
IndexValue S(std::string v) { return IndexValue::string(v); }

// The fold pushes the arguments from left to right, so T(a, b) is the key (a, b). With no
// arguments it gives the empty tuple, which is a prefix of every key.
template <class... V>
KeyTuple T(V&&... v) {
  KeyTuple t;
  (t.push_back(std::forward<V>(v)), ...);
  return t;
}

// Text that does not parse is reported as a test failure and replaced by a default value, so the
// caller goes on instead of reading an empty result.
JsonValue J(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue();
}

// Characters that are not hex digits are dropped first, so the expected image can be laid out with
// spaces: "54 4c" becomes "544c" and then the two bytes 'T' and 'L'. A lone last digit would be
// ignored.
std::string hex_bytes(std::string_view hex) {
  std::string out, digits;
  for (char c : hex)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// An error of another kind comes back as its own text behind a prefix, so a comparison with an
// expected message fails readably instead of following a null pointer.
std::string io_message(const EngineError& e) {
  const auto* io = e.get_if<EngineError::Io>();
  return io ? io->error.message() : "not an io error: " + e.display();
}

// Truncating matters because the refusal tests write many cases to one path, and a short case must
// not keep the tail of a longer one. A failed ASSERT leaves only this helper, not the test that
// called it.
void write_raw(const fs::Path& p, std::string_view bytes) {
  auto f = fs::open(p, fs::OpenMode::Truncate);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_at(0, bytes));
}

// What a scan offers, stopping after `limit` ids.
std::vector<uint64_t> scan_ids(const CompositeIndex& idx, const KeyTuple& prefix,
                               ScanDirection dir,
                               size_t limit = std::numeric_limits<size_t>::max()) {
  std::vector<uint64_t> got;
  idx.scan(prefix, dir, [&](uint64_t id) {
    // The id is stored before the limit is tested, so a limit of 2 gives at most two ids, and a
    // limit of 0 would still give one.
    got.push_back(id);
    return got.size() < limit;
  });
  return got;
}

constexpr auto kAsc = ScanDirection::Ascending;
constexpr auto kDesc = ScanDirection::Descending;

// ---- Keys and tuple order ---------------------------------------------------------------------

TEST(CompositeKeys, KeyOfDocuments) {
  const std::vector<std::string> fields = {"a", "b.c"};
  struct Case {
    const char* doc;
    KeyTuple key;
  };
  // A missing member, an explicit null, and a path that runs into an array or a number all give
  // Null. Arrays and objects are filed as strings holding their compact JSON, and a date string
  // becomes a Date in milliseconds, so 2024-01-02 is 1704153600000.
  const Case cases[] = {
      {R"({})", T(N(), N())},
      {R"({"a":null,"b":{"c":null}})", T(N(), N())},
      {R"({"a":5,"b":{"c":"x"}})", T(I(5), S("x"))},
      {R"({"a":5.0,"b":{"c":true}})", T(F(5.0), B(true))},
      {R"({"a":[1,2],"b":[{"c":1}]})", T(S("[1,2]"), N())},
      {R"({"a":{"z":1},"b":7})", T(S("{\"z\":1}"), N())},
      {R"({"a":"2024-01-02","b":{"c":{}}})", T(D(1704153600000), S("{}"))},
  };
  for (const Case& c : cases) {
    const KeyTuple k = CompositeIndex::key_of(J(c.doc), fields);
    ASSERT_EQ(k.size(), 2u) << c.doc;
    EXPECT_TRUE(compare_tuples(k, c.key) == 0) << c.doc;
    // Comparing the tuples is not enough, since 5 and 5.0 compare equal. The kinds show that a key
    // keeps the number type its document had.
    for (size_t i = 0; i < k.size(); ++i) EXPECT_EQ(k[i].kind(), c.key[i].kind()) << c.doc;
  }
  // The name joins the field paths with an underscore and leaves the dot inside a path as it is.
  EXPECT_EQ(CompositeIndex::create(fields, "").name(), "a_b.c");
}

// The table fixes the order of kinds as Null, Bool, numbers, Date, String. A tuple sorts below its
// own extensions, and the first differing element decides: ("a", Null) is below "a\0" although it
// is longer. Note that -0.0 is a key of its own just below 0.
TEST(CompositeKeys, TupleOrder) {
  // Ascending, each strictly below the next.
  const KeyTuple order[] = {
      T(),           T(N()),         T(N(), N()),     T(N(), B(false)), T(B(true)),
      T(I(-1), N()), T(F(-0.0)),     T(I(0)),         T(I(0), S("")),   T(F(0.5)),
      T(I(5), N()),  T(I(5), I(1)),  T(F(5.5)),       T(D(0)),          T(S("")),
      T(S("a"), N()), T(S(std::string("a\0", 2))), T(S("b")),
  };
  // Every pair is compared in both directions and with itself, so a comparison that is not
  // symmetric, or not equal on identical tuples, fails as well as a wrong order.
  for (size_t i = 0; i < std::size(order); ++i)
    for (size_t j = 0; j < std::size(order); ++j)
      EXPECT_TRUE(compare_tuples(order[i], order[j]) == (i <=> j)) << i << " " << j;
  // Numbers match across Int and Float both in whole-key comparison and in prefix tests, which
  // lets a query for 5 find documents holding 5.0.
  EXPECT_TRUE(compare_tuples(T(I(5), S("x")), T(F(5.0), S("x"))) == 0);
  EXPECT_TRUE(tuple_starts_with(T(F(5.0), S("x")), T(I(5))));
  EXPECT_FALSE(tuple_starts_with(T(I(5)), T(I(5), S("x"))));
  EXPECT_TRUE(tuple_starts_with(T(I(5)), T()));
}

TEST(CompositeKeys, TreeSearchAndEntry) {
  CompositeMap m;
  composite_tree_entry(m, T(I(2), I(1))).insert(7);
  // The lookup goes by tuple order, not by kind, so 2.0 reaches the entry made for 2 and the map
  // ends with two keys, the first holding ids 7 and 8.
  composite_tree_entry(m, T(F(2.0), I(1))).insert(8);  // the same key
  composite_tree_entry(m, T(I(3), I(0))).insert(9);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->second, DocIdSet::from_sorted({7, 8}));
  auto s = composite_tree_search(m, T(I(2), F(1.0)));
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.pos, m.begin());
  // A miss gives the first key above the one sought: (2, 5) falls between (2, 1) and (3, 0), so
  // the position is the entry whose first element is 3. A scan can start there. Above the last key
  // the position is the end.
  s = composite_tree_search(m, T(I(2), I(5)));
  EXPECT_FALSE(s.found);
  EXPECT_EQ(s.pos->first[0].as_int(), 3);
  s = composite_tree_search(m, T(I(4)));
  EXPECT_FALSE(s.found);
  EXPECT_EQ(s.pos, m.end());
}

// ---- Behaviour shared by the modes -------------------------------------------------------------

// One index of each mode over the fields (a, b); the Mapped one lives in its base once persisted.
struct Trio {
  // The directory is declared first because the mapped index takes its path from it. Members are
  // destroyed in reverse order, so the indexes also go before the directory does.
  TempDir dir;
  CompositeIndex mem = CompositeIndex::create({"a", "b"}, "");
  CompositeIndex mapped = CompositeIndex::create({"a", "b"}, dir / "c.a_b.mcidx");
  CompositeIndex res = CompositeIndex::create_resident({"a", "b"}, {});
  std::vector<CompositeIndex*> all() { return {&mem, &mapped, &res}; }
  // The same document goes to the three indexes, so any difference in a later scan comes from the
  // mode and not from the data.
  void insert(uint64_t id, std::string_view doc) {
    for (auto* i : all()) i->insert_doc(id, J(doc));
  }
  void remove(uint64_t id, std::string_view doc) {
    for (auto* i : all()) i->remove_doc(id, J(doc));
  }
  // Only the mapped index has a file to write. Changes made after this call are held beside its
  // base, so a test that persists halfway makes later scans merge the two.
  void persist() {
    ASSERT_TRUE(mapped.persist_mapped());
    ASSERT_EQ(mapped.mode(), CompositeMode::Mapped);
  }
};

// The ids are deliberately not in key order, so a scan that merely returned ids ascending would
// fail. Document 8 arrives after the persist with 2.5, which must land between the base keys
// holding 2 and 3.
TEST(CompositeIndex, ScansInEveryMode) {
  Trio t;
  t.insert(1, R"({"a":"u","b":3})");
  t.insert(2, R"({"a":"u","b":1})");
  t.insert(3, R"({"a":"u","b":2})");
  t.insert(4, R"({"a":"v","b":1})");
  t.insert(5, R"({"a":"u","b":1.0})");  // the same key as id 2
  t.insert(6, R"({"b":1})");            // filed under (Null, 1)
  t.insert(7, R"({"a":"u"})");          // (u, Null) sorts first within u
  t.persist();
  t.insert(8, R"({"a":"u","b":2.5})");  // in the delta of the Mapped index
  for (CompositeIndex* idx : t.all()) {
    SCOPED_TRACE(static_cast<int>(idx->mode()));
    // Under "u" the second elements run Null, 1, 1.0, 2, 2.5, 3, giving ids 7, 2, 5, 3, 8, 1. Ids
    // 2 and 5 share one key and come in ascending id order.
    EXPECT_EQ(scan_ids(*idx, T(S("u")), kAsc), (std::vector<uint64_t>{7, 2, 5, 3, 8, 1}));
    // Descending is the exact reverse, ids within a key included, so 5 comes before 2 here.
    EXPECT_EQ(scan_ids(*idx, T(S("u")), kDesc), (std::vector<uint64_t>{1, 8, 3, 5, 2, 7}));
    // Documents without the first field are still indexed and are found by asking for Null.
    EXPECT_EQ(scan_ids(*idx, T(N()), kAsc), (std::vector<uint64_t>{6}));
    EXPECT_EQ(scan_ids(*idx, T(S("w")), kAsc), (std::vector<uint64_t>{}));
    EXPECT_EQ(scan_ids(*idx, T(S("w")), kDesc), (std::vector<uint64_t>{}));
    EXPECT_EQ(scan_ids(*idx, T(S("u")), kAsc, 2), (std::vector<uint64_t>{7, 2}));
    EXPECT_EQ(scan_ids(*idx, T(S("u")), kDesc, 2), (std::vector<uint64_t>{1, 8}));
    // A visitor that stops at once is called once.
    int calls = 0;
    // The comma expression counts the call and then returns false, so a scan that ignores the
    // visitor's answer shows up as a count above one.
    idx->scan(T(S("u")), kDesc, [&](uint64_t) { return ++calls, false; });
    EXPECT_EQ(calls, 1);
    calls = 0;
    idx->scan(T(S("u")), kAsc, [&](uint64_t) { return ++calls, false; });
    EXPECT_EQ(calls, 1);
    // A full-key prefix selects one key; Int 1 and Float 1.0 are one element.
    EXPECT_EQ(scan_ids(*idx, T(S("u"), F(1.0)), kAsc), (std::vector<uint64_t>{2, 5}));
  }
  // For the mapped index the count is the sum of seven pairs in the base and one in the delta.
  EXPECT_EQ(t.mem.pair_count(), 8u);
  EXPECT_EQ(t.mapped.pair_count(), 8u);
}

TEST(CompositeIndex, RemovalsInEveryMode) {
  Trio t;
  t.insert(1, R"({"a":1,"b":1})");
  t.insert(2, R"({"a":1,"b":2})");
  t.persist();
  // Not filed under that key: nothing changes (a harmless tombstone in Memory and Mapped).
  t.remove(1, R"({"a":1,"b":2})");
  // Id 9 was never inserted. The pair count must stay at 2, so a removal may lower it only when
  // the pair is really present.
  t.remove(9, R"({"a":1,"b":1})");
  for (CompositeIndex* idx : t.all())
    EXPECT_EQ(scan_ids(*idx, T(I(1)), kAsc), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(t.mapped.pair_count(), 2u);
  // Removed from the base, then filed again under the same key: offered once, written once.
  t.remove(1, R"({"a":1,"b":1})");
  // This pair is in the base, which is not rewritten by a removal. The count and the scans have to
  // take the removal into account before the next persist.
  EXPECT_EQ(t.mapped.pair_count(), 1u);
  for (CompositeIndex* idx : t.all())
    EXPECT_EQ(scan_ids(*idx, T(I(1)), kAsc), (std::vector<uint64_t>{2}));
  // The document comes back with 1.0 where it had 1. That is the same key, so the new filing has
  // to win over the earlier removal of id 1.
  t.insert(1, R"({"a":1.0,"b":1})");
  for (CompositeIndex* idx : t.all())
    EXPECT_EQ(scan_ids(*idx, T(I(1)), kAsc), (std::vector<uint64_t>{1, 2}));
  // Persisting folds the removal and the new filing into a fresh base of two keys, (1, 1) and (1,
  // 2), with id 1 alone under the first.
  t.persist();
  EXPECT_EQ(t.mapped.pair_count(), 2u);
  EXPECT_EQ(t.mapped.base_entry_count(), 2u);
  EXPECT_EQ(t.mapped.mapped_ids(0), DocIdSet::of_one(1));
  // Emptied keys leave the maps.
  t.remove(1, R"({"a":1,"b":1})");
  t.remove(2, R"({"a":1,"b":2})");
  // A key whose last id goes must be erased from the map, not left with an empty set. The mapped
  // index still has both entries in its base here, so its zero count and empty entry list come
  // from the removals hiding them.
  EXPECT_TRUE(t.mem.delta().empty());
  EXPECT_TRUE(t.res.resident().empty());
  EXPECT_EQ(t.mapped.pair_count(), 0u);
  for (CompositeIndex* idx : t.all()) EXPECT_TRUE(idx->entries().empty());
}

// ---- Differential test against a brute-force model --------------------------------------------

// The live documents' keys; scans are answered by sorting every (key, id) pair.
struct Model {
  // One key per id is enough, since a document is filed under exactly one key in an index.
  std::map<uint64_t, KeyTuple> docs;
  std::vector<uint64_t> ascending(const KeyTuple& prefix) const {
    // The pairs point at the keys inside the map instead of copying them, which holds because
    // nothing changes the map during the call.
    std::vector<std::pair<const KeyTuple*, uint64_t>> pairs;
    for (const auto& [id, key] : docs)
      if (tuple_starts_with(key, prefix)) pairs.push_back({&key, id});
    std::sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) {
      const auto c = compare_tuples(*x.first, *y.first);
      // Equal keys fall back to the id, the order the indexes promise within one key. Without this
      // the sort could leave such ids in either order.
      return c != 0 ? c < 0 : x.second < y.second;
    });
    std::vector<uint64_t> out;
    for (const auto& p : pairs) out.push_back(p.second);
    return out;
  }
};

// The null pointer stands for a member that is left out, unlike "null", which is present. The list
// mixes values that share a key, such as 1 and 1.0, with close neighbours such as 1, 1.5 and 2, to
// provoke mistakes in grouping and in range ends.
const char* const kValues[] = {
    nullptr, "null", "false", "true", "1", "1.0", "1.5", "2", "-0.0", "-7",
    "\"2024-01-01\"", "\"x\"", "\"\"", "\"xy\"", "[1]", "{\"z\":1}",
};

std::string random_doc(std::mt19937_64& rng) {
  const auto pick = [&] { return kValues[rng() % std::size(kValues)]; };
  std::string doc = "{";
  const auto member = [&](const char* name, const char* v) {
    if (v == nullptr) return;
    // Only the opening brace is there before the first member, so a length above 1 means a comma
    // is needed. This also works when an earlier member was left out.
    if (doc.size() > 1) doc += ",";
    doc += std::string("\"") + name + "\":" + v;
  };
  member("a", pick());
  // One draw in four leaves b out and one makes it a number. The other two make it an object,
  // which is itself empty when the value picked for c is the missing one.
  switch (rng() % 4) {
    case 0:
      break;  // b missing: b.c is Null
    case 1:
      member("b", "3");  // not an object: b.c is Null
      break;
    default: {
      const char* c = pick();
      const std::string b = c == nullptr ? "{}" : "{\"c\":" + std::string(c) + "}";
      member("b", b.c_str());
    }
  }
  member("d", pick());
  return doc + "}";
}

KeyTuple random_prefix(std::mt19937_64& rng) {
  KeyTuple p;
  // The prefix has one or two elements while the differential indexes have three fields, so it is
  // never a full key and never empty. The scan check relies on the latter when it takes the last
  // element.
  const size_t len = 1 + rng() % 2;
  for (size_t i = 0; i < len; ++i) {
    // The draw starts at 1 to skip the null pointer, which cannot be turned into text to parse.
    const char* v = kValues[1 + rng() % (std::size(kValues) - 1)];
    p.push_back(IndexValue::from_json(J(v)));
  }
  return p;
}

void check_scans(const CompositeIndex& idx, const Model& model, std::mt19937_64& rng) {
  const std::vector<std::string> fields = {"a", "b.c", "d"};
  for (int round = 0; round < 6; ++round) {
    const KeyTuple prefix = random_prefix(rng);
    const std::vector<uint64_t> asc = model.ascending(prefix);
    std::vector<uint64_t> desc(asc.rbegin(), asc.rend());
    EXPECT_EQ(scan_ids(idx, prefix, kAsc), asc);
    // The descending result is kept as it came, because in Resident mode it may hold more than the
    // model's answer and is needed again for the limit check.
    std::vector<uint64_t> got_desc = scan_ids(idx, prefix, kDesc);
    if (idx.mode() == CompositeMode::Resident) {
      // Ids whose key does not start with the prefix may come along (the successor rule); each
      // such key equals the prefix but for a last prefix element above the prefix's.
      std::vector<uint64_t> kept;
      for (uint64_t id : got_desc) {
        // Looking the id up with at() throws for an id that is not live, so a stale id cannot pass
        // as one of the permitted extras.
        const KeyTuple& k = model.docs.at(id);
        if (tuple_starts_with(k, prefix)) {
          kept.push_back(id);
          continue;
        }
        const size_t last = prefix.size() - 1;
        // An extra id is accepted only if its key agrees with the prefix up to the last element
        // and has there a value strictly between the prefix's value and its successor. With prefix
        // (1) and successor 2, a key starting with 1.5 passes and one starting with 2 fails.
        EXPECT_TRUE(tuple_starts_with(k, std::span(prefix).first(last)));
        EXPECT_TRUE(IndexValue::compare(k[last], prefix[last]) > 0);
        auto succ = index_value_successor(prefix[last]);
        // Where a value has no successor, the scan must offer exactly the prefix, so an extra id
        // without one is an error.
        ASSERT_TRUE(succ);
        EXPECT_TRUE(IndexValue::compare(k[last], *succ) < 0);
      }
      EXPECT_EQ(kept, desc);
    } else {
      EXPECT_EQ(got_desc, desc);
    }
    // A limit of 1 to 4 is often smaller than the result, and it can also stop in the middle of
    // one key's ids.
    const size_t limit = 1 + rng() % 4;
    const auto first = [&](const std::vector<uint64_t>& v) {
      return std::vector<uint64_t>(v.begin(), v.begin() + std::min(limit, v.size()));
    };
    EXPECT_EQ(scan_ids(idx, prefix, kAsc, limit), first(asc));
    // The expected start is cut from the full descending result and not from the model, because in
    // Resident mode the extra ids count towards the limit too.
    EXPECT_EQ(scan_ids(idx, prefix, kDesc, limit), first(got_desc));
  }
}

TEST(CompositeIndexDifferential, ModesAgreeWithAModel) {
  const std::vector<std::string> fields = {"a", "b.c", "d"};
  for (CompositeMode mode : {CompositeMode::Memory, CompositeMode::Mapped, CompositeMode::Resident}) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      // The generator is seeded with this number alone, so the mode and seed printed with a
      // failure are enough to repeat the run.
      SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(mode) << " seed " << seed);
      TempDir dir;
      const fs::Path path = dir / "c.a_b.c_d.mcidx";
      std::mt19937_64 rng(seed);
      // An empty path is what makes the Memory index, so Memory and Mapped differ only in this
      // argument.
      auto make = [&](const fs::Path& file) {
        return mode == CompositeMode::Resident
                   ? CompositeIndex::create_resident(fields, {})
                   : CompositeIndex::create(fields,
                                            mode == CompositeMode::Mapped ? file : fs::Path());
      };
      CompositeIndex idx = make(path);
      // A twin that takes the batches grouped by key (`remove_keys`, `insert_keys`).
      const fs::Path twin_path = dir / "t.a_b.c_d.mcidx";
      CompositeIndex twin = make(twin_path);
      Model model;
      // The document text is kept beside the model because removal takes the old document and
      // derives from it the key to remove.
      std::map<uint64_t, std::string> live;
      uint64_t next = 1;
      for (int step = 0; step < 400; ++step) {
        // Of twelve draws, four insert, three update one document, two update many, two remove,
        // and one persists in Mapped mode and does nothing otherwise. An empty set always inserts,
        // so the later picks never take a remainder by zero.
        const uint64_t op = rng() % 12;
        if (op < 4 || live.empty()) {
          const std::string doc = random_doc(rng);
          for (CompositeIndex* x : {&idx, &twin}) x->insert_doc(next, J(doc));
          model.docs[next] = CompositeIndex::key_of(J(doc), fields);
          live[next++] = doc;
        } else if (op < 7) {  // update: out from under the old key, in under the new
          auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
          const std::string doc = random_doc(rng);
          for (CompositeIndex* x : {&idx, &twin}) {
            // The removal must come first. If the old and new documents have equal keys, the
            // reverse order would take out the pair just filed.
            x->remove_doc(it->first, J(it->second));
            x->insert_doc(it->first, J(doc));
          }
          model.docs[it->first] = CompositeIndex::key_of(J(doc), fields);
          it->second = doc;
        } else if (op < 9) {  // an update of many documents at once
          std::vector<std::pair<KeyTuple, uint64_t>> removed, filed;
          for (auto& [id, old_doc] : live) {
            // About a third of the documents are left alone, so a batch mixes with keys and ids
            // that it must not disturb.
            if (rng() % 3 == 0) continue;
            const std::string doc = random_doc(rng);
            removed.emplace_back(CompositeIndex::key_of(J(old_doc), fields), id);
            filed.emplace_back(CompositeIndex::key_of(J(doc), fields), id);
            model.docs[id] = filed.back().first;
            old_doc = doc;
          }
          // The single calls also do all removals before all filings, in the same order as the
          // batches. The two indexes must therefore end alike even when one document's new key is
          // another's old key.
          for (const auto& [key, id] : removed) idx.remove_key(key, id);
          for (const auto& [key, id] : filed) idx.insert_key(key, id);
          twin.remove_keys(removed);
          twin.insert_keys(filed);
        } else if (op < 11) {
          auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
          for (CompositeIndex* x : {&idx, &twin}) x->remove_doc(it->first, J(it->second));
          model.docs.erase(it->first);
          live.erase(it);
        } else if (mode == CompositeMode::Mapped) {
          ASSERT_TRUE(idx.persist_mapped());
          ASSERT_TRUE(twin.persist_mapped());
          // Half the time the index is replaced by one opened from its file. Whatever the file
          // failed to record would then be missing from the checks that follow.
          if (rng() % 2) {
            auto back = CompositeIndex::open_mapped(path);
            ASSERT_TRUE(back) << back.error();
            EXPECT_EQ(back->fields(), fields);
            idx = std::move(*back);
            auto twin_back = CompositeIndex::open_mapped(twin_path);
            ASSERT_TRUE(twin_back) << twin_back.error();
            twin = std::move(*twin_back);
          }
        }
        // Checking every twentieth step gives twenty checks in a run and lets changes pile up in
        // between.
        if (step % 20 == 19) {
          check_scans(idx, model, rng);
          check_scans(twin, model, rng);
          EXPECT_EQ(twin.pair_count(), idx.pair_count());
        }
      }
      if (mode != CompositeMode::Resident) {
        EXPECT_EQ(idx.pair_count(), model.docs.size());
        // In Mapped mode this moves everything into the base, so the listing below reads the
        // file's content. In Memory mode the call writes nothing.
        ASSERT_TRUE(idx.persist_mapped());
      }
      // Every entry, in order, once.
      std::vector<uint64_t> all;
      for (const CompositeEntry& e : idx.entries())
        for (uint64_t id : e.ids) all.push_back(id);
      EXPECT_EQ(all, model.ascending({}));
    }
  }
}

// ---- walk_from_prefix against the merged entries and the model ------------------------------

// (key, ids) per entry, in the order given.
using Walked = std::vector<std::pair<KeyTuple, std::vector<uint64_t>>>;

Walked walk(const CompositeIndex& idx, const std::optional<IndexValue>& first,
            size_t stop_after = SIZE_MAX, bool* finished = nullptr) {
  Walked out;
  const bool done = idx.walk_from_prefix(first, [&](const CompositeEntryRef& entry) {
    // The tuple is sized beforehand so that each element can be decoded into its own place.
    KeyTuple key(entry.size());
    for (uint64_t pos = 0; pos < entry.size(); ++pos) {
      EXPECT_TRUE(entry.value(pos, key[pos]));
      // The in-place reads agree with the decoded element.
      EXPECT_TRUE(entry.compare(pos, key[pos]) == std::weak_ordering::equivalent);
      // A numeric view must exist for exactly the numeric elements. A value for a Date or a Bool
      // would be as wrong as a missing one for an integer.
      const auto number = entry.number(pos);
      EXPECT_EQ(number.has_value(), key[pos].is_number());
    }
    std::vector<uint64_t> ids;
    entry.for_each_id([&](uint64_t id) { ids.push_back(id); });
    // Entries whose ids have all been removed must be skipped by the walk, not offered with an
    // empty list.
    EXPECT_FALSE(ids.empty());
    EXPECT_EQ(ids.size(), entry.id_count());
    out.push_back({std::move(key), std::move(ids)});
    // The visitor answers false on the entry that reaches the limit. A walk of exactly two entries
    // with a limit of 2 therefore counts as stopped, not finished.
    return out.size() < stop_after;
  });
  if (finished) *finished = done;
  return out;
}

// The merged entries whose key starts with `first` (all without it).
Walked brute_force(const CompositeIndex& idx, const std::optional<IndexValue>& first) {
  Walked out;
  for (const CompositeEntry& e : idx.entries()) {
    // The span views the single value as a tuple of one element, so the ordinary prefix test can
    // be used without building a tuple.
    if (first && !tuple_starts_with(e.key, std::span(&*first, 1))) continue;
    out.push_back({e.key, e.ids.to_vec()});
  }
  return out;
}

// The model's entries: its documents grouped by equal keys, ascending.
Walked model_entries(const Model& model, const std::optional<IndexValue>& first) {
  // Grouping by tuple order puts 1 and 1.0 under one key, as the index does, and keeps the form of
  // the lowest id. The ids come out ascending because the documents are visited in id order.
  std::map<KeyTuple, std::vector<uint64_t>, TupleLess> grouped;
  for (const auto& [id, key] : model.docs) {
    if (first && !tuple_starts_with(key, std::span(&*first, 1))) continue;
    grouped[key].push_back(id);
  }
  return Walked(grouped.begin(), grouped.end());
}

void expect_same_walk(const Walked& got, const Walked& want) {
  // The sizes are asserted first since the loop indexes both lists. Keys are then compared by
  // order and not by kind, because either form of an equal number may represent the group.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(compare_tuples(got[i].first, want[i].first) == 0) << "entry " << i;
    EXPECT_EQ(got[i].second, want[i].second) << "entry " << i;
  }
}

TEST(CompositeIndexWalk, FromPrefixMatchesTheMergedEntries) {
  const std::vector<std::string> fields = {"a", "b.c", "d"};
  // The empty optional asks for a walk over everything. It is followed by each sample value and
  // then by a string that no generated document holds, which must give an empty but finished walk.
  std::vector<std::optional<IndexValue>> firsts = {std::nullopt};
  for (size_t i = 1; i < std::size(kValues); ++i)
    firsts.push_back(IndexValue::from_json(J(kValues[i])));
  firsts.push_back(S("absent"));
  for (CompositeMode mode : {CompositeMode::Memory, CompositeMode::Mapped}) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(mode) << " seed " << seed);
      TempDir dir;
      const fs::Path path = dir / "c.a_b.c_d.mcidx";
      std::mt19937_64 rng(seed * 7919);
      CompositeIndex idx =
          CompositeIndex::create(fields, mode == CompositeMode::Mapped ? path : fs::Path());
      Model model;
      std::map<uint64_t, std::string> live;
      uint64_t next = 1;
      bool checked_full_merge = false;
      for (int step = 0; step < 300; ++step) {
        const uint64_t op = rng() % 10;
        if (op < 5 || live.empty()) {
          const std::string doc = random_doc(rng);
          idx.insert_doc(next, J(doc));
          model.docs[next] = CompositeIndex::key_of(J(doc), fields);
          live[next++] = doc;
        } else if (op < 7) {
          auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
          const std::string doc = random_doc(rng);
          idx.remove_doc(it->first, J(it->second));
          idx.insert_doc(it->first, J(doc));
          model.docs[it->first] = CompositeIndex::key_of(J(doc), fields);
          it->second = doc;
        } else if (op < 9) {
          auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
          idx.remove_doc(it->first, J(it->second));
          model.docs.erase(it->first);
          live.erase(it);
        } else if (mode == CompositeMode::Mapped) {
          ASSERT_TRUE(idx.persist_mapped());
        }
        if (step % 50 != 49) continue;
        // The flag records that at least one check met base, delta and tombstones together.
        // Without it a run of unlucky draws could pass without ever testing the three-way merge.
        if (idx.has_base() && !idx.delta().empty() && !idx.tombstones().empty())
          checked_full_merge = true;
        for (const auto& first : firsts) {
          SCOPED_TRACE(first ? to_json_compact(first->to_json()) : std::string("<none>"));
          const Walked got = walk(idx, first);
          expect_same_walk(got, brute_force(idx, first));
          // The previous comparison uses the index's own merged listing and would miss a fault
          // shared with the walk. The model is kept apart from the index and catches that.
          expect_same_walk(got, model_entries(model, first));
          // A visitor that stops ends the walk at once.
          if (got.size() >= 2) {
            // The flag starts as the opposite of what is expected, so the check cannot pass on its
            // initial value.
            bool finished = true;
            const Walked two = walk(idx, first, 2, &finished);
            EXPECT_FALSE(finished);
            expect_same_walk(two, Walked(got.begin(), got.begin() + 2));
          } else {
            bool finished = false;
            walk(idx, first, 2, &finished);
            EXPECT_TRUE(finished);
          }
        }
      }
      // Mapped: some check ran with base, delta and tombstones all holding something.
      if (mode == CompositeMode::Mapped) {
        EXPECT_TRUE(checked_full_merge);
        // Everything in the base: the walk reads the entries where they lie.
        ASSERT_TRUE(idx.persist_mapped());
        // With nothing held beside the base, the walk has no merging to do, a different situation
        // from the checks made during the random steps.
        ASSERT_TRUE(idx.delta().empty() && idx.tombstones().empty());
        for (const auto& first : firsts) {
          SCOPED_TRACE(first ? to_json_compact(first->to_json()) : std::string("<none>"));
          expect_same_walk(walk(idx, first), model_entries(model, first));
          bool finished = true;
          if (walk(idx, first).size() >= 2) {
            walk(idx, first, 2, &finished);
            EXPECT_FALSE(finished);
          }
        }
      }
    }
  }
}

// ---- The successor rule of Resident descending scans -----------------------------------------

TEST(CompositeIndex, ResidentDescendingSuccessorRule) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The keys (v, 0) for these v, in ascending order; ids are positions + 1.
  const IndexValue values[] = {
      N(),         B(false),     B(true),     F(-1e300),   I(kMin),   F(-0.5), F(-0.0),
      I(0),        F(0.5),       I(1),        I(kMax - 1), I(kMax),  F(9.3e18), F(1e300),
      D(5),        D(6),         D(kMax),     S(""),       S("ab"),   S(std::string("ab\0", 3)),
      S("ab\x01"), S("b"),
  };
  CompositeMap map;
  for (size_t i = 0; i < std::size(values); ++i)
    composite_tree_entry(map, T(values[i], I(0))).insert(i + 1);
  // The prebuilt map is moved in as the index's content, so ids can be read as positions in the
  // value table.
  CompositeIndex idx = CompositeIndex::create_resident({"a", "b"}, std::move(map));
  struct Case {
    IndexValue prefix;
    std::optional<IndexValue> successor;
    std::vector<uint64_t> desc;  // what the descending scan offers
  };
  // A descending scan covers the values from the prefix up to its successor. For 0 the successor
  // is 1, so 0.5 (id 9) comes along before 0 (id 8). The largest Int has none, so 9.3e18 just
  // above it is not offered. For a string the successor adds a zero byte, and no other string fits
  // between.
  const Case cases[] = {
      {N(), B(false), {1}},
      {B(false), B(true), {2}},
      // Floats below the smallest Int lie between true and its successor.
      {B(true), I(kMin), {4, 3}},
      {I(kMin), I(kMin + 1), {5}},
      // -0.5 and -0.0 lie between -1 and 0; 0.5 between 0 and 1.
      {I(-1), I(0), {7, 6}},
      {I(0), I(1), {9, 8}},
      {I(kMax - 1), I(kMax), {11}},
      // No successor: exactly the prefix.
      {I(kMax), std::nullopt, {12}},
      {F(0.5), std::nullopt, {9}},
      {F(-0.0), std::nullopt, {7}},
      {D(5), D(6), {15}},
      {D(kMax), S(""), {17}},
      {S(""), S(std::string(1, '\0')), {18}},
      {S("ab"), S(std::string("ab\0", 3)), {19}},
      {S(std::string("ab\0", 3)), S(std::string("ab\0\0", 4)), {20}},
  };
  for (const Case& c : cases) {
    auto succ = index_value_successor(c.prefix);
    // The first expected id labels a failure, and it can be read because no case expects an empty
    // result.
    ASSERT_EQ(succ.has_value(), c.successor.has_value()) << c.desc[0];
    if (succ) {
      // The kind is checked too, since a Float of the same value would compare equal to the
      // expected Int.
      EXPECT_EQ(succ->kind(), c.successor->kind()) << c.desc[0];
      EXPECT_TRUE(IndexValue::compare(*succ, *c.successor) == 0) << c.desc[0];
    }
    EXPECT_EQ(scan_ids(idx, T(c.prefix), kDesc), c.desc) << c.desc[0];
    // The ascending scan offers only keys that start with the prefix.
    std::vector<uint64_t> asc;
    // An id is its value's position plus 1, so this looks up the value it was filed under and
    // keeps only those equal to the prefix: for 0 the ids 9 and 8 shrink to 8.
    for (uint64_t id : c.desc)
      if (IndexValue::compare(values[id - 1], c.prefix) == 0) asc.push_back(id);
    EXPECT_EQ(scan_ids(idx, T(c.prefix), kAsc), asc) << c.desc[0];
  }
  // The walk back is in place and stops at the visitor's first false.
  EXPECT_EQ(scan_ids(idx, T(I(0)), kDesc, 1), (std::vector<uint64_t>{9}));
}

// ---- The .mcidx file ---------------------------------------------------------------------------

constexpr const char* kGolden =
    "54 4c 43 58  01 00 00 00  02 00  01 00 61  01 00 62"
    "03 00 00 00 00 00 00 00  04 00 00 00 00 00 00 00"
    // (Null, 2.5): ids at 0, count 1
    "00 0000000000000000 00000000  03 0000000000000440 00000000  0000000000000000 01000000"
    // ("", "yz"): "" at 0 length 0, "yz" at 0 length 2; ids at 8, count 1
    "05 0000000000000000 00000000  05 0000000000000000 02000000  0800000000000000 01000000"
    // ("x", true): "x" at 2 length 1, true as 1; ids at 16, count 2
    "05 0200000000000000 01000000  01 0100000000000000 00000000  1000000000000000 02000000"
    "79 7a 78"
    "0200000000000000 0400000000000000 0100000000000000 0300000000000000";

TEST(Mcidx, GoldenFile) {
  TempDir dir;
  const fs::Path path = dir / "c.a_b.mcidx";
  CompositeIndex idx = CompositeIndex::create({"a", "b"}, path);
  // Id 3 goes in before id 1 under the same key, and the keys are not inserted in order either.
  // The file must hold both sorted.
  idx.insert_doc(3, J(R"({"a":"x","b":true})"));
  idx.insert_doc(1, J(R"({"a":"x","b":true})"));
  idx.insert_doc(2, J(R"({"b":2.5})"));
  idx.insert_doc(4, J(R"({"a":"","b":"yz"})"));
  ASSERT_TRUE(idx.persist_mapped());
  auto bytes = fs::read_file(path);
  ASSERT_TRUE(bytes);
  const std::string image = testing::stamped_image(*bytes);
  // The parts are a 32-byte header, three entries of 38 bytes, three string bytes and four ids of
  // 8 bytes, 181 in all. An entry is two 13-byte slots, an 8-byte list offset and a 4-byte count.
  EXPECT_EQ(image.size(), 32u + 3 * 38 + 3 + 32);
  EXPECT_EQ(image, hex_bytes(kGolden));
  // The temporary file must be gone once the persist has succeeded.
  EXPECT_FALSE(*fs::exists(dir / "c.a_b.mcidx.tmp"));
  EXPECT_EQ(mcidx_tmp_path(path), dir / "c.a_b.mcidx.tmp");
  EXPECT_EQ(idx.mode(), CompositeMode::Mapped);
  EXPECT_TRUE(idx.delta().empty());
  EXPECT_EQ(idx.pair_count(), 4u);

  auto back = CompositeIndex::open_mapped(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->fields(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(back->header_fields(), back->fields());
  EXPECT_EQ(back->path(), path);
  EXPECT_EQ(back->pair_count(), 4u);
  EXPECT_EQ(back->base_entry_count(), 3u);
  auto k2 = back->mapped_key(2);
  ASSERT_TRUE(k2);
  EXPECT_TRUE(compare_tuples(*k2, T(S("x"), B(true))) == 0);
  EXPECT_EQ((*k2)[1].kind(), IndexValue::Kind::Bool);
  EXPECT_EQ(back->mapped_ids(2), DocIdSet::from_sorted({1, 3}));
  // The position just past the last entry gives no key and an empty id set, so asking for it is
  // allowed and reads nothing beyond the table.
  EXPECT_FALSE(back->mapped_key(3));
  EXPECT_TRUE(back->mapped_ids(3).empty());
  // The search returns the first entry not below the tuple. The one-element ("") sorts below ("",
  // "yz"), so it lands on entry 1, and a tuple above every key gives the entry count, 3.
  EXPECT_EQ(back->mapped_search(T(S(""))), 1u);
  EXPECT_EQ(back->mapped_search(T(S("x"), B(true))), 2u);
  EXPECT_EQ(back->mapped_search(T(S("y"))), 3u);
  EXPECT_EQ(scan_ids(*back, T(S("x")), kDesc), (std::vector<uint64_t>{3, 1}));
}

// Leaving out the counts ends the text right after the field names, which lets a case stop at an
// exact point of the header. With one field named "a" the header takes 13 bytes, or 29 with both
// counts.
std::string header(uint32_t version, std::vector<std::string> names, std::optional<uint64_t> n,
                   uint64_t total = 0) {
  std::string s = "TLCX";
  append_le<uint32_t>(s, version);
  append_le<uint16_t>(s, static_cast<uint16_t>(names.size()));
  for (const std::string& name : names) {
    append_le<uint16_t>(s, static_cast<uint16_t>(name.size()));
    s += name;
  }
  if (n) {
    append_le<uint64_t>(s, *n);
    append_le<uint64_t>(s, total);
  }
  return s;
}

// One entry of a one-field file.
std::string entry(uint8_t tag, uint64_t value, uint32_t len, uint64_t post, uint32_t count) {
  // The parts come to 25 bytes: tag 1, value 8, length 4, list offset 8 and id count 4. The offset
  // is in bytes from the start of the id area.
  std::string s(1, static_cast<char>(tag));
  append_le<uint64_t>(s, value);
  append_le<uint32_t>(s, len);
  append_le<uint64_t>(s, post);
  append_le<uint32_t>(s, count);
  return s;
}

TEST(Mcidx, OpenRefusalsInOrder) {
  TempDir dir;
  const fs::Path path = dir / "c.a.mcidx";
  struct Case {
    std::string bytes;
    const char* message;
  };
  // The product is 2^64 - 16 and still fits, but adding the 29-byte header wraps it to 13. A check
  // of the product alone would let this count through, while 2^62 entries already overflow in the
  // product.
  const uint64_t wraps = std::numeric_limits<uint64_t>::max() / 25;  // table end wraps
  // Several cases hold two faults to pin which check runs first: magic before version, version
  // before the field count, and string range overflow in a later entry before a range past the
  // table in an earlier one. The cut cases stop just short, such as 9 bytes where the fixed part
  // needs 10.
  const Case cases[] = {
      {header(1, {}, std::nullopt).substr(0, 9), "bad magic or truncated header"},
      {"TLCY" + header(1, {"a"}, 0).substr(4), "bad magic or truncated header"},
      {"TLCY" + header(2, {}, 0).substr(4), "bad magic or truncated header"},
      {header(2, {"a"}, 0), "unsupported version"},
      {header(2, {}, std::nullopt), "unsupported version"},
      {header(1, {}, std::nullopt), "zero slots"},
      {header(1, {}, 0), "zero slots"},
      {header(1, {"a"}, std::nullopt).substr(0, 10), "truncated field names"},
      {header(1, {"a", "b"}, std::nullopt).substr(0, 14), "truncated field names"},
      {header(1, {"abcde"}, std::nullopt).substr(0, 14), "truncated field name"},
      {header(1, {"\xff"}, 0), "bad utf8"},
      {header(1, {"a"}, std::nullopt), "truncated counts"},
      {header(1, {"a"}, 0).substr(0, 28), "truncated counts"},
      {header(1, {"a"}, uint64_t{1} << 62), "entry count overflow"},
      {header(1, {"a"}, wraps), "truncated entry table"},
      {header(1, {"a"}, 1) + std::string(24, '\0'), "truncated entry table"},
      {header(1, {"a"}, 1) + entry(5, ~uint64_t{0}, 1, 0, 1), "string range overflow"},
      {header(1, {"a"}, 2) + entry(5, 0, 9, 0, 1) + entry(5, ~uint64_t{0}, 1, 0, 1),
       "string range overflow"},
      {header(1, {"a"}, 1) + entry(5, 0, 4, 0, 1) + "abc", "truncated string table"},
      {header(1, {"a"}, 1) + entry(5, ~uint64_t{0} - 100, 50, 0, 1), "truncated string table"},
  };
  for (const Case& c : cases) {
    write_raw(path, c.bytes);
    auto r = CompositeIndex::open_mapped(path);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(io_message(r.error()), std::string("mcidx: ") + c.message);
    // The error kind tells damaged content apart from an absent file, which the end of this test
    // expects as NotFound.
    EXPECT_EQ(r.error().get_if<EngineError::Io>()->error.kind(), IoError::Kind::InvalidData);
  }
  // A missing file is the gate's error.
  auto missing = CompositeIndex::open_mapped(dir / "nope.mcidx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().get_if<EngineError::Io>()->error.kind(), IoError::Kind::NotFound);
}

// The golden file patched: its id total, lists, keys and ids. Header 32 bytes, entries of 38 at
// 32, 70 and 108 (two 13-byte slots, list offset at +26, count at +34), strings "yzx" at 146, the
// ids 2 | 4 | 1 3 at 149.
TEST(Mcidx, OffsetsAndCountsOutsideTheirAreasAreRefused) {
  TempDir dir;
  const fs::Path path = dir / "c.a_b.mcidx";
  const std::string good = hex_bytes(kGolden);
  // Each call starts from a fresh copy of the good image, so a case holds only the faults it names
  // and its message can be tied to them.
  const auto patched = [&](std::initializer_list<std::pair<uint64_t, uint64_t>> u64s,
                           std::initializer_list<std::pair<uint64_t, uint32_t>> u32s = {},
                           std::initializer_list<std::pair<uint64_t, uint8_t>> u8s = {}) {
    std::string s = good;
    for (auto [at, v] : u64s) store_le<uint64_t>(s.data() + at, v);
    for (auto [at, v] : u32s) store_le<uint32_t>(s.data() + at, v);
    for (auto [at, v] : u8s) s[at] = static_cast<char>(v);
    return s;
  };
  constexpr uint64_t e0 = 32, e1 = 70, e2 = 108;
  struct Case {
    std::string bytes;
    const char* message;
  };
  // Some values are chosen to wrap. A total of 2^61 ids times 8 bytes is 0 in 64 bits, and a list
  // offset of 2^64 - 8 plus one 8-byte id is also 0. The plainer range case puts two ids at offset
  // 24, ending at 40 in an area of 32 bytes.
  const Case cases[] = {
      {patched({{24, 5}}), "id area does not match the id total"},
      {patched({{24, uint64_t{1} << 61}}), "id area does not match the id total"},
      {good + '\0', "id area does not match the id total"},
      {patched({{e2 + 26, 24}}), "entry 2 id list lies outside the id area"},
      {patched({}, {{e0 + 34, ~uint32_t{0}}}), "entry 0 id list lies outside the id area"},
      {patched({{e0 + 26, ~uint64_t{7}}}), "entry 0 id list lies outside the id area"},
      {patched({}, {}, {{e1, 9}}), "entry 1 has unknown key tag 9"},
      {patched({}, {}, {{146, 0xff}}), "entry 1 string key is not UTF-8"},
      // ("x", 2.5) before ("", "yz").
      {patched({{e0 + 1, 2}}, {{e0 + 9, 1}}, {{e0, 5}}), "entry 1 is out of key order"},
      // The middle list run on into the last one: [4, 1].
      {patched({}, {{e1 + 34, 2}}), "entry 1 ids are out of order"},
      {patched({{165, 3}, {173, 1}}), "entry 2 ids are out of order"},
  };
  for (const Case& c : cases) {
    write_raw(path, c.bytes);
    auto r = CompositeIndex::open_mapped(path);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(io_message(r.error()), std::string("mcidx: ") + c.message);
    EXPECT_EQ(r.error().get_if<EngineError::Io>()->error.kind(), IoError::Kind::InvalidData);
  }
  // The same checks pass a file with an empty list at the end of the id area.
  write_raw(path, header(1, {"a"}, 2, 1) + entry(2, 1, 0, 0, 1) + entry(2, 2, 0, 8, 0) +
                      std::string(8, '\x07'));
  // The second list starts at 8, exactly the end of the 8-byte id area, which is allowed because
  // it holds no ids. Both scans must pass over that entry and give only the id made of eight 0x07
  // bytes.
  auto r = CompositeIndex::open_mapped(path);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(scan_ids(*r, {}, kAsc), (std::vector<uint64_t>{0x0707070707070707}));
  EXPECT_EQ(scan_ids(*r, {}, kDesc), (std::vector<uint64_t>{0x0707070707070707}));
}

TEST(Mcidx, EmptyIndexAndWriteOnlyWhenNeeded) {
  TempDir dir;
  const fs::Path path = dir / "c.a_b.mcidx";
  CompositeIndex idx = CompositeIndex::create({"a", "b"}, path);
  idx.insert_key(T(I(1), I(2)), 5);
  ASSERT_TRUE(idx.persist_mapped());
  idx.remove_key(T(I(1), I(2)), 5);
  // Removing the only pair must still produce a file. It consists of the header with both counts
  // zero, and the field names can be read back from it.
  ASSERT_TRUE(idx.persist_mapped());
  auto bytes = fs::read_file(path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(testing::stamped_image(*bytes), header(1, {"a", "b"}, 0, 0));
  auto back = CompositeIndex::open_mapped(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->base_entry_count(), 0u);
  EXPECT_EQ(back->pair_count(), 0u);
  EXPECT_EQ(scan_ids(*back, T(I(1)), kAsc), (std::vector<uint64_t>{}));

  // Unchanged and on disk: no write at all.
  auto ffs = std::make_shared<fs::FaultFs>();
  // The counting file system goes in after the index is opened, so the counts below belong to the
  // persist alone.
  fs::install(ffs);
  EXPECT_TRUE(back->persist_mapped());
  EXPECT_EQ(ffs->count(fs::FaultFs::Op::Write), 0u);
  EXPECT_EQ(ffs->count(fs::FaultFs::Op::Rename), 0u);
  fs::install(nullptr);
  // The file gone: written again.
  ASSERT_TRUE(fs::remove(path));
  // The index has no changes of its own, so only the absence of the file can cause this write.
  ASSERT_TRUE(back->persist_mapped());
  EXPECT_TRUE(*fs::exists(path));
  // No path, or Resident: nothing written, nothing lost.
  CompositeIndex mem = CompositeIndex::create({"a", "b"}, "");
  mem.insert_key(T(I(1), I(1)), 1);
  ASSERT_TRUE(mem.persist_mapped());
  EXPECT_EQ(mem.mode(), CompositeMode::Memory);
  CompositeIndex res = CompositeIndex::create_resident({"a", "b"}, {});
  res.insert_key(T(I(1), I(1)), 1);
  ASSERT_TRUE(res.persist_mapped());
  EXPECT_EQ(res.mode(), CompositeMode::Resident);
  EXPECT_EQ(scan_ids(res, T(I(1)), kAsc), (std::vector<uint64_t>{1}));
}

TEST(Mcidx, FailedPersistKeepsEveryChange) {
  TempDir dir;
  const fs::Path path = dir / "c.a_b.mcidx";
  auto ffs = std::make_shared<fs::FaultFs>();
  // A failed ASSERT returns from the test at once. The destructor then still puts the normal file
  // system back, so later tests do not run on the failing one.
  struct Restore {
    ~Restore() { fs::install(nullptr); }
  } restore;
  struct Case {
    fs::FaultFs::Op op;
    uint64_t nth;
  };
  // The write, the flush, the rename, and the reopen of the written file (the second open).
  for (Case c : {Case{fs::FaultFs::Op::Write, 1}, Case{fs::FaultFs::Op::Fsync, 1},
                 Case{fs::FaultFs::Op::Rename, 1}, Case{fs::FaultFs::Op::Open, 2}}) {
    SCOPED_TRACE(static_cast<int>(c.op));
    CompositeIndex idx = CompositeIndex::create({"a", "b"}, path);
    idx.insert_key(T(I(1), I(1)), 1);
    idx.insert_key(T(I(1), I(2)), 2);
    ASSERT_TRUE(idx.persist_mapped());
    // One removal and one addition are left pending over a written base, so losing either kind of
    // change shows in the ids: 1 would return or 3 would be missing.
    idx.remove_key(T(I(1), I(1)), 1);
    idx.insert_key(T(I(1), I(3)), 3);
    fs::install(ffs);
    // The rule from the previous round is cleared before the next one is set, so a round meets
    // only its own failure.
    ffs->clear_failures();
    ffs->fail_nth(c.op, c.nth, EIO);
    auto r = idx.persist_mapped();
    // The normal file system returns before the checks, so the retry further down writes for real.
    fs::install(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(idx.mode(), CompositeMode::Mapped);
    // The scan must be right whichever step failed. When the reopen fails, the rename has already
    // happened, so the file on disk is newer than the base the index still reads, and the pending
    // changes must be neither lost nor applied twice.
    EXPECT_EQ(scan_ids(idx, T(I(1)), kAsc), (std::vector<uint64_t>{2, 3}));
    ASSERT_TRUE(idx.persist_mapped());
    EXPECT_TRUE(idx.delta().empty());
    EXPECT_TRUE(idx.tombstones().empty());
    EXPECT_EQ(scan_ids(idx, T(I(1)), kAsc), (std::vector<uint64_t>{2, 3}));
    // Opening the file anew shows that the retry reached the disk and that the right answer does
    // not come only from changes held in memory.
    auto back = CompositeIndex::open_mapped(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(scan_ids(*back, T(I(1)), kAsc), (std::vector<uint64_t>{2, 3}));
  }
}

TEST(Mcidx, SealedWithAKey) {
  TempDir dir;
  const fs::Path path = dir / "c.email_day.mcidx";
  auto key = EncryptionKey::from_bytes(std::string(32, 'k'));
  auto other = EncryptionKey::from_bytes(std::string(32, 'o'));
  ASSERT_TRUE(key && other);
  CompositeIndex idx = CompositeIndex::create({"email", "day"}, path, *key);
  idx.insert_doc(1, J(R"({"email":"alice@example.com","day":3})"));
  idx.insert_doc(2, J(R"({"email":"alice@example.com","day":1})"));
  ASSERT_TRUE(idx.persist_mapped());
  auto raw = fs::read_file(path);
  ASSERT_TRUE(raw);
  // Neither a key value nor the format's magic may be readable in the stored bytes, so the header
  // is sealed along with the entries.
  EXPECT_EQ(raw->find("alice@example.com"), std::string::npos);
  EXPECT_EQ(raw->find("TLCX"), std::string::npos);
  EXPECT_EQ(scan_ids(idx, T(S("alice@example.com")), kDesc), (std::vector<uint64_t>{1, 2}));

  auto back = CompositeIndex::open_mapped(path, *key);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->fields(), (std::vector<std::string>{"email", "day"}));
  EXPECT_EQ(scan_ids(*back, T(S("alice@example.com")), kAsc), (std::vector<uint64_t>{2, 1}));
  back->remove_doc(2, J(R"({"email":"alice@example.com","day":1})"));
  // The reopened index must write under the key it was opened with, which the next open with that
  // key confirms.
  ASSERT_TRUE(back->persist_mapped());
  auto again = CompositeIndex::open_mapped(path, *key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pair_count(), 1u);
  auto wrong = CompositeIndex::open_mapped(path, *other);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is<EngineError::Decryption>());
  // Opened without a key, the sealed bytes are taken for a plain image and fail at the magic. Only
  // an open with a wrong key reports a decryption error.
  auto plain = CompositeIndex::open_mapped(path);
  ASSERT_FALSE(plain);
  EXPECT_EQ(io_message(plain.error()), "mcidx: bad magic or truncated header");
}

TEST(Mcidx, WriterRefusesContentTheFormatCannotHold) {
  const std::vector<std::string> ok = {"a", "b"};
  // The key has one element while two fields are declared. Entries have a fixed size given by the
  // field count, so a shorter key cannot be laid out.
  const CompositeEntry short_key{T(I(1)), DocIdSet::of_one(1)};
  auto r = mcidx_image(ok, std::span(&short_key, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(io_message(r.error()), "mcidx: key does not match the field count");
  // Name lengths and the field count are stored in 16 bits, at most 65535. The writer has to
  // refuse 70000 of either, because a cut-down value would give a file that reads as something
  // else.
  const std::vector<std::string> long_name = {"a", std::string(70000, 'x')};
  r = mcidx_image(long_name, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(io_message(r.error()), "mcidx: field name too long");
  const std::vector<std::string> many(70000, "f");
  r = mcidx_image(many, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(io_message(r.error()), "mcidx: too many fields");
}

// ---- Index file paths ---------------------------------------------------------------------------

TEST(CompositeIndexPath, SharedHelperRefusesUnsafeNames) {
  struct Case {
    std::vector<std::string> fields;
    std::optional<std::string> name;
  };
  // Dots inside a field path are kept in the file name. A slash, a backslash, a zero byte or a
  // field that is just ".." gives no path at all, since a field name must not change which
  // directory or file is used.
  const Case cases[] = {
      {{"a", "b"}, "orders.a_b.mcidx"},
      {{"a.b", "c"}, "orders.a.b_c.mcidx"},
      {{"a", "b/c"}, std::nullopt},
      {{"a\\b", "c"}, std::nullopt},
      {{"a", std::string("b\0.mfidx", 8)}, std::nullopt},
      {{"..", "b"}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto p = index_file_path("/db", "orders", c.fields, "mcidx");
    if (!c.name) {
      EXPECT_FALSE(p);
    } else {
      ASSERT_TRUE(p);
      EXPECT_EQ(*p, fs::Path("/db") / *c.name);
    }
  }
}

}  // namespace
}  // namespace talvo
