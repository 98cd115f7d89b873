// The index-backed $group routes: each either declines or gives the groups of the general
// grouping over the collection find's documents (compared as a set), in every storage mode of
// the indexes it reads, on the edge cases, on every decline condition and on random collections.
#include "aggregate/group_index_route.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "aggregate/group.h"
#include "collection/collection.h"
#include "query/find_options.h"
#include "test_util.h"

namespace talvo {
namespace {

using talvo::testing::json;
using talvo::testing::TempDir;

// The storage modes a table runs in: the field index's and the composite index's mode.
// MappedBase is Mapped with every document in the base (no delta, no tombstone), the layout a
// reopened collection has and the one whose base entries are read in place.
enum class Mode { Memory, Mapped, MappedBase, Paged, Resident };
// The tests that cover the storage modes loop over this array, so a mode left out here goes
// unexercised. The enumerators' numeric values matter too: the differential test mixes them into
// its seed, so reordering Mode gives that test other random collections.
constexpr Mode kModes[] = {Mode::Memory, Mode::Mapped, Mode::MappedBase, Mode::Paged,
                           Mode::Resident};

// Names the mode in the failure traces. The switch has no default, so a compiler that warns about
// unhandled enumerators will point here when Mode grows; the return after it covers a value
// outside the enumerators.
const char* mode_name(Mode m) {
  switch (m) {
    case Mode::Memory:
      return "Memory";
    case Mode::Mapped:
      return "Mapped";
    case Mode::MappedBase:
      return "MappedBase";
    case Mode::Paged:
      return "Paged";
    case Mode::Resident:
      return "Resident";
  }
  return "?";
}

// MappedBase and Mapped give the same index mode; what tells them apart is how Indexed fills and
// persists the index. Paged and Resident both take the last arm here and in composite_mode, so
// either one pairs a Paged field index with a Resident composite index.
IndexMode field_mode(Mode m) {
  return m == Mode::Memory                             ? IndexMode::Memory
         : m == Mode::Mapped || m == Mode::MappedBase ? IndexMode::Mapped
                                                      : IndexMode::Paged;
}
CompositeMode composite_mode(Mode m) {
  return m == Mode::Memory                             ? CompositeMode::Memory
         : m == Mode::Mapped || m == Mode::MappedBase ? CompositeMode::Mapped
                                                      : CompositeMode::Resident;
}

// Both the member lookup and the conversion are dereferenced unchecked, so this is for documents
// read back by find, which must carry an unsigned _id. The texts the tests insert have none.
uint64_t id_of(const JsonValue& doc) { return *doc.get("_id")->as_u64(); }

// Ids that no document holds, filed and then taken out again (so a Mapped base holds them
// under tombstones).
constexpr uint64_t kDecoyId = 1'000'000;

// A collection of documents with indexes built over its stored documents in one mode. A Mapped
// index holds half of them in its base, the rest in its delta, and tombstones for decoys and
// for documents taken out and filed again.
struct Indexed {
  // Order of use: insert and update documents first, then add indexes. The add functions build
  // from the documents stored at that moment, and a later write to the collection does not reach
  // an index already built. Tests that want an index to disagree with the collection rely on that
  // and edit the index directly.
  explicit Indexed(Mode mode) : mode(mode) {}

  // Returns nothing because ASSERT_TRUE may only be used in a function returning void. A failed
  // insert ends this function alone: the calling test runs on with the document missing.
  void insert(std::string_view text) {
    auto id = c->insert(json(text));
    ASSERT_TRUE(id) << id.error();
  }
  // The stored documents as the collection find gives them.
  std::vector<JsonValue> find(std::string_view filter) const {
    // The case tables write "no filter" as an empty string, which is turned into an empty object
    // here. A failing find is recorded as a test failure and then gives an empty list, so callers
    // need no check of their own.
    auto docs = c->find(json(filter.empty() ? "{}" : filter), FindOptions{});
    EXPECT_TRUE(docs) << docs.error();
    return docs ? std::move(*docs) : std::vector<JsonValue>{};
  }
  // The document count handed to the routes. They hold what an index has filed against it, so it
  // has to be read after the last insert.
  uint64_t n() const { return c->store().len(); }

  // Builds the index in the layout the mode calls for. With ten documents in Mapped mode,
  // documents 0 to 4 and two decoys are filed and persisted; then the decoys are removed,
  // documents 0 and 3 are taken out and filed again, and documents 5 to 9 are added on top. The
  // other modes file all ten at once, and MappedBase persists them afterwards. A path already
  // indexed is left as it is.
  void add_field_index(const std::string& path) {
    if (fields.contains(path)) return;
    const std::vector<JsonValue> docs = find("");
    const IndexMode m = field_mode(mode);
    FieldIndex index = m == IndexMode::Paged ? FieldIndex::create_paged(path, false)
                                             : FieldIndex::create(path, false, file("f", path));
    // Only Mapped holds back the second half, because what is filed after persist_mapped is what
    // lands in the delta.
    const size_t half = mode == Mode::Mapped ? docs.size() / 2 : docs.size();
    for (size_t i = 0; i < half; ++i) index.insert_doc(id_of(docs[i]), docs[i]);
    if (mode == Mode::MappedBase) {
      ASSERT_TRUE(index.persist_mapped());
    }
    if (mode == Mode::Mapped) {
      // Decoys are filed under the values of real documents, so a key the tests ask for holds a
      // foreign id in the base. A collection with fewer than two documents gets fewer decoys, and
      // an empty one none.
      for (size_t k = 0; k < 2 && k < docs.size(); ++k) index.insert_doc(kDecoyId + k, docs[k]);
      ASSERT_TRUE(index.persist_mapped());
      ASSERT_EQ(index.mode(), IndexMode::Mapped);
      // This has to follow persist_mapped: removed before it, the decoys would never reach the
      // base and would leave no tombstones. The same document is passed as on insertion, so the
      // removal finds the same key.
      for (size_t k = 0; k < 2 && k < docs.size(); ++k) index.remove_doc(kDecoyId + k, docs[k]);
      // Leaves the same id in the base, under a tombstone and in the delta again. A reader that
      // adds base and delta without minding tombstones would count these documents twice.
      for (size_t i = 0; i < half; i += 3) {
        index.remove_doc(id_of(docs[i]), docs[i]);
        index.insert_doc(id_of(docs[i]), docs[i]);
      }
      for (size_t i = half; i < docs.size(); ++i) index.insert_doc(id_of(docs[i]), docs[i]);
    }
    fields.insert_or_assign(path, std::move(index));
  }

  // Follows the same steps as add_field_index, with one key made of all the paths in the given
  // order. Unlike there, a repeated call with the same paths appends a second index.
  void add_composite_index(const std::vector<std::string>& paths) {
    const std::vector<JsonValue> docs = find("");
    const CompositeMode m = composite_mode(mode);
    std::string name;
    for (const auto& p : paths) name += p + "_";
    CompositeIndex index = m == CompositeMode::Resident
                               ? CompositeIndex::create_resident(paths, {})
                               : CompositeIndex::create(paths, file("c", name));
    const size_t half = mode == Mode::Mapped ? docs.size() / 2 : docs.size();
    for (size_t i = 0; i < half; ++i) index.insert_doc(id_of(docs[i]), docs[i]);
    if (mode == Mode::MappedBase) {
      ASSERT_TRUE(index.persist_mapped());
      // Pins the layout this mode exists for. Were anything left in the delta or under a
      // tombstone, the in-place reading of base entries might go untested without a sign.
      ASSERT_TRUE(index.has_base() && index.delta().empty() && index.tombstones().empty());
    }
    if (mode == Mode::Mapped) {
      for (size_t k = 0; k < 2 && k < docs.size(); ++k) index.insert_doc(kDecoyId + k, docs[k]);
      ASSERT_TRUE(index.persist_mapped());
      ASSERT_EQ(index.mode(), CompositeMode::Mapped);
      for (size_t k = 0; k < 2 && k < docs.size(); ++k) index.remove_doc(kDecoyId + k, docs[k]);
      for (size_t i = 0; i < half; i += 3) {
        index.remove_doc(id_of(docs[i]), docs[i]);
        index.insert_doc(id_of(docs[i]), docs[i]);
      }
      for (size_t i = half; i < docs.size(); ++i) index.insert_doc(id_of(docs[i]), docs[i]);
    }
    // The order of the calls is the order in which the route tries the indexes, and the first one
    // that fits is used. Tests also reach into this list by position.
    composites.push_back(std::move(index));
  }

