// Index-backed $group against SQLite grouping over covering indexes of the same values.
//
// Data: 1M documents {"_id": i, "s": "s<0..99>", "a": "a<i mod 10>", "b": "b<0..99>", "c":
// <integer 0..99>, "d": <integer 0..999>}, s, b, c and d drawn from a hash of i. talvo holds only
// the indexes (built outside the timing; no document is read by a route): field indexes on s and
// on a, and composite indexes on (a, b, c) and (a, b, d), in the memory layout's modes (Paged
// field indexes, Resident composites) and in the disk-first ones (Mapped files under TMPDIR, the
// whole content in the base). SQLite holds the documents as JSON text (id INTEGER PRIMARY KEY,
// body TEXT) plus columns s, a, b, c and d filled with json_extract(body, '$.<name>'), indexed as
// (s), (a, b, c) and (a, b, d), so every query is answered from a covering index (SQLite 3.40
// reads neither an index on the bare expressions nor one on generated columns as covering), with
// a page cache large enough to keep every page in memory, warmed before timing.
//
//   Count:    talvo group_by_field_index with {"_id": "$s", "n": {"$count": {}}};
//             SQLite `SELECT s, count(*) FROM docs GROUP BY s`.
//   MatchSum: talvo group_by_composite_index with the shape of {"a": "a3"} and
//             {"_id": "$b", "s": {"$sum": "$c"}} (100,000 matching documents, 100 groups, about
//             10,000 index entries), and the same summing d (about 63,000 entries);
//             SQLite `SELECT b, sum(c) FROM docs WHERE a = 'a3' GROUP BY b` (and d).
//
// Before timing, both sides' groups are compared and SQLite's plans are checked to use the
// covering indexes. One thread each; report CPU time (the machine is shared).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "aggregate/group.h"
#include "aggregate/group_index_route.h"
#include "fixture.h"
#include "util/json.h"

namespace talvo {
namespace {

constexpr int64_t kDocs = 1000000;

struct Values {
  std::string s, a, b;
  int64_t c, d;
};

// splitmix64: the fields of one document come from different bits of one mixed value.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

Values values(int64_t id) {
  const uint64_t m = mix(static_cast<uint64_t>(id));
  return {"s" + std::to_string((m >> 40) % 100), "a" + std::to_string(id % 10),
          "b" + std::to_string((m >> 20) % 100), static_cast<int64_t>(m % 100),
          static_cast<int64_t>((m >> 8) % 1000)};
}

std::string doc_text(int64_t id) {
  const Values v = values(id);
  return "{\"_id\":" + std::to_string(id) + ",\"s\":\"" + v.s + "\",\"a\":\"" + v.a +
         "\",\"b\":\"" + v.b + "\",\"c\":" + std::to_string(v.c) + ",\"d\":" + std::to_string(v.d) +
         "}";
}

// The indexes of one layout.
struct Indexes {
  FieldIndexMap fields;
  CompositeIndexList composites;
};

struct Data {
  TempDir dir{"talvo-group-index-bench"};
  Indexes memory_layout, disk_first;
  SqlitePeer peer{dir};

