// A collection filled through its record store and index APIs directly, for the tests of the
// read paths (fetch, scans, find paths, find, count), with a plain model of its documents and the
// reference answer every read must agree with: scan, filter, stable sort, skip, limit.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "collection/collection.h"
#include "query/path.h"
#include "storage/document.h"
#include "test_util.h"

namespace talvo::testing {

enum class FieldMode { Memory, Mapped, Paged };

inline const char* mode_name(FieldMode m) {
  return m == FieldMode::Memory ? "memory" : m == FieldMode::Mapped ? "mapped" : "paged";
}

// A collection and a model of its documents. Writes go as a collection writer's do: store,
// then indexes, then the document cache.
class ReadFixture {
 public:
  // `disk_first`: a disk-first store in a temporary folder (compressed when asked); otherwise an
  // in-memory collection. Index files always go to the temporary folder.
  explicit ReadFixture(bool disk_first = false, bool compress = false) {
    if (!disk_first) {
      c = Collection::new_in_memory("c");
      return;
    }
    StorageOptions o;
    o.disk_first = true;
    o.compress = compress;
    auto store = open_btree_store("c", dir.path(), nullptr, o);
    EXPECT_TRUE(store.has_value());
    Collection::Parts parts;
    parts.store = std::move(*store);
    parts.name = "c";
    parts.data_dir = dir.path();
    c = Collection::assemble(std::move(parts));
  }

  // Stores `doc` (given "_id" = id) and files it in every index; replaces an older version.
  void put(uint64_t id, JsonValue doc) {
    doc.as_object().set("_id", id);
    ASSERT_TRUE(normalise(doc).has_value());
    auto bytes = encode_document(doc);
    ASSERT_TRUE(bytes.has_value());
    auto rec = c->store().encode(std::move(*bytes));
    ASSERT_TRUE(rec.has_value());
    c->store().put(id, std::move(*rec));
    unindex(id);
    {
      IndexLocks locks = c->lock_indexes(
          {.field = Hold::Exclusive, .composite = Hold::Exclusive, .geo = Hold::Exclusive});
      for (auto& [path, index] : locks.fields_mut()) {
        if (auto key = FieldIndex::key_of(doc, path)) index.insert_key(id, *key);
      }
      for (CompositeIndex& index : locks.composites_mut()) index.insert_key(index.key_of(doc), id);
      for (auto& [path, index] : locks.geo_mut())
        geo_index_insert(index, id, get_object_path(doc, path));
    }
    c->doc_cache().cache->put(id, c->doc_cache().collection_key,
                              std::make_shared<const JsonValue>(doc));
    docs[id] = std::move(doc);
  }

  void remove(uint64_t id) {
    c->store().remove(id);
    unindex(id);
    c->doc_cache().cache->remove(id, c->doc_cache().collection_key);
    docs.erase(id);
  }

  // A field index over `path` holding the current documents, in `mode` (Mapped: written to its
  // file as the base, so later writes go to its delta and tombstones).
  void add_field_index(const std::string& path, FieldMode mode) {
    FieldIndex index = mode == FieldMode::Paged
                           ? FieldIndex::create_paged(path, false)
                           : FieldIndex::create(path, false, file_for({path}, "mfidx"));
    for (const auto& [id, doc] : docs) {
      if (auto key = FieldIndex::key_of(doc, path)) index.insert_key(id, *key);
    }
    if (mode == FieldMode::Mapped) {
      EXPECT_TRUE(index.persist_mapped().has_value());
      EXPECT_EQ(index.mode(), IndexMode::Mapped);
    }
    IndexLocks locks = c->lock_indexes({.field = Hold::Exclusive});
    locks.fields_mut().insert_or_assign(path, std::move(index));
  }

  void add_composite_index(const std::vector<std::string>& fields, CompositeMode mode) {
    CompositeIndex index =
        mode == CompositeMode::Resident
            ? CompositeIndex::create_resident(fields, {})
            : CompositeIndex::create(
                  fields, mode == CompositeMode::Mapped ? file_for(fields, "mcidx") : fs::Path());
    for (const auto& [id, doc] : docs) index.insert_key(index.key_of(doc), id);
    if (mode == CompositeMode::Mapped) {
      EXPECT_TRUE(index.persist_mapped().has_value());
    }
    IndexLocks locks = c->lock_indexes({.composite = Hold::Exclusive});
    locks.composites_mut().push_back(std::move(index));
  }