  // The running number keeps names apart even if two indexes cover the same paths. In Memory mode,
  // indexes on a, on b and on both together get f1.a.idx, f2.b.idx and c3.a_b_.idx.
  fs::Path file(std::string_view kind, std::string_view name) {
    return dir / (std::string(kind) + std::to_string(++files) + "." + std::string(name) + ".idx");
  }

  Mode mode;
  // Declared before the indexes and therefore destroyed after them, so the directory object
  // outlives the indexes whose files lie in it.
  TempDir dir;
  int files = 0;
  std::shared_ptr<Collection> c = Collection::new_in_memory("c");
  FieldIndexMap fields;
  CompositeIndexList composites;
};

// A text that does not parse is recorded as a failure and gives a default spec, so the calling
// test still runs on. The streamed error is evaluated only when the check fails, which is why
// reading spec.error() is fine there.
GroupSpec spec_of(std::string_view text) {
  auto spec = parse_group_spec(json(text));
  EXPECT_TRUE(spec) << text << ": " << spec.error();
  return spec ? std::move(*spec) : GroupSpec{};
}

// The shape of a filter of plain equalities and at most one field of range operators.
GroupFilterShape shape_of(std::string_view filter) {
  // Stands in for the analysis that turns a filter into what the composite route takes. The filter
  // {"a": "u", "c": {"$gte": 0, "$lt": 10}} becomes the equality a = "u" and a range on c with an
  // inclusive lower bound 0 and an exclusive upper bound 10.
  GroupFilterShape shape;
  if (filter.empty()) return shape;
  const JsonValue doc = json(filter);
  for (const auto& [path, value] : doc.as_object()) {
    const JsonObject* ops = value.if_object();
    // The first member decides: an object opening with a $ name holds operators, while any other
    // object, the empty one included, is a value to compare with. Mixed objects are not told
    // apart, so filters in the tables must not contain them.
    if (ops == nullptr || ops->empty() || ops->at_index(0).first[0] != '$') {
      shape.equalities.push_back({path, IndexValue::from_json(value)});
      continue;
    }
    // emplace discards a range set earlier, so a filter with ranges on two fields would silently
    // lose the first one.
    GroupFilterShape::Range& range = shape.range.emplace();
    range.path = path;
    for (const auto& [op, bound] : *ops) {
      // Only $gt, $gte, $lt and $lte may appear. Any other operator would end up as an exclusive
      // upper bound, and the route would then be asked a different question from the one find
      // answers.
      const GroupFilterShape::Bound b{IndexValue::from_json(bound), op == "$gte" || op == "$lte"};
      (op == "$gt" || op == "$gte" ? range.lower : range.upper) = b;
    }
  }
  return shape;
}

// Keeps the order of the groups, so comparing this text also checks the order in which a route
// gives its answer.
std::string compact(const std::vector<JsonValue>& docs) {
  return to_json_compact(JsonValue(JsonValue::Array(docs)));
}

// Drops the order of the groups, since the routes answer in key order and the general grouping in
// first-seen order. A multiset and not a set: a route that gave the same group twice must not
// compare equal.
std::multiset<std::string> as_set(const std::vector<JsonValue>& docs) {
  std::multiset<std::string> out;
  for (const JsonValue& d : docs) out.insert(to_json_compact(d));
  return out;
}

// The general grouping over the collection find's documents: what the storage scan answers.
std::vector<JsonValue> general(const Indexed& ix, std::string_view filter, const GroupSpec& spec) {
  return exec_group(ix.find(filter), spec);
}

enum class Route { Field, Composite };

// The field route takes no filter, so it may only be compared for an empty one; the argument is
// ignored there. A grouped path without a field index gives nullopt, exactly like a decline, so a
// test expecting a decline must make sure the index was added. The composite route also gets the
// field indexes, because it checks its counts against them.
std::optional<std::vector<JsonValue>> run_route(Indexed& ix, Route route, std::string_view filter,
                                                const GroupSpec& spec) {
  if (route == Route::Field) {
    const auto it = ix.fields.find(spec.id.expr.path());
    if (it == ix.fields.end()) return std::nullopt;
    return group_by_field_index(it->second, spec, ix.n());
  }
  return group_by_composite_index(shape_of(filter), spec, ix.composites, ix.fields, ix.n());
}

// ---- The edge cases, in every storage mode ---------------------------------------------------

struct EdgeCase {
  // One row of the table. Field-route rows index the path k and leave the composite list empty.
  // The general answer is given even where the route declines, to show what a wrong answer would
  // have been measured against.
  const char* what;
  std::vector<const char*> docs;
  Route route;
  std::vector<std::string> composite;  // the composite index's fields (composite route)
  const char* filter;
  const char* group;
  const char* want;     // the route's answer in its order, or nullptr: it declines
  const char* general;  // the general grouping's answer, in first-seen order
};

// Copies pointers, not text, so the strings passed in must outlive the result; the callers pass
// literals.
std::vector<const char*> repeat(std::vector<const char*> docs, size_t times) {
  std::vector<const char*> out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), docs.begin(), docs.end());
  return out;
}

const char* const kCount = R"({"_id": "$k", "n": {"$count": {}}})";

