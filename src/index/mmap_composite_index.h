// The `.mcidx` file: the read-only base of a Mapped `CompositeIndex`.
//
// Layout (little-endian): "TLCX", u32 version 1, u16 k, k field names (u16 length + UTF-8
// bytes), u64 N entries, u64 total ids, N fixed-size entries of 13k + 12 bytes in ascending
// tuple order (per slot: u8 tag, u64 value or string offset, u32 string length; then u64
// postings offset and u32 id count), the string table, then the id lists (u64 each, ascending).
//
// The file is read through `IndexFileBytes` (mmap_field_index.h): mapped, or unsealed into
// memory when the database has a key. The open reads the header, the entry table and every id
// list once: a file whose keys or ids are out of order, or whose offsets or counts point outside
// their areas, is refused, so every search and scan of an opened file meets the same entries and
// ids. Every later read still checks its own range without integer wrap-around.
//
// A base is immutable once made; any number of threads may read it at once.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/composite_index.h"
#include "storage/crypto.h"
#include "error.h"
#include "index/field_index.h"
#include "index/index_slot.h"
#include "index/mmap_field_index.h"
#include "util/bytes.h"
#include "util/utf8.h"
#include "util/fs.h"

namespace talvo {

inline constexpr uint32_t kMcidxVersion = 1;
inline constexpr uint64_t kMcidxSlotBytes = 13;

// A parsed `.mcidx` base. Built in place (its view points into `file`), so it is never moved.
struct McidxBase {
  IndexFileBytes file;
  std::string_view bytes;
  std::vector<std::string> fields;  // the header's field names; k = fields.size()
  uint64_t entry_bytes = 0;         // 13k + 12
  uint64_t entry_off = 0;           // j + 16
  uint64_t string_off = 0;          // E
  uint64_t postings_off = 0;        // E + S
  uint64_t n = 0;
  uint64_t pair_count = 0;  // the entries' id counts summed, saturating

  McidxBase() = default;
  McidxBase(const McidxBase&) = delete;
  McidxBase& operator=(const McidxBase&) = delete;

  uint64_t k() const { return fields.size(); }
};

// Takes `file` as a base after the open checks, in order (each an InvalidData Io error with the
// text "mcidx: " and): "bad magic or truncated header", "unsupported version", "zero slots",
// "truncated field names", "truncated field name", "bad utf8", "truncated counts", "entry count
// overflow", "truncated entry table", "string range overflow", "truncated string table", "id area
// does not match the id total" (the header's id total, 8 bytes each, must fill the rest of the
// file), then entry by entry "entry I has unknown key tag T", "... string key is not UTF-8",
// "... is out of key order" (tuples strictly ascend), "... id list lies outside the id area",
// "... ids are out of order" (ids strictly ascend).
Result<std::unique_ptr<McidxBase>> mcidx_read_bytes(IndexFileBytes file);
// Maps the file at `path` (or reads and unseals it with `key`) and checks it as above. Fails
// also with the file gate's error or `EngineError::Decryption`.
Result<std::unique_ptr<McidxBase>> mcidx_read(const fs::Path& path,
                                              const EncryptionKey* key = nullptr);

// Whether entry `i` exists and every slot of its key decodes (known tag, string inside the file
// and UTF-8).
bool mcidx_key_ok(const McidxBase& b, uint64_t i);
// The key of entry `i`, or nothing when it does not decode.
std::optional<KeyTuple> mcidx_key(const McidxBase& b, uint64_t i);
// The same into `key`, reusing its room (walks decode one key after another); false, with `key`
// left unspecified, when the entry does not decode.
bool mcidx_key_into(const McidxBase& b, uint64_t i, KeyTuple& key);
// Entry `i`'s key against `tuple` in tuple order (entry <=> tuple); nothing when a slot it
// reaches does not decode. Allocates nothing.
std::optional<std::weak_ordering> mcidx_compare(const McidxBase& b, uint64_t i,
                                                std::span<const IndexValue> tuple);
// Where entry `i`'s key lies against the keys that start with `prefix`: -1 before them, 0 among
// them, 1 after them. Nothing when any slot of the key does not decode. Allocates nothing.
std::optional<int> mcidx_prefix_position(const McidxBase& b, uint64_t i,
                                         std::span<const IndexValue> prefix);
// Entry `i`'s id list, or nothing when its count is 0 or the list does not lie inside the file.
std::optional<MappedPostings> mcidx_postings(const McidxBase& b, uint64_t i);
// The ids of entry `i` as a set (sorted and deduplicated if the list is damaged).
DocIdSet mcidx_ids(const McidxBase& b, uint64_t i);

// ---- Entries read in place ----------------------------------------------------------------

// The first byte of entry `i`'s slots, or nullptr when the entry does not lie inside the file.
const char* mcidx_entry(const McidxBase& b, uint64_t i);
// The id list of the entry whose slots begin at `entry` (from mcidx_entry), or nothing when its
// count is 0 or the list does not lie inside the file.
std::optional<MappedPostings> mcidx_entry_postings(const McidxBase& b, const char* entry);

// One entry of a composite walk, its key read where it lies: the decoded tuple of a delta entry
// (or of a base entry merged with one), or the slots of a base entry in the mapped bytes, which
// a walk reads a few at a time without decoding the rest. The ids likewise: a set, or the base
// entry's id list in place. A borrowed view, valid during the visitor's call only.
class CompositeEntryRef {
 public:
  CompositeEntryRef(std::span<const IndexValue> key, const DocIdSet& ids)
      : values_(key), set_(&ids) {}
  CompositeEntryRef(const McidxBase& base, const char* slots, const DocIdSet& ids)
      : base_(&base), slots_(slots), set_(&ids) {}
  CompositeEntryRef(const McidxBase& base, const char* slots, MappedPostings ids)
      : base_(&base), slots_(slots), list_(ids) {}

