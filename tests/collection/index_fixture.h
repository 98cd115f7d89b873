// Helpers of the index command tests: a collection of either layout in a temporary folder,
// documents put straight into its record store, a write that keeps the field indexes current
// the way the write paths do, and readers of index contents and files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "collection/collection.h"
#include "storage/document.h"
#include "test_util.h"

namespace talvo::testing {

// The name of a layout parameter (true: disk-first) in a parameterised test's name.
inline std::string layout_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "DiskFirst" : "Memory";
}

// A collection "c" opened with open_collection in a temporary folder.
struct IndexFixture {
  explicit IndexFixture(bool disk_first) : disk_first(disk_first) { reopen(); }

  void reopen() {
    // What `put_raw` stored reached no log: flushed, as a close leaves it.
    if (c) ASSERT_TRUE(c->store().flush());
    c.reset();
    StorageOptions o;
    o.disk_first = disk_first;
    auto opened = open_collection(name, dir.path(), {}, {}, o, {});
    ASSERT_TRUE(opened) << opened.error().display();
    c = *opened;
  }

  // Stores `doc` (an object) under `id` with "_id" set to it.
  void put_doc(uint64_t id, JsonValue doc) {
    doc.as_object().set("_id", JsonValue(id));
    auto bytes = encode_document(doc);
    ASSERT_TRUE(bytes) << bytes.error().display();
    put_raw(id, std::move(*bytes));
  }
  void put(uint64_t id, std::string_view json_text) { put_doc(id, json(json_text)); }
  // Stores `bytes` under `id` as they are (JSON text, damaged bytes, a document whose "_id"
  // differs from the store's id).
  void put_raw(uint64_t id, std::string bytes) {
    auto record = c->store().encode(std::move(bytes));
    ASSERT_TRUE(record) << record.error().display();
    c->store().put(id, std::move(*record));
    // As an insert leaves it: the counter above every stored id.
    std::atomic<uint64_t>& next = c->next_id();
    uint64_t n = next.load();
    while (n <= id && !next.compare_exchange_weak(n, id + 1)) {
    }
  }

  std::filesystem::path file(std::string_view suffix) const {
    return dir.path() / (name + std::string(suffix));
  }
  bool has_file(std::string_view suffix) const { return std::filesystem::exists(file(suffix)); }
  // The `.idx` text, or "<none>" when there is no file.
  std::string idx_text() const {
    auto text = fs::read_file(file(".idx"));
    return text ? *text : "<none>";
  }
  // The names of the files in the folder that start with "c.".
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      std::string n = e.path().filename().string();
      if (n.starts_with(name + ".")) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  bool disk_first;
  std::string name = "c";
  TempDir dir;
  std::shared_ptr<Collection> c;
};

// A write as the collection's write paths make it: under the write gate held shared, the store
// takes the new version (or loses the document, `doc` empty) and every field index in the map,
// staging ones included, follows by its own field path.
inline void write_document(Collection& c, uint64_t id, std::optional<JsonValue> doc) {
  auto gate = c.share_write_gate();
  std::optional<JsonValue> old;
  if (auto bytes = c.store().get_bytes(id)) {
    if (auto d = decode_document(*bytes)) old = std::move(*d);
  }
  if (doc) {
    doc->as_object().set("_id", JsonValue(id));
    auto record = c.store().encode(*encode_document(*doc));
    ASSERT_TRUE(record);
    c.store().put(id, std::move(*record));
  } else {
    c.store().remove(id);
  }
  IndexLocks locks = c.lock_indexes({.field = Hold::Exclusive});
  for (auto& [key, index] : locks.fields_mut()) {
    if (old) index.remove_doc(id, *old);
    if (doc) index.insert_doc(id, *doc);
  }
}

// One filed (key, id) pair.
struct FiledPair {
  IndexValue key;
  uint64_t id;
  friend bool operator==(const FiledPair& a, const FiledPair& b) {
    return IndexValue::compare(a.key, b.key) == 0 && a.id == b.id;
  }
};

inline bool filed_before(const FiledPair& a, const FiledPair& b) {
  auto c = IndexValue::compare(a.key, b.key);
  return c != 0 ? c < 0 : a.id < b.id;
}

// Every (key, id) pair a field index holds, in key order, ids ascending within a key, in any
// mode.
inline std::vector<FiledPair> filed_pairs(const FieldIndex& index) {
  std::vector<FiledPair> out;
  auto add = [&](const IndexValue& key, const DocIdSet& ids) {
    for (uint64_t id : ids) out.push_back({key, id});
  };
  if (index.mode() == IndexMode::Paged) {
    for (const IndexEntry& e : index.entries()) add(e.key, e.ids);
  } else {
    MergedEntryIterator it = index.merged_iterator();
    while (auto e = FieldIndex::next_merged_entry(it)) add(e->key, e->ids);
  }
  return out;
}

// The pairs a field index over `field` must hold for the documents now in the store, filed
// under the ids they are stored under.
inline std::vector<FiledPair> expected_pairs(const Collection& c, std::string_view field) {
  std::vector<FiledPair> out;
  for (uint64_t id : c.store().list_ids()) {
    auto doc = decode_document(*c.store().get_bytes(id));
    if (!doc) continue;
    if (auto key = FieldIndex::key_of(*doc, field)) out.push_back({*key, id});
  }
  std::sort(out.begin(), out.end(), filed_before);
  return out;
}

// The index published under `field`: nullptr when there is none. The caller keeps `locks`.
inline const FieldIndex* published_index(const IndexLocks& locks, std::string_view field) {
  auto it = locks.fields().find(field);
  return it == locks.fields().end() ? nullptr : &it->second;
}

}  // namespace talvo::testing
