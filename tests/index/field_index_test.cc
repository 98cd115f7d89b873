// Field indexes: key binary form, id sets, the three index modes, the .mfidx file and scans.
#include "index/field_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "index/index_slot.h"
#include "index/mmap_field_index.h"
#include "index/paged_field_index.h"
#include "storage/file_stamp_util.h"
#include "test_util.h"
#include "util/bytes.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

using testing::TempDir;

IndexValue I(int64_t v) { return IndexValue::integer(v); }
IndexValue F(double v) { return IndexValue::floating(v); }
IndexValue S(std::string v) { return IndexValue::string(std::move(v)); }

// Keeps only the hex digits and pairs them up, so spaces in the input are free layout: "02 fe"
// becomes the digits 02fe and then the two bytes 0x02 and 0xfe. An odd digit left at the end is
// dropped, because the loop needs i + 1 to be in range.
std::string hex_bytes(std::string_view hex) {
  std::string out;
  std::string digits;
  for (char c : hex)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Yields the message to compare against. For an error of another type it returns a text holding
// that error's display form, so a failed comparison prints what really came back and nothing is
// dereferenced.
std::string io_message(const EngineError& e) {
  const auto* io = e.get_if<EngineError::Io>();
  return io ? io->error.message() : "not an io error: " + e.display();
}

// Opens with Truncate because the tests write images of different lengths to one path, and a tail
// left by a longer one would upset the size checks on opening. The ASSERT macros leave only this
// helper; the calling test goes on.
void write_raw(const fs::Path& p, std::string_view bytes) {
  auto f = fs::open(p, fs::OpenMode::Truncate);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_at(0, bytes));
}

// Wraps JSON text as the value of field "f": the text 5.0 gives {"f":5.0}, and a string needs its
// own quotes inside the argument. EXPECT does not stop the function, so the text must be valid
// JSON for the dereference below it.
JsonValue doc_with(std::string_view field_json) {
  auto v = parse_json(std::string("{\"f\":") + std::string(field_json) + "}");
  EXPECT_TRUE(v);
  return *v;
}

// Collects what a scan offers, stopping after `limit` ids.
struct Collect {
  std::vector<uint64_t> got;
  size_t limit = std::numeric_limits<size_t>::max();
  // The id that reaches the limit is still stored, and the false return then asks the scan to
  // stop. With limit 1 the first push makes the size 1, and 1 < 1 is false. Callers pass the
  // object through std::ref so the ids land in their own Collect and not in a copy.
  bool operator()(uint64_t id) {
    got.push_back(id);
    return got.size() < limit;
  }
};

// ---- Key binary form and id sets -----------------------------------------------------------

TEST(IndexKeyForm, EncodesAndDecodes) {
  struct Case {
    IndexValue v;
    std::string bytes;
  };
  // Each form is a tag byte and then the payload: nothing for null, one byte for a bool, eight
  // little-endian bytes for Int, Float and Date, and a four-byte length plus the bytes for a
  // String. So date 1000, which is 0x3e8, reads e8 03 and then zeros. The last string has length 3
  // because its accented letter takes two bytes: the length counts bytes, not characters.
  const Case cases[] = {
      {IndexValue::null(), hex_bytes("00")},
      {IndexValue::boolean(true), hex_bytes("01 01")},
      {IndexValue::boolean(false), hex_bytes("01 00")},
      {I(-2), hex_bytes("02 fe ff ff ff ff ff ff ff")},
      {F(1.5), hex_bytes("03 00 00 00 00 00 00 f8 3f")},
      {IndexValue::date(1000), hex_bytes("04 e8 03 00 00 00 00 00 00")},
      {S(""), hex_bytes("05 00 00 00 00")},
      {S("h\xC3\xA9"), hex_bytes("05 03 00 00 00 68 c3 a9")},
  };
  std::string all;
  for (const Case& c : cases) {
    std::string out;
    c.v.encode(out);
    EXPECT_EQ(out, c.bytes);
    all += out;
  }
  // Values are self-delimiting: the concatenation reads back one by one.
  ByteReader r{all};
  for (const Case& c : cases) {
    auto v = IndexValue::decode(r);
    ASSERT_TRUE(v) << v.error();
    EXPECT_TRUE(IndexValue::compare(*v, c.v) == 0);
    // compare alone is not enough here: it treats an Int and a Float of equal value as the same
    // key, so a decode that changed the kind would pass the line above.
    EXPECT_EQ(v->kind(), c.v.kind());
  }
  // The reader must end exactly at the end. A value that read too few or too many bytes would
  // shift the ones after it.
  EXPECT_EQ(r.pos, all.size());
}

// Covers negative zero and two NaN patterns with payload bits, one of them with the sign set. The
// comparison is on raw bits because a NaN never equals itself and -0.0 == 0.0, so comparing
// doubles would either fail or prove nothing.
TEST(IndexKeyForm, FloatBitsSurvive) {
  for (uint64_t bits : {std::bit_cast<uint64_t>(-0.0), uint64_t{0x7ff8000000000001},
                        uint64_t{0xfff0000000000123}}) {
    std::string out;
    F(std::bit_cast<double>(bits)).encode(out);
    ByteReader r{out};
    auto v = IndexValue::decode(r);
    ASSERT_TRUE(v);
    EXPECT_EQ(std::bit_cast<uint64_t>(v->as_float()), bits);
  }
}

TEST(IndexKeyForm, DecodeFailures) {
  struct Case {
    std::string bytes;
    std::string message;
    IoError::Kind kind;
    size_t pos;
  };
  // The last column is where the reader stands after the failure. A short read moves to the end of
  // the input: the string that claims 10 bytes has 3, so 1 + 4 + 3 = 8. An unknown tag uses up
  // only the tag byte. Text that is not UTF-8 is read whole before it is checked, giving 1 + 4 + 2
  // = 7. The byte e2 opens a three-byte sequence, hence "incomplete" and not "invalid".
  const Case cases[] = {
      {"", "failed to fill whole buffer", IoError::Kind::UnexpectedEof, 0},
      {hex_bytes("05 0a 00 00 00 61 62 63"), "failed to fill whole buffer",
       IoError::Kind::UnexpectedEof, 8},
      {hex_bytes("02 01 02"), "failed to fill whole buffer", IoError::Kind::UnexpectedEof, 3},
      {hex_bytes("01"), "failed to fill whole buffer", IoError::Kind::UnexpectedEof, 1},
      {hex_bytes("06"), "unknown IndexValue tag: 6", IoError::Kind::InvalidData, 1},
      {hex_bytes("ff 00"), "unknown IndexValue tag: 255", IoError::Kind::InvalidData, 1},
      {hex_bytes("05 02 00 00 00 61 ff"), "invalid utf-8 sequence of 1 bytes from index 1",
       IoError::Kind::InvalidData, 7},
      {hex_bytes("05 02 00 00 00 61 e2"), "incomplete utf-8 byte sequence from index 1",
       IoError::Kind::InvalidData, 7},
  };
  for (const Case& c : cases) {
    ByteReader r{c.bytes};
    auto v = IndexValue::decode(r);
    ASSERT_FALSE(v);
    EXPECT_EQ(io_message(v.error()), c.message);
    EXPECT_EQ(v.error().get_if<EngineError::Io>()->error.kind(), c.kind);
    EXPECT_EQ(r.pos, c.pos) << c.message;
  }
  // Any non-zero byte reads as true.
  std::string b = hex_bytes("01 02");
  ByteReader r{b};
  auto v = IndexValue::decode(r);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->as_bool());
}

// The kind follows the number of ids in both directions: none is Empty, one is One, two or more is
// Many, and a removal shrinks it again. insert and remove return whether the set changed, so a
// duplicate insert and the removal of an absent id both give false.
TEST(DocIdSet, KeepsSmallestKind) {
  DocIdSet s = DocIdSet::of_one(7);
  EXPECT_FALSE(s.insert(7));
  EXPECT_EQ(s.kind(), DocIdSet::Kind::One);
  EXPECT_TRUE(s.insert(3));
  EXPECT_EQ(s.kind(), DocIdSet::Kind::Many);
  EXPECT_EQ(s.to_vec(), (std::vector<uint64_t>{3, 7}));
  EXPECT_TRUE(s.remove(7));
  EXPECT_EQ(s.kind(), DocIdSet::Kind::One);
  EXPECT_TRUE(s.contains(3));
  EXPECT_FALSE(s.remove(9));
  EXPECT_EQ(s.to_vec(), (std::vector<uint64_t>{3}));
  EXPECT_TRUE(s.remove(3));
  EXPECT_EQ(s.kind(), DocIdSet::Kind::Empty);
  EXPECT_FALSE(s.remove(3));
  EXPECT_EQ(s.len(), 0u);
  // Out-of-order inserts stay ascending.
  for (uint64_t id : {5, 1, 9, 3, 9}) s.insert(id);
  // The loop offers 9 twice and it is kept once. add_all below has to place 4 between ids already
  // present in the other set, so appending one list to the other would not do.
  EXPECT_EQ(s.to_vec(), (std::vector<uint64_t>{1, 3, 5, 9}));
  DocIdSet t = DocIdSet::of_one(4);
  t.add_all(s);
  EXPECT_EQ(t.to_vec(), (std::vector<uint64_t>{1, 3, 4, 5, 9}));
}

// ---- Index file paths --------------------------------------------------------------------