// The field index files nothing for a document without the field, so the route has to derive the
// null group from the document count: seven documents with two filed leave five. A composite index
// files a missing member as null among its keys, so there the null group comes first, in key
// order. Declining rows are those where one index key stands for values the general grouping keeps
// apart, such as 1 and 1.0, or where two sources feed one group, as a filed null and a missing
// field do.
std::vector<EdgeCase> edge_cases() {
  // The expected sums are results of repeated addition, not of multiplying by the count. Adding
  // 0.1 ten times gives 0.9999999999999999, where 10 * 0.1 would give 1. Likewise three additions
  // of 0.1 give 0.30000000000000004, and a third of that is the average 0.10000000000000002.
  // Values that are not numbers add nothing, so the group of "x" has sum 0 and average null while
  // its minimum and maximum are still "x".
  return {
      {"three keys in key order",
       {R"({"k": "y"})", R"({"k": "x"})", R"({"k": "z"})", R"({"k": "x"})"},
       Route::Field,
       {},
       "",
       kCount,
       R"([{"_id":"x","n":2},{"_id":"y","n":1},{"_id":"z","n":1}])",
       R"([{"_id":"y","n":1},{"_id":"x","n":2},{"_id":"z","n":1}])"},
      {"documents lacking the field come last as null",
       {R"({"k": "y"})", "{}", R"({"k": "x"})", R"({"j": 1})", "{}", "{}", "{}"},
       Route::Field,
       {},
       "",
       kCount,
       R"([{"_id":"x","n":1},{"_id":"y","n":1},{"_id":null,"n":5}])",
       R"([{"_id":"y","n":1},{"_id":null,"n":5},{"_id":"x","n":1}])"},
      {"a filed null with no document lacking the field comes first",
       {R"({"k": "x"})", R"({"k": null})", R"({"k": null})"},
       Route::Field,
       {},
       "",
       kCount,
       R"([{"_id":null,"n":2},{"_id":"x","n":1}])",
       R"([{"_id":"x","n":1},{"_id":null,"n":2}])"},
      {"a filed null beside documents lacking the field: one group, so it declines",
       {R"({"k": null})", "{}", R"({"k": "x"})"},
       Route::Field,
       {},
       "",
       kCount,
       nullptr,
       R"([{"_id":null,"n":2},{"_id":"x","n":1}])"},
      {"integer keys: 1 and 1.0 share a key, so it declines",
       {R"({"k": 1})", R"({"k": 2})", R"({"k": 3})", R"({"k": 1.0})"},
       Route::Field,
       {},
       "",
       kCount,
       nullptr,
       R"([{"_id":1,"n":1},{"_id":2,"n":1},{"_id":3,"n":1},{"_id":1.0,"n":1}])"},
      {"fractional float keys are given back as stored",
       {R"({"k": 2.5})", R"({"k": 0.1})", R"({"k": 2.50})", R"({"k": -1e-7})"},
       Route::Field,
       {},
       "",
       kCount,
       R"([{"_id":-1e-7,"n":1},{"_id":0.1,"n":1},{"_id":2.5,"n":2}])",
       R"([{"_id":2.5,"n":2},{"_id":0.1,"n":1},{"_id":-1e-7,"n":1}])"},
      {"date-shaped keys: the key is the instant, so it declines",
       {R"({"k": "2024-01-01"})", R"({"k": "2024-01-01T00:00:00Z"})"},
       Route::Field,
       {},
       "",
       kCount,
       nullptr,
       R"([{"_id":"2024-01-01","n":1},{"_id":"2024-01-01T00:00:00Z","n":1}])"},
      {"array and object values are filed as JSON text, so it declines",
       {R"({"k": [1, 2]})", R"({"k": "[1,2]"})", R"({"k": {"z": 1}})"},
       Route::Field,
       {},
       "",
       kCount,
       nullptr,
       R"([{"_id":[1,2],"n":1},{"_id":"[1,2]","n":1},{"_id":{"z":1},"n":1}])"},
      {"constant sums: 2.5 and 2 over three documents",
       {R"({"k": "a"})", R"({"k": "a"})", R"({"k": "a"})"},
       Route::Field,
       {},
       "",
       R"({"_id": "$k", "s": {"$sum": 2.5}, "t": {"$sum": 2}})",
       R"([{"_id":"a","s":7.5,"t":6}])",
       R"([{"_id":"a","s":7.5,"t":6}])"},
      {"a constant sum adds the literal once per document",
       repeat({R"({"k": "a"})"}, 10),
       Route::Field,
       {},
       "",
       R"({"_id": "$k", "s": {"$sum": 0.1}})",
       R"([{"_id":"a","s":0.9999999999999999}])",
       R"([{"_id":"a","s":0.9999999999999999}])"},
      {"sums, averages and bests of the grouped field",
       {R"({"k": 2.5})", R"({"k": "x"})", R"({"k": 0.1})", R"({"k": 2.5})", "{}", R"({"k": true})",
        R"({"k": 0.1})", R"({"k": 0.1})", R"({"j": 0.1})"},
       Route::Field,
       {},
       "",
       R"({"_id": "$k", "s": {"$sum": "$k"}, "a": {"$avg": "$k"}, "lo": {"$min": "$k"},)"
       R"( "hi": {"$max": "$k"}, "n": {"$count": {}}})",
       R"([{"_id":true,"s":0,"a":null,"lo":true,"hi":true,"n":1},)"
       R"({"_id":0.1,"s":0.30000000000000004,"a":0.10000000000000002,"lo":0.1,"hi":0.1,"n":3},)"
       R"({"_id":2.5,"s":5,"a":2.5,"lo":2.5,"hi":2.5,"n":2},)"
       R"({"_id":"x","s":0,"a":null,"lo":"x","hi":"x","n":1},)"
       R"({"_id":null,"s":0,"a":null,"lo":null,"hi":null,"n":2}])",
       R"([{"_id":2.5,"s":5,"a":2.5,"lo":2.5,"hi":2.5,"n":2},)"
       R"({"_id":"x","s":0,"a":null,"lo":"x","hi":"x","n":1},)"
       R"({"_id":0.1,"s":0.30000000000000004,"a":0.10000000000000002,"lo":0.1,"hi":0.1,"n":3},)"
       R"({"_id":null,"s":0,"a":null,"lo":null,"hi":null,"n":2},)"
       R"({"_id":true,"s":0,"a":null,"lo":true,"hi":true,"n":1}])"},
      {"a sum of a literal that overflows a double adds nothing, so it declines",
       {R"({"k": "a"})", R"({"k": "a"})"},
       Route::Field,
       {},
       "",
       R"({"_id": "$k", "s": {"$sum": 1e400}})",
       nullptr,
       R"([{"_id":"a","s":0}])"},
      {"composite: the groups of b under a = 1, missing b first as null",
       {R"({"a": 1, "b": "q"})", R"({"a": 1})", R"({"a": 2, "b": "p"})", R"({"a": 1, "b": "p"})",
        R"({"a": 1, "b": null})", R"({"a": 1, "b": "q"})"},
       Route::Composite,
       {"a", "b"},
       R"({"a": 1})",
       R"({"_id": "$b", "n": {"$count": {}}})",
       R"([{"_id":null,"n":2},{"_id":"p","n":1},{"_id":"q","n":2}])",
       R"([{"_id":"q","n":2},{"_id":null,"n":2},{"_id":"p","n":1}])"},
      {"composite: an equality on b alone cannot serve a group by a",
       {R"({"a": "x", "b": 1})", R"({"a": "y", "b": 1})"},
       Route::Composite,
       {"a", "b"},
       R"({"b": 1})",
       R"({"_id": "$a", "n": {"$count": {}}})",
       nullptr,
       R"([{"_id":"x","n":1},{"_id":"y","n":1}])"},
      {"composite: position 1 not covered by an equality",
       {R"({"a": 1, "b": 2, "c": "x"})", R"({"a": 1, "b": 3, "c": "x"})"},
       Route::Composite,
       {"a", "b", "c"},
       R"({"a": 1})",
       R"({"_id": "$c", "n": {"$count": {}}})",
       nullptr,
       R"([{"_id":"x","n":2}])"},
      {"composite: equalities on a and b serve a group by c",
       {R"({"a": 1, "b": 2, "c": "x"})", R"({"a": 1, "b": 3, "c": "x"})",
        R"({"a": 1, "b": 2, "c": "w"})"},
       Route::Composite,
       {"a", "b", "c"},
       R"({"a": 1, "b": 2})",
       R"({"_id": "$c", "n": {"$count": {}}})",
       R"([{"_id":"w","n":1},{"_id":"x","n":1}])",
       R"([{"_id":"x","n":1},{"_id":"w","n":1}])"},
      {"composite: a grouped date declines",
       {R"({"a": 1, "b": "2024-01-01"})", R"({"a": 1, "b": "2024-01-01T00:00:00Z"})"},
       Route::Composite,
       {"a", "b"},
       R"({"a": 1})",
       R"({"_id": "$b", "n": {"$count": {}}})",
       nullptr,
       R"([{"_id":"2024-01-01","n":1},{"_id":"2024-01-01T00:00:00Z","n":1}])"},
      {"composite: a grouped string opening with [ declines",
       {R"({"a": 1, "b": [1]})", R"({"a": 1, "b": "[1]"})"},
       Route::Composite,
       {"a", "b"},
       R"({"a": 1})",
       R"({"_id": "$b", "n": {"$count": {}}})",
       nullptr,
       R"([{"_id":[1],"n":1},{"_id":"[1]","n":1}])"},
      {"composite: a grouped integer declines",
       {R"({"a": 1, "b": 5})", R"({"a": 1, "b": 5.0})"},
       Route::Composite,
       {"a", "b"},
       R"({"a": 1})",
       R"({"_id": "$b", "n": {"$count": {}}})",
       nullptr,
       R"([{"_id":5,"n":1},{"_id":5.0,"n":1}])"},
  };
}

