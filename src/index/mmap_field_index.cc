#include "index/mmap_field_index.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "index/index_slot.h"
#include "storage/file_stamp.h"
#include "util/bytes.h"
#include "util/pool.h"
#include "util/utf8.h"

namespace talvo {

namespace {

using index_slot::checked_add;
using index_slot::inside;

EngineError bad(std::string msg) { return EngineError::io_invalid_data(std::move(msg)); }

}  // namespace

// ---- Index file bytes ---------------------------------------------------------------------

Result<IndexFileBytes> IndexFileBytes::load(const fs::Path& path, const EncryptionKey* key) {
  IndexFileBytes out;
  if (key == nullptr) {
    auto m = fs::MappedFile::open(path);
    if (!m) return fail(m.error());
    // The open checks read every byte of it.
    m->populate();
    out.map_ = std::move(*m);
    out.mapped_len_ = without_file_stamp(out.map_.view()).size();
    return out;
  }
  auto sealed = fs::read_file(path);
  if (!sealed) return fail(sealed.error());
  auto plain = crypto_open(*key, without_file_stamp(*sealed));
  if (!plain) return fail(plain.error());
  return owned(std::move(*plain));
}

IndexFileBytes IndexFileBytes::owned(std::string bytes) {
  IndexFileBytes out;
  out.owned_ = std::move(bytes);
  out.is_owned_ = true;
  return out;
}

Result<IndexFileBytes> write_and_reload_index_file(const fs::Path& path, const fs::Path& tmp,
                                                   std::string image, const EncryptionKey* key) {
  if (auto r = write_index_file(path, tmp, image, key); !r) return fail(r.error());
  if (key != nullptr) return IndexFileBytes::owned(std::move(image));
  return IndexFileBytes::load(path, nullptr);
}

Result<void> write_index_file(const fs::Path& path, const fs::Path& tmp, std::string_view image,
                              const EncryptionKey* key) {
  if (auto r = write_index_tmp(tmp, image, key); !r) return fail(r.error());
  if (auto r = fs::rename(tmp, path); !r) return r;
  // Until the folder is flushed a power loss may bring the older file back under the name.
  const fs::Path dir = path.parent_path();
  return fs::sync_dir(dir.empty() ? fs::Path(".") : dir);
}

Result<uint64_t> write_index_tmp(const fs::Path& tmp, std::string_view image,
                                 const EncryptionKey* key) {
  const uint64_t stamp_value = new_file_stamp();
  const std::string stamp = file_stamp_bytes(stamp_value);
  // A sealed image is a copy already: it takes the stamp and goes in one write.
  std::string sealed;
  if (key != nullptr) {
    auto s = crypto_seal(*key, image);
    if (!s) return fail(s.error());
    sealed = std::move(*s);
    sealed += stamp;
    image = sealed;
  }
  {
    auto f = fs::open(tmp, fs::OpenMode::Truncate);
    if (!f) return fail(f.error());
    if (auto r = f->write_at(0, image); !r) return fail(r.error());
    if (key == nullptr) {
      if (auto r = f->write_at(image.size(), stamp); !r) return fail(r.error());
    }
    if (auto r = f->sync(); !r) return fail(r.error());
  }
  return stamp_value;
}

void report_index_file_refused(const fs::Path& path, const EngineError& error) {
  const auto* io = error.get_if<EngineError::Io>();
  if (io != nullptr && io->error.kind() == IoError::Kind::NotFound) return;
  fmt::print(stderr,
             "[talvo] {}: index file refused ({}); rebuilding it from the stored documents\n",
             path.string(), error.display());
}

// ---- Raw reads ----------------------------------------------------------------------------

uint32_t mapped_read_u32(std::string_view view, uint64_t offset) {
  return load_le<uint32_t>(view.data() + offset);
}

uint64_t mapped_read_u64(std::string_view view, uint64_t offset) {
  return load_le<uint64_t>(view.data() + offset);
}

uint64_t MappedPostings::id(uint64_t i) const { return mapped_read_u64(bytes, offset + 8 * i); }

std::optional<MfidxEntry> mfidx_entry(const MfidxBase& b, uint64_t i) {
  if (i >= b.n) return std::nullopt;
  // i < n and the entry table was checked at open, so this cannot wrap; check anyway.
  uint64_t rel;
  if (__builtin_mul_overflow(i, kMfidxEntryBytes, &rel)) return std::nullopt;
  auto off = checked_add(b.entry_off, rel);
  if (!off || !inside(*off, kMfidxEntryBytes, b.bytes.size())) return std::nullopt;
  const char* p = b.bytes.data() + *off;
  MfidxEntry e;
  e.tag = static_cast<uint8_t>(p[0]);
  e.value = load_le<uint64_t>(p + 1);
  e.str_len = load_le<uint32_t>(p + 9);
  e.post_off = load_le<uint64_t>(p + 13);
  e.count = load_le<uint32_t>(p + 21);
  return e;
}

namespace {

std::optional<std::string_view> entry_string(const MfidxBase& b, const MfidxEntry& e) {
  return index_slot::text(b.bytes, b.string_off, e.value, e.str_len);
}

IndexValue scalar_key(const MfidxEntry& e) { return index_slot::scalar(e.tag, e.value); }

}  // namespace

std::optional<IndexValue> mfidx_key(const MfidxBase& b, const MfidxEntry& e) {
  if (e.tag < 5) return scalar_key(e);
  if (e.tag == 5) {
    auto s = entry_string(b, e);
    if (!s) return std::nullopt;
    return IndexValue::string(std::string(*s));
  }
  return std::nullopt;
}

bool mfidx_key_ok(const MfidxBase& b, const MfidxEntry& e) {
  if (e.tag < 5) return true;
  return e.tag == 5 && entry_string(b, e).has_value();
}

std::optional<std::weak_ordering> mfidx_compare(const MfidxBase& b, const MfidxEntry& e,
                                                const IndexValue& key) {
  if (e.tag < 5) return IndexValue::compare(scalar_key(e), key);
  if (e.tag != 5) return std::nullopt;
  // The open checked every string key of the table (UTF-8, ascending), so a search that bisects
  // it compares the bytes where they lie and checks only that they are inside the file.
  auto off = checked_add(b.string_off, e.value);
  if (!off || !inside(*off, e.str_len, b.bytes.size())) return std::nullopt;
  return index_slot::compare_text(b.bytes.substr(*off, e.str_len), key);
}

std::optional<MappedPostings> mfidx_list(const MfidxBase& b, const MfidxEntry& e) {
  if (e.count == 0) return std::nullopt;
  auto start = checked_add(b.postings_off, e.post_off);
  if (!start || !inside(*start, uint64_t{e.count} * 8, b.bytes.size())) return std::nullopt;
  return MappedPostings{b.bytes, *start, e.count};
}

// ---- Open checks --------------------------------------------------------------------------

namespace {

// Every entry must decode, the keys must strictly ascend and every id list must lie inside the
// id area with its ids strictly ascending: the searches bisect the table and the lists, and the
// walks in either direction must meet the same entries and ids. Read once here, the table and
// the lists can then be taken as they are.
// Checks entries [begin, end), each against the one before it (entry begin - 1 included).
Result<void> check_entry_range(const MfidxBase& b, uint64_t post_bytes, uint64_t begin,
                               uint64_t end) {
  std::optional<MfidxEntry> prev;
  std::string_view prev_text;
  if (begin > 0) {
    prev = mfidx_entry(b, begin - 1);
    if (prev && prev->tag == 5) {
      auto str = entry_string(b, *prev);
      if (!str) prev.reset();  // reported by the range that holds it
      else prev_text = *str;
    }
  }
  for (uint64_t i = begin; i < end; ++i) {
    auto e = mfidx_entry(b, i);
    if (!e) return fail(bad(fmt::format("fidx v2 entry {} outside the entry table", i)));
    if (e->tag > 5)
      return fail(bad(fmt::format("fidx v2 entry {} has unknown key tag {}", i, e->tag)));
    std::string_view text;
    if (e->tag == 5) {
      auto str = entry_string(b, *e);
      if (!str) return fail(bad(fmt::format("fidx v2 entry {} string key is not UTF-8", i)));
      text = *str;
    }
    if (prev &&
        index_slot::compare_slots(prev->tag, prev->value, prev_text, e->tag, e->value, text) >= 0)
      return fail(bad(fmt::format("fidx v2 entry {} is out of key order", i)));
    if (!inside(e->post_off, uint64_t{e->count} * 8, post_bytes))
      return fail(bad(fmt::format("fidx v2 entry {} id list lies outside the id area", i)));
    if (!index_slot::ids_ascending(b.bytes, b.postings_off + e->post_off, e->count))
      return fail(bad(fmt::format("fidx v2 entry {} ids are out of order", i)));
    prev = e;
    prev_text = text;
  }
  return {};
}

// The end of the string table: the furthest a string key of entries [begin, end) of the table at
// `entry_off` of `v` reaches (which must hold them), or nothing when a range overflows.
std::optional<uint64_t> strings_end_of(std::string_view v, uint64_t entry_off, uint64_t begin,
                                       uint64_t end) {
  uint64_t t = 0;
  for (uint64_t i = begin; i < end; ++i) {
    const char* p = v.data() + entry_off + i * kMfidxEntryBytes;
    if (static_cast<uint8_t>(p[0]) != 5) continue;
    auto reach = checked_add(load_le<uint64_t>(p + 1), load_le<uint32_t>(p + 9));
    if (!reach) return std::nullopt;
    t = std::max(t, *reach);
  }
  return t;
}

// The same over all `n` entries; a large table is read in ranges on the work pool.
std::optional<uint64_t> strings_end(std::string_view v, uint64_t entry_off, uint64_t n) {
  constexpr uint64_t kRange = 1 << 16;
  if (n <= kRange) return strings_end_of(v, entry_off, 0, n);
  const uint64_t ranges = (n + kRange - 1) / kRange;
  std::vector<std::optional<uint64_t>> ends(ranges);
  run_on_pool([&] {
    tbb::parallel_for(uint64_t{0}, ranges, [&](uint64_t r) {
      ends[r] = strings_end_of(v, entry_off, r * kRange, std::min(n, (r + 1) * kRange));
    });
  });
  uint64_t t = 0;
  for (const std::optional<uint64_t>& e : ends) {
    if (!e) return std::nullopt;
    t = std::max(t, *e);
  }
  return t;
}

// Every entry in order. A large table is checked in ranges on the work pool (an open waits on
// it); the error reported is the one of the first failing entry, as a single walk would give.
Result<void> check_entries(const MfidxBase& b, uint64_t post_bytes) {
  constexpr uint64_t kRange = 1 << 16;
  if (b.n <= kRange) return check_entry_range(b, post_bytes, 0, b.n);
  const uint64_t ranges = (b.n + kRange - 1) / kRange;
  std::vector<Result<void>> results(ranges);
  run_on_pool([&] {
    tbb::parallel_for(uint64_t{0}, ranges, [&](uint64_t r) {
      results[r] = check_entry_range(b, post_bytes, r * kRange, std::min(b.n, (r + 1) * kRange));
    });
  });
  for (Result<void>& r : results) {
    if (!r) return r;
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<MfidxBase>> mfidx_open_bytes(IndexFileBytes file) {
  auto base = std::make_unique<MfidxBase>();
  base->file = std::move(file);
  base->bytes = base->file.view();
  const std::string_view v = base->bytes;
  const uint64_t size = v.size();
  if (size < kMfidxHeaderBytes) return fail(bad("fidx v2 file too small"));
  if (v.substr(0, 4) != "TLFI") return fail(bad("bad magic in fidx v2"));
  const uint32_t version = mapped_read_u32(v, 4);
  if (version != kMfidxVersion)
    return fail(bad("unsupported fidx version " + std::to_string(version)));
  const uint32_t flags = mapped_read_u32(v, 8);
  const uint64_t name_len = load_le<uint16_t>(v.data() + 12);
  if (size < kMfidxHeaderBytes + name_len) return fail(bad("fidx v2 truncated field name"));
  std::string_view name = v.substr(14, name_len);
  if (!is_valid_utf8(name)) return fail(bad(utf8_error_text(name)));
  const uint64_t n = mapped_read_u64(v, 14 + name_len);
  const uint64_t total = mapped_read_u64(v, 22 + name_len);
  uint64_t table_bytes;
  if (__builtin_mul_overflow(n, kMfidxEntryBytes, &table_bytes))
    return fail(bad("fidx v2 entry count overflow"));
  const uint64_t entry_off = kMfidxHeaderBytes + name_len;
  auto s = checked_add(entry_off, table_bytes);
  if (!s || *s > size) return fail(bad("fidx v2 truncated entry table"));
  base->entry_off = entry_off;
  base->n = n;
  auto strings = strings_end(v, entry_off, n);
  if (!strings) return fail(bad("fidx v2 string range overflow"));
  const uint64_t t = *strings;
  auto post = checked_add(*s, t);
  if (!post || *post > size) return fail(bad("fidx v2 truncated string table"));
  // The id lists fill the rest of the file: exactly `total` ids.
  uint64_t post_bytes;
  if (__builtin_mul_overflow(total, uint64_t{8}, &post_bytes) || post_bytes != size - *post)
    return fail(bad("fidx v2 id area does not match the id total"));
  base->field = std::string(name);
  base->unique = (flags & 1) != 0;
  base->string_off = *s;
  base->postings_off = *post;
  base->total_ids = total;
  if (auto r = check_entries(*base, post_bytes); !r) return fail(r.error());
  return base;
}

// ---- Writer -------------------------------------------------------------------------------

Result<void> MfidxWriter::add(const IndexValue& k, std::span<const uint64_t> ids) {
  if (ids.size() > std::numeric_limits<uint32_t>::max())
    return fail(bad("fidx v2 too many ids under one key"));
  uint64_t value = index_slot::scalar_bits(k);
  uint32_t str_len = 0;
  if (k.kind() == IndexValue::Kind::String) {
    if (k.as_string().size() > std::numeric_limits<uint32_t>::max())
      return fail(bad("fidx v2 string key too long"));
    value = strings_.size();
    str_len = static_cast<uint32_t>(k.as_string().size());
    strings_.append(k.as_string());
  }
  char e[kMfidxEntryBytes];
  e[0] = static_cast<char>(k.rank());
  store_le<uint64_t>(e + 1, value);
  store_le<uint32_t>(e + 9, str_len);
  store_le<uint64_t>(e + 13, postings_.size());
  store_le<uint32_t>(e + 21, static_cast<uint32_t>(ids.size()));
  table_.append(e, sizeof e);
  const size_t at = postings_.size();
  postings_.resize(at + ids.size() * 8);
  char* p = postings_.data() + at;
  for (uint64_t id : ids) {
    store_le<uint64_t>(p, id);
    p += 8;
  }
  ++n_;
  total_ += ids.size();
  return {};
}

Result<std::string> MfidxWriter::finish() {
  if (field_.size() > std::numeric_limits<uint16_t>::max())
    return fail(bad("fidx v2 field name too long"));
  std::string out;
  out.reserve(kMfidxHeaderBytes + field_.size() + table_.size() + strings_.size() +
              postings_.size());
  out.append("TLFI");
  append_le<uint32_t>(out, kMfidxVersion);
  append_le<uint32_t>(out, unique_ ? 1 : 0);
  append_le<uint16_t>(out, static_cast<uint16_t>(field_.size()));
  out.append(field_);
  append_le<uint64_t>(out, n_);
  append_le<uint64_t>(out, total_);
  out.append(table_);
  out.append(strings_);
  out.append(postings_);
  return out;
}

Result<std::string> mfidx_image(std::string_view field, bool unique,
                                std::span<const IndexEntry> entries) {
  if (field.size() > std::numeric_limits<uint16_t>::max())
    return fail(bad("fidx v2 field name too long"));
  MfidxWriter w(field, unique);
  for (const IndexEntry& en : entries)
    if (auto r = w.add(en.key, en.ids.ids()); !r) return fail(r.error());
  return w.finish();
}

fs::Path mfidx_tmp_path(const fs::Path& path) {
  fs::Path tmp = path;
  tmp.replace_extension("fidx2.tmp");
  return tmp;
}

fs::Path mfidx_checkpoint_tmp_path(const fs::Path& path) {
  fs::Path tmp = path;
  tmp.replace_extension("fidx2.ckpt.tmp");
  return tmp;
}

Result<void> mfidx_write(const fs::Path& path, std::string_view field, bool unique,
                         std::span<const IndexEntry> entries, const EncryptionKey* key) {
  auto image = mfidx_image(field, unique, entries);
  if (!image) return fail(image.error());
  return write_index_file(path, mfidx_tmp_path(path), *image, key);
}

// ---- FieldIndex: the mapped base ----------------------------------------------------------

Result<FieldIndex> FieldIndex::open_mapped(const fs::Path& path, EncryptionKeyPtr key) {
  auto bytes = IndexFileBytes::load(path, key.get());
  if (!bytes) return fail(bytes.error());
  auto base = mfidx_open_bytes(std::move(*bytes));
  if (!base) return fail(base.error());
  FieldIndex idx;
  idx.field_ = (*base)->field;
  idx.unique_ = (*base)->unique;
  idx.path_ = path;
  idx.key_ = std::move(key);
  idx.install_base(std::move(*base));
  return idx;
}

uint64_t mfidx_pair_count(const MfidxBase& base) {
  uint64_t pairs = 0;
  for (uint64_t i = 0; i < base.n; ++i) {
    auto e = mfidx_entry(base, i);
    if (!e) break;
    if (__builtin_add_overflow(pairs, uint64_t{e->count}, &pairs)) {
      return std::numeric_limits<uint64_t>::max();
    }
  }
  return pairs;
}

void FieldIndex::install_base(std::shared_ptr<MfidxBase> base) {
  const uint64_t pairs = mfidx_pair_count(*base);
  install_base(std::move(base), pairs);
}

void FieldIndex::install_base(std::shared_ptr<MfidxBase> base, uint64_t pairs) {
  base_ = std::move(base);
  mode_ = IndexMode::Mapped;
  delta_.clear();
  tombstones_.clear();
  pair_count_ = pairs;
}

FieldIndex FieldIndex::checkpoint_copy() const {
  FieldIndex copy;
  copy.mode_ = mode_;
  copy.base_ = base_;
  copy.delta_ = delta_;
  copy.tombstones_ = tombstones_;
  copy.pair_count_ = pair_count_;
  copy.field_ = field_;
  copy.unique_ = unique_;
  return copy;
}

uint64_t FieldIndex::start_journal() { return journal_.start(); }

void FieldIndex::end_journal() { journal_.end(); }

void FieldIndex::install_checkpoint_base(std::shared_ptr<MfidxBase> base, uint64_t pairs) {
  const auto edits = journal_.end();
  install_base(std::move(base), pairs);
  // The edits were made to the content the new base holds, in this order: made again over it,
  // they leave the content the index holds now.
  for (const auto& e : edits) {
    if (e.insert) {
      insert_key(e.id, e.key);
    } else {
      remove_key(e.id, e.key);
    }
  }
}

Result<std::string> FieldIndex::mapped_image() const {
  if (field_.size() > std::numeric_limits<uint16_t>::max())
    return fail(bad("fidx v2 field name too long"));
  MfidxWriter w(field_, unique_);
  Result<void> added;
  walk_range(RangeBound::unbounded(), RangeBound::unbounded(),
             [&](const IndexValue& key, const DocIdSet& ids) {
               added = w.add(key, ids.ids());
               return added.has_value();
             });
  if (!added) return fail(added.error());
  return w.finish();
}

uint64_t FieldIndex::base_entry_count() const { return base_ ? base_->n : 0; }

Result<void> FieldIndex::persist_mapped() {
  if (path_.empty() || mode_ == IndexMode::Paged) return {};
  if (base_ && delta_.empty() && tombstones_.empty()) {
    auto ex = fs::exists(path_);
    if (ex && *ex) return {};
  }
  auto image = mapped_image();
  if (!image) return fail(image.error());
  return install_image(std::move(*image));
}

Result<void> FieldIndex::persist_sorted(std::span<const std::pair<IndexValue, uint64_t>> pairs) {
  if (path_.empty() || mode_ != IndexMode::Memory || base_ || !delta_.empty() ||
      !tombstones_.empty()) {
    return fail(bad("fidx v2 hand-over needs an empty index bound to a file"));
  }
  if (field_.size() > std::numeric_limits<uint16_t>::max())
    return fail(bad("fidx v2 field name too long"));
  MfidxWriter w(field_, unique_);
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < pairs.size();) {
    size_t j = i;
    ids.clear();
    for (; j < pairs.size() && IndexValue::compare(pairs[j].first, pairs[i].first) == 0; ++j)
      ids.push_back(pairs[j].second);
    if (auto added = w.add(pairs[i].first, ids); !added) return fail(added.error());
    i = j;
  }
  auto image = w.finish();
  if (!image) return fail(image.error());
  return install_image(std::move(*image));
}

Result<void> FieldIndex::install_image(std::string image) {
  // The new base goes in before the delta and tombstones are cleared, so a failed reopen leaves
  // the index answering from its old base and its delta.
  auto bytes =
      write_and_reload_index_file(path_, mfidx_tmp_path(path_), std::move(image), key_.get());
  if (!bytes) return fail(bytes.error());
  auto base = mfidx_open_bytes(std::move(*bytes));
  if (!base) return fail(base.error());
  install_base(std::move(*base));
  return {};
}

std::optional<IndexValue> FieldIndex::mapped_key(uint64_t i) const {
  if (!base_) return std::nullopt;
  auto e = mfidx_entry(*base_, i);
  if (!e) return std::nullopt;
  return mfidx_key(*base_, *e);
}

std::optional<MappedPostings> FieldIndex::mapped_postings_at(uint64_t i) const {
  if (!base_) return std::nullopt;
  auto e = mfidx_entry(*base_, i);
  if (!e) return std::nullopt;
  return mfidx_list(*base_, *e);
}

DocIdSet FieldIndex::mapped_ids(uint64_t i) const {
  if (!base_) return {};
  auto e = mfidx_entry(*base_, i);
  if (!e) return {};
  auto list = mfidx_list(*base_, *e);
  if (!list) return {};
  if (list->count == 1) return DocIdSet::of_one(list->id(0));
  std::vector<uint64_t> ids(list->count);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(ids.data(), list->bytes.data() + list->offset, ids.size() * 8);
  } else {
    for (uint64_t k = 0; k < list->count; ++k) ids[k] = list->id(k);
  }
  bool ascending = true;
  for (size_t k = 1; k < ids.size(); ++k) ascending &= ids[k - 1] < ids[k];
  // A damaged list may be unsorted or repeat ids; the set stays ordered either way.
  if (!ascending) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  if (ids.size() == 1) return DocIdSet::of_one(ids[0]);
  return DocIdSet::from_sorted(std::move(ids));
}

namespace {

// How entry `i` compares with `key`, or nullopt when the entry does not read.
std::optional<std::weak_ordering> compare_entry(const MfidxBase& base, uint64_t i,
                                                const IndexValue& key) {
  auto e = mfidx_entry(base, i);
  return e ? mfidx_compare(base, *e, key) : std::nullopt;
}

// Binary search of entries [lo, hi) for `key`. An entry that does not read stops the search
// there and sets `damaged`.
FieldIndex::Search search_between(const MfidxBase& base, const IndexValue& key, uint64_t lo,
                                  uint64_t hi, bool& damaged) {
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const auto c = compare_entry(base, mid, key);
    if (!c) {
      damaged = true;
      return {false, mid};
    }
    if (*c == 0) return {true, mid};
    if (*c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return {false, lo};
}

}  // namespace

FieldIndex::Search FieldIndex::mapped_search(const IndexValue& key) const {
  if (!base_ || base_->n == 0) return {};
  bool damaged = false;
  return search_between(*base_, key, 0, base_->n, damaged);
}

FieldIndex::Search FieldIndex::mapped_search_from(const IndexValue& key, uint64_t from) const {
  if (!base_ || base_->n == 0) return {};
  const uint64_t n = base_->n;
  // Steps of 1, 2, 4, ... past `from` until an entry not below the key, then a binary search
  // within the last step. An entry that does not read leaves the key to the whole search.
  uint64_t lo = std::min(from, n), hi = lo, step = 1;
  while (hi < n) {
    const auto c = compare_entry(*base_, hi, key);
    if (!c) return mapped_search(key);
    if (*c == 0) return {true, hi};
    if (*c > 0) break;
    lo = hi + 1;
    hi = lo + step;
    step *= 2;
  }
  bool damaged = false;
  const Search s = search_between(*base_, key, lo, std::min(hi, n), damaged);
  return damaged ? mapped_search(key) : s;
}

namespace {

// The first entry whose key is not below `key` (with `Upper`: not below or equal); an entry
// that does not read stops the search there.
template <bool Upper>
uint64_t mapped_bound(const MfidxBase* base, const IndexValue& key) {
  if (base == nullptr) return 0;
  uint64_t lo = 0, hi = base->n;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const auto c = compare_entry(*base, mid, key);
    if (!c) return lo;
    if (Upper ? *c <= 0 : *c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

}  // namespace

uint64_t FieldIndex::mapped_lower_bound(const IndexValue& key) const {
  return mapped_bound<false>(base_.get(), key);
}

uint64_t FieldIndex::mapped_upper_bound(const IndexValue& key) const {
  return mapped_bound<true>(base_.get(), key);
}

std::vector<IndexEntry> FieldIndex::mapped_entries(uint64_t start, uint64_t end) const {
  std::vector<IndexEntry> out;
  if (!base_) return out;
  end = std::min(end, base_->n);
  for (uint64_t i = start; i < end; ++i) {
    auto key = mapped_key(i);
    if (!key) continue;
    DocIdSet ids = mapped_ids(i);
    drop_tombstoned(*key, ids);
    if (!ids.empty()) out.push_back({std::move(*key), std::move(ids)});
  }
  return out;
}

bool FieldIndex::mapped_has_id(uint64_t i, uint64_t id) const {
  if (!base_) return false;
  auto e = mfidx_entry(*base_, i);
  if (!e) return false;
  auto list = mfidx_list(*base_, *e);
  if (!list) return false;
  uint64_t lo = 0, hi = list->count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const uint64_t v = list->id(mid);
    if (v == id) return true;
    if (v < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  return false;
}

std::optional<MappedPostings> FieldIndex::mapped_postings(const IndexValue& key) const {
  return mapped_postings(mapped_search(key));
}

std::optional<MappedPostings> FieldIndex::mapped_postings(const Search& s) const {
  if (!s.found) return std::nullopt;
  auto e = mfidx_entry(*base_, s.pos);
  if (!e) return std::nullopt;
  auto list = mfidx_list(*base_, *e);
  if (list) return list;
  // A count of 0 inside the file is still a (empty) view of the base's list.
  if (e->count == 0) {
    auto start = checked_add(base_->postings_off, e->post_off);
    if (start && *start <= base_->bytes.size()) return MappedPostings{base_->bytes, *start, 0};
  }
  return std::nullopt;
}

}  // namespace talvo