TEST(IndexFilePath, BuildsAndRefuses) {
  struct Case {
    std::string collection;
    std::vector<std::string> fields;
    std::optional<std::string> name;
  };
  // The file name is the collection, a dot, the fields joined with underscores, and the extension.
  // Separators, a NUL byte and a bare ".." are refused because the name must stay one component
  // inside the directory; "a..b" is fine since its dots sit within a longer name. The NUL case
  // passes its length of 3 explicitly, as the literal would otherwise end at the NUL.
  const Case cases[] = {
      {"orders", {"price"}, "orders.price.mfidx"},
      {"orders", {"a.b", "c"}, "orders.a.b_c.mfidx"},
      {"orders", {"a/b"}, std::nullopt},
      {"orders", {"a\\b"}, std::nullopt},
      {"orders", {std::string("a\0b", 3)}, std::nullopt},
      {"orders", {".."}, std::nullopt},
      {"..", {"x"}, std::nullopt},
      {"or/ders", {"x"}, std::nullopt},
      {"orders", {"ok", "../x"}, std::nullopt},
      {"orders", {"a..b"}, "orders.a..b.mfidx"},
      {"orders", {}, std::nullopt},  // a file names at least one field
  };
  for (const Case& c : cases) {
    auto p = index_file_path("/db", c.collection, c.fields, "mfidx");
    if (!c.name) {
      EXPECT_FALSE(p) << c.collection;
    } else {
      ASSERT_TRUE(p);
      EXPECT_EQ(*p, fs::Path("/db") / *c.name);
    }
  }
  EXPECT_FALSE(index_file_path("", "orders", std::vector<std::string>{"price"}, "mfidx"));
  // The temporary name replaces the extension, so it sits in the same directory as the final file
  // and differs from it.
  EXPECT_EQ(mfidx_tmp_path("/db/orders.price.mfidx"), fs::Path("/db/orders.price.fidx2.tmp"));
}

// ---- Field index behaviour common to the modes -----------------------------------------------

// One index of each mode; the Mapped one is persisted so its content lives in the base.
struct Trio {
  // Must stay the first member: the initializer of mapped uses it, and members are destroyed in
  // reverse order, so the directory also outlives the index whose file lies in it.
  TempDir dir;
  FieldIndex mem = FieldIndex::create("f", false, "");
  FieldIndex mapped = FieldIndex::create("f", false, dir / "c.f.mfidx");
  FieldIndex paged = FieldIndex::create_paged("f", false);
  std::vector<FieldIndex*> all() { return {&mem, &mapped, &paged}; }
  // The paged index is fed by key and the other two by document. key_of gives nothing when the
  // document lacks the field, and the guard then skips the paged index, so all three hold the same
  // pairs.
  void insert(uint64_t id, const JsonValue& doc) {
    mem.insert_doc(id, doc);
    mapped.insert_doc(id, doc);
    if (auto k = FieldIndex::key_of(doc, "f")) paged.insert_key(id, *k);
  }
  void persist() { ASSERT_TRUE(mapped.persist_mapped()); }
};

// Fixes which key a document gets. A null value is filed under the Null key, while a document
// without the field is not filed at all. Arrays and objects are filed whole under the String of
// their JSON text, so looking up 1 does not find the array [1,2]. 5 and 5.0 share one key, and
// either spelling finds both documents. That leaves five pairs, for ids 1, 2, 3, 4 and 6.
TEST(FieldIndex, KeysOfDocuments) {
  Trio t;
  t.insert(1, doc_with("null"));
  t.insert(2, doc_with("[1,2]"));
  t.insert(3, doc_with("5"));
  t.insert(4, doc_with("5.0"));
  t.insert(5, *parse_json(R"({"g":1})"));
  t.insert(6, doc_with(R"({"x":1})"));
  t.persist();
  EXPECT_EQ(t.mapped.mode(), IndexMode::Mapped);
  for (FieldIndex* idx : t.all()) {
    EXPECT_EQ(idx->eq_ids(IndexValue::null()), (IdSet{1}));
    EXPECT_EQ(idx->eq_ids(S("[1,2]")), (IdSet{2}));
    EXPECT_TRUE(idx->eq_ids(I(1)).empty());
    EXPECT_EQ(idx->eq_ids(F(5.0)), (IdSet{3, 4}));
    EXPECT_EQ(idx->eq_ids(I(5)), (IdSet{3, 4}));
    EXPECT_EQ(idx->eq_ids(S("{\"x\":1}")), (IdSet{6}));
    EXPECT_EQ(idx->count_range(RangeBound::unbounded(), RangeBound::unbounded()), 5u);
  }
  // A document without the field changes nothing when removed.
  for (FieldIndex* idx : t.all()) idx->remove_doc(5, *parse_json(R"({"g":1})"));
  // The removal has no key to work with, so it must not leave a tombstone behind; a stray one
  // would count against the five pairs in the base.
  EXPECT_TRUE(t.mapped.tombstones().empty());
  EXPECT_EQ(t.mapped.pair_count(), 5u);
}

// Int 3 and Float 3.0 compare equal, so the second call files the pair that is already there. The
// count stays 1 and the stored key object is not replaced.
TEST(FieldIndex, SamePairTwiceCountsOnce) {
  FieldIndex idx = FieldIndex::create("f", false, "");
  idx.insert_key(1, I(3));
  idx.insert_key(1, F(3.0));
  EXPECT_EQ(idx.pair_count(), 1u);
  EXPECT_EQ(idx.count_eq(I(3)), 1u);
  EXPECT_EQ(idx.delta().begin()->first.kind(), IndexValue::Kind::Int);  // first filed is kept
}

// Bounds that cross or exclude their only key must give an empty result and not a walk that runs
// past the end. From 6 to 2 selects nothing, and so does above 4 up to 4, while 4 to 4 with both
// ends included finds ids 4 and 20.
TEST(FieldIndex, RangeBoundsThatSelectNothing) {
  Trio t;
  for (int i = 1; i <= 9; ++i) t.insert(i, doc_with(std::to_string(i)));
  t.persist();
  // Filed after the persist, so in the mapped index key 4 now has id 4 in the base and id 20 in
  // the delta. The ranges below have to combine the two.
  t.insert(20, doc_with("4"));
  for (FieldIndex* idx : t.all()) {
    EXPECT_TRUE(idx->range_ids(RangeBound::inclusive(I(6)), RangeBound::inclusive(I(2))).empty());
    EXPECT_EQ(idx->count_range(RangeBound::inclusive(I(6)), RangeBound::inclusive(I(2))), 0u);
    EXPECT_EQ(idx->count_range(RangeBound::exclusive(I(4)), RangeBound::inclusive(I(4))), 0u);
    EXPECT_EQ(idx->count_range(RangeBound::inclusive(I(4)), RangeBound::inclusive(I(4))), 2u);
    EXPECT_EQ(idx->range_ids(RangeBound::exclusive(I(2)), RangeBound::exclusive(I(5))),
              (IdSet{3, 4, 20}));
  }
}

// Pins the size at which removing the last id of a key changes its effect. With 9999 entries the
// emptied entry is erased, leaving 9998; with 10000 it stays in place with no ids. Lookups, counts
// and scans must give the same answers either way, so readers of entries() have to expect entries
// without ids.
TEST(FieldIndex, PagedKeepsEmptiedEntryFromTenThousand) {
  for (size_t n : {size_t{9999}, size_t{10000}}) {
    FieldIndex idx = FieldIndex::create_paged("f", false);
    std::vector<std::pair<IndexValue, uint64_t>> pairs;
    for (size_t i = 0; i < n; ++i) pairs.emplace_back(I(static_cast<int64_t>(i)), i + 1);
    idx.bulk_load(std::move(pairs));
    // Key i was loaded with id i + 1, so key 500 belongs to id 501. The id comes first in this
    // call and the key second.
    idx.remove_key(501, I(500));
    EXPECT_EQ(idx.entries().size(), n == 9999 ? 9998u : 10000u);
    EXPECT_TRUE(idx.eq_ids(I(500)).empty());
    EXPECT_EQ(idx.count_eq(I(500)), 0u);
    // Keys 499 and 501 still have one id each, and the entry for 500, erased or empty, adds
    // nothing.
    EXPECT_EQ(idx.count_range(RangeBound::inclusive(I(499)), RangeBound::inclusive(I(501))), 2u);
    Collect c;
    idx.scan_ordered(std::ref(c));
    EXPECT_EQ(c.got.size(), n - 1);
    idx.insert_key(77, I(500));
    // Both sizes end at n by different routes: the smaller index gets a new entry for 500, the
    // larger one fills the empty entry it kept. A second entry for the same key would show here as
    // n + 1.
    EXPECT_EQ(idx.entries().size(), n);
    EXPECT_EQ(idx.eq_ids(I(500)), (IdSet{77}));
  }
}

// The input is neither sorted nor free of repeats. Int 1 and Float 1.0 fall into one entry whose
// ids 9, 2 and 5 come out ascending, and the pair ("a", 3), given twice, is held once.
TEST(FieldIndex, BulkLoadGroupsEqualKeys) {
  FieldIndex idx = FieldIndex::create_paged("f", false);
  idx.bulk_load({{I(1), 9}, {F(1.0), 2}, {I(1), 5}, {S("a"), 3}, {S("a"), 3}});
  ASSERT_EQ(idx.entries().size(), 2u);
  EXPECT_EQ(idx.entries()[0].ids.to_vec(), (std::vector<uint64_t>{2, 5, 9}));
  EXPECT_EQ(idx.entries()[1].ids.to_vec(), (std::vector<uint64_t>{3}));
}

// After the persist both pairs lie in the mapped base, so a removal can only hide one of them.
// Each way of asking must respect that: ids, counts, ranges, contains and the pair count. Filing
// the pair again must bring the count back to 2; a 3 would mean it was counted in the base and
// again beside it.
TEST(FieldIndex, MappedRemoveHidesAndRefilingShows) {
  TempDir dir;
  FieldIndex idx = FieldIndex::create("f", false, dir / "c.f.mfidx");
  idx.insert_key(1, S("x"));
  idx.insert_key(2, S("x"));
  ASSERT_TRUE(idx.persist_mapped());
  idx.remove_key(1, S("x"));
  EXPECT_EQ(idx.eq_ids(S("x")), (IdSet{2}));
  EXPECT_EQ(idx.count_eq(S("x")), 1u);
  EXPECT_EQ(idx.count_range(RangeBound::unbounded(), RangeBound::unbounded()), 1u);
  EXPECT_FALSE(idx.contains(S("x"), 1));
  EXPECT_EQ(idx.pair_count(), 1u);
  idx.insert_key(1, S("x"));
  EXPECT_EQ(idx.eq_ids(S("x")), (IdSet{1, 2}));
  EXPECT_EQ(idx.count_eq(S("x")), 2u);
  EXPECT_TRUE(idx.contains(S("x"), 1));
  EXPECT_EQ(idx.pair_count(), 2u);
}

