// Feeds arbitrary bytes to the `.mfidx` reader as a file, then runs every lookup, count and scan
// over whatever opens. A damaged file must be refused, never read outside its bytes. Whatever
// opens must give the same ids by every walk: the merged walk, the ordered scan (backwards), the
// ascending range walk, range entries and counts, and the lookups of each key; its keys must
// strictly ascend; and it must write back to an image that opens and walks the same.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "index/field_index.h"
#include "index/mmap_field_index.h"

namespace {

using namespace talvo;

// The file the input is written to, in a temporary folder removed when the fuzzer exits.
struct InputDir {
  fs::Path dir;
  InputDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "talvo-mfidx-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
  }
  ~InputDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const fs::Path& input_path() {
  static const InputDir d;
  static const fs::Path p = d.dir / "c.f.mfidx";
  return p;
}

// Ids of the merged ascending walk, entry by entry; with `keys`, each entry's key and ids too.
std::vector<uint64_t> walk(const FieldIndex& idx, std::vector<IndexValue>* keys,
                           std::vector<std::vector<uint64_t>>* key_ids = nullptr) {
  std::vector<uint64_t> out;
  auto it = idx.merged_iterator();
  while (auto e = FieldIndex::next_merged_entry(it)) {
    if (keys) keys->push_back(e->key);
    if (key_ids) key_ids->push_back(e->ids.to_vec());
    for (uint64_t id : e->ids) out.push_back(id);
  }
  return out;
}

std::vector<uint64_t> backwards(const FieldIndex& idx) {
  std::vector<uint64_t> out;
  idx.scan_ordered([&](uint64_t id) {
    out.push_back(id);
    return true;
  });
  return {out.rbegin(), out.rend()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    auto f = fs::open(input_path(), fs::OpenMode::Truncate);
    if (!f) std::abort();
    if (size > 0 && !f->write_at(0, std::string_view(reinterpret_cast<const char*>(data), size)))
      std::abort();
  }
  auto opened = FieldIndex::open_mapped(input_path());
  if (!opened) return 0;
  FieldIndex& idx = *opened;

  std::vector<IndexValue> keys;
  std::vector<std::vector<uint64_t>> key_ids;
  const std::vector<uint64_t> fwd = walk(idx, &keys, &key_ids);
  if (backwards(idx) != fwd) std::abort();
  std::vector<uint64_t> ranged;
  idx.for_each_range(RangeBound::unbounded(), RangeBound::unbounded(), [&](uint64_t id) {
    ranged.push_back(id);
    return true;
  });
  if (ranged != fwd) std::abort();
  if (idx.count_range(RangeBound::unbounded(), RangeBound::unbounded()) != fwd.size()) std::abort();
  const auto entries = idx.range_entries(RangeBound::unbounded(), RangeBound::unbounded());
  if (entries.size() != keys.size()) std::abort();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0 && IndexValue::compare(keys[i - 1], keys[i]) >= 0) std::abort();
    if (IndexValue::compare(entries[i].key, keys[i]) != 0 || entries[i].ids.to_vec() != key_ids[i])
      std::abort();
    if (i >= 64) continue;  // keep each run short
    if (idx.eq_ids(keys[i]) != key_ids[i] || idx.count_eq(keys[i]) != key_ids[i].size())
      std::abort();
    std::vector<uint64_t> eq;
    idx.for_each_eq(keys[i], [&](uint64_t id) {
      eq.push_back(id);
      return true;
    });
    if (eq != key_ids[i]) std::abort();
    for (uint64_t id : key_ids[i])
      if (!idx.contains(keys[i], id)) std::abort();
  }
  keys.push_back(IndexValue::null());
  keys.push_back(IndexValue::integer(0));
  keys.push_back(IndexValue::string("a"));

  uint64_t sink = 0;
  const auto visit = [&](uint64_t id) {
    sink += id;
    return (sink & 7) != 0;
  };
  for (uint64_t i = 0; i <= idx.base_entry_count() && i < 64; ++i) {
    (void)idx.mapped_key(i);
    sink += idx.mapped_ids(i).len();
    sink += idx.mapped_has_id(i, sink);
  }
  for (const IndexValue& k : keys) {
    sink += idx.eq_ids(k).size() + idx.count_eq(k) + idx.estimate_eq(k);
    sink += idx.contains(k, 1) + idx.has_other_doc(k, 1);
    sink += idx.mapped_lower_bound(k) + idx.mapped_upper_bound(k);
    if (auto view = idx.mapped_postings(k))
      for (uint64_t i = 0; i < view->count; ++i) sink += view->id(i);
    idx.for_each_eq(k, visit);
    idx.for_each_gt(k, visit);
    idx.for_each_lte(k, visit);
    sink += idx.range_ids(RangeBound::inclusive(k), RangeBound::unbounded()).size();
    sink += idx.count_range(RangeBound::unbounded(), RangeBound::exclusive(k));
  }
  idx.for_each_in(keys, visit);
  // $in lists as given and in ascending order: the latter seeks each key from the one before.
  std::vector<IndexValue> ascending = keys;
  std::sort(ascending.begin(), ascending.end(), [](const IndexValue& a, const IndexValue& b) {
    return IndexValue::compare(a, b) < 0;
  });
  sink += idx.in_ids(keys).size() + idx.in_ids(ascending).size();

  // Edits over the damaged base: remove the first id of each key (a tombstone), file a new one.
  for (const IndexValue& k : keys) {
    auto ids = idx.eq_ids(k);
    if (!ids.empty()) idx.remove_key(ids.front(), k);
    idx.insert_key(1000000 + sink % 7, k);
    sink += idx.count_eq(k) + idx.count_eq_unpaged(k);
  }
  // An opened base holds its keys in order, so a delta merges alike in both directions.
  std::optional<IndexValue> prev;
  for (uint64_t i = 0; i < idx.base_entry_count(); ++i) {
    auto k = idx.mapped_key(i);
    if (!k || (prev && IndexValue::compare(*prev, *k) >= 0)) std::abort();
    prev = std::move(k);
  }
  const std::vector<uint64_t> edited = walk(idx, nullptr);
  if (backwards(idx) != edited) std::abort();

  // Write back and read again: the image must open and walk the same.
  auto all = idx.range_entries(RangeBound::unbounded(), RangeBound::unbounded());
  auto image = mfidx_image(idx.field(), idx.unique(), all);
  if (!image) std::abort();
  auto base = mfidx_open_bytes(IndexFileBytes::owned(std::move(*image)));
  if (!base) std::abort();
  std::vector<uint64_t> again;
  for (uint64_t i = 0; i < (*base)->n; ++i) {
    auto e = mfidx_entry(**base, i);
    if (!e || !mfidx_key(**base, *e)) std::abort();
    auto list = mfidx_list(**base, *e);
    if (!list) std::abort();
    for (uint64_t k = 0; k < list->count; ++k) again.push_back(list->id(k));
  }
  if (again != edited) std::abort();
  return static_cast<int>(sink & 0);
}