  void add_geo_index(const std::string& path) {
    GeoIndex index = geo_index_empty();
    for (const auto& [id, doc] : docs) geo_index_insert(index, id, get_object_path(doc, path));
    IndexLocks locks = c->lock_indexes({.geo = Hold::Exclusive});
    locks.geo_mut().insert_or_assign(path, std::move(index));
  }

  // The ids of the model's documents that match.
  std::vector<uint64_t> matching(const Filter& f) const {
    std::vector<uint64_t> ids;
    for (const auto& [id, doc] : docs)
      if (filter_matches(f, doc)) ids.push_back(id);
    return ids;
  }

  TempDir dir;
  std::shared_ptr<Collection> c;
  std::map<uint64_t, JsonValue> docs;

 private:
  fs::Path file_for(const std::vector<std::string>& fields, std::string_view ext) {
    return *index_file_path(dir.path(), "c", fields, ext);
  }

  void unindex(uint64_t id) {
    const auto it = docs.find(id);
    if (it == docs.end()) return;
    const JsonValue& old = it->second;
    IndexLocks locks = c->lock_indexes(
        {.field = Hold::Exclusive, .composite = Hold::Exclusive, .geo = Hold::Exclusive});
    for (auto& [path, index] : locks.fields_mut()) index.remove_doc(id, old);
    for (CompositeIndex& index : locks.composites_mut()) index.remove_doc(id, old);
    for (auto& [path, index] : locks.geo_mut()) geo_index_remove(index, id);
  }
};

// A document of integer members, as (name, value) pairs in order.
inline JsonValue int_doc(std::initializer_list<std::pair<const char*, uint64_t>> members) {
  JsonValue d = JsonValue::object();
  for (const auto& [name, value] : members) d.as_object().set(name, value);
  return d;
}

// Random documents over a few fields, with missing fields, nulls, arrays, nested objects, Int
// and Float values that compare equal, strings and dates.
inline JsonValue random_doc(std::mt19937_64& rng) {
  const auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  const auto scalar = [&]() -> JsonValue {
    switch (pick(9)) {
      case 0:
        return JsonValue();
      case 1:
        return JsonValue(pick(2) == 0);
      case 2:
      case 3:
      case 4:
        return JsonValue(pick(6));  // Int
      case 5:
        return JsonValue::number(std::to_string(pick(6)) + (pick(2) ? ".0" : ".5"));  // Float
      case 6:
        return JsonValue(std::string(1, static_cast<char>('p' + pick(3))));
      case 7:
        return JsonValue("2024-01-0" + std::to_string(1 + pick(3)));  // a Date key
      default: {
        JsonValue arr = JsonValue::array();
        arr.as_array().push_back(JsonValue(pick(3)));
        arr.as_array().push_back(JsonValue(pick(3)));
        return arr;
      }
    }
  };
  JsonValue doc = JsonValue::object();
  auto& o = doc.as_object();
  if (pick(6) != 0) o.set("a", scalar());
  if (pick(5) != 0) o.set("b", JsonValue(pick(10)));
  if (pick(4) != 0) o.set("c", pick(4) == 0 ? scalar() : JsonValue(std::string(1, 'p' + pick(3))));
  if (pick(3) != 0) {
    JsonValue n = JsonValue::object();
    if (pick(4) != 0) n.as_object().set("x", scalar());
    o.set("n", pick(8) == 0 ? scalar() : std::move(n));
  }
  return doc;
}

// The reference answer: matching documents in id order, stable-sorted, skipped and limited.
inline std::vector<uint64_t> reference_ids(const ReadFixture& f, const Filter& filter,
                                           const FindOptions& o) {
  std::vector<SharedDocument> docs;
  for (const auto& [id, doc] : f.docs)
    if (filter_matches(filter, doc)) docs.push_back(std::make_shared<const JsonValue>(doc));
  if (o.sort) {
    std::stable_sort(docs.begin(), docs.end(), [&](const auto& a, const auto& b) {
      return document_sort_less(*o.sort, a, b);
    });
  } else if (auto near = geo_near_order(filter)) {
    std::stable_sort(docs.begin(), docs.end(),
                     [&](const auto& a, const auto& b) { return geo_distance_less(*near, a, b); });
  }
  std::vector<uint64_t> ids;
  for (const auto& d : docs) ids.push_back(*d->get("_id")->as_u64());
  const uint64_t skip = std::min<uint64_t>(o.skip.value_or(0), ids.size());
  ids.erase(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(skip));
  if (o.limit && ids.size() > *o.limit) ids.resize(*o.limit);
  return ids;
}

inline uint64_t id_of(const SharedDocument& d) { return *d->get("_id")->as_u64(); }

// The full sort's key tuple of a document.
inline std::vector<IndexValue> sort_keys(const JsonValue& doc, const SortSpec& sort) {
  std::vector<IndexValue> keys;
  for (const SortField& f : sort) {
    std::string pointer;
    const JsonValue* v = &doc;
    size_t start = 0;
    while (v != nullptr) {
      const size_t dot = f.path.find('.', start);
      const std::string seg = f.path.substr(start, dot - start);
      if (v->is_object()) {
        v = v->as_object().find(seg);
      } else if (v->is_array() && !seg.empty() && std::all_of(seg.begin(), seg.end(), ::isdigit) &&
                 (seg.size() == 1 || seg[0] != '0') && std::stoull(seg) < v->as_array().size()) {
        v = &v->as_array()[std::stoull(seg)];
      } else {
        v = nullptr;
      }
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    keys.push_back(v ? IndexValue::from_json(*v) : IndexValue::null());
  }
  return keys;
}

// How much of the order a plan defines.
enum class OrderCheck {
  Ids,       // exactly the reference ids in the reference order
  SortKeys,  // the reference's sort keys in order (ties may be broken differently)
  Set,       // the same documents in any order, or, with a limit and no sort, any that many
  Distance,  // the reference's distances from the near point in order
};

// Checks a find's documents against the reference answer; every returned document must match,
// exist in the model with the same content, and appear once.
inline void expect_answer(const ReadFixture& f, const Filter& filter, const FindOptions& o,
                          const std::vector<SharedDocument>& got, OrderCheck check) {
  const std::vector<uint64_t> want = reference_ids(f, filter, o);
  std::vector<uint64_t> ids;
  std::set<uint64_t> seen;
  for (const SharedDocument& d : got) {
    ASSERT_TRUE(d != nullptr);
    const uint64_t id = id_of(d);
    ids.push_back(id);
    EXPECT_TRUE(seen.insert(id).second) << "id " << id << " twice";
    const auto it = f.docs.find(id);
    ASSERT_TRUE(it != f.docs.end()) << "id " << id << " is not stored";
    EXPECT_EQ(*d, it->second) << id;
    EXPECT_TRUE(filter_matches(filter, *d)) << id;
  }
  switch (check) {
    case OrderCheck::Ids:
      EXPECT_EQ(ids, want);
      break;
    case OrderCheck::SortKeys: {
      ASSERT_EQ(ids.size(), want.size());
      for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(sort_keys(f.docs.at(ids[i]), *o.sort), sort_keys(f.docs.at(want[i]), *o.sort))
            << "position " << i;
      }
      break;
    }
    case OrderCheck::Distance: {
      const GeoNearOrder near = *geo_near_order(filter);
      ASSERT_EQ(ids.size(), want.size());
      for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(geo_distance_key(near, f.docs.at(ids[i])),
                  geo_distance_key(near, f.docs.at(want[i])))
            << "position " << i;
      }
      break;
    }
    case OrderCheck::Set: {
      const auto all = f.matching(filter);
      if (o.limit || o.skip) {
        const uint64_t skip = std::min<uint64_t>(o.skip.value_or(0), all.size());
        EXPECT_EQ(ids.size(), std::min<uint64_t>(o.limit.value_or(UINT64_MAX), all.size() - skip));
      } else {
        std::vector<uint64_t> sorted = ids;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, all);
      }
      break;
    }
  }
}

}  // namespace talvo::testing