// A checkpoint while writers go on: the index is copied, edits made meanwhile are journaled, the
// copy's image becomes the new base and the journal is applied over it. Whatever the edits before
// and after the copy (new pairs, pairs of the base taken out and filed again, pairs filed and
// taken out in the window), the index then holds what a model of its pairs holds, and the copy
// held what the model held when it was taken.
TEST(FieldIndex, CheckpointCopyThenJournalOverTheNewBase) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    TempDir dir;
    FieldIndex idx = FieldIndex::create("f", false, dir / "c.f.mfidx");
    std::set<std::pair<int64_t, uint64_t>> model;
    // Toggles random pairs: one the model holds is removed, any other is filed. Six keys and
    // twelve ids allow only 72 pairs, so 40 or 30 edits hit the same pair often enough to produce
    // removals and refilings. Braced initializers run left to right, so a seed gives the same
    // sequence each time.
    auto edit = [&](int n) {
      for (int i = 0; i < n; ++i) {
        const std::pair<int64_t, uint64_t> pair{int64_t(rng() % 6), rng() % 12 + 1};
        if (model.erase(pair) > 0) {
          idx.remove_key(pair.second, I(pair.first));
        } else {
          model.insert(pair);
          idx.insert_key(pair.second, I(pair.first));
        }
      }
    };
    // Compares the index with a set of pairs, key by key. The set is ordered by key and then id,
    // so the ids collected for one key are already ascending, as eq_ids returns them.
    auto holds = [](const FieldIndex& index, const std::set<std::pair<int64_t, uint64_t>>& want) {
      for (int64_t k = 0; k < 6; ++k) {
        IdSet ids;
        for (const auto& [key, id] : want)
          if (key == k) ids.push_back(id);
        EXPECT_EQ(index.eq_ids(I(k)), ids) << "key " << k;
      }
    };
    edit(40);
    ASSERT_TRUE(idx.persist_mapped());
    edit(30);  // a delta and tombstones over the base
    // No edit may fall between the copy and the start of the journal. It would be in neither, and
    // installing the new base would then lose it. The model is copied at the same point, to check
    // the copy later.
    const FieldIndex copy = idx.checkpoint_copy();
    const auto at_copy = model;
    const uint64_t journal = idx.start_journal();
    // Zero means that no journal is running; the token reads zero again once the base is
    // installed.
    ASSERT_NE(journal, 0u);
    edit(30);
    // Thirty edits have gone into the live index by now. The copy must not see them, or the image
    // written from it would already contain changes the journal is about to apply.
    holds(copy, at_copy);
    auto image = copy.mapped_image();
    ASSERT_TRUE(image);
    const fs::Path tmp = mfidx_checkpoint_tmp_path(idx.path());
    ASSERT_TRUE(write_index_tmp(tmp, *image, nullptr));
    auto bytes = IndexFileBytes::load(tmp, nullptr);
    ASSERT_TRUE(bytes);
    auto base = mfidx_open_bytes(std::move(*bytes));
    ASSERT_TRUE(base);
    const uint64_t pairs = mfidx_pair_count(**base);
    EXPECT_EQ(pairs, at_copy.size());
    // The token shows that the journal still running is the one started with this copy. A base
    // belongs only with the journal begun beside its copy, since replaying another set of edits
    // over it would give different content.
    ASSERT_EQ(idx.journal_token(), journal);
    // The new base takes the place of the old base, delta and tombstones, and the journaled edits
    // are then applied over it. The pair count passed in is that of the base alone; edits from the
    // window are accounted for on top, as the check against the model's size below shows.
    idx.install_checkpoint_base(std::move(*base), pairs);
    EXPECT_EQ(idx.journal_token(), 0u);
    holds(idx, model);
    EXPECT_EQ(idx.pair_count(), model.size());
    // The edits after the copy are all the delta holds now.
    edit(10);
    holds(idx, model);
    EXPECT_EQ(idx.pair_count(), model.size());
  }
}

