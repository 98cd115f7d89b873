/*
 * Turns a composite index file into a checked in-memory base, reads entries from it in place, and
 * writes new files from entry lists. Loaded bytes pass through `mcidx_read_bytes`, which works out
 * where each area begins and then checks the entries; the later reads build on the offsets it
 * stored. Saving runs the other way: an entry list becomes an image, the image goes to disk, is
 * loaded again and passes the same checks. Only then does `install_base` swap it in and clear the
 * delta and tombstones, so these must already be part of the new content or be replayed
 * afterwards.
 */
#include "index/mmap_composite_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "index/index_slot.h"
#include "util/bytes.h"
#include "util/utf8.h"

namespace talvo {

namespace {

using index_slot::checked_add;
using index_slot::inside;

// The writer and the hand-over use it too, so a refused write carries the same error kind and
// prefix as a damaged file.
EngineError corrupt(std::string_view what) {
  return EngineError::io_invalid_data("mcidx: " + std::string(what));
}

// The first byte of entry `i`, or nullptr when it does not lie inside the file.
const char* entry_ptr(const McidxBase& b, uint64_t i) {
  if (i >= b.n) return nullptr;
  uint64_t rel;
  // A wrapped product could land back inside the file and pass the range check below, so overflow
  // is caught before the offset is formed.
  if (__builtin_mul_overflow(i, b.entry_bytes, &rel)) return nullptr;
  auto off = checked_add(b.entry_off, rel);
  if (!off || !inside(*off, b.entry_bytes, b.bytes.size())) return nullptr;
  return b.bytes.data() + *off;
}

// One key element as stored. For tags 0 to 4 `value` holds the scalar's bits; for tag 5 it is the
// string's offset within the string table and `len` its byte length.
struct Slot {
  uint8_t tag;
  uint64_t value;
  uint32_t len;
};

// Does no range check: `entry` must come from a checked entry and `s` must be below k. Slot 2, for
// example, has its tag at byte 26, its value at bytes 27 to 34 and its length at bytes 35 to 38.
Slot slot_at(const char* entry, uint64_t s) {
  const char* p = entry + kMcidxSlotBytes * s;
  return {static_cast<uint8_t>(p[0]), load_le<uint64_t>(p + 1), load_le<uint32_t>(p + 9)};
}

std::optional<std::string_view> slot_string(const McidxBase& b, const Slot& s) {
  return index_slot::text(b.bytes, b.string_off, s.value, s.len);
}

// Meant for tags below 5 only; callers branch on the tag first.
IndexValue scalar_value(const Slot& s) { return index_slot::scalar(s.tag, s.value); }

// Slot against a value in the order of `IndexValue::compare`; nothing when it does not decode.
std::optional<std::weak_ordering> slot_compare(const McidxBase& b, const Slot& s,
                                               const IndexValue& v) {
  if (s.tag < 5) return IndexValue::compare(scalar_value(s), v);
  if (s.tag != 5) return std::nullopt;
  auto str = slot_string(b, s);
  if (!str) return std::nullopt;
  return index_slot::compare_text(*str, v);
}

// For a string the result is a placeholder: `mcidx_image` replaces it with the offset into the
// string table.
uint64_t encode_slot_value(const IndexValue& v) { return index_slot::scalar_bits(v); }

}  // namespace

// ---- Open checks --------------------------------------------------------------------------

namespace {

// Every key must decode, the keys must strictly ascend in tuple order and every id list must lie
// inside the id area with its ids strictly ascending: searches bisect the table and the scans in
// either direction must meet the same entries and ids. Read once here, the table and the lists
// can then be taken as they are.
Result<void> check_entries(const McidxBase& b, uint64_t post_bytes) {
  const uint64_t k = b.k();
  // Two sets of buffers swapped after each entry, so comparing neighbours needs no allocation per
  // entry.
  std::vector<Slot> prev(k), cur(k);
  std::vector<std::string_view> prev_text(k), cur_text(k);
  for (uint64_t i = 0; i < b.n; ++i) {
    const char* e = entry_ptr(b, i);
    if (e == nullptr) return fail(corrupt(fmt::format("entry {} outside the entry table", i)));
    for (uint64_t s = 0; s < k; ++s) {
      cur[s] = slot_at(e, s);
      // After the swaps this buffer still holds text from two entries back; a scalar slot must not
      // carry it into the comparison.
      cur_text[s] = {};
      if (cur[s].tag > 5)
        return fail(corrupt(fmt::format("entry {} has unknown key tag {}", i, cur[s].tag)));
      if (cur[s].tag == 5) {
        auto str = slot_string(b, cur[s]);
        if (!str) return fail(corrupt(fmt::format("entry {} string key is not UTF-8", i)));
        cur_text[s] = *str;
      }
    }
    if (i > 0) {
      std::weak_ordering c = std::weak_ordering::equivalent;
      // The first slot that differs decides: (1, "b") comes before (2, "a") whatever the second
      // slots hold.
      for (uint64_t s = 0; s < k && c == 0; ++s)
        c = index_slot::compare_slots(prev[s].tag, prev[s].value, prev_text[s], cur[s].tag,
                                      cur[s].value, cur_text[s]);
      // Equality is refused as well, so a key occurs in one entry at most and a search has a
      // single place to land.
      if (c >= 0) return fail(corrupt(fmt::format("entry {} is out of key order", i)));
    }
    const char* tail = e + kMcidxSlotBytes * k;
    const uint64_t off = load_le<uint64_t>(tail);
    const uint32_t count = load_le<uint32_t>(tail + 8);
    // The count is widened before multiplying: 536870912 ids times 8 is 2^32, which would wrap to
    // 0 in 32 bits and pass as an empty list. The offset here is relative to the id area.
    if (!inside(off, uint64_t{count} * 8, post_bytes))
      return fail(corrupt(fmt::format("entry {} id list lies outside the id area", i)));
    // Must follow the range check, since it reads the ids at their absolute position in the file.
    if (!index_slot::ids_ascending(b.bytes, b.postings_off + off, count))
      return fail(corrupt(fmt::format("entry {} ids are out of order", i)));
    std::swap(prev, cur);
    std::swap(prev_text, cur_text);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<McidxBase>> mcidx_read_bytes(IndexFileBytes file) {
  auto base = std::make_unique<McidxBase>();
  base->file = std::move(file);
  // The view is taken only once the bytes are in their final place. A short owned string may be
  // stored inside the string object itself, so moving it afterwards would leave the view dangling.
  base->bytes = base->file.view();
  const std::string_view v = base->bytes;
  const uint64_t size = v.size();
  // The size is tested first because the magic, the version and the field count together take 10
  // bytes and are read without further checks.
  if (size < 10 || v.substr(0, 4) != "TLCX") return fail(corrupt("bad magic or truncated header"));
  if (mapped_read_u32(v, 4) != kMcidxVersion) return fail(corrupt("unsupported version"));
  const uint64_t k = load_le<uint16_t>(v.data() + 8);
  if (k == 0) return fail(corrupt("zero slots"));
  // `pos` never exceeds `size`, because each advance is checked beforehand. That is why the checks
  // subtract, `size - pos`, which cannot wrap.
  uint64_t pos = 10;
  std::vector<std::string> fields;
  fields.reserve(k);
  for (uint64_t s = 0; s < k; ++s) {
    if (size - pos < 2) return fail(corrupt("truncated field names"));
    const uint64_t len = load_le<uint16_t>(v.data() + pos);
    pos += 2;
    if (size - pos < len) return fail(corrupt("truncated field name"));
    const std::string_view name = v.substr(pos, len);
    if (!is_valid_utf8(name)) return fail(corrupt("bad utf8"));
    fields.emplace_back(name);
    pos += len;
  }
  if (size - pos < 16) return fail(corrupt("truncated counts"));
  const uint64_t n = mapped_read_u64(v, pos);
  // k comes from 16 bits, so this cannot overflow. Two fields give 13 * 2 + 12 = 38 bytes.
  const uint64_t entry_bytes = kMcidxSlotBytes * k + 12;
  uint64_t table_bytes;
  if (__builtin_mul_overflow(n, entry_bytes, &table_bytes))
    return fail(corrupt("entry count overflow"));
  // With fields "a" and "bc" the names end at 10 + 3 + 4 = 17, so the table starts at 33; two
  // entries of 38 bytes put the string table at 109.
  const uint64_t entry_off = pos + 16;
  auto table_end = checked_add(entry_off, table_bytes);
  if (!table_end || *table_end > size) return fail(corrupt("truncated entry table"));
  // The file does not record the size of the string table, so it is taken as the furthest reach of
  // a string key. Strings at offset 0 with length 3 and offset 3 with length 4 give 7; without
  // string keys it stays 0.
  uint64_t string_end = 0;
  uint64_t pairs = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // `entry_ptr` cannot be used yet, as the base's offsets are not set; the table's end was
    // checked above, which keeps this pointer in range.
    const char* e = v.data() + entry_off + i * entry_bytes;
    for (uint64_t s = 0; s < k; ++s) {
      const Slot slot = slot_at(e, s);
      // Unknown tags are passed over here and refused later by `check_entries`.
      if (slot.tag != 5) continue;
      auto end = checked_add(slot.value, slot.len);
      if (!end) return fail(corrupt("string range overflow"));
      string_end = std::max(string_end, *end);
    }
    const uint32_t count = load_le<uint32_t>(e + kMcidxSlotBytes * k + 8);
    // On overflow the builtin has stored the wrapped sum, so it is replaced at once. A later
    // nonzero count overflows again and keeps the maximum.
    if (__builtin_add_overflow(pairs, uint64_t{count}, &pairs))
      pairs = std::numeric_limits<uint64_t>::max();
  }
  auto post = checked_add(*table_end, string_end);
  if (!post || *post > size) return fail(corrupt("truncated string table"));
  // The id lists fill the rest of the file: exactly the header's id total.
  const uint64_t total = mapped_read_u64(v, pos + 8);
  uint64_t post_bytes;
  if (__builtin_mul_overflow(total, uint64_t{8}, &post_bytes) || post_bytes != size - *post)
    return fail(corrupt("id area does not match the id total"));
  // These fields must be set before `check_entries` runs: `k()` counts `fields`, and the entry,
  // string and id reads use the offsets.
  base->fields = std::move(fields);
  base->entry_bytes = entry_bytes;
  base->entry_off = entry_off;
  base->string_off = *table_end;
  base->postings_off = *post;
  base->n = n;
  base->pair_count = pairs;
  if (auto r = check_entries(*base, post_bytes); !r) return fail(r.error());
  return base;
}

Result<std::unique_ptr<McidxBase>> mcidx_read(const fs::Path& path, const EncryptionKey* key) {
  auto bytes = IndexFileBytes::load(path, key);
  if (!bytes) return fail(bytes.error());
  return mcidx_read_bytes(std::move(*bytes));
}

// ---- Entry reads --------------------------------------------------------------------------

bool mcidx_key_ok(const McidxBase& b, uint64_t i) {
  const char* e = entry_ptr(b, i);
  if (e == nullptr) return false;
  for (uint64_t s = 0; s < b.k(); ++s) {
    const Slot slot = slot_at(e, s);
    if (slot.tag > 5) return false;
    if (slot.tag == 5 && !slot_string(b, slot)) return false;
  }
  return true;
}

bool mcidx_key_into(const McidxBase& b, uint64_t i, KeyTuple& key) {
  const char* e = entry_ptr(b, i);
  if (e == nullptr) return false;
  key.resize(b.k());
  for (uint64_t s = 0; s < b.k(); ++s) {
    const Slot slot = slot_at(e, s);
    if (slot.tag < 5) {
      key[s] = scalar_value(slot);
    } else if (slot.tag == 5) {
      auto str = slot_string(b, slot);
      if (!str) return false;
      key[s] = IndexValue::string(*str);
    } else {
      return false;
    }
  }
  return true;
}

std::optional<KeyTuple> mcidx_key(const McidxBase& b, uint64_t i) {
  KeyTuple key;
  if (!mcidx_key_into(b, i, key)) return std::nullopt;
  return key;
}

// Compares slot by slot and stops at the first difference, so a slot behind it that does not
// decode goes unnoticed.
std::optional<std::weak_ordering> mcidx_compare(const McidxBase& b, uint64_t i,
                                                std::span<const IndexValue> tuple) {
  const char* e = entry_ptr(b, i);
  if (e == nullptr) return std::nullopt;
  const uint64_t k = b.k();
  const uint64_t n = std::min<uint64_t>(k, tuple.size());
  for (uint64_t s = 0; s < n; ++s) {
    auto c = slot_compare(b, slot_at(e, s), tuple[s]);
    if (!c) return std::nullopt;
    if (*c != 0) return c;
  }
  // With all shared slots equal the shorter side sorts first. A two-slot entry is therefore
  // greater than a one-element tuple matching its first slot, and a lower-bound search for a
  // prefix lands on the first entry that starts with it.
  return k <=> uint64_t{tuple.size()};
}

// Unlike `mcidx_compare`, a key that continues past an equal prefix counts as 0. For prefix (5),
// key (4, "z") gives -1, (5, "x") gives 0 and (7, "a") gives 1. An empty prefix gives 0 for an
// entry that decodes.
std::optional<int> mcidx_prefix_position(const McidxBase& b, uint64_t i,
                                         std::span<const IndexValue> prefix) {
  const char* e = entry_ptr(b, i);
  if (e == nullptr) return std::nullopt;
  int pos = 0;
  for (uint64_t s = 0; s < b.k(); ++s) {
    const Slot slot = slot_at(e, s);
    // Once `pos` is decided, the remaining slots skip this branch and are only checked for
    // decoding.
    if (pos == 0 && s < prefix.size()) {
      auto c = slot_compare(b, slot, prefix[s]);
      if (!c) return std::nullopt;
      if (*c != 0) pos = *c < 0 ? -1 : 1;
      continue;
    }
    // Past the prefix (or the deciding slot) the rest must still decode.
    if (slot.tag > 5 || (slot.tag == 5 && !slot_string(b, slot))) return std::nullopt;
  }
  // A key shorter than the prefix, equal as far as it goes, sorts before it.
  if (pos == 0 && b.k() < prefix.size()) pos = -1;
  return pos;
}

const char* mcidx_entry(const McidxBase& b, uint64_t i) { return entry_ptr(b, i); }

// `e` must be a non-null pointer obtained from the same base; the tail is read without a check.
std::optional<MappedPostings> mcidx_entry_postings(const McidxBase& b, const char* e) {
  const char* tail = e + kMcidxSlotBytes * b.k();
  const uint64_t off = load_le<uint64_t>(tail);
  const uint32_t count = load_le<uint32_t>(tail + 8);
  if (count == 0) return std::nullopt;
  auto start = checked_add(b.postings_off, off);
  if (!start || !inside(*start, uint64_t{count} * 8, b.bytes.size())) return std::nullopt;
  // The offset handed on is absolute within the file, as `MappedPostings::id` adds only 8 * i to
  // it.
  return MappedPostings{b.bytes, *start, count};
}

std::optional<MappedPostings> mcidx_postings(const McidxBase& b, uint64_t i) {
  const char* e = entry_ptr(b, i);
  if (e == nullptr) return std::nullopt;
  return mcidx_entry_postings(b, e);
}

DocIdSet mcidx_ids(const McidxBase& b, uint64_t i) {
  auto list = mcidx_postings(b, i);
  if (!list) return {};
  // A single id needs neither the vector nor the order check.
  if (list->count == 1) return DocIdSet::of_one(list->id(0));
  std::vector<uint64_t> ids(list->count);
  for (uint64_t k = 0; k < list->count; ++k) ids[k] = list->id(k);
  // A damaged list may be unsorted or repeat ids; the set stays ordered either way.
  if (!std::is_sorted(ids.begin(), ids.end()) ||
      std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  return DocIdSet::from_sorted(std::move(ids));
}

// ---- Writer -------------------------------------------------------------------------------

Result<std::string> mcidx_image(std::span<const std::string> fields,
                                std::span<const CompositeEntry> entries) {
  constexpr uint64_t kU16 = std::numeric_limits<uint16_t>::max();
  constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
  // The u16 and u32 fields of the format would silently wrap; refuse instead of writing a file
  // that reads back as something else.
  if (fields.size() > kU16) return fail(corrupt("too many fields"));
  for (const std::string& f : fields)
    if (f.size() > kU16) return fail(corrupt("field name too long"));
  const uint64_t k = fields.size();
  uint64_t total = 0;
  for (const CompositeEntry& en : entries) {
    if (en.key.size() != k) return fail(corrupt("key does not match the field count"));
    if (en.ids.len() > kU32) return fail(corrupt("too many ids under one key"));
    for (const IndexValue& v : en.key)
      if (v.as_string().size() > kU32) return fail(corrupt("string key too long"));
    total += en.ids.len();
  }
  // The three areas grow side by side and are joined at the end. Offsets in the table are relative
  // to their own area, so they are final as soon as they are written.
  std::string table, strings, postings;
  table.reserve(entries.size() * (kMcidxSlotBytes * k + 12));
  postings.reserve(total * 8);
  // Entries are taken in the order given. The caller must supply strictly ascending keys, or
  // `check_entries` refuses the image when it is read back.
  for (const CompositeEntry& en : entries) {
    for (const IndexValue& v : en.key) {
      uint64_t value = encode_slot_value(v);
      uint32_t len = 0;
      if (v.kind() == IndexValue::Kind::String) {
        // The offset is the size before appending: "ab" then "cde" get 0 and 2. Strings are packed
        // without gaps or padding, so the furthest reach, here 5, equals the area's size, which is
        // how the reader finds its end.
        value = strings.size();
        len = static_cast<uint32_t>(v.as_string().size());
        strings.append(v.as_string());
      }
      // The rank doubles as the stored tag, and the readers take 5 for a string, so renumbering
      // ranks would change the meaning of existing files.
      table.push_back(static_cast<char>(v.rank()));
      append_le<uint64_t>(table, value);
      append_le<uint32_t>(table, len);
    }
    // A byte offset, not an id count, taken before this entry's ids are appended: after a first
    // entry with 3 ids the second gets 24.
    append_le<uint64_t>(table, postings.size());
    append_le<uint32_t>(table, static_cast<uint32_t>(en.ids.len()));
    for (uint64_t id : en.ids) append_le<uint64_t>(postings, id);
  }
  std::string out;
  uint64_t header = 10 + 16;
  for (const std::string& f : fields) header += 2 + f.size();
  out.reserve(header + table.size() + strings.size() + postings.size());
  out.append("TLCX");
  append_le<uint32_t>(out, kMcidxVersion);
  append_le<uint16_t>(out, static_cast<uint16_t>(k));
  for (const std::string& f : fields) {
    append_le<uint16_t>(out, static_cast<uint16_t>(f.size()));
    out.append(f);
  }
  append_le<uint64_t>(out, entries.size());
  append_le<uint64_t>(out, total);
  // The order is fixed, since the reader takes each area to begin where the one before it ends.
  out.append(table);
  out.append(strings);
  out.append(postings);
  return out;
}

// Keeps the temporary in the target's own folder, so the final rename does not cross file systems.
fs::Path mcidx_tmp_path(const fs::Path& path) {
  fs::Path tmp = path;
  tmp.replace_extension("mcidx.tmp");
  return tmp;
}

fs::Path mcidx_checkpoint_tmp_path(const fs::Path& path) {
  fs::Path tmp = path;
  tmp.replace_extension("mcidx.ckpt.tmp");
  return tmp;
}

// ---- CompositeIndex: the mapped base ------------------------------------------------------

Result<CompositeIndex> CompositeIndex::open_mapped(const fs::Path& path, EncryptionKeyPtr key) {
  auto base = mcidx_read(path, key.get());
  if (!base) return fail(base.error());
  CompositeIndex idx;
  // The names are copied while `base` still owns them; `install_base` below takes it over.
  idx.header_fields_ = (*base)->fields;
  idx.fields_ = (*base)->fields;
  idx.path_ = path;
  idx.key_ = std::move(key);
  idx.install_base(std::move(*base));
  return idx;
}

// Forgets all pending edits, so the caller must make sure the new base contains them or reapply
// them afterwards.
void CompositeIndex::install_base(std::shared_ptr<McidxBase> base) {
  // Read before the move, which empties the `base` parameter.
  pair_count_ = base->pair_count;
  base_ = std::move(base);
  mode_ = CompositeMode::Mapped;
  delta_.clear();
  tombstones_.clear();
}

uint64_t CompositeIndex::base_entry_count() const { return base_ ? base_->n : 0; }

// The copy shares the immutable base and takes its own delta and tombstones. The journal is left
// out: edits made meanwhile are recorded in the original alone.
CompositeIndex CompositeIndex::checkpoint_copy() const {
  CompositeIndex copy;
  copy.mode_ = mode_;
  copy.base_ = base_;
  copy.path_ = path_;
  copy.header_fields_ = header_fields_;
  copy.tombstones_ = tombstones_;
  copy.delta_ = delta_;
  copy.pair_count_ = pair_count_;
  copy.fields_ = fields_;
  copy.key_ = key_;
  return copy;
}

// Has to begin at the same content as the checkpoint copy. An edit falling between the two would
// be in neither the new base nor the replay, and so be lost on installation.
uint64_t CompositeIndex::start_journal() { return journal_.start(); }

// Ends the recording and discards the edits, where `install_checkpoint_base` would replay them.
void CompositeIndex::end_journal() { journal_.end(); }

Result<std::string> CompositeIndex::mapped_image() const {
  return mcidx_image(header_fields_, entries());
}

// Swaps in a base built from an earlier copy without losing the edits made since. Order matters in
// the replay: inserting and then removing a pair leaves it absent, the reverse leaves it present.
void CompositeIndex::install_checkpoint_base(std::shared_ptr<McidxBase> base) {
  // Ending the journal first yields the edits and keeps the replay below from being recorded
  // again.
  const auto edits = journal_.end();
  install_base(std::move(base));
  // The edits were made to the content the new base holds, in this order: made again over it,
  // they leave the content the index holds now.
  for (const auto& e : edits) {
    if (e.insert) {
      insert_key(e.key, e.id);
    } else {
      remove_key(e.key, e.id);
    }
  }
}

Result<void> CompositeIndex::persist_mapped() {
  // A Resident index has no base or delta to write; writing them would empty it.
  if (path_.empty() || mode_ == CompositeMode::Resident) return {};
  // With no pending edits the file is already current, unless it is gone. When the existence test
  // itself fails, the file is written anew.
  if (base_ && delta_.empty() && tombstones_.empty()) {
    auto ex = fs::exists(path_);
    if (ex && *ex) return {};
  }
  const std::vector<CompositeEntry> all = entries();
  uint64_t pairs = 0;
  for (const CompositeEntry& e : all) pairs += e.ids.len();
  // Set before the write, so the recount stands even if that fails; on success `install_base` sets
  // it again from the new base.
  pair_count_ = pairs;
  return install_image(all);
}

// Writes a ready-made entry list as the first base. It insists on an empty index because
// `install_base` would otherwise drop whatever was held.
Result<void> CompositeIndex::persist_sorted(std::span<const CompositeEntry> entries) {
  if (path_.empty() || mode_ != CompositeMode::Memory || base_ || !delta_.empty() ||
      !tombstones_.empty()) {
    return fail(corrupt("hand-over needs an empty index bound to a file"));
  }
  return install_image(entries);
}

Result<void> CompositeIndex::install_image(std::span<const CompositeEntry> entries) {
  auto image = mcidx_image(header_fields_, entries);
  if (!image) return fail(image.error());
  // The new base goes in before the delta and tombstones are cleared, so a failed reopen leaves
  // the index answering from its old base and its delta.
  auto bytes =
      write_and_reload_index_file(path_, mcidx_tmp_path(path_), std::move(*image), key_.get());
  if (!bytes) return fail(bytes.error());
  // The reloaded image passes the same checks as any opened file, so keys out of order are refused
  // while the old base and delta are still in use.
  auto base = mcidx_read_bytes(std::move(*bytes));
  if (!base) return fail(base.error());
  install_base(std::move(*base));
  return {};
}

std::optional<KeyTuple> CompositeIndex::mapped_key(uint64_t i) const {
  if (!base_) return std::nullopt;
  return mcidx_key(*base_, i);
}

// Returns the ids as the base stores them; tombstones are not applied, which is left to
// `drop_tombstoned`.
DocIdSet CompositeIndex::mapped_ids(uint64_t i) const {
  if (!base_) return {};
  return mcidx_ids(*base_, i);
}

// Finds the first entry not below `key`, or the entry count if there is none. It does not tell
// whether the key is present, so the caller must compare. With keys (1), (3), (5) and a search for
// (4), entry 1 is below, entry 2 is above, and the result is 2.
uint64_t CompositeIndex::mapped_search(std::span<const IndexValue> key) const {
  if (!base_) return 0;
  uint64_t lo = 0, hi = base_->n;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    auto c = mcidx_compare(*base_, mid, key);
    // Entries before `lo` are known to be below the key, so this is the best position proven so
    // far.
    if (!c) return lo;
    if (*c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// A tombstone is a pair of id and key: an id removed under one key stays visible under another.
// The id's removed keys are searched one by one.
bool CompositeIndex::tombstoned(uint64_t id, std::span<const IndexValue> key) const {
  if (tombstones_.empty()) return false;
  auto it = tombstones_.find(id);
  if (it == tombstones_.end()) return false;
  for (const KeyTuple& t : it->second)
    if (compare_tuples(t, key) == 0) return true;
  return false;
}

void CompositeIndex::drop_tombstoned(std::span<const IndexValue> key, DocIdSet& set) const {
  // Without tombstones the set is left alone, sparing a lookup per id.
  if (tombstones_.empty()) return;
  set.remove_if([&](uint64_t id) { return tombstoned(id, key); });
}

}  // namespace talvo