TEST(GroupIndexRoute, EdgeCasesInEveryMode) {
  for (const Mode mode : kModes) {
    for (const EdgeCase& ec : edge_cases()) {
      SCOPED_TRACE(std::string(mode_name(mode)) + ": " + ec.what);
      Indexed ix(mode);
      for (const char* d : ec.docs) ix.insert(d);
      if (ec.route == Route::Field) {
        ix.add_field_index("k");
      } else {
        // The composite route reads field indexes as well: the count of its walk under an equality
        // is checked against the index of that field. Without these, a row could decline for want
        // of an index and hide the reason it is meant to test.
        for (const auto& f : ec.composite) ix.add_field_index(f);
        ix.add_composite_index(ec.composite);
      }
      const GroupSpec spec = spec_of(ec.group);
      const std::vector<JsonValue> want_general = general(ix, ec.filter, spec);
      // The general answer is pinned as text first. If it were only compared with the route's, a
      // change affecting both alike would pass.
      EXPECT_EQ(compact(want_general), ec.general);
      const auto got = run_route(ix, ec.route, ec.filter, spec);
      if (ec.want == nullptr) {
        // The streamed text is evaluated only when the check fails, that is, when got holds a
        // value, so an empty optional is not dereferenced.
        EXPECT_FALSE(got) << compact(*got);
        continue;
      }
      ASSERT_TRUE(got);
      EXPECT_EQ(compact(*got), ec.want);
      EXPECT_EQ(as_set(*got), as_set(want_general));
    }
  }
}

// ---- Composite accumulators and ranges --------------------------------------------------------

TEST(GroupIndexRoute, CompositeAccumulatorsAndRanges) {
  // Group p under a = "u" has c values 3, -4 and 0, so its sum is -1 and its average -1/3; its d
  // values 1.5, "s" and 9 give the minimum 1.5 and the maximum "s", as strings order after
  // numbers. Group q has d missing once and null once, hence null for both bests. In group r the
  // only c is "x", which adds nothing to the sum and leaves the average null.
  const std::vector<const char*> docs = {
      R"({"a": "u", "b": "p", "c": 3, "d": 1.5})",  R"({"a": "u", "b": "p", "c": -4, "d": "s"})",
      R"({"a": "u", "b": "q", "c": 10})",           R"({"a": "u", "b": "q", "c": 10, "d": null})",
      R"({"a": "v", "b": "p", "c": 7, "d": true})", R"({"a": "u", "b": "r", "c": "x", "d": -2})",
      R"({"a": "u", "b": "p", "c": 0, "d": 9})",    R"({"a": "v", "b": "q", "c": 1})",
  };
  struct Case {
    const char* filter;
    const char* group;
    const char* want;  // in key order
  };
  const char* const kAll =
      R"({"_id": "$b", "n": {"$count": {}}, "s": {"$sum": "$c"}, "a": {"$avg": "$c"},)"
      R"( "lo": {"$min": "$d"}, "hi": {"$max": "$d"}, "one": {"$sum": 1}})";
  // With c from 0 up to but not including 10, only the values 3 and 0 of group p remain. With c
  // above 0 and no upper bound, the string "x" of group r passes too, because strings order after
  // numbers; that is why r appears in the third answer.
  const Case cases[] = {
      {R"({"a": "u"})", kAll,
       R"([{"_id":"p","n":3,"s":-1,"a":-0.3333333333333333,"lo":1.5,"hi":"s","one":3},)"
       R"({"_id":"q","n":2,"s":20,"a":10,"lo":null,"hi":null,"one":2},)"
       R"({"_id":"r","n":1,"s":0,"a":null,"lo":-2,"hi":-2,"one":1}])"},
      // A range on c after the grouped field, with both bounds and with a lower bound alone.
      {R"({"a": "u", "c": {"$gte": 0, "$lt": 10}})", R"({"_id": "$b", "n": {"$count": {}}})",
       R"([{"_id":"p","n":2}])"},
      {R"({"a": "u", "c": {"$gt": 0}})", R"({"_id": "$b", "n": {"$count": {}}})",
       R"([{"_id":"p","n":1},{"_id":"q","n":2},{"_id":"r","n":1}])"},
      // No filter: every document; the whole index is walked.
      {"", R"({"_id": "$a", "n": {"$count": {}}, "s": {"$sum": "$c"}})",
       R"([{"_id":"u","n":6,"s":19},{"_id":"v","n":2,"s":8}])"},
  };
  for (const Mode mode : kModes) {
    Indexed ix(mode);
    for (const char* d : docs) ix.insert(d);
    for (const char* f : {"a", "b", "c", "d"}) ix.add_field_index(f);
    ix.add_composite_index({"a", "b", "c", "d"});
    // The cases share one set of indexes per mode, which works because run_route only reads them.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode_name(mode)) + ": " + c.filter + " " + c.group);
      const GroupSpec spec = spec_of(c.group);
      const auto got = run_route(ix, Route::Composite, c.filter, spec);
      ASSERT_TRUE(got);
      EXPECT_EQ(compact(*got), c.want);
      EXPECT_EQ(as_set(*got), as_set(general(ix, c.filter, spec)));
    }
  }
}

// A range alone counts only the entries within it and checks them against the range field's
// index; the first index that passes the tests is used, later ones never tried.
TEST(GroupIndexRoute, CompositeRangeOnlyAndIndexChoice) {
  for (const Mode mode : kModes) {
    SCOPED_TRACE(mode_name(mode));
    Indexed ix(mode);
    for (const char* d : {R"({"a": "u", "c": 1})", R"({"a": "v", "c": 5})", R"({"a": "u", "c": 9})",
                          R"({"a": "w", "c": null})"})
      ix.insert(d);
    // The count of a walk over a range is checked against the index of the range field. No index
    // on a is needed, since the filters here hold no equality.
    ix.add_field_index("c");
    ix.add_composite_index({"b", "c"});  // no grouped field: skipped
    ix.add_composite_index({"a", "c"});
    const GroupSpec spec = spec_of(R"({"_id": "$a", "n": {"$count": {}}, "s": {"$sum": "$c"}})");
    // Of the four documents only c = 5 and c = 9 pass; c = 1 and the null fall out. That leaves
    // one document each for v and u, so w must not show up as an empty group.
    const char* filter = R"({"c": {"$gte": 2}})";
    auto got = run_route(ix, Route::Composite, filter, spec);
    ASSERT_TRUE(got);
    EXPECT_EQ(compact(*got), R"([{"_id":"u","n":1,"s":9},{"_id":"v","n":1,"s":5}])");
    EXPECT_EQ(as_set(*got), as_set(general(ix, filter, spec)));
    // An upper bound alone lets Null keys in: every document has one here, and the counts agree.
    filter = R"({"c": {"$lt": 6}})";
    got = run_route(ix, Route::Composite, filter, spec);
    ASSERT_TRUE(got);
    EXPECT_EQ(as_set(*got), as_set(general(ix, filter, spec)));
  }
}

// ---- Decline conditions -----------------------------------------------------------------------