// Runs the check over one index of each mode: "f" is unique and mapped, "g" unique and paged, "h"
// an ordinary memory index. A violation needs a unique index, a key present in the document and a
// holder other than the document itself.
TEST(FieldIndex, UniqueConstraints) {
  TempDir dir;
  std::map<std::string, FieldIndex> indexes;
  indexes.emplace("f", FieldIndex::create("f", true, dir / "c.f.mfidx"));
  indexes.emplace("g", FieldIndex::create_paged("g", true));
  indexes.emplace("h", FieldIndex::create("h", false, ""));
  JsonValue d1 = *parse_json(R"({"f":1,"g":"a","h":0})");
  for (auto& [p, idx] : indexes) {
    // The paged index is given its key directly, the others take the key from the document
    // themselves.
    if (idx.mode() == IndexMode::Paged)
      idx.insert_key(1, *FieldIndex::key_of(d1, idx.field()));
    else
      idx.insert_doc(1, d1);
  }
  ASSERT_TRUE(indexes.at("f").persist_mapped());  // key 1 now lives in the base
  // The document keeps its own keys on update.
  EXPECT_TRUE(check_unique_constraints(indexes, d1, 1));
  // The value 0 is already filed under "h", but that index is not unique, and the fields "f" and
  // "g" are absent from this document, so nothing is violated.
  EXPECT_TRUE(check_unique_constraints(indexes, *parse_json(R"({"h":0})"), std::nullopt));
  // 1.0 equals the stored Int 1, so writing the number differently does not get past the
  // constraint. With no document id given, any holder counts as a conflict.
  auto r = check_unique_constraints(indexes, *parse_json(R"({"f":1.0})"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "unique constraint violated: field 'f' value already exists");
  // The value 2 is free in "f", but "a" in "g" belongs to document 1 while the check asks on
  // behalf of 7, so the error has to name "g".
  r = check_unique_constraints(indexes, *parse_json(R"({"f":2,"g":"a"})"), 7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get_if<EngineError::UniqueViolation>()->field, "g");
  // Once removed (a tombstone over the base), the key is free again.
  indexes.at("f").remove_doc(1, d1);
  EXPECT_TRUE(check_unique_constraints(indexes, *parse_json(R"({"f":1})"), std::nullopt));
  // Pointers to indexes work as well.
  std::vector<std::pair<std::string, const FieldIndex*>> ptrs{{"g", &indexes.at("g")}};
  EXPECT_FALSE(check_unique_constraints(ptrs, *parse_json(R"({"g":"a"})"), std::nullopt));
}

// ---- The .mfidx file ---------------------------------------------------------------------------

const char* kGolden =
    "54 4c 46 49  02 00 00 00  00 00 00 00  01 00  66"
    "02 00 00 00 00 00 00 00  03 00 00 00 00 00 00 00"
    // entry 0: Int 5, ids at 0, count 1
    "02  05 00 00 00 00 00 00 00  00 00 00 00  00 00 00 00 00 00 00 00  01 00 00 00"
    // entry 1: String "a" at 0 length 1, ids at 8, count 2
    "05  00 00 00 00 00 00 00 00  01 00 00 00  08 00 00 00 00 00 00 00  02 00 00 00"
    "61"
    "03 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00";

// Pins the exact bytes of the format. Ids and keys are filed out of order, yet the file has Int 5
// before String "a" and the ids of "a" as 1, 2. A change that breaks this comparison also changes
// what existing files mean.
TEST(Mfidx, GoldenFile) {
  TempDir dir;
  const fs::Path path = dir / "c.f.mfidx";
  FieldIndex idx = FieldIndex::create("f", false, path);
  idx.insert_key(2, S("a"));
  idx.insert_key(3, I(5));
  idx.insert_key(1, S("a"));
  ASSERT_TRUE(idx.persist_mapped());
  auto bytes = fs::read_file(path);
  ASSERT_TRUE(bytes);
  const std::string image = testing::stamped_image(*bytes);
  // 30 bytes of fixed header, 1 for the name "f", two entries of 25, 1 byte of string table and
  // three ids of 8 bytes make 106.
  EXPECT_EQ(image.size(), 30u + 1 + 50 + 1 + 24);
  EXPECT_EQ(image, hex_bytes(kGolden));
  EXPECT_FALSE(*fs::exists(mfidx_tmp_path(path)));
  EXPECT_EQ(idx.mode(), IndexMode::Mapped);
  EXPECT_TRUE(idx.delta().empty());
  EXPECT_EQ(idx.pair_count(), 3u);

  // The same file opens back with its field, flag and content.
  auto back = FieldIndex::open_mapped(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->field(), "f");
  EXPECT_FALSE(back->unique());
  EXPECT_EQ(back->path(), path);
  EXPECT_EQ(back->pair_count(), 3u);
  EXPECT_EQ(back->base_entry_count(), 2u);
  EXPECT_EQ(back->eq_ids(S("a")), (IdSet{1, 2}));
  EXPECT_EQ(back->eq_ids(F(5.0)), (IdSet{3}));
  EXPECT_EQ(back->mapped_key(0)->as_int(), 5);
  // Positions run from 0 in key order, Int 5 and then "a". Position 2 is one past the last entry,
  // and must give no key and an empty id set instead of reading further.
  EXPECT_FALSE(back->mapped_key(2));
  EXPECT_EQ(back->mapped_ids(2).kind(), DocIdSet::Kind::Empty);
}

// Many of these files have more than one fault, and the message shows which check comes first:
// size, magic, version, name, entry count, entry table, then string ranges. Moving a check in the
// reader can change the reported message even though the file is still refused.
TEST(Mfidx, OpenRefusalsInOrder) {
  TempDir dir;
  // The name length is separate from the name, so a header can claim a name it does not contain.
  // Without a name the fields add up to 4 + 4 + 4 + 2 + 8 + 8 = 30 bytes.
  const auto header = [](uint32_t version, uint16_t name_len, std::string_view name, uint64_t n,
                         uint64_t total) {
    std::string s = "TLFI";
    append_le<uint32_t>(s, version);
    append_le<uint32_t>(s, 0);
    append_le<uint16_t>(s, name_len);
    s.append(name);
    append_le<uint64_t>(s, n);
    append_le<uint64_t>(s, total);
    return s;
  };
  // One table entry of 1 + 8 + 4 + 8 + 4 = 25 bytes: tag, value or string offset, string length,
  // offset of the id list, and id count.
  const auto entry = [](uint8_t tag, uint64_t value, uint32_t len, uint64_t post, uint32_t count) {
    std::string s(1, static_cast<char>(tag));
    append_le<uint64_t>(s, value);
    append_le<uint32_t>(s, len);
    append_le<uint64_t>(s, post);
    append_le<uint32_t>(s, count);
    return s;
  };
  struct Case {
    std::string bytes;
    std::string message;
  };
  // Passes the 30-byte minimum but promises a 10-byte name. The 14 bytes before the name, the name
  // and the two 8-byte counts need 40 bytes, and the file has 35.
  std::string ten = "TLFI";
  append_le<uint32_t>(ten, 2);
  append_le<uint32_t>(ten, 0);
  append_le<uint16_t>(ten, 10);
  ten.append(35 - ten.size(), 'x');
  // The numbers are picked to reach one check each. 2^60 entries of 25 bytes overflow 64 bits, and
  // 20 bytes cannot hold one entry. An offset of all ones plus length 1 wraps around, whereas the
  // offset 100 below that plus 50 does not wrap and is merely past the end. In the two-entry case
  // the unknown tag 9 comes second, so the string fault before it is reported.
  const Case cases[] = {
      {header(2, 0, "", 0, 0).substr(0, 29), "fidx v2 file too small"},
      {"XLFI" + header(2, 0, "", 0, 0).substr(4), "bad magic in fidx v2"},
      {"XLFI" + header(3, 0, "", 0, 0).substr(4), "bad magic in fidx v2"},
      {header(3, 0, "", 0, 0), "unsupported fidx version 3"},
      {header(3, 10, "", 0, 0), "unsupported fidx version 3"},
      {ten, "fidx v2 truncated field name"},
      {header(2, 1, "\xff", 0, 0), "invalid utf-8 sequence of 1 bytes from index 0"},
      {header(2, 0, "", uint64_t{1} << 60, 0), "fidx v2 entry count overflow"},
      {header(2, 0, "", 1, 1) + std::string(20, '\0'), "fidx v2 truncated entry table"},
      {header(2, 0, "", 1, 1) + entry(5, ~uint64_t{0}, 1, 0, 1), "fidx v2 string range overflow"},
      {header(2, 0, "", 2, 0) + entry(5, ~uint64_t{0}, 1, 0, 1) + entry(9, 0, 0, 0, 0),
       "fidx v2 string range overflow"},
      {header(2, 0, "", 1, 1) + entry(5, 0, 4, 0, 1) + "abc", "fidx v2 truncated string table"},
      {header(2, 0, "", 1, 1) + entry(5, ~uint64_t{0} - 100, 50, 0, 1),
       "fidx v2 truncated string table"},
  };
  const fs::Path path = dir / "c.f.mfidx";
  for (const Case& c : cases) {
    write_raw(path, c.bytes);
    auto r = FieldIndex::open_mapped(path);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(io_message(r.error()), c.message);
    EXPECT_EQ(r.error().get_if<EngineError::Io>()->error.kind(), IoError::Kind::InvalidData);
  }
  // A 30-byte header with no name and no entries is an empty index, unique or not.
  for (uint32_t flags : {0u, 1u, 3u}) {
    std::string h = header(2, 0, "", 0, 0);
    // The flags lie at byte 8, after magic and version. Only the lowest bit decides uniqueness:
    // with 3 another bit is set as well, and the file still opens as unique.
    store_le<uint32_t>(h.data() + 8, flags);
    write_raw(path, h);
    auto r = FieldIndex::open_mapped(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->unique(), (flags & 1) != 0);
    EXPECT_EQ(r->field(), "");
    EXPECT_EQ(r->count_range(RangeBound::unbounded(), RangeBound::unbounded()), 0u);
  }
  // A missing file is the gate's error.
  auto missing = FieldIndex::open_mapped(dir / "nope.mfidx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().get_if<EngineError::Io>()->error.kind(), IoError::Kind::NotFound);
}

// A written 102-byte file: field "f", Int 1 → {9}, "hello" → {4}. Header 31 bytes, entries at
// 31 and 56 (tag, value, string length, list offset at +13, count at +21), "hello" at 81, the
// ids at 86 and 94.
std::string small_file() {
  MfidxWriter w("f", false);
  const uint64_t nine[] = {9}, four[] = {4};
  // Keys are added in ascending order, Int before String, which is the order the reader insists
  // on.
  EXPECT_TRUE(w.add(I(1), nine));
  EXPECT_TRUE(w.add(S("hello"), four));
  auto image = w.finish();
  EXPECT_TRUE(image);
  EXPECT_EQ(image->size(), 102u);
  return *image;
}

// Ids of the ascending merged walk, and of the ordered scan read back to front.
std::vector<uint64_t> merged_walk_ids(const FieldIndex& idx) {
  // Joins the ids entry by entry without sorting across entries, so the result shows key order: 9
  // for Int 1 and then 4 for "hello".
  std::vector<uint64_t> out;
  auto it = idx.merged_iterator();
  while (auto e = FieldIndex::next_merged_entry(it))
    for (uint64_t id : e->ids) out.push_back(id);
  return out;
}
// The ordered scan runs from the highest key down, with ids descending inside a key. Reversed, it
// must equal the merged walk: here it offers 4 and then 9, which reads back as 9, 4.
std::vector<uint64_t> ordered_scan_ids(const FieldIndex& idx) {
  Collect c;
  idx.scan_ordered(std::ref(c));
  return {c.got.rbegin(), c.got.rend()};
}

TEST(Mfidx, CraftedListOutOfOrderIsRefused) {
  TempDir dir;
  const fs::Path path = dir / "c.f.mfidx";
  const std::string good = small_file();
  write_raw(path, good);
  auto idx = FieldIndex::open_mapped(path);
  ASSERT_TRUE(idx) << idx.error();
  EXPECT_EQ(merged_walk_ids(*idx), (std::vector<uint64_t>{9, 4}));
  EXPECT_EQ(ordered_scan_ids(*idx), (std::vector<uint64_t>{9, 4}));

  // Int 1's count raised to 2: its list runs on into the next one's, [9, 4]. The merged walk
  // would sort it and the ordered scan would drop the 9: the file is refused instead.
  std::string crafted = good;
  // Two ids from offset 0 take 16 bytes, which is the whole id area, so the list passes the bounds
  // check and only the check on ascending ids can refuse it.
  store_le<uint32_t>(crafted.data() + 31 + 21, 2);
  write_raw(path, crafted);
  auto r = FieldIndex::open_mapped(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(io_message(r.error()), "fidx v2 entry 0 ids are out of order");
  EXPECT_EQ(r.error().get_if<EngineError::Io>()->error.kind(), IoError::Kind::InvalidData);
}

TEST(Mfidx, OffsetsAndCountsOutsideTheirAreasAreRefused) {
  TempDir dir;
  const fs::Path path = dir / "c.f.mfidx";
  const std::string good = small_file();
  // Works on a fresh copy of the good image for each case. The type of the value sets how many
  // bytes are overwritten, so the casts at the call sites matter: a plain int would store four
  // bytes into an eight-byte field.
  const auto patched = [&](uint64_t at, auto value) {
    std::string s = good;
    store_le<decltype(value)>(s.data() + at, value);
    return s;
  };
  constexpr uint64_t e0 = 31, e1 = 56;
  // Entry 0 made a String key: `len` bytes at `off` of the string table.
  const auto as_string = [](std::string s, uint64_t off, uint32_t len) {
    s[e0] = 5;
    store_le<uint64_t>(s.data() + e0 + 1, off);
    store_le<uint32_t>(s.data() + e0 + 9, len);
    return s;
  };
  std::string ints;
  {
    MfidxWriter w("f", false);
    const uint64_t nine[] = {9}, four[] = {4};
    ASSERT_TRUE(w.add(I(1), nine));
    ASSERT_TRUE(w.add(I(2), four));
    ints = *w.finish();
    // The second key is overwritten with zero once the file is complete, which gives Int 1
    // followed by Int 0. The tests rely on this edit because it leaves all sizes and lists valid,
    // so only the key order is wrong.
    store_le<uint64_t>(ints.data() + e1 + 1, 0);
  }
  const std::string area = "fidx v2 id area does not match the id total";
  struct Case {
    std::string bytes;
    std::string message;
  };
  // Offset 23 is the id total: 14 bytes, the 1-byte name and the entry count come before it. The
  // string table has no stored size; it ends where the furthest string range ends, so with length
  // 4 the ids would start at 85 and leave 17 bytes instead of 16. For the lists, offset 9 plus 8
  // is 17, past the 16-byte area, and an empty list at 17 is refused too. Equal neighbouring keys
  // count as out of order.
  const Case cases[] = {
      // The header's id total against the bytes left for the ids.
      {patched(23, uint64_t{3}), area},
      {patched(23, uint64_t{1}), area},
      {patched(23, uint64_t{1} << 61), area},  // 8 × total wraps around
      {good + '\0', area},
      {good.substr(0, 101), area},
      // A string range moved or shortened shifts where the ids would start.
      {patched(e1 + 9, uint32_t{4}), area},
      {patched(e1 + 1, uint64_t{1}), area},
      // Id lists: past the area, wrapping, or an empty list placed beyond it.
      {patched(e1 + 13, uint64_t{9}), "fidx v2 entry 1 id list lies outside the id area"},
      {patched(e1 + 21, uint32_t{2}), "fidx v2 entry 1 id list lies outside the id area"},
      {patched(e0 + 13, ~uint64_t{7}), "fidx v2 entry 0 id list lies outside the id area"},
      {patched(e0 + 21, ~uint32_t{0}), "fidx v2 entry 0 id list lies outside the id area"},
      {patched(e1 + 21, uint32_t{0}).replace(e1 + 13, 8, std::string("\x11\0\0\0\0\0\0\0", 8)),
       "fidx v2 entry 1 id list lies outside the id area"},
      // Keys that cannot be read or are out of order.
      {patched(e0, uint8_t{9}), "fidx v2 entry 0 has unknown key tag 9"},
      {patched(81, uint8_t{0xff}), "fidx v2 entry 1 string key is not UTF-8"},
      {as_string(good, 0, 5), "fidx v2 entry 1 is out of key order"},  // "hello" twice
      {as_string(good, 2, 3), "fidx v2 entry 1 is out of key order"},  // "llo" before "hello"
      {ints, "fidx v2 entry 1 is out of key order"},                   // Int 1 before Int 0
  };
  for (const Case& c : cases) {
    write_raw(path, c.bytes);
    auto r = FieldIndex::open_mapped(path);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(io_message(r.error()), c.message);
    EXPECT_EQ(r.error().get_if<EngineError::Io>()->error.kind(), IoError::Kind::InvalidData);
  }
  // An entry whose list is empty, at the end of the area, still opens and holds no ids.
  std::string empty_list = patched(23, uint64_t{1}).substr(0, 94);
  store_le<uint32_t>(empty_list.data() + e1 + 21, 0);
  write_raw(path, empty_list);
  auto r = FieldIndex::open_mapped(path);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->eq_ids(S("hello")).empty());
  // The entry for "hello" is still in the table, so both walks have to pass over an entry without
  // ids.
  EXPECT_EQ(merged_walk_ids(*r), (std::vector<uint64_t>{9}));
  EXPECT_EQ(ordered_scan_ids(*r), (std::vector<uint64_t>{9}));
}

// A large entry table is checked in ranges side by side: faults at range edges are still found,
// and the fault reported is the first one in the file, wherever later ones lie.
TEST(Mfidx, LargeTableReportsItsFirstFault) {
  TempDir dir;
  const fs::Path path = dir / "c.f.mfidx";
  constexpr uint64_t kEntries = 200000;
  std::string good;
  {
    MfidxWriter w("f", false);
    // Key k gets id k + 1, so an entry's position, key and id are easy to tell apart in a failure.
    for (uint64_t k = 0; k < kEntries; ++k) {
      const uint64_t id[] = {k + 1};
      ASSERT_TRUE(w.add(I(static_cast<int64_t>(k)), id));
    }
    good = *w.finish();
  }
  constexpr uint64_t e0 = 31;  // entries are 25 bytes from here
  // Rewrites the value field one byte into the entry, after the tag, and leaves the rest alone.
  // The image is taken by value, so the good one stays intact and calls can be nested to plant two
  // faults.
  const auto key_at = [&](std::string s, uint64_t entry, int64_t key) {
    store_le<uint64_t>(s.data() + e0 + entry * 25 + 1, index_slot::scalar_bits(I(key)));
    return s;
  };
  write_raw(path, good);
  auto ok = FieldIndex::open_mapped(path);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->eq_ids(I(131072)), (IdSet{131073}));
  struct Case {
    std::string bytes;
    std::string message;
  };
  // In the first case entry 65536 gets key 65534, below the 65535 before it. In the second, entry
  // 131071 is raised to 131073: it still follows 131070 correctly, so the fault shows only at the
  // next entry, whose key is 131072. Finding either one needs a comparison across the edge between
  // two ranges.
  const Case cases[] = {
      // The first entry of a range against the last of the one before.
      {key_at(good, 65536, 65534), "fidx v2 entry 65536 is out of key order"},
      {key_at(good, 131071, 131073), "fidx v2 entry 131072 is out of key order"},
      // Two faults in different ranges: the earlier one is reported.
      {key_at(key_at(good, 150000, 0), 70000, 0), "fidx v2 entry 70000 is out of key order"},
      {key_at(good, kEntries - 1, 0), "fidx v2 entry 199999 is out of key order"},
  };
  for (const Case& c : cases) {
    write_raw(path, c.bytes);
    auto r = FieldIndex::open_mapped(path);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(io_message(r.error()), c.message);
  }
}

// The name length is stored in 16 bits, so 65535 is the longest name and this one is a byte too
// long. The refusal must come before anything is installed: the index stays in Memory mode with
// its content, and no file appears.
TEST(Mfidx, WriterRefusesContentTheFormatCannotHold) {
  TempDir dir;
  FieldIndex idx = FieldIndex::create(std::string(65536, 'f'), false, dir / "c.x.mfidx");
  idx.insert_key(1, I(1));
  auto r = idx.persist_mapped();
  ASSERT_FALSE(r);
  EXPECT_EQ(io_message(r.error()), "fidx v2 field name too long");
  EXPECT_EQ(idx.mode(), IndexMode::Memory);
  EXPECT_EQ(idx.eq_ids(I(1)), (IdSet{1}));
  EXPECT_FALSE(*fs::exists(dir / "c.x.mfidx"));
}

// Builds the Part's example base: "a" → {1, 2}, 5 → {3}, freshly opened from its file.
FieldIndex example_base(const fs::Path& path) {
  FieldIndex w = FieldIndex::create("f", false, path);
  w.insert_key(1, S("a"));
  w.insert_key(2, S("a"));
  w.insert_key(3, F(5.0));
  EXPECT_TRUE(w.persist_mapped());
  // Opening the file again gives an index with no delta and no tombstones, so what the tests see
  // first comes from the base alone. In key order the Float 5.0 stands before the String "a".
  auto idx = FieldIndex::open_mapped(path);
  EXPECT_TRUE(idx);
  return std::move(*idx);
}

TEST(Mfidx, MergedLookupsOverAFreshBase) {
  TempDir dir;
  const fs::Path path = dir / "c.f.mfidx";
  {
    FieldIndex idx = example_base(path);
    idx.remove_doc(2, doc_with("\"a\""));
    EXPECT_FALSE(idx.contains(S("a"), 2));
    EXPECT_TRUE(idx.contains(S("a"), 1));
    EXPECT_EQ(idx.count_eq_unpaged(S("a")), 1u);
    // The estimate still counts the id hidden by the tombstone, while the exact count above gives
    // 1. It may therefore be too high, and callers can use it only as an upper bound.
    EXPECT_EQ(idx.estimate_eq(S("a")), 2u);
    EXPECT_EQ(idx.eq_id_vec(S("a")), (std::vector<uint64_t>{2}));
    ASSERT_TRUE(idx.persist_mapped());
    EXPECT_TRUE(idx.tombstones().empty());
    auto back = FieldIndex::open_mapped(path);
    ASSERT_TRUE(back);
    // After the persist the removed id is gone from the base itself, not just hidden: the raw id
    // list read at the found position holds only 1.
    EXPECT_EQ(back->mapped_ids(back->mapped_search(S("a")).pos).to_vec(),
              (std::vector<uint64_t>{1}));
  }
  {
    FieldIndex idx = example_base(path);
    idx.insert_key(9, S("a"));
    auto e = idx.range_entries(RangeBound::inclusive(S("a")), RangeBound::inclusive(S("a")));
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].ids.to_vec(), (std::vector<uint64_t>{1, 2, 9}));
    // Delta Int 5 meets base Float 5.0: one entry keyed by the base's Float.
    idx.insert_key(4, I(5));
    // Numbers sort before strings, so everything below "a" is the single numeric entry. Its ids
    // come from both sides, 3 from the base and 4 from the delta.
    e = idx.range_entries(RangeBound::unbounded(), RangeBound::exclusive(S("a")));
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].key.kind(), IndexValue::Kind::Float);
    EXPECT_EQ(e[0].ids.to_vec(), (std::vector<uint64_t>{3, 4}));
  }
  {
    FieldIndex idx = example_base(path);
    // has_other_doc asks whether some document besides the given one holds the key, and with no id
    // whether any does. Document 1 holds "a", but so does 2, hence true; the key 5.0 belongs to 3
    // alone, hence false for 3.
    EXPECT_TRUE(idx.has_other_doc(S("a"), 7));
    EXPECT_TRUE(idx.has_other_doc(S("a"), 1));
    EXPECT_FALSE(idx.has_other_doc(F(5.0), 3));
    EXPECT_TRUE(idx.has_other_doc(F(5.0), std::nullopt));
    EXPECT_FALSE(idx.has_other_doc(S("zz"), std::nullopt));
    idx.remove_key(1, S("a"));
    // With document 1 hidden by its tombstone, only 2 is left, so asking on behalf of 2 must give
    // false although the base still lists both ids.
    EXPECT_FALSE(idx.has_other_doc(S("a"), 2));
    idx.insert_key(7, S("b"));
    EXPECT_FALSE(idx.has_other_doc(S("b"), 7));
    EXPECT_TRUE(idx.has_other_doc(S("b"), 8));
    // This view reads the base directly. It still counts two ids for "a" after the removal, and
    // finds nothing for "b", which exists only in the delta. Anyone using it has to apply
    // tombstones and delta themselves.
    auto view = idx.mapped_postings(S("a"));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->count, 2u);
    EXPECT_EQ(view->id(1), 2u);
    EXPECT_FALSE(idx.mapped_postings(S("b")));
  }
}

