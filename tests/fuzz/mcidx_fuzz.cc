// Feeds arbitrary bytes to the composite index file reader: the open checks, every entry's key
// and ids, searches and prefix scans in both directions over what opened, walks reading the
// entries in place (before and after edits), edits, and a rewrite
// whose file must read back with the same content. A damaged file must be refused; whatever opens
// holds decodable keys in strictly ascending order, and every scan, in either direction, meets
// the same ids as the entries list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include "index/composite_index.h"
#include "index/mmap_composite_index.h"
#include "fuzz_dir.h"
#include "util/fs.h"

using namespace talvo;

namespace {

const std::filesystem::path& work_dir() { return fuzzing::work_dir("mcidx"); }

std::vector<uint64_t> all_ids(const CompositeIndex& idx, std::span<const IndexValue> prefix,
                              ScanDirection dir) {
  std::vector<uint64_t> out;
  idx.scan(prefix, dir, [&](uint64_t id) {
    out.push_back(id);
    return out.size() < 4096;
  });
  return out;
}

// A walk over every entry must offer what `entries` lists, each key element read in place
// (decoded, compared and as a number) agreeing with the decoded key.
void check_walk(const CompositeIndex& idx) {
  const auto listed = idx.entries();
  size_t i = 0;
  idx.walk_from_prefix(std::nullopt, [&](const CompositeEntryRef& e) {
    if (i >= listed.size() || e.size() != listed[i].key.size()) std::abort();
    for (uint64_t pos = 0; pos < e.size(); ++pos) {
      const IndexValue& want = listed[i].key[pos];
      IndexValue got;
      if (!e.value(pos, got) || IndexValue::compare(got, want) != 0) std::abort();
      const auto c = e.compare(pos, want);
      if (!c || *c != 0) std::abort();
      const auto num = e.number(pos);
      const bool numeric =
          want.kind() == IndexValue::Kind::Int || want.kind() == IndexValue::Kind::Float;
      if (num.has_value() != numeric) std::abort();
    }
    std::vector<uint64_t> ids;
    e.for_each_id([&](uint64_t id) { ids.push_back(id); });
    if (ids.size() != e.id_count() || !std::equal(ids.begin(), ids.end(), listed[i].ids.begin(),
                                                  listed[i].ids.end()))
      std::abort();
    ++i;
    return true;
  });
  if (i != listed.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto path = work_dir() / "c.f.mcidx";
  {
    auto f = fs::open(path, fs::OpenMode::Truncate);
    if (!f || !f->write_at(0, in)) return 0;
  }
  auto opened = CompositeIndex::open_mapped(path);
  if (!opened) return 0;
  CompositeIndex& idx = *opened;
  const uint64_t n = idx.base_entry_count();
  const uint64_t probe = std::min<uint64_t>(n, 64);
  std::vector<KeyTuple> keys;
  std::vector<uint64_t> listed;  // every entry's ids, in key order
  std::optional<KeyTuple> prev;
  for (uint64_t i = 0; i < n && i < 4096; ++i) {
    auto key = idx.mapped_key(i);
    if (!key || (prev && compare_tuples(*prev, *key) >= 0)) std::abort();
    const DocIdSet ids = idx.mapped_ids(i);
    listed.insert(listed.end(), ids.begin(), ids.end());
    if (i < probe) {
      if (idx.mapped_search(*key) != i) std::abort();
      keys.push_back(*key);
    }
    prev = std::move(key);
  }
  if (n <= 4096 && listed.size() < 4096) {
    const auto asc = all_ids(idx, {}, ScanDirection::Ascending);
    const auto desc = all_ids(idx, {}, ScanDirection::Descending);
    if (asc != listed || !std::equal(asc.begin(), asc.end(), desc.rbegin(), desc.rend()))
      std::abort();
  }
  // Prefix scans over the first keys' leading elements.
  for (const KeyTuple& k : keys) {
    for (size_t len = 0; len <= k.size() && len <= 2; ++len) {
      std::span<const IndexValue> prefix(k.data(), len);
      const auto asc = all_ids(idx, prefix, ScanDirection::Ascending);
      const auto desc = all_ids(idx, prefix, ScanDirection::Descending);
      if (asc.size() < 4096 && desc.size() < 4096 &&
          !std::equal(asc.begin(), asc.end(), desc.rbegin(), desc.rend()))
        std::abort();
    }
  }
  if (n <= 4096) check_walk(idx);  // the base alone: entries and their ids read in place
  // Edits, then a rewrite: the file written must read back as the merged content.
  if (!keys.empty()) {
    idx.remove_key(keys[0], 1);
    idx.insert_key(keys.back(), 7);
  }
  if (n > 4096) return 0;  // keep each run short
  check_walk(idx);         // base and delta merged
  const auto before = idx.entries();
  const auto out = work_dir() / "d.f.mcidx";
  auto rewritten = CompositeIndex::create(idx.fields(), out);
  for (const CompositeEntry& e : before)
    for (uint64_t id : e.ids) rewritten.insert_key(e.key, id);
  if (!rewritten.persist_mapped()) return 0;  // e.g. a key whose length does not match
  auto back = CompositeIndex::open_mapped(out);
  if (!back) std::abort();
  // A damaged base may hold its keys out of order or repeat one; the rewrite sorts and merges.
  CompositeMap expect;
  for (const CompositeEntry& e : before) composite_tree_entry(expect, e.key).add_all(e.ids);
  const auto after = back->entries();
  if (after.size() != expect.size()) std::abort();
  auto it = expect.begin();
  for (size_t i = 0; i < after.size(); ++i, ++it)
    if (compare_tuples(after[i].key, it->first) != 0 || !(after[i].ids == it->second))
      std::abort();
  return 0;
}