// Each condition makes the route decline; the general grouping (what the storage scan answers)
// is shown beside it.
TEST(GroupIndexRoute, FieldRouteDeclines) {
  for (const Mode mode : kModes) {
    SCOPED_TRACE(mode_name(mode));
    // The blocks below damage the index on purpose, so each starts from a new one. Four documents
    // are stored and three of them filed, the empty one having no k.
    const auto fresh = [&] {
      auto ix = std::make_unique<Indexed>(mode);
      for (const char* d : {R"({"k": "x"})", R"({"k": "y"})", R"({"k": "x"})", "{}"}) ix->insert(d);
      ix->add_field_index("k");
      return ix;
    };
    const GroupSpec count = spec_of(kCount);
    {
      auto ix = fresh();
      const auto got = group_by_field_index(ix->fields.at("k"), count, ix->n());
      ASSERT_TRUE(got);
      EXPECT_EQ(compact(*got), R"([{"_id":"x","n":2},{"_id":"y","n":1},{"_id":null,"n":1}])");
    }
    {  // one document filed under two keys
      auto ix = fresh();
      // Document 1 is already filed under "x". With this entry the index files four ids for four
      // documents, so the totals agree and a count alone would conclude that no document lacks the
      // field. The route has to notice the repeated id itself.
      ix->fields.at("k").insert_key(1, IndexValue::string("z"));
      EXPECT_FALSE(group_by_field_index(ix->fields.at("k"), count, ix->n()));
    }
    {  // more ids filed than documents
      auto ix = fresh();
      // Three real ids and two foreign ones make five, more than the four documents.
      ix->fields.at("k").insert_key(kDecoyId + 7, IndexValue::string("z"));
      ix->fields.at("k").insert_key(kDecoyId + 8, IndexValue::string("z"));
      EXPECT_FALSE(group_by_field_index(ix->fields.at("k"), count, ix->n()));
      // Four ids remain, which would match the true count, so the document count is lowered to
      // three to keep the excess.
      ix->fields.at("k").remove_key(kDecoyId + 8, IndexValue::string("z"));
      EXPECT_FALSE(group_by_field_index(ix->fields.at("k"), count, ix->n() - 1));
    }
    {  // accumulators and keys the route does not cover
      // Here the index is intact and only the spec varies: a sum over another field, an
      // order-dependent $first, a string literal, an average of a literal, a composed key and a
      // key the index does not cover.
      auto ix = fresh();
      for (const char* g :
           {R"({"_id": "$k", "s": {"$sum": "$j"}})", R"({"_id": "$k", "f": {"$first": "$k"}})",
            R"({"_id": "$k", "s": {"$sum": "1"}})", R"({"_id": "$k", "s": {"$avg": 1}})",
            R"({"_id": {"k": "$k"}, "n": {"$count": {}}})",
            R"({"_id": "$j", "n": {"$count": {}}})"}) {
        SCOPED_TRACE(g);
        EXPECT_FALSE(group_by_field_index(ix->fields.at("k"), spec_of(g), ix->n()));
      }
    }
  }
  // A grouped path that can index an array: the general grouping reads a.0 of [5] as 5, the
  // index files nothing.
  Indexed ix(Mode::Memory);
  ix.insert(R"({"a": [5]})");
  ix.insert(R"({"a": {"0": 5}})");
  ix.add_field_index("a.0");
  // Judged by counts alone, the index would suggest one document under 5 and one lacking the
  // field. The general grouping finds 5 in both, so a numeric path component has to be refused
  // from the path itself.
  const GroupSpec spec = spec_of(R"({"_id": "$a.0", "n": {"$count": {}}})");
  EXPECT_FALSE(group_by_field_index(ix.fields.at("a.0"), spec, ix.n()));
  EXPECT_EQ(compact(general(ix, "", spec)), R"([{"_id":5,"n":2}])");
}

TEST(GroupIndexRoute, CompositeRouteDeclines) {
  // Member d holds a date text, is missing once and holds an array once. Index keys do not give
  // back the first and the last as they were stored, which is what the $min and $max rows need.
  // The other members are plain, so that the remaining rows fail for the reason they name.
  const std::vector<const char*> docs = {
      R"({"a": "u", "b": "p", "c": 3, "d": "2024-01-01"})",
      R"({"a": "u", "b": "q", "c": 4})",
      R"({"a": "v", "b": "p", "c": 5, "d": [1]})",
  };
  struct Case {
    const char* what;
    const char* filter;
    const char* group;
  };
  // The rows vary one condition at a time. The equalities must cover the index fields ahead of the
  // grouped one without a gap, any range must lie at or after the grouped field, and every path
  // used must belong to the index. The accumulators must be computable from the key parts.
  const Case cases[] = {
      {"grouped field not in the index", "", R"({"_id": "$z", "n": {"$count": {}}})"},
      {"no equality on the first field", R"({"b": "p"})", R"({"_id": "$b", "n": {"$count": {}}})"},
      {"an equality off the index", R"({"a": "u", "z": 1})",
       R"({"_id": "$b", "n": {"$count": {}}})"},
      {"a null equality after e0", R"({"a": "u", "c": null})",
       R"({"_id": "$b", "n": {"$count": {}}})"},
      {"no equality and a grouped field past the first", "",
       R"({"_id": "$b", "n": {"$count": {}}})"},
      {"a range before the grouped field", R"({"a": "u", "b": {"$gte": "p"}})",
       R"({"_id": "$c", "n": {"$count": {}}})"},
      {"an upper bound alone beside equalities", R"({"a": "u", "c": {"$lt": 4}})",
       R"({"_id": "$b", "n": {"$count": {}}})"},
      {"$first", R"({"a": "u"})", R"({"_id": "$b", "f": {"$first": "$c"}})"},
      {"$push", R"({"a": "u"})", R"({"_id": "$b", "f": {"$push": "$c"}})"},
      {"$sum of an expression", R"({"a": "u"})",
       R"({"_id": "$b", "s": {"$sum": {"$add": ["$c", 1]}}})"},
      {"$sum of a field off the index", R"({"a": "u"})", R"({"_id": "$b", "s": {"$sum": "$z"}})"},
      {"$sum of a string literal", R"({"a": "u"})", R"({"_id": "$b", "s": {"$sum": "c"}})"},
      {"$sum of an overflowing literal", R"({"a": "u"})", R"({"_id": "$b", "s": {"$sum": 1e999}})"},
      {"$avg of a literal", R"({"a": "u"})", R"({"_id": "$b", "s": {"$avg": 2}})"},
      {"$min of a date", R"({"a": "u"})", R"({"_id": "$b", "m": {"$min": "$d"}})"},
      {"$max of an array's text", "", R"({"_id": "$a", "m": {"$max": "$d"}})"},
  };
  for (const Mode mode : kModes) {
    Indexed ix(mode);
    for (const char* d : docs) ix.insert(d);
    for (const char* f : {"a", "b", "c", "d"}) ix.add_field_index(f);
    ix.add_composite_index({"a", "b", "c", "d"});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode_name(mode)) + ": " + c.what);
      const GroupSpec spec = spec_of(c.group);
      const auto got = run_route(ix, Route::Composite, c.filter, spec);
      EXPECT_FALSE(got) << compact(*got);
    }
    // The same index answers a covered pipeline, so the declines above are the conditions'.
    const GroupSpec spec = spec_of(R"({"_id": "$b", "n": {"$count": {}}, "s": {"$sum": "$c"}})");
    const auto got = run_route(ix, Route::Composite, R"({"a": "u"})", spec);
    ASSERT_TRUE(got) << mode_name(mode);
    EXPECT_EQ(compact(*got), R"([{"_id":"p","n":1,"s":3},{"_id":"q","n":1,"s":4}])");
  }
}