TEST(Mfidx, PersistWritesOnlyWhenNeeded) {
  TempDir dir;
  const fs::Path path = dir / "c.f.mfidx";
  FieldIndex idx = example_base(path);
  auto ffs = std::make_shared<fs::FaultFs>();
  fs::install(ffs);
  // Nothing has changed since the file was opened, so the call must succeed without a write or a
  // rename.
  ASSERT_TRUE(idx.persist_mapped());
  EXPECT_EQ(ffs->count(fs::FaultFs::Op::Write), 0u);
  EXPECT_EQ(ffs->count(fs::FaultFs::Op::Rename), 0u);
  fs::install(nullptr);
  ASSERT_TRUE(fs::remove(path));
  // There is still nothing new to save, but the file has been deleted, so persisting has to write
  // it again from the content the index holds.
  ASSERT_TRUE(idx.persist_mapped());
  EXPECT_TRUE(*fs::exists(path));
  EXPECT_EQ(idx.eq_ids(S("a")), (IdSet{1, 2}));
  // An index without a path never writes.
  FieldIndex mem = FieldIndex::create("f", false, "");
  mem.insert_key(1, I(1));
  ASSERT_TRUE(mem.persist_mapped());
  EXPECT_EQ(mem.mode(), IndexMode::Memory);
}