  // The key's element count.
  uint64_t size() const { return slots_ != nullptr ? base_->k() : values_.size(); }
  // Element `pos` (< size()) against `v` in the order of IndexValue::compare; nothing when the
  // slot does not decode (bytes outside the file or an unknown tag). Allocates nothing and does
  // not check a String's UTF-8, which the open checked.
  std::optional<std::weak_ordering> compare(uint64_t pos, const IndexValue& v) const {
    if (slots_ == nullptr) return IndexValue::compare(values_[pos], v);
    const char* p = slots_ + kMcidxSlotBytes * pos;
    const uint8_t tag = static_cast<uint8_t>(p[0]);
    if (tag < 5) return IndexValue::compare(index_slot::scalar(tag, load_le<uint64_t>(p + 1)), v);
    if (tag != 5) return std::nullopt;
    const auto s = raw_text(p);
    if (!s) return std::nullopt;
    return index_slot::compare_text(*s, v);
  }
  // Element `pos` decoded into `out`; false when it does not decode (a String also when it is
  // not UTF-8).
  bool value(uint64_t pos, IndexValue& out) const {
    if (slots_ == nullptr) {
      out = values_[pos];
      return true;
    }
    const char* p = slots_ + kMcidxSlotBytes * pos;
    const uint8_t tag = static_cast<uint8_t>(p[0]);
    if (tag < 5) {
      out = index_slot::scalar(tag, load_le<uint64_t>(p + 1));
      return true;
    }
    if (tag != 5) return false;
    const auto s = raw_text(p);
    if (!s || !is_valid_utf8(*s)) return false;
    out = IndexValue::string(*s);
    return true;
  }
  // Element `pos` as a double when it is an Int or a Float, else nothing.
  std::optional<double> number(uint64_t pos) const {
    if (slots_ == nullptr) {
      const IndexValue& v = values_[pos];
      if (v.kind() == IndexValue::Kind::Int) return static_cast<double>(v.as_int());
      if (v.kind() == IndexValue::Kind::Float) return v.as_float();
      return std::nullopt;
    }
    const char* p = slots_ + kMcidxSlotBytes * pos;
    const uint64_t bits = load_le<uint64_t>(p + 1);
    if (p[0] == 2) return static_cast<double>(static_cast<int64_t>(bits));
    if (p[0] == 3) return std::bit_cast<double>(bits);
    return std::nullopt;
  }

  // The number of ids (at least one on every walk).
  uint64_t id_count() const { return set_ != nullptr ? set_->len() : list_.count; }
  // Calls `f(id)` for each id, ascending.
  template <class F>
  void for_each_id(F&& f) const {
    if (set_ != nullptr) {
      for (const uint64_t id : *set_) f(id);
      return;
    }
    const char* p = list_.bytes.data() + list_.offset;
    for (uint32_t i = 0; i < list_.count; ++i) f(load_le<uint64_t>(p + 8 * i));
  }

 private:
  std::optional<std::string_view> raw_text(const char* p) const {
    return index_slot::raw_text(base_->bytes, base_->string_off, load_le<uint64_t>(p + 1),
                                load_le<uint32_t>(p + 9));
  }

  std::span<const IndexValue> values_;
  const McidxBase* base_ = nullptr;
  const char* slots_ = nullptr;
  const DocIdSet* set_ = nullptr;
  MappedPostings list_;
};

// The complete file image of an ascending entry list. Fails with an InvalidData Io error when
// the content does not fit the format: "mcidx: too many fields", "mcidx: field name too long",
// "mcidx: key does not match the field count", "mcidx: string key too long", "mcidx: too many
// ids under one key".
Result<std::string> mcidx_image(std::span<const std::string> fields,
                                std::span<const CompositeEntry> entries);

// "x.a_b.mcidx" → "x.a_b.mcidx.tmp".
fs::Path mcidx_tmp_path(const fs::Path& path);
// "x.a_b.mcidx" → "x.a_b.mcidx.ckpt.tmp": a checkpoint's, apart from the one a build may be
// using meanwhile.
fs::Path mcidx_checkpoint_tmp_path(const fs::Path& path);

}  // namespace talvo