// Sums that only document order reproduces are folded per document in id order; $min/$max
// values the route cannot give back decline.
TEST(GroupIndexRoute, CompositeSumAndBestValueRules) {
  // In these cases the general answer and the route's answer, if it gives one, are the same text,
  // because a single group leaves no order to differ. One string therefore serves both checks.
  struct Case {
    const char* what;
    std::vector<const char*> docs;
    const char* group;
    const char* general;  // the general grouping's answer
    bool answers;         // whether the route gives it
  };
  // Addition in id order gives 0.1 + 0.2 + 0.3 = 0.6000000000000001, and the reversed documents
  // give 0.3 + 0.2 + 0.1 = 0.6, though the index files both sets in the same key order. With 1e16,
  // 1, 1, -1e16 and 0.5 both ones are lost to rounding, leaving 0.5 in id order; adding in key
  // order, from -1e16 upwards, would end at 0. A route that summed while walking the keys would
  // fail these rows.
  const Case cases[] = {
      {"a fractional summed value: the order of additions shows",
       {R"({"a": "u", "c": 0.1})", R"({"a": "u", "c": 0.2})", R"({"a": "u", "c": 0.3})"},
       R"({"_id": "$a", "s": {"$sum": "$c"}})",
       R"([{"_id":"u","s":0.6000000000000001}])",
       true},
      {"the same values filed in another key order",
       {R"({"a": "u", "c": 0.3})", R"({"a": "u", "c": 0.2})", R"({"a": "u", "c": 0.1})"},
       R"({"_id": "$a", "s": {"$sum": "$c"}})",
       R"([{"_id":"u","s":0.6}])",
       true},
      {"a fractional averaged value",
       {R"({"a": "u", "c": 0.5})", R"({"a": "u", "c": 0.25})"},
       R"({"_id": "$a", "s": {"$avg": "$c"}})",
       R"([{"_id":"u","s":0.375}])",
       true},
      {"sums reaching 2^53",
       {R"({"a": "u", "c": 9007199254740991})", R"({"a": "u", "c": 1})", R"({"a": "u", "c": -1})"},
       R"({"_id": "$a", "s": {"$sum": "$c"}})",
       R"([{"_id":"u","s":9007199254740991}])",
       true},
      {"large and small values: only id order gives this double",
       {R"({"a": "u", "c": 1e16})", R"({"a": "u", "c": 1})", R"({"a": "u", "c": 1})",
        R"({"a": "u", "c": -1e16})", R"({"a": "u", "c": 0.5})"},
       R"({"_id": "$a", "s": {"$sum": "$c"}, "m": {"$avg": "$c"}})",
       R"([{"_id":"u","s":0.5,"m":0.1}])",
       true},
      {"an integer text beyond i64 kept by $max",
       {R"({"a": "u", "c": 18446744073709551615})", R"({"a": "u", "c": 1})"},
       R"({"_id": "$a", "m": {"$max": "$c"}})",
       R"([{"_id":"u","m":18446744073709551615}])",
       false},
      {"an object kept by $min",
       {R"({"a": "u", "c": {"z": 1}})"},
       R"({"_id": "$a", "m": {"$min": "$c"}})",
       R"([{"_id":"u","m":{"z":1}}])",
       false},
      {"a float sum beside a $min the route cannot give back",
       {R"({"a": "u", "c": 0.5, "d": {"z": 1}})", R"({"a": "u", "c": 0.1})"},
       R"({"_id": "$a", "s": {"$sum": "$c"}, "m": {"$min": "$d"}})",
       R"([{"_id":"u","s":0.6,"m":{"z":1}}])",
       false},
  };
  for (const Mode mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode_name(mode)) + ": " + c.what);
      Indexed ix(mode);
      for (const char* d : c.docs) ix.insert(d);
      // No field index is added. Without a filter the walk covers the whole index and its count is
      // checked against the document count instead.
      ix.add_composite_index({"a", "c", "d"});
      const GroupSpec spec = spec_of(c.group);
      EXPECT_EQ(compact(general(ix, "", spec)), c.general);
      const auto got = run_route(ix, Route::Composite, "", spec);
      if (!c.answers) {
        EXPECT_FALSE(got) << compact(*got);
        continue;
      }
      ASSERT_TRUE(got);
      EXPECT_EQ(compact(*got), c.general);
    }
  }
  // Integral sums below 2^53 and an integer maximum come back exactly.
  Indexed ix(Mode::Memory);
  for (const char* d :
       {R"({"a": "u", "c": 9007199254740980})", R"({"a": "u", "c": 1})", R"({"a": "u", "c": -3})"})
    ix.insert(d);
  ix.add_composite_index({"a", "c"});
  const GroupSpec spec = spec_of(R"({"_id": "$a", "s": {"$sum": "$c"}, "m": {"$max": "$c"}})");
  const auto got = run_route(ix, Route::Composite, "", spec);
  ASSERT_TRUE(got);
  // 9007199254740980 + 1 - 3 is 9007199254740978. The running values stay below 2^53, where a
  // double holds integers exactly, so no order of additions can change the result.
  EXPECT_EQ(compact(*got), R"([{"_id":"u","s":9007199254740978,"m":9007199254740980}])");
}

// Float sums and averages per group, without and with a filter, over mixed integers and
// floats, missing, null, string, boolean and array values, some documents written again (their
// index entries move): the route answers with the general grouping's groups, each sum the same
// double, in every mode.
TEST(GroupIndexRoute, CompositeFloatSumsInDocumentOrder) {
  // The huge values swallow small ones when added, the fractions round differently with the order,
  // and the values that are not numbers must be passed over. Together they make a sum taken in the
  // wrong order very likely to differ.
  const char* const values[] = {"0.1",    "1e16", "-1e16", "3",    "0.7",   "-2.25", "null",
                                R"("s")", "true", "[1.5]", "1e-9", "7.125", "0.3"};
  std::mt19937_64 rng(7);
  std::vector<std::string> docs;
  for (int i = 0; i < 150; ++i) {
    std::string d =
        std::string(R"({"a": ")") + "uv"[rng() % 2] + R"(", "b": ")" + "pqr"[rng() % 3] + "\"";
    // About one document in eight gets no c at all, apart from those whose c is null.
    if (rng() % 8 != 0) d += std::string(R"(, "c": )") + values[rng() % std::size(values)];
    docs.push_back(d + "}");
  }
  struct Case {
    const char* filter;
    const char* group;
  };
  const Case cases[] = {
      {"", R"({"_id": "$a", "s": {"$sum": "$c"}, "m": {"$avg": "$c"}, "n": {"$count": {}}})"},
      {R"({"a": "u"})",
       R"({"_id": "$b", "s": {"$sum": "$c"}, "m": {"$avg": "$c"}, "k": {"$sum": 0.1}})"},
      {R"({"a": "v", "b": {"$gte": "q"}})", R"({"_id": "$b", "m": {"$avg": "$c"}})"},
  };
  for (const Mode mode : kModes) {
    SCOPED_TRACE(mode_name(mode));
    Indexed ix(mode);
    for (const std::string& d : docs) ix.insert(d);
    for (const char* f : {R"({"b": "q"})", R"({"a": "v", "b": "r"})"}) {
      // Runs before the indexes are built, because they do not follow later writes. It also gives
      // many documents the same fractional c, so one key holds a long list of ids whose additions
      // are interleaved with those of other keys.
      auto r = ix.c->apply_update(json(f), json(R"({"$set": {"c": 0.1}})"), true, false);
      ASSERT_TRUE(r) << r.error();
    }
    // One field index is enough: the filtered cases have an equality on a, whose count is the one
    // checked, even where there is also a range on b.
    ix.add_field_index("a");
    ix.add_composite_index({"a", "b", "c"});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.filter) + " " + c.group);
      const GroupSpec spec = spec_of(c.group);
      const auto got = run_route(ix, Route::Composite, c.filter, spec);
      ASSERT_TRUE(got);
      // The groups are compared as printed text, so a sum that differs in its last digits is a
      // mismatch; no tolerance is applied.
      EXPECT_EQ(as_set(*got), as_set(general(ix, c.filter, spec)));
    }
  }
}