TEST(Mfidx, FailedPersistKeepsEveryChange) {
  TempDir dir;
  const fs::Path path = dir / "c.f.mfidx";
  auto ffs = std::make_shared<fs::FaultFs>();
  // Uninstalls the faulty file system when the test ends, even if an ASSERT returns early.
  // Otherwise the tests that run afterwards would work on it.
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
    FieldIndex idx = example_base(path);
    idx.remove_key(1, S("a"));
    idx.insert_key(8, S("b"));
    // Installed only after the base has been built and the edits made, so the writes and opens of
    // that set-up are not counted towards the nth operation that is to fail.
    fs::install(ffs);
    ffs->clear_failures();
    ffs->fail_nth(c.op, c.nth, EIO);
    auto r = idx.persist_mapped();
    // Taken out before the checks, so that the second persist below runs on the normal file
    // system.
    fs::install(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(idx.mode(), IndexMode::Mapped);
    // A failed persist must leave base, delta and tombstones as they were: id 1 stays hidden, id 8
    // stays filed, and three pairs remain, counting 5.0 with id 3. Clearing the edits before the
    // new file has been reopened would lose them here.
    EXPECT_EQ(idx.eq_ids(S("a")), (IdSet{2}));
    EXPECT_EQ(idx.eq_ids(S("b")), (IdSet{8}));
    EXPECT_EQ(idx.count_range(RangeBound::unbounded(), RangeBound::unbounded()), 3u);
    // The retry proves that the index still knows it has unsaved changes. Only this success may
    // empty the delta and the tombstones.
    ASSERT_TRUE(idx.persist_mapped());
    EXPECT_TRUE(idx.delta().empty());
    EXPECT_TRUE(idx.tombstones().empty());
    EXPECT_EQ(idx.eq_ids(S("a")), (IdSet{2}));
    EXPECT_EQ(idx.eq_ids(S("b")), (IdSet{8}));
  }
  // A Memory index whose first file cannot be reopened stays a working Memory index.
  FieldIndex mem = FieldIndex::create("f", false, dir / "m.f.mfidx");
  mem.insert_key(1, I(1));
  fs::install(ffs);
  ffs->clear_failures();
  ffs->fail_nth(fs::FaultFs::Op::Open, 2, EIO);
  EXPECT_FALSE(mem.persist_mapped());
  fs::install(nullptr);
  EXPECT_EQ(mem.mode(), IndexMode::Memory);
  EXPECT_EQ(mem.eq_ids(I(1)), (IdSet{1}));
}

// Checks that a key given at creation is used on each write and must be given again to open the
// file. The raw bytes contain neither a stored value nor the format's magic, so the header is
// sealed along with the content.
TEST(Mfidx, SealedWithAKey) {
  TempDir dir;
  const fs::Path path = dir / "c.email.mfidx";
  auto key = EncryptionKey::from_bytes(std::string(32, 'k'));
  auto other = EncryptionKey::from_bytes(std::string(32, 'o'));
  ASSERT_TRUE(key && other);
  FieldIndex idx = FieldIndex::create("email", true, path, *key);
  idx.insert_key(1, S("alice@example.com"));
  idx.insert_key(2, S("bob@example.com"));
  ASSERT_TRUE(idx.persist_mapped());
  auto raw = fs::read_file(path);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find("alice@example.com"), std::string::npos);
  EXPECT_EQ(raw->find("TLFI"), std::string::npos);
  EXPECT_EQ(idx.eq_ids(S("bob@example.com")), (IdSet{2}));

  auto back = FieldIndex::open_mapped(path, *key);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->field(), "email");
  EXPECT_TRUE(back->unique());
  EXPECT_EQ(back->eq_ids(S("alice@example.com")), (IdSet{1}));
  back->remove_key(1, S("alice@example.com"));
  // The index opened with the key writes its file again. Opening that file with the same key
  // afterwards shows that the rewrite is sealed too.
  ASSERT_TRUE(back->persist_mapped());
  auto again = FieldIndex::open_mapped(path, *key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->count_range(RangeBound::unbounded(), RangeBound::unbounded()), 1u);
  // Another key, or none, reads it as damaged.
  auto wrong = FieldIndex::open_mapped(path, *other);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is<EngineError::Decryption>());
  auto plain = FieldIndex::open_mapped(path);
  ASSERT_FALSE(plain);
  // Without a key the sealed bytes are parsed as a plain file and fail at the magic, so this case
  // gives an Io error and not a Decryption error.
  EXPECT_EQ(io_message(plain.error()), "bad magic in fidx v2");
}

// ---- Scans -------------------------------------------------------------------------------------

enum class Scan { Eq, Gt, Gte, Lt, Lte, In, Ordered, Merged };

struct ScanCase {
  const char* what;
  IndexMode mode;
  std::vector<std::pair<int64_t, uint64_t>> base;   // (key, id) filed before the persist
  std::vector<std::pair<int64_t, uint64_t>> delta;  // filed after it
  std::vector<std::pair<int64_t, uint64_t>> removed;
  Scan scan;
  std::vector<int64_t> arg;
  size_t stop_after;
  std::vector<uint64_t> want;  // for Merged: key, ids..., 0 between entries
};

// Makes an index that holds the case's pairs in the wanted layers. For Mapped, the persist moves
// the base pairs into the file before the others are filed. A Memory index gets no path, so the
// same persist call leaves it in Memory mode, and the mode check confirms both. Paged has no such
// layers and just takes the pairs in turn. Removals come last, so they also hit pairs from the
// delta.
FieldIndex build(const ScanCase& c, const fs::Path& path) {
  if (c.mode == IndexMode::Paged) {
    FieldIndex idx = FieldIndex::create_paged("f", false);
    for (auto [k, id] : c.base) idx.insert_key(id, I(k));
    for (auto [k, id] : c.delta) idx.insert_key(id, I(k));
    for (auto [k, id] : c.removed) idx.remove_key(id, I(k));
    return idx;
  }
  FieldIndex idx = FieldIndex::create("f", false, c.mode == IndexMode::Mapped ? path : "");
  for (auto [k, id] : c.base) idx.insert_key(id, I(k));
  EXPECT_TRUE(idx.persist_mapped());
  EXPECT_EQ(idx.mode(), c.mode);
  for (auto [k, id] : c.delta) idx.insert_key(id, I(k));
  for (auto [k, id] : c.removed) idx.remove_key(id, I(k));
  return idx;
}

TEST(FieldIndexScans, Examples) {
  constexpr size_t all = std::numeric_limits<size_t>::max();
  const auto M = IndexMode::Mapped, P = IndexMode::Paged, R = IndexMode::Memory;
  // The expected lists fix the order in which ids are offered. Over a mapped index, Eq and In give
  // the base ids of a key and then its delta ids, hence 1, 5, 3, while a range scan merges them
  // into 1, 3, 5. Ordered goes down in keys and in ids. A pair present in both layers is offered
  // once, and removing it a second time changes nothing.
  const ScanCase cases[] = {
      {"base then delta", M, {{7, 1}, {7, 5}}, {{7, 3}}, {}, Scan::Eq, {7}, all, {1, 5, 3}},
      {"range merges", M, {{7, 1}, {7, 5}}, {{7, 3}}, {}, Scan::Gte, {7}, all, {1, 3, 5}},
      {"tombstone", M, {{7, 1}, {7, 5}}, {{7, 3}}, {{7, 5}}, Scan::Eq, {7}, all, {1, 3}},
      {"refiled id offered once", M, {{7, 1}, {7, 5}}, {{7, 5}}, {}, Scan::Eq, {7}, all, {1, 5}},
      {"refiled after removal",
       M,
       {{7, 1}, {7, 5}},
       {{7, 5}},
       {{7, 5}, {7, 5}},
       Scan::Eq,
       {7},
       all,
       {1}},
      {"in: no double offer",
       M,
       {{7, 1}, {7, 5}},
       {{7, 5}, {7, 2}},
       {},
       Scan::In,
       {7},
       all,
       {1, 5, 2}},
      {"emptied base entry skipped",
       M,
       {{1, 1}, {2, 6}, {3, 3}},
       {},
       {{2, 6}},
       Scan::Merged,
       {},
       all,
       {1, 1, 0, 3, 3, 0}},
      {"emptied base entry not walked",
       M,
       {{1, 1}, {2, 6}, {3, 3}},
       {},
       {{2, 6}},
       Scan::Ordered,
       {},
       all,
       {3, 1}},
      {"stop at once: eq", M, {{7, 1}, {7, 5}}, {{7, 3}}, {}, Scan::Eq, {7}, 1, {1}},
      {"stop at once: gte", M, {{7, 1}, {7, 5}}, {{7, 3}}, {}, Scan::Gte, {7}, 1, {1}},
      {"stop at once: lte", P, {{3, 1}, {5, 2}}, {}, {}, Scan::Lte, {9}, 1, {1}},
      {"stop at once: in", R, {}, {{2, 4}, {2, 8}, {9, 1}}, {}, Scan::In, {2, 9}, 1, {4}},
      {"stop at once: ordered", M, {{1, 4}, {2, 5}}, {}, {}, Scan::Ordered, {}, 1, {5}},
      {"lt", P, {{3, 1}, {5, 2}, {8, 3}}, {}, {}, Scan::Lt, {5}, all, {1}},
      {"lte", P, {{3, 1}, {5, 2}, {8, 3}}, {}, {}, Scan::Lte, {5}, all, {1, 2}},
      {"gt", P, {{3, 1}, {5, 2}, {8, 3}}, {}, {}, Scan::Gt, {5}, all, {3}},
      {"in skips missing", P, {{2, 4}, {2, 8}}, {}, {}, Scan::In, {2, 9}, all, {4, 8}},
      {"in stops inside 2", P, {{2, 4}, {2, 8}, {9, 1}}, {}, {}, Scan::In, {2, 9}, 1, {4}},
      {"in stops inside 2 (mapped)",
       M,
       {{2, 4}, {2, 8}, {2, 10}, {9, 1}},
       {},
       {},
       Scan::In,
       {2, 9},
       2,
       {4, 8}},
      {"ordered", P, {{1, 4}, {1, 7}, {2, 5}}, {}, {}, Scan::Ordered, {}, all, {5, 7, 4}},
      {"ordered", M, {{1, 4}, {2, 5}}, {{1, 7}}, {}, Scan::Ordered, {}, all, {5, 7, 4}},
      {"ordered", R, {}, {{1, 4}, {1, 7}, {2, 5}}, {}, Scan::Ordered, {}, all, {5, 7, 4}},
      {"merged walk",
       M,
       {{1, 1}, {3, 3}},
       {{2, 2}, {3, 9}},
       {},
       Scan::Merged,
       {},
       all,
       {1, 1, 0, 2, 2, 0, 3, 3, 9, 0}},
      {"memory eq", R, {}, {{7, 5}, {7, 1}}, {}, Scan::Eq, {7}, all, {1, 5}},
      {"memory gt", R, {}, {{7, 5}, {6, 1}, {8, 2}}, {}, Scan::Gt, {6}, all, {5, 2}},
      {"memory lt", R, {}, {{7, 5}, {6, 1}, {8, 2}}, {}, Scan::Lt, {8}, all, {1, 5}},
      {"memory merged", R, {}, {{2, 2}, {1, 1}}, {}, Scan::Merged, {}, all, {1, 1, 0, 2, 2, 0}},
  };
  TempDir dir;
  int n = 0;
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter gives each case its own file, so a mapped case does not meet the file of an
    // earlier one.
    const FieldIndex idx = build(c, dir / ("c.f" + std::to_string(n++) + ".mfidx"));
    Collect got;
    got.limit = c.stop_after;
    std::vector<IndexValue> args;
    for (int64_t a : c.arg) args.push_back(I(a));
    switch (c.scan) {
      case Scan::Eq:
        idx.for_each_eq(args[0], std::ref(got));
        break;
      case Scan::Gt:
        idx.for_each_gt(args[0], std::ref(got));
        break;
      case Scan::Gte:
        idx.for_each_gte(args[0], std::ref(got));
        break;
      case Scan::Lt:
        idx.for_each_lt(args[0], std::ref(got));
        break;
      case Scan::Lte:
        idx.for_each_lte(args[0], std::ref(got));
        break;
      case Scan::In:
        idx.for_each_in(args, std::ref(got));
        break;
      case Scan::Ordered:
        idx.scan_ordered(std::ref(got));
        break;
      // Pushes straight into the list and bypasses the call operator, so stop_after has no effect
      // here. Each entry is written as its key, its ids and a closing 0, which makes the borders
      // between entries visible in one flat list.
      case Scan::Merged: {
        auto it = idx.merged_iterator();
        while (auto e = FieldIndex::next_merged_entry(it)) {
          got.got.push_back(static_cast<uint64_t>(e->key.as_int()));
          for (uint64_t id : e->ids) got.got.push_back(id);
          got.got.push_back(0);
        }
        break;
      }
    }
    EXPECT_EQ(got.got, c.want);
  }
}