  Data() {
    std::vector<std::pair<IndexValue, uint64_t>> s_pairs, a_pairs;
    s_pairs.reserve(kDocs);
    a_pairs.reserve(kDocs);
    for (int64_t id = 1; id <= kDocs; ++id) {
      const Values v = values(id);
      s_pairs.emplace_back(IndexValue::string(v.s), static_cast<uint64_t>(id));
      a_pairs.emplace_back(IndexValue::string(v.a), static_cast<uint64_t>(id));
    }
    const auto by_key = [](const auto& x, const auto& y) {
      const auto c = IndexValue::compare(x.first, y.first);
      return c != 0 ? c < 0 : x.second < y.second;
    };
    std::sort(s_pairs.begin(), s_pairs.end(), by_key);
    std::sort(a_pairs.begin(), a_pairs.end(), by_key);
    for (auto* pairs : {&s_pairs, &a_pairs}) {
      const std::string field = pairs == &s_pairs ? "s" : "a";
      FieldIndex paged = FieldIndex::create_paged(field, false);
      paged.bulk_load(*pairs);
      memory_layout.fields.insert_or_assign(field, std::move(paged));
      FieldIndex mapped = FieldIndex::create(field, false, dir / ("c." + field + ".mfidx"));
      if (!mapped.persist_sorted(*pairs) || mapped.mode() != IndexMode::Mapped) std::abort();
      disk_first.fields.insert_or_assign(field, std::move(mapped));
    }
    // (a, b, c) then (a, b, d): a sum of d passes over the first, which lacks d.
    for (const char* last : {"c", "d"}) {
      std::vector<std::pair<KeyTuple, uint64_t>> tuples;
      tuples.reserve(kDocs);
      for (int64_t id = 1; id <= kDocs; ++id) {
        const Values v = values(id);
        tuples.push_back({KeyTuple{IndexValue::string(v.a), IndexValue::string(v.b),
                                   IndexValue::integer(last[0] == 'c' ? v.c : v.d)},
                          static_cast<uint64_t>(id)});
      }
      std::sort(tuples.begin(), tuples.end(), [](const auto& x, const auto& y) {
        const auto c = compare_tuples(x.first, y.first);
        return c != 0 ? c < 0 : x.second < y.second;
      });
      std::vector<CompositeEntry> entries;
      for (size_t i = 0; i < tuples.size();) {
        size_t j = i;
        std::vector<uint64_t> ids;
        for (; j < tuples.size() && compare_tuples(tuples[i].first, tuples[j].first) == 0; ++j)
          ids.push_back(tuples[j].second);
        entries.push_back({std::move(tuples[i].first), DocIdSet::from_sorted(std::move(ids))});
        i = j;
      }
      const std::vector<std::string> fields = {"a", "b", last};
      CompositeMap map;
      for (const CompositeEntry& e : entries) map.emplace_hint(map.end(), e.key, e.ids);
      memory_layout.composites.push_back(CompositeIndex::create_resident(fields, std::move(map)));
      CompositeIndex mapped =
          CompositeIndex::create(fields, dir / (std::string("c.a_b_") + last + ".mcidx"));
      if (!mapped.persist_sorted(entries) || mapped.mode() != CompositeMode::Mapped) std::abort();
      disk_first.composites.push_back(std::move(mapped));
    }

    peer.load(kDocs, doc_text);
    // SQLite 3.40 reads neither an index on expressions nor one on generated columns as
    // covering: the columns hold the expressions' values, filled once.
    peer.exec("ALTER TABLE docs ADD COLUMN s");
    peer.exec("ALTER TABLE docs ADD COLUMN a");
    peer.exec("ALTER TABLE docs ADD COLUMN b");
    peer.exec("ALTER TABLE docs ADD COLUMN c");
    peer.exec("ALTER TABLE docs ADD COLUMN d");
    peer.exec(
        "UPDATE docs SET s = json_extract(body, '$.s'), a = json_extract(body, '$.a'), "
        "b = json_extract(body, '$.b'), c = json_extract(body, '$.c'), "
        "d = json_extract(body, '$.d')");
    peer.exec("CREATE INDEX docs_s ON docs (s)");
    peer.exec("CREATE INDEX docs_abc ON docs (a, b, c)");
    peer.exec("CREATE INDEX docs_abd ON docs (a, b, d)");
    peer.exec("ANALYZE");
    peer.warm();
  }
};

Data& data() {
  static Data d;
  return d;
}

const GroupSpec& spec(const char* text) {
  static std::map<std::string, GroupSpec> specs;
  auto it = specs.find(text);
  if (it == specs.end()) it = specs.emplace(text, *parse_group_spec(*parse_json(text))).first;
  return it->second;
}

constexpr const char* kCountSpec = R"({"_id": "$s", "n": {"$count": {}}})";
// Sums of c (100 values: about 10 documents per (b, c) entry under a3) and of d (1000 values:
// about one per entry).
const char* const kSumSpecs[] = {R"({"_id": "$b", "s": {"$sum": "$c"}})",
                                 R"({"_id": "$b", "s": {"$sum": "$d"}})"};
constexpr const char* kCountSql = "SELECT s, count(*) FROM docs GROUP BY s";
const char* const kSumSqls[] = {"SELECT b, sum(c) FROM docs WHERE a = 'a3' GROUP BY b",
                                "SELECT b, sum(d) FROM docs WHERE a = 'a3' GROUP BY b"};
const char* const kSumIndexes[] = {"docs_abc", "docs_abd"};

GroupFilterShape match_shape() {
  GroupFilterShape shape;
  shape.equalities.push_back({"a", IndexValue::string("a3")});
  return shape;
}

// (key, value) per group, from SQLite.
std::map<std::string, int64_t> sqlite_groups(const SqlitePeer& peer, const char* sql) {
  std::map<std::string, int64_t> out;
  sqlite3_stmt* st = peer.prepare(sql);
  step_rows(st, [&](sqlite3_stmt* row) {
    out[reinterpret_cast<const char*>(sqlite3_column_text(row, 0))] = sqlite3_column_int64(row, 1);
  });
  sqlite3_finalize(st);
  return out;
}

std::map<std::string, int64_t> talvo_groups(const std::vector<JsonValue>& docs,
                                            const char* member) {
  std::map<std::string, int64_t> out;
  for (const JsonValue& g : docs) out[g.get("_id")->as_string()] = *g.get(member)->as_i64();
  return out;
}

// SQLite answers from the covering index, never from the table.
void check_plan(const SqlitePeer& peer, const char* sql, const char* index) {
  const std::string plan = peer.plan(sql);
  if (plan.find(std::string("COVERING INDEX ") + index) == std::string::npos) {
    std::fprintf(stderr, "SQLite plan without the covering index: %s\n", plan.c_str());
    std::abort();
  }
}

void check_same_results() {
  static bool checked = false;
  if (checked) return;
  Data& d = data();
  check_plan(d.peer, kCountSql, "docs_s");
  const auto count_peer = sqlite_groups(d.peer, kCountSql);
  for (Indexes* ix : {&d.memory_layout, &d.disk_first}) {
    auto counts = group_by_field_index(ix->fields.at("s"), spec(kCountSpec), kDocs);
    if (!counts || talvo_groups(*counts, "n") != count_peer || count_peer.size() != 100) {
      std::fprintf(stderr, "the single-field route and SQLite disagree\n");
      std::abort();
    }
    for (size_t k = 0; k < 2; ++k) {
      check_plan(d.peer, kSumSqls[k], kSumIndexes[k]);
      const auto sum_peer = sqlite_groups(d.peer, kSumSqls[k]);
      auto sums = group_by_composite_index(match_shape(), spec(kSumSpecs[k]), ix->composites,
                                           ix->fields, kDocs);
      if (!sums || talvo_groups(*sums, "s") != sum_peer || sum_peer.size() != 100) {
        std::fprintf(stderr, "the composite route and SQLite disagree\n");
        std::abort();
      }
    }
  }
  checked = true;
}

Indexes& layout(benchmark::State& state) {
  return state.range(0) == 0 ? data().memory_layout : data().disk_first;
}

void BM_CountByField_Talvo(benchmark::State& state) {
  check_same_results();
  const FieldIndex& index = layout(state).fields.at("s");
  for (auto _ : state) {
    auto out = group_by_field_index(index, spec(kCountSpec), kDocs);
    if (!out || out->size() != 100) std::abort();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
  state.SetLabel(state.range(0) == 0 ? "Paged" : "Mapped");
}

// range(0): the layout (0 memory, 1 disk-first); range(1): the summed field (0 c, 1 d).
void BM_MatchSumByComposite_Talvo(benchmark::State& state) {
  check_same_results();
  Indexes& ix = layout(state);
  const GroupSpec& sum = spec(kSumSpecs[state.range(1)]);
  const GroupFilterShape shape = match_shape();
  for (auto _ : state) {
    auto out = group_by_composite_index(shape, sum, ix.composites, ix.fields, kDocs);
    if (!out || out->size() != 100) std::abort();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kDocs / 10);
  state.SetLabel(std::string(state.range(0) == 0 ? "Resident" : "Mapped") +
                 (state.range(1) == 0 ? " sum c" : " sum d"));
}

void run_sqlite(benchmark::State& state, const char* sql, int64_t docs) {
  check_same_results();
  sqlite3_stmt* st = data().peer.prepare(sql);
  for (auto _ : state) {
    const int64_t rows = step_rows(st, [](sqlite3_stmt* row) {
      benchmark::DoNotOptimize(sqlite3_column_text(row, 0));
      benchmark::DoNotOptimize(sqlite3_column_int64(row, 1));
    });
    check(rows == 100, "100 groups");
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * docs);
}

void BM_CountByField_Sqlite(benchmark::State& state) { run_sqlite(state, kCountSql, kDocs); }
void BM_MatchSumByComposite_Sqlite(benchmark::State& state) {
  run_sqlite(state, kSumSqls[state.range(0)], kDocs / 10);
  state.SetLabel(state.range(0) == 0 ? "sum c" : "sum d");
}

BENCHMARK(BM_CountByField_Talvo)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_CountByField_Sqlite)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_MatchSumByComposite_Talvo)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3);
BENCHMARK(BM_MatchSumByComposite_Sqlite)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3);

}  // namespace
}  // namespace talvo