// The per-document record gives the ids in ascending order, beyond the dense range too, and
// tells of an id noted twice in either range.
TEST(GroupIndexRoute, IdOrderedValuesOrder) {
  const double v1[] = {1.0, 2.0};
  const double v2[] = {3.0, 4.0};
  // Writes each callback as the group and the sum of its two values, so v1 shows as 3 and v2 as 7.
  // for_each answers false for a repeated id; what the callback collected by then is thrown away.
  const auto noted = [&](IdOrderedValues& values) {
    std::string seen;
    const bool once = values.for_each([&](uint32_t g, const double* v) {
      seen += std::to_string(g) + ":" + std::to_string(static_cast<int>(v[0] + v[1])) + " ";
    });
    return once ? seen : "twice";
  };
  // Two values per id and a dense range ending at 8. In ascending order the ids are 1, 2, 5, 9, 12
  // and 30, the last three beyond the range, and their groups alternate 1, 0, 1, 0, 1, 0. The
  // lists given to add are themselves unsorted.
  IdOrderedValues values(2, 8);
  values.add(std::vector<uint64_t>{9, 2, 30}, 0, v1);
  values.add(std::vector<uint64_t>{1, 12, 5}, 1, v2);
  EXPECT_EQ(noted(values), "1:7 0:3 1:7 0:3 1:7 0:3 ");
  // The repeated id 4 lies inside the dense range and comes from two different groups. In the next
  // record the repeated id 6 lies beyond the range and comes twice within one call.
  IdOrderedValues dense(2, 8);
  dense.add(std::vector<uint64_t>{3, 4}, 0, v1);
  dense.add(std::vector<uint64_t>{4}, 1, v2);
  EXPECT_EQ(noted(dense), "twice");
  IdOrderedValues beyond(2, 4);
  beyond.add(std::vector<uint64_t>{6, 6}, 0, v1);
  EXPECT_EQ(noted(beyond), "twice");

  // Ids over many blocks and past the limit, noted in shuffled order, with and without room
  // reserved up front: each comes back once, ascending, with its own group and values.
  std::mt19937_64 rng(11);
  std::vector<uint64_t> ids;
  for (uint64_t id = 0; id < 30000; ++id)
    if (rng() % 3 == 0) ids.push_back(id);
  std::shuffle(ids.begin(), ids.end(), rng);
  // The two rounds differ only in the expected count, which reserves room; the result must not
  // depend on it. With the limit at 20000, ids from 20000 up to 29999 take the path beyond the
  // dense range.
  for (const uint64_t expected : {uint64_t{0}, uint64_t{ids.size()}}) {
    IdOrderedValues spread(2, 20000, expected, 30000);
    for (const uint64_t id : ids) {
      // The id travels as the first value, so the callback, which is given only group and values,
      // can recover it. Ids this small convert to double and back exactly.
      const double v[] = {static_cast<double>(id), -0.5};
      spread.note(id, static_cast<uint32_t>(id % 7), v);
    }
    std::vector<uint64_t> seen;
    bool right = true;
    EXPECT_TRUE(spread.for_each([&](uint32_t g, const double* v) {
      // Rebuilds the id and checks that group and second value still belong to it. The outcome is
      // gathered in a flag and checked once, so a fault does not report thousands of failures.
      const auto id = static_cast<uint64_t>(v[0]);
      right = right && g == id % 7 && v[1] == -0.5;
      seen.push_back(id);
    }));
    EXPECT_TRUE(right);
    std::vector<uint64_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(seen, sorted);
    // An id noted again, in a block after the first: twice.
    const auto again =
        std::find_if(ids.begin(), ids.end(), [](uint64_t id) { return id >= 5000 && id < 20000; });
    ASSERT_NE(again, ids.end());
    const double v[] = {0, 0};
    // Noted after a full pass over the record, which shows that a repetition is still detected
    // once for_each has run.
    spread.note(*again, 0, v);
    EXPECT_FALSE(spread.for_each([](uint32_t, const double*) {}));
  }
}

// Postings that disagree with the document count or with a field index, and a missing field
// index for e0 or the range.
TEST(GroupIndexRoute, CompositeCountChecks) {
  const GroupSpec spec = spec_of(R"({"_id": "$b", "n": {"$count": {}}})");
  const GroupSpec by_a = spec_of(R"({"_id": "$a", "n": {"$count": {}}})");
  for (const Mode mode : kModes) {
    SCOPED_TRACE(mode_name(mode));
    // The new collection numbers its documents 1, 2 and 3 in the order of insertion; the blocks
    // below name these ids directly. The index on a and b comes first, so it is composites[0], and
    // the one led by c serves the range.
    const auto fresh = [&] {
      auto ix = std::make_unique<Indexed>(mode);
      for (const char* d :
           {R"({"a": "u", "b": "p", "c": 1.5})", R"({"a": "u", "b": "q", "c": 2.5})",
            R"({"a": "v", "b": "p", "c": 3.5})"})
        ix->insert(d);
      ix->add_field_index("a");
      ix->add_field_index("c");
      ix->add_composite_index({"a", "b"});
      ix->add_composite_index({"c", "a"});
      return ix;
    };
    const char* eq = R"({"a": "u"})";
    const char* range = R"({"c": {"$gt": 2}})";
    {
      auto ix = fresh();
      // Shows that the undamaged indexes answer all three questions, so the declines below come
      // from the one change each block makes.
      EXPECT_TRUE(run_route(*ix, Route::Composite, eq, spec));
      EXPECT_TRUE(run_route(*ix, Route::Composite, "", by_a));
      // The range field leads the second index; grouping by its own field serves the range.
      EXPECT_TRUE(run_route(*ix, Route::Composite, range,
                            spec_of(R"({"_id": "$c", "n": {"$count": {}}})")));
    }
    {  // missing field indexes
      auto ix = fresh();
      // The equality on a now has no field index to check its count against. The index on c is
      // removed afterwards, and the range then loses its check in the same way.
      ix->fields.erase("a");
      EXPECT_FALSE(run_route(*ix, Route::Composite, eq, spec));
      ix->fields.erase("c");
      EXPECT_FALSE(run_route(*ix, Route::Composite, range,
                             spec_of(R"({"_id": "$c", "n": {"$count": {}}})")));
    }
    {  // the field index of e0 counts one more document than the composite walk
      auto ix = fresh();
      // The field index now counts three documents for "u" while the composite walk finds two.
      ix->fields.at("a").insert_key(kDecoyId + 9, IndexValue::string("u"));
      EXPECT_FALSE(run_route(*ix, Route::Composite, eq, spec));
    }
    {  // the range field's index counts one fewer
      auto ix = fresh();
      // Document 3 holds c = 3.5. The walk above 2 finds 2.5 and 3.5, two documents, while the
      // field index is left with one.
      ix->fields.at("c").remove_key(3, IndexValue::floating(3.5));
      EXPECT_FALSE(run_route(*ix, Route::Composite, range,
                             spec_of(R"({"_id": "$c", "n": {"$count": {}}})")));
    }
    {  // without a filter the walk must count the document count
      auto ix = fresh();
      // Three documents are filed. Claiming four and claiming two must both be refused: the check
      // is for equality, not for a limit.
      EXPECT_FALSE(group_by_composite_index({}, by_a, ix->composites, ix->fields, ix->n() + 1));
      EXPECT_FALSE(group_by_composite_index({}, by_a, ix->composites, ix->fields, ix->n() - 1));
    }
    {  // a document filed under two composite keys
      auto ix = fresh();
      // Document 1 is now filed under ("u", "p") and ("u", "z"). The walk for a = "u" counts three
      // against the two in the field index, and without the check document 1 would be counted in
      // two groups.
      ix->composites[0].insert_key({IndexValue::string("u"), IndexValue::string("z")}, 1);
      EXPECT_FALSE(run_route(*ix, Route::Composite, eq, spec));
    }
  }
}

// ---- Paged entry lists keep emptied entries ---------------------------------------------------