// ---- Differential test: the three modes against a brute-force model ---------------------------

struct KeyLess {
  // Orders the model with the index's own comparison, so Int 2 and Float 2.0 are one key in both.
  // With a different notion of equality the model would split entries that the index joins.
  bool operator()(const IndexValue& a, const IndexValue& b) const {
    return IndexValue::compare(a, b) < 0;
  }
};
using Model = std::map<IndexValue, std::set<uint64_t>, KeyLess>;

// Draws from few values on purpose, so that random steps meet the same keys again. Ints run from
// -2 to 9 and Floats from -1.0 to 4.5 in halves, so the whole Floats coincide with Ints. The
// remainder is cast to a signed type before 2 is subtracted, since in unsigned arithmetic 0 - 2
// would wrap to a huge number.
IndexValue random_key(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0:
      return IndexValue::null();
    case 1:
      return IndexValue::boolean(rng() % 2);
    case 2:
    case 3:
      return I(static_cast<int64_t>(rng() % 12) - 2);
    case 4:
      return F(static_cast<double>(rng() % 12) / 2.0 - 1.0);  // halves and whole numbers
    case 5:
      return IndexValue::date(static_cast<int64_t>(rng() % 4) * 1000);
    default:
      return S(std::string(1 + rng() % 2, static_cast<char>('a' + rng() % 4)));
  }
}

// One bound in four is open, one exclusive and two inclusive. Lower and upper bound are drawn
// independently, so ranges that run backwards turn up as well.
RangeBound random_bound(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return RangeBound::unbounded();
    case 1:
      return RangeBound::exclusive(random_key(rng));
    default:
      return RangeBound::inclusive(random_key(rng));
  }
}

// The reference for range tests, applied to one key at a time. It needs no special case for bounds
// that cross: from 6 to 2, key 4 fails at the lower bound and key 7 at the upper one, so nothing
// is selected.
bool in_bounds(const IndexValue& k, const RangeBound& lo, const RangeBound& hi) {
  using K = RangeBound::Kind;
  if (lo.kind == K::Inclusive && IndexValue::compare(k, lo.value) < 0) return false;
  if (lo.kind == K::Exclusive && IndexValue::compare(k, lo.value) <= 0) return false;
  if (hi.kind == K::Inclusive && IndexValue::compare(k, hi.value) > 0) return false;
  if (hi.kind == K::Exclusive && IndexValue::compare(k, hi.value) >= 0) return false;
  return true;
}

std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Asks one index the same kinds of questions as the model and compares the answers without
// changing either. The generator is the caller's, so the questions also advance the random
// sequence that picks the following steps.
void check_against(const FieldIndex& idx, const Model& model, std::mt19937_64& rng) {
  const bool paged = idx.mode() == IndexMode::Paged;
  uint64_t pairs = 0;
  for (auto& [k, ids] : model) pairs += ids.size();
  if (!paged) {
    EXPECT_EQ(idx.pair_count(), pairs);
  }
  EXPECT_EQ(idx.count_range(RangeBound::unbounded(), RangeBound::unbounded()), pairs);

  // Equality questions on random keys.
  for (int q = 0; q < 4; ++q) {
    IndexValue k = random_key(rng);
    auto it = model.find(k);
    IdSet want = it == model.end() ? IdSet{} : IdSet(it->second.begin(), it->second.end());
    EXPECT_EQ(idx.eq_ids(k), want);
    EXPECT_EQ(idx.count_eq(k), want.size());
    // Drawn from 1 to 40, the range the ids come from, so the probe is sometimes filed under the
    // key and sometimes not.
    const uint64_t probe = rng() % 40 + 1;
    EXPECT_EQ(idx.contains(k, probe), std::binary_search(want.begin(), want.end(), probe));
    const bool other =
        std::any_of(want.begin(), want.end(), [&](uint64_t id) { return id != probe; });
    EXPECT_EQ(idx.has_other_doc(k, probe), other);
    EXPECT_EQ(idx.has_other_doc(k, std::nullopt), !want.empty());
    if (!paged) {
      EXPECT_EQ(idx.count_eq_unpaged(k), want.size());
      EXPECT_GE(idx.estimate_eq(k), want.size());
    }
    Collect c;
    idx.for_each_eq(k, std::ref(c));
    // Sorted before comparing, because a mapped index offers base ids ahead of delta ids. A list
    // with an id offered twice would still differ from want. The paged index has a single list per
    // key, so its order is checked as it comes.
    EXPECT_EQ(sorted(c.got), want);  // each id once
    if (paged) {
      EXPECT_EQ(c.got, want);
    }
    const size_t stop = rng() % 3 + 1;
    Collect s;
    s.limit = stop;
    idx.for_each_eq(k, std::ref(s));
    // Stopping early must give the beginning of the full scan, whatever its order, and hold no
    // more ids than the scan had.
    EXPECT_EQ(s.got,
              std::vector<uint64_t>(c.got.begin(), c.got.begin() + std::min(stop, c.got.size())));
  }

  // $in lists: ascending, no duplicates; long enough that a mapped base is walked from key to
  // key past entries of other keys, and past its last entry.
  {
    std::vector<IndexValue> list;
    const int n = 2 + static_cast<int>(rng() % 11);
    for (int i = 0; i < n; ++i) list.push_back(random_key(rng));
    // Sorting and removing equal keys matters for the counts: a key listed twice would be added to
    // the expected count twice. Equal means equal by compare, so Int 2 and Float 2.0 do not both
    // stay.
    std::sort(list.begin(), list.end(), KeyLess{});
    list.erase(std::unique(list.begin(), list.end(),
                           [](auto& a, auto& b) { return IndexValue::compare(a, b) == 0; }),
               list.end());
    // Two results are expected because they differ: in_ids gives each document once, while
    // count_in and the scan count pairs. A document filed under both 1 and "a" is one id in want
    // but adds 2 to count.
    std::set<uint64_t> want;
    uint64_t count = 0;
    for (auto& v : list) {
      auto it = model.find(v);
      if (it == model.end()) continue;
      want.insert(it->second.begin(), it->second.end());
      count += it->second.size();
    }
    EXPECT_EQ(idx.in_ids(list), IdSet(want.begin(), want.end()));
    // Out of order, each key is sought on its own: the same ids.
    std::vector<IndexValue> shuffled = list;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    EXPECT_EQ(idx.in_ids(shuffled), IdSet(want.begin(), want.end()));
    EXPECT_EQ(idx.count_in(list), count);
    Collect c;
    idx.for_each_in(list, std::ref(c));
    EXPECT_EQ(c.got.size(), count);
    // Value by value: each value's ids form one contiguous group.
    size_t at = 0;
    for (auto& v : list) {
      auto it = model.find(v);
      if (it == model.end()) continue;
      std::vector<uint64_t> group(c.got.begin() + at, c.got.begin() + at + it->second.size());
      EXPECT_EQ(sorted(group), std::vector<uint64_t>(it->second.begin(), it->second.end()));
      at += it->second.size();
    }
  }

  // Ranges and the four range scans, with and without an early stop.
  for (int q = 0; q < 3; ++q) {
    RangeBound lo = random_bound(rng), hi = random_bound(rng);
    std::set<uint64_t> want;
    uint64_t count = 0;
    for (auto& [k, ids] : model) {
      if (!in_bounds(k, lo, hi)) continue;
      want.insert(ids.begin(), ids.end());
      count += ids.size();
    }
    EXPECT_EQ(idx.range_ids(lo, hi), IdSet(want.begin(), want.end()));
    EXPECT_EQ(idx.count_range(lo, hi), count);
    // An unbounded limit carries no key to scan from, so the one-sided scans are tried only when
    // the lower bound has a value.
    if (lo.kind != RangeBound::Kind::Unbounded) {
      const IndexValue& v = lo.value;
      // Each round checks a scan and its complement at the same key: above with up to and
      // including, then from with below. Between them they split the keys without a gap or
      // overlap, so a wrong treatment of the key itself shows up on one side.
      for (int gt = 0; gt < 2; ++gt) {
        RangeBound b = gt ? RangeBound::exclusive(v) : RangeBound::inclusive(v);
        std::vector<uint64_t> order;
        for (auto& [k, ids] : model)
          if (in_bounds(k, b, RangeBound::unbounded()))
            order.insert(order.end(), ids.begin(), ids.end());
        Collect c;
        if (gt)
          idx.for_each_gt(v, std::ref(c));
        else
          idx.for_each_gte(v, std::ref(c));
        // Compared without sorting: a range scan must go up by key and, within a key, by id, also
        // where a mapped index has to weave delta ids in between base ids.
        EXPECT_EQ(c.got, order);
        std::vector<uint64_t> below;
        for (auto& [k, ids] : model)
          if (in_bounds(k, RangeBound::unbounded(),
                        gt ? RangeBound::inclusive(v) : RangeBound::exclusive(v)))
            below.insert(below.end(), ids.begin(), ids.end());
        Collect s;
        s.limit = 2;
        if (gt)
          idx.for_each_lte(v, std::ref(s));
        else
          idx.for_each_lt(v, std::ref(s));
        EXPECT_EQ(s.got, std::vector<uint64_t>(below.begin(),
                                               below.begin() + std::min<size_t>(2, below.size())));
      }
    }
  }

  // Whole walks: descending scan and the merged ascending walk.
  std::vector<uint64_t> desc;
  // Reverse iteration on both levels gives the highest key first and its highest id first, which
  // is the order scan_ordered promises.
  for (auto it = model.rbegin(); it != model.rend(); ++it)
    desc.insert(desc.end(), it->second.rbegin(), it->second.rend());
  Collect c;
  idx.scan_ordered(std::ref(c));
  EXPECT_EQ(c.got, desc);
  Collect s;
  s.limit = rng() % 5 + 1;
  idx.scan_ordered(std::ref(s));
  EXPECT_EQ(s.got,
            std::vector<uint64_t>(desc.begin(), desc.begin() + std::min(s.limit, desc.size())));
  if (!paged) {
    auto it = idx.merged_iterator();
    auto m = model.begin();
    while (auto e = FieldIndex::next_merged_entry(it)) {
      // The walk may not offer more entries than the model has, and this must be known before m is
      // dereferenced. The check after the loop covers the other direction, entries that the walk
      // left out.
      ASSERT_NE(m, model.end());
      EXPECT_TRUE(IndexValue::compare(e->key, m->first) == 0);
      EXPECT_EQ(e->ids.to_vec(), std::vector<uint64_t>(m->second.begin(), m->second.end()));
      ++m;
    }
    EXPECT_EQ(m, model.end());
  } else {
    auto m = model.begin();
    for (const IndexEntry& e : idx.entries()) {
      // A large paged index may keep entries that have lost their ids; the model has none like
      // that, so they are passed over before the keys are matched.
      if (e.ids.empty()) continue;
      ASSERT_NE(m, model.end());
      EXPECT_TRUE(IndexValue::compare(e.key, m->first) == 0);
      ++m;
    }
    EXPECT_EQ(m, model.end());
  }
}