TEST(GroupIndexRoute, PagedEmptiedEntriesAddNothing) {
  Indexed ix(Mode::Paged);
  // Built by hand and not through add_field_index, since the many keys must be filed before the
  // real documents and emptied after them.
  FieldIndex index = FieldIndex::create_paged("k", false);
  // 10000 distinct keys keep their emptied entries in place.
  for (uint64_t i = 0; i < 10000; ++i)
    index.insert_key(kDecoyId + i, IndexValue::string("k" + std::to_string(i)));
  for (const char* d : {R"({"k": "k1"})", R"({"k": "k1"})", R"({"k": "zz"})"}) ix.insert(d);
  for (const JsonValue& doc : ix.find("")) index.insert_doc(id_of(doc), doc);
  // The entry for "k1" loses its decoy but keeps the two real documents, while the other keys from
  // "k0" to "k9999" end up empty. They must appear neither as groups counting 0 nor in the total,
  // which has to be three.
  for (uint64_t i = 0; i < 10000; ++i)
    index.remove_key(kDecoyId + i, IndexValue::string("k" + std::to_string(i)));
  // Without this check the test could pass for nothing: had the index dropped its emptied entries,
  // the route would not have met any.
  ASSERT_GE(index.entries().size(), 10000u);
  const GroupSpec spec = spec_of(kCount);
  const auto got = group_by_field_index(index, spec, ix.n());
  ASSERT_TRUE(got);
  EXPECT_EQ(compact(*got), R"([{"_id":"k1","n":2},{"_id":"zz","n":1}])");
}

// ---- Differential: random collections and eligible pipelines ---------------------------------

const char* const kAValues[] = {R"("u")", R"("v")", R"("w")", "null", "true", "2.5", nullptr};
// The order within these arrays matters: random_doc usually draws from the first three of
// kAValues, the first four of kBValues and the first six of kCValues, so rare values belong at the
// end. A nullptr leaves the member out, as opposed to the text null.
const char* const kBValues[] = {R"("p")", R"("q")",          R"("")", "0.5",
                                "-1.25",  "false",           "null",  nullptr,
                                "7",      R"("2024-05-01")", "[1]"};
const char* const kCValues[] = {"1",   "0.1",  "-3",    "0.7",    "1e16", "-1e16",
                                "1.5", "null", nullptr, R"("s")", "0.25", "[2]"};

// Takes the generator by reference, so successive calls continue one sequence and a seed fixes the
// whole collection.
std::string random_doc(std::mt19937_64& rng) {
  std::string doc = "{";
  const auto member = [&](const char* name, const char* v) {
    if (v == nullptr) return;
    if (doc.size() > 1) doc += ",";
    doc += std::string("\"") + name + "\":" + v;
  };
  // Mostly plain values; the values that make a route decline are rare, so most runs answer.
  member("a", kAValues[rng() % (rng() % 8 == 0 ? std::size(kAValues) : 3)]);
  // One draw in eight may use the whole array. For b that makes a value past the first four come
  // up in about 1/8 * 7/11, or 8 percent, of the documents.
  member("b", kBValues[rng() % (rng() % 8 == 0 ? std::size(kBValues) : 4)]);
  member("c", kCValues[rng() % (rng() % 6 == 0 ? std::size(kCValues) : 6)]);
  return doc + "}";
}

// The order of accs carries meaning: the first three entries need only the group's count, and
// $first, which the routes decline, stands last. A new accumulator has to be placed accordingly,
// and the numbers 3 and 7 below adjusted.
std::string random_group(std::mt19937_64& rng, const char* by) {
  const char* const accs[] = {
      R"("n": {"$count": {}})",  R"("one": {"$sum": 1})",    R"("h": {"$sum": 0.5})",
      R"("s": {"$sum": "$c"})",  R"("m": {"$avg": "$c"})",   R"("lo": {"$min": "$c"})",
      R"("hi": {"$max": "$b"})", R"("f": {"$first": "$c"})",
  };
  std::string g = std::string(R"({"_id": "$)") + by + "\"";
  const size_t k = 1 + rng() % 3;
  // Half the groups use only what the single-field route serves.
  const size_t choices = rng() % 2 ? 3 : rng() % 10 == 0 ? std::size(accs) : 7;
  // A set, so an accumulator drawn twice is written once and no output name repeats. A group thus
  // has one to three accumulators.
  std::set<size_t> picked;
  for (size_t i = 0; i < k; ++i) picked.insert(rng() % choices);
  for (size_t i : picked) g += std::string(", ") + accs[i];
  return g + "}";
}

// Besides the draw of one in three, the list itself starts with the empty filter, so 1/3 + 2/3 *
// 1/9, about 41 percent, of the rounds have none. Only those rounds can try the field route.
std::string random_filter(std::mt19937_64& rng) {
  const char* const filters[] = {
      "",
      R"({"a": "u"})",
      R"({"a": "v", "b": "p"})",
      R"({"a": "u", "c": {"$gte": 1}})",
      R"({"a": "w", "c": {"$gt": 0, "$lte": 40}})",
      R"({"c": {"$gte": 0}})",
      R"({"c": {"$lt": 2}})",
      R"({"b": {"$gt": "p"}})",
      R"({"a": null})",
  };
  if (rng() % 3 == 0) return "";
  return filters[rng() % std::size(filters)];
}

TEST(GroupIndexRoute, DifferentialAgainstTheGeneralGrouping) {
  uint64_t answered_field = 0, answered_composite = 0;
  for (const Mode mode : kModes) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(::testing::Message() << mode_name(mode) << " seed " << seed);
      // Adding the mode gives each mode collections of its own, and the trace names mode and seed,
      // which is enough to repeat a failing run.
      std::mt19937_64 rng(seed * 1000003 + static_cast<uint64_t>(mode));
      Indexed ix(mode);
      const size_t n = 20 + rng() % 60;
      for (size_t i = 0; i < n; ++i) ix.insert(random_doc(rng));
      // Updates before the indexes are built: new versions of some documents.
      for (int i = 0; i < 5; ++i) {
        auto r =
            ix.c->apply_update(json(R"({"a": "v"})"), json(R"({"$set": {"c": 40}})"), true, false);
        ASSERT_TRUE(r) << r.error();
      }
      for (const char* f : {"a", "b", "c"}) ix.add_field_index(f);
      // The three indexes lead with different fields, so grouping by a, by b or by c can find one
      // that starts with the grouped field when the filter has no equality.
      ix.add_composite_index({"a", "b", "c"});
      ix.add_composite_index({"c", "a", "b"});
      ix.add_composite_index({"b", "c"});
      for (int round = 0; round < 40; ++round) {
        const char* by = std::array{"a", "b", "c"}[rng() % 3];
        const std::string group = random_group(rng, by);
        const std::string filter = random_filter(rng);
        SCOPED_TRACE(filter + " " + group);
        const GroupSpec spec = spec_of(group);
        // Computed before the routes run and compared without order. A route that declines is not
        // a failure here, so only the answers actually given are judged.
        const auto want = as_set(general(ix, filter, spec));
        if (filter.empty()) {
          if (auto got = run_route(ix, Route::Field, filter, spec)) {
            EXPECT_EQ(as_set(*got), want);
            ++answered_field;
          }
        }
        if (auto got = run_route(ix, Route::Composite, filter, spec)) {
          EXPECT_EQ(as_set(*got), want);
          ++answered_composite;
        }
      }
    }
  }
  // Both routes answered often enough for the comparison to mean something.
  EXPECT_GT(answered_field, 30u);
  // There are 5 modes * 6 seeds * 40 rounds = 1200 rounds. The floors are set far below that to
  // allow for declines, but a route that began to decline nearly everything would fail here
  // instead of passing unnoticed.
  EXPECT_GT(answered_composite, 200u);
}

}  // namespace
}  // namespace talvo