TEST(FieldIndexDifferential, ModesAgreeWithAModel) {
  // A random walk applied in parallel to the model and five indexes. Of 100 steps about 50 file a
  // pair, 20 apply a batch, 15 remove a pair, 4 persist and 11 compare everything with the model.
  // The two grouped twins get the same content by the batch calls, so a difference between them
  // and the single-call indexes points to the grouping.
  for (uint64_t seed : {1, 2, 3, 4}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    TempDir dir;
    const fs::Path path = dir / "c.f.mfidx";
    FieldIndex mem = FieldIndex::create("f", false, "");
    FieldIndex mapped = FieldIndex::create("f", false, path);
    FieldIndex paged = FieldIndex::create_paged("f", false);
    // Twins that take the batches grouped by key (`remove_keys`, `insert_keys`).
    const fs::Path grouped_path = dir / "g.f.mfidx";
    FieldIndex mem_grouped = FieldIndex::create("f", false, "");
    FieldIndex mapped_grouped = FieldIndex::create("f", false, grouped_path);
    Model model;
    std::vector<std::pair<IndexValue, uint64_t>> present;  // the model's pairs, for removals
    // Rebuilds the flat list of pairs from the model. It is called just before a step picks from
    // it, because filings and removals in between make the list outdated.
    const auto refresh = [&]() {
      present.clear();
      for (auto& [k, ids] : model)
        for (uint64_t id : ids) present.emplace_back(k, id);
    };
    for (int step = 0; step < 1500; ++step) {
      const uint64_t op = rng() % 100;
      if (op < 50) {
        IndexValue k = random_key(rng);
        const uint64_t id = rng() % 40 + 1;
        // Indexing the map creates the key if it is new, but then its set is empty and the id goes
        // in below. The early continue is reached only when the set already has ids, so no empty
        // key stays in the model.
        auto& ids = model[k];
        if (ids.count(id)) continue;  // a document is filed under a key once
        ids.insert(id);
        for (FieldIndex* idx : {&mem, &mapped, &paged, &mem_grouped, &mapped_grouped})
          idx->insert_key(id, k);
      } else if (op < 70) {
        // A batch as one update files it: each document (id) at most one removal and one
        // filing, every removal first.
        refresh();
        std::vector<std::pair<IndexValue, uint64_t>> removals, filings;
        const uint64_t n = rng() % 30 + 10;
        for (uint64_t id = 1; id <= 40 && removals.size() + filings.size() < 2 * n; ++id) {
          if (rng() % 3 == 0) continue;
          std::vector<IndexValue> keys_of_id;
          for (const auto& [k, i] : present)
            if (i == id) keys_of_id.push_back(k);
          if (rng() % 4 != 0) {
            // Four times in five a document that has keys loses one of them. Otherwise a random
            // key is used that it may not be filed under, so batches also contain removals that
            // must change nothing.
            removals.emplace_back(!keys_of_id.empty() && rng() % 5 != 0
                                      ? keys_of_id[rng() % keys_of_id.size()]
                                      : random_key(rng),
                                  id);
          }
          if (rng() % 4 != 0) filings.emplace_back(random_key(rng), id);
        }
        for (const auto& [k, id] : removals) {
          if (auto it = model.find(k); it != model.end()) {
            it->second.erase(id);
            if (it->second.empty()) model.erase(it);
          }
        }
        // Runs after the removals have reached the model, so a pair removed and filed again within
        // the batch is kept. What is dropped are filings of pairs still present, since a document
        // is filed under a key once.
        std::erase_if(filings, [&](const auto& f) {
          auto it = model.find(f.first);
          return it != model.end() && it->second.count(f.second) != 0;
        });
        for (const auto& [k, id] : filings) model[k].insert(id);
        for (FieldIndex* idx : {&mem, &mapped, &paged}) {
          for (const auto& [k, id] : removals) idx->remove_key(id, k);
          for (const auto& [k, id] : filings) idx->insert_key(id, k);
        }
        for (FieldIndex* idx : {&mem_grouped, &mapped_grouped}) {
          // Each twin gets copies of its own, so whatever the batch calls do to their arguments
          // cannot affect the next index.
          auto r = removals;
          auto f = filings;
          idx->remove_keys(r);
          idx->insert_keys(f);
        }
        // The twins must agree in the count as well as the content: a batch that handled an absent
        // removal or a refiled pair differently would drift here first.
        EXPECT_EQ(mapped_grouped.pair_count(), mapped.pair_count());
        EXPECT_EQ(mem_grouped.pair_count(), mem.pair_count());
      } else if (op < 85) {
        refresh();
        IndexValue k;
        uint64_t id;
        if (!present.empty() && rng() % 5 != 0) {
          auto& p = present[rng() % present.size()];
          k = p.first;
          id = p.second;
        } else {
          k = random_key(rng);  // usually not filed: must change nothing
          id = rng() % 40 + 1;
        }
        if (auto it = model.find(k); it != model.end()) {
          it->second.erase(id);
          // Keys without ids are erased because the walks in check_against expect one entry per
          // model key, and the indexes report none for an emptied key.
          if (it->second.empty()) model.erase(it);
        }
        for (FieldIndex* idx : {&mem, &mapped, &paged, &mem_grouped, &mapped_grouped})
          idx->remove_key(id, k);
      } else if (op < 89) {
        ASSERT_TRUE(mapped.persist_mapped());
        ASSERT_EQ(mapped.mode(), IndexMode::Mapped);
        ASSERT_TRUE(mapped_grouped.persist_mapped());
        // Half the time the index object is replaced by one read from the file, so the walk
        // continues both from the base that persisting installed and from a fresh opening. Content
        // that was held in memory but did not reach the file would be missing at the next check.
        if (rng() % 2) {
          auto back = FieldIndex::open_mapped(path);
          ASSERT_TRUE(back);
          mapped = std::move(*back);
          auto grouped_back = FieldIndex::open_mapped(grouped_path);
          ASSERT_TRUE(grouped_back);
          mapped_grouped = std::move(*grouped_back);
        }
      } else {
        for (FieldIndex* idx : {&mem, &mapped, &paged, &mem_grouped, &mapped_grouped}) {
          SCOPED_TRACE("step " + std::to_string(step) + " mode " +
                       std::to_string(static_cast<int>(idx->mode())));
          check_against(*idx, model, rng);
          // Stops at the first disagreement, since later steps would repeat the same error many
          // times. The trace gives the step and the mode to look at.
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

}  // namespace
}  // namespace talvo
