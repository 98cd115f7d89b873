/*
 * Index definitions and index contents are turned into files and back. Definitions go into a JSON
 * catalogue that is rewritten whole under a lock. Contents of Paged field indexes and Resident
 * composite indexes are encoded into one payload per collection and wrapped in an envelope with a
 * checksum and two stamps; loading undoes these steps and yields nothing as soon as one check
 * fails. Indexes in other modes, and geo indexes, save their own files, and the functions at the
 * end run those saves and keep the first error. When a write fails, the target file is removed.
 */
#include "index/index_persist.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "index/mmap_field_index.h"
#include "util/bytes.h"
#include "util/file_error.h"
#include "util/json.h"
#include "util/typed_json.h"
#include "util/utf8.h"

namespace talvo {

// ---- Catalogue entries ------------------------------------------------------------------------

namespace {

// The parts are joined with an underscore, so the fields "a" and "b" give "a_b"; an empty list
// gives an empty name.
std::string join_fields(std::span<const std::string> fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back('_');
    out += fields[i];
  }
  return out;
}

IndexInfo single(std::string name, const char* type, std::string_view field) {
  IndexInfo info;
  info.name = std::move(name);
  info.index_type = type;
  info.fields.emplace_back(field);
  return info;
}

}  // namespace

std::optional<IndexInfo> field_index_info(const FieldIndex& index) {
  // An index that is still staging gets no entry; persist_field_snapshot and
  // persist_mapped_field_indexes pass over it as well.
  if (index.staging()) return std::nullopt;
  IndexInfo info = single(index.field(), index.unique() ? "unique" : "field", index.field());
  info.unique = index.unique();
  return info;
}

IndexInfo composite_index_info(std::span<const std::string> fields) {
  IndexInfo info;
  info.name = join_fields(fields);
  info.index_type = "composite";
  info.fields.assign(fields.begin(), fields.end());
  return info;
}

IndexInfo text_index_info(std::span<const std::string> fields) {
  IndexInfo info;
  // The name is fixed and does not depend on the fields, unlike those of the other kinds.
  info.name = "_text";
  info.index_type = "text";
  info.fields.assign(fields.begin(), fields.end());
  return info;
}

IndexInfo vector_index_info(const VectorIndex& index) {
  IndexInfo info = single("_vec_" + index.field, "vector", index.field);
  info.dimension = index.dimension;
  info.metric = std::string(vector_metric_name(index.metric));
  return info;
}

IndexInfo geo_index_info(std::string_view field) {
  return single("_geo_" + std::string(field), "geo", field);
}

IndexInfo ttl_index_info(std::string_view field, uint64_t expire_after_seconds) {
  // The marker is a suffix here, where vector and geo names use a prefix: the field "created"
  // gives "created_ttl".
  IndexInfo info = single(std::string(field) + "_ttl", "ttl", field);
  info.expire_after_seconds = expire_after_seconds;
  return info;
}

// ---- Catalogue text ---------------------------------------------------------------------------

std::string index_metadata_json(std::span<const IndexInfo> indexes) {
  // The members are written by hand in a fixed order, and all strings that come from an entry pass
  // through append_json_string for escaping. An empty list gives a valid document with an empty
  // array.
  std::string out = R"({"version":1,"indexes":[)";
  for (size_t i = 0; i < indexes.size(); ++i) {
    const IndexInfo& e = indexes[i];
    if (i > 0) out.push_back(',');
    out += R"({"name":)";
    append_json_string(out, e.name);
    out += R"(,"index_type":)";
    append_json_string(out, e.index_type);
    out += R"(,"fields":[)";
    for (size_t f = 0; f < e.fields.size(); ++f) {
      if (f > 0) out.push_back(',');
      append_json_string(out, e.fields[f]);
    }
    out += R"(],"unique":)";
    out += e.unique ? "true" : "false";
    // The test is for presence, not for a nonzero value, so a stored 0 is still written. Unset
    // members are left out, and read_index_info accepts their absence.
    if (e.dimension) out += R"(,"dimension":)" + std::to_string(*e.dimension);
    if (e.metric) {
      out += R"(,"metric":)";
      append_json_string(out, *e.metric);
    }
    if (e.expire_after_seconds)
      out += R"(,"expire_after_seconds":)" + std::to_string(*e.expire_after_seconds);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

namespace {

// The catalogue's records over the shared typed walk.
bool read_string_list(TypedJsonReader& r, std::vector<std::string>& out) {
  return r.array("a sequence", [&](size_t) {
    std::string f;
    if (!r.read_string(f)) return false;
    out.push_back(std::move(f));
    return true;
  });
}

// Members may come in any order. The flags are changed only through r.seen, and the checks after
// the walk use them to tell an absent member from one holding a default value.
bool read_index_info(TypedJsonReader& r, IndexInfo& e) {
  bool has_name = false, has_type = false, has_fields = false, has_unique = false;
  bool has_dim = false, has_metric = false, has_ttl = false;
  const bool ok = r.object("struct IndexInfo", [&](const std::string& key) {
    if (key == "name") return r.seen(has_name, key) && r.read_string(e.name);
    if (key == "index_type") return r.seen(has_type, key) && r.read_string(e.index_type);
    if (key == "unique") return r.seen(has_unique, key) && r.read_bool(e.unique);
    if (key == "fields") return r.seen(has_fields, key) && read_string_list(r, e.fields);
    if (key == "dimension" || key == "expire_after_seconds") {
      const bool dim = key == "dimension";
      if (!r.seen(dim ? has_dim : has_ttl, key)) return false;
      // An explicit null leaves the member unset, the same result as leaving the key out.
      if (r.null()) return true;
      uint64_t v = 0;
      if (!r.read_unsigned(std::numeric_limits<uint64_t>::max(), "u64", v)) return false;
      (dim ? e.dimension : e.expire_after_seconds) = v;
      return true;
    }
    if (key == "metric") {
      if (!r.seen(has_metric, key)) return false;
      if (r.null()) return true;
      std::string m;
      if (!r.read_string(m)) return false;
      e.metric = std::move(m);
      return true;
    }
    // Unknown members are stepped over, so a catalogue with extra keys can still be read.
    r.skip_value();
    return true;
  });
  if (!ok) return false;
  // Only the first absent member is reported, in this fixed order. Dimension, metric and expiry
  // are optional and not checked.
  if (!has_name) return r.missing("name");
  if (!has_type) return r.missing("index_type");
  if (!has_fields) return r.missing("fields");
  if (!has_unique) return r.missing("unique");
  return true;
}

bool read_index_metadata_record(TypedJsonReader& r, IndexMetadata& md) {
  bool has_version = false, has_indexes = false;
  const bool ok = r.object("struct IndexMetadata", [&](const std::string& key) {
    if (key == "version") {
      if (!r.seen(has_version, key)) return false;
      uint64_t v = 0;
      if (!r.read_unsigned(std::numeric_limits<uint32_t>::max(), "u32", v)) return false;
      // The limit passed to read_unsigned makes this narrowing lossless. The version is stored for
      // the caller and not compared with anything here.
      md.version = static_cast<uint32_t>(v);
      return true;
    }
    if (key == "indexes") {
      if (!r.seen(has_indexes, key)) return false;
      return r.array("a sequence", [&](size_t) {
        IndexInfo e;
        if (!read_index_info(r, e)) return false;
        md.indexes.push_back(std::move(e));
        return true;
      });
    }
    r.skip_value();
    return true;
  });
  if (!ok) return false;
  if (!has_version) return r.missing("version");
  if (!has_indexes) return r.missing("indexes");
  return true;
}

bool unsafe_name(std::string_view part) {
  // Such a part would change the directory or cut the file name short once it is put into a path.
  // The explicit length 3 matters: a view built from the bare literal would end before the NUL and
  // leave it out of the set.
  return part.empty() || part == "." || part == ".." ||
         part.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

void note(const fs::Path& path, const EngineError& e) {
  std::fprintf(stderr, "[talvo] cannot read index catalogue %s: %s\n", path.string().c_str(),
               e.display().c_str());
}

}  // namespace

std::expected<IndexMetadata, JsonError> parse_index_metadata(std::string_view text) {
  IndexMetadata md;
  auto ok =
      read_typed_json(text, [&](TypedJsonReader& r) { return read_index_metadata_record(r, md); });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return md;
}

// A missing file means no indexes and gives an empty list. A file that cannot be checked, read or
// parsed is an error, printed and returned, so the caller can tell "none" from "unknown".
Result<std::vector<IndexInfo>> read_index_metadata(const fs::Path& path) {
  auto present = fs::exists(path);
  if (!present) {
    note(path, present.error());
    return fail(present.error());
  }
  if (!*present) return std::vector<IndexInfo>{};
  auto text = fs::read_file(path);
  if (!text) {
    note(path, text.error());
    return fail(text.error());
  }
  auto md = parse_index_metadata(*text);
  if (!md) {
    EngineError e = EngineError::io_invalid_data("corrupt .idx file: " + md.error().display());
    note(path, e);
    return fail(std::move(e));
  }
  // The list is a member of the parsed result, so it would be copied without the explicit move.
  return std::move(md->indexes);
}

std::optional<fs::Path> collection_file_path(const fs::Path& dir, std::string_view collection,
                                             std::string_view ext) {
  // Having no path is not treated as a failure: the persist functions and
  // IndexCatalogueFile::write then do nothing and report success.
  if (dir.empty() || unsafe_name(collection)) return std::nullopt;
  return dir / (std::string(collection) + "." + std::string(ext));
}

IndexCatalogueFile::IndexCatalogueFile(fs::Path dir, std::string collection, bool in_memory) {
  // For an in-memory collection path_ stays empty, and that alone turns write into a no-op.
  if (!in_memory) path_ = collection_file_path(dir, collection, "idx");
}

Result<void> IndexCatalogueFile::write(const std::function<std::vector<IndexInfo>()>& catalogue) {
  if (!path_) return {};
  std::lock_guard lock(write_mu_);
  // The list is gathered while the lock is held. If it were gathered before, two writers could
  // finish in the opposite order and leave the older list on disk.
  const std::vector<IndexInfo> list = catalogue();
  return fs::write_file_durable(*path_, index_metadata_json(list));
}

// ---- Snapshot envelope ------------------------------------------------------------------------

namespace {
// The array has no terminating NUL, so its length has to be given wherever it is used.
constexpr char kMagic[4] = {'T', 'L', 'I', 'X'};
}

// The header is the magic at 0, version at 4, document count at 8, next id at 16, checksum at 24
// and payload length at 28, with the payload following at 36. index_envelope_read uses the same
// offsets, so the two must change together. The checksum covers the payload only.
std::string index_envelope_image(std::string_view payload, uint64_t doc_count_stamp,
                                 uint64_t next_id_stamp) {
  std::string out;
  out.reserve(kIndexEnvelopeBytes + payload.size());
  out.append(kMagic, 4);
  append_le<uint32_t>(out, kIndexEnvelopeVersion);
  append_le<uint64_t>(out, doc_count_stamp);
  append_le<uint64_t>(out, next_id_stamp);
  append_le<uint32_t>(out, crc32_ieee(payload));
  append_le<uint64_t>(out, payload.size());
  out.append(payload);
  return out;
}

Result<void> index_envelope_write(const fs::Path& path, const fs::Path& tmp,
                                  std::string_view payload, uint64_t doc_count_stamp,
                                  uint64_t next_id_stamp, const EncryptionKey* key) {
  const std::string image = index_envelope_image(payload, doc_count_stamp, next_id_stamp);
  return write_index_file(path, tmp, image, key);
}

// The envelope is accepted only if both stamps equal the values the caller expects, which ties the
// snapshot to one state of the collection. The payload is returned as a copy, so it outlives the
// file bytes behind `file`.
std::optional<std::string> index_envelope_read(std::string_view file, uint64_t doc_count_stamp,
                                               uint64_t next_id_stamp) {
  if (file.size() < kIndexEnvelopeBytes) return std::nullopt;
  const char* p = file.data();
  if (!std::equal(kMagic, kMagic + 4, p)) return std::nullopt;
  if (load_le<uint32_t>(p + 4) != kIndexEnvelopeVersion) return std::nullopt;
  if (load_le<uint64_t>(p + 8) != doc_count_stamp) return std::nullopt;
  if (load_le<uint64_t>(p + 16) != next_id_stamp) return std::nullopt;
  const uint32_t crc = load_le<uint32_t>(p + 24);
  const uint64_t len = load_le<uint64_t>(p + 28);
  // Subtracting is deliberate: adding the header size to a damaged length near 2^64 would wrap and
  // pass. The size test at the top keeps the subtraction from going below zero.
  if (len > file.size() - kIndexEnvelopeBytes) return std::nullopt;
  std::string_view payload = file.substr(kIndexEnvelopeBytes, len);
  // This comes last because the checksum can only be computed once the length is known to fit.
  if (crc32_ieee(payload) != crc) return std::nullopt;
  return std::string(payload);
}

// ---- .fidx payload ----------------------------------------------------------------------------

namespace {

// Writes a 4-byte count and 8 bytes per id, so three ids take 28 bytes. Cursor::ids reads this
// form back.
void append_ids(std::string& out, const DocIdSet& ids) {
  append_le<uint32_t>(out, static_cast<uint32_t>(ids.len()));
  for (uint64_t id : ids.ids()) append_le<uint64_t>(out, id);
}

// A forward reader over a payload. Each read tests the remaining bytes first, so pos never passes
// the end and left() cannot wrap. After a failed read pos may already stand behind a length field,
// so callers give up the whole payload and do not retry.
struct Cursor {
  std::string_view bytes;
  size_t pos = 0;
  size_t left() const { return bytes.size() - pos; }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    v = load_le<uint32_t>(bytes.data() + pos);
    pos += 4;
    return true;
  }
  bool u8(uint8_t& v) {
    if (left() < 1) return false;
    v = static_cast<uint8_t>(bytes[pos++]);
    return true;
  }
  bool text(std::string& out) {
    uint32_t n = 0;
    if (!u32(n) || left() < n) return false;
    std::string_view s = bytes.substr(pos, n);
    // Field names must be valid UTF-8; otherwise the read fails and the snapshot is rejected.
    if (!is_valid_utf8(s)) return false;
    out.assign(s);
    pos += n;
    return true;
  }
  // Reads an id count and its ids; false when they run past the end.
  bool ids(std::vector<uint64_t>& out) {
    uint32_t n = 0;
    // Comparing by division avoids a product that could overflow. It also runs before the resize,
    // so a damaged count cannot ask for more memory than the payload has bytes to fill.
    if (!u32(n) || left() / 8 < n) return false;
    out.resize(n);
    for (uint32_t i = 0; i < n; ++i) out[i] = load_le<uint64_t>(bytes.data() + pos + 8 * i);
    pos += 8 * size_t{n};
    return true;
  }
  bool key(IndexValue& out) {
    // Keys carry no length of their own here: the decoder works on its own reader, and its end
    // position is taken over only on success.
    ByteReader r{bytes, pos};
    auto v = IndexValue::decode(r);
    if (!v) return false;
    pos = r.pos;
    out = std::move(*v);
    return true;
  }
};

}  // namespace

// Each index is written as its name, a unique byte, an entry count and then the entries, each a
// key followed by its ids. decode_field_snapshot reads exactly this sequence.
std::string encode_field_snapshot(std::span<const FieldIndex* const> indexes) {
  std::string out;
  append_le<uint32_t>(out, static_cast<uint32_t>(indexes.size()));
  for (const FieldIndex* index : indexes) {
    append_le<uint32_t>(out, static_cast<uint32_t>(index->field().size()));
    out += index->field();
    out.push_back(index->unique() ? 1 : 0);
    // The place of the count is kept as an offset because `out` may reallocate while entries are
    // added. The zero written here is replaced once the entries have been counted.
    const size_t count_at = out.size();
    append_le<uint32_t>(out, 0);
    uint32_t count = 0;
    // An index in another mode appears with its name, its flag and a count of 0. Its entries are
    // saved by persist_mapped_field_indexes.
    if (index->mode() == IndexMode::Paged) {
      for (const IndexEntry& e : index->entries()) {
        if (e.ids.empty()) continue;  // emptied entries kept in place are not written
        e.key.encode(out);
        append_ids(out, e.ids);
        ++count;
      }
    }
    store_le<uint32_t>(out.data() + count_at, count);
  }
  return out;
}

std::optional<std::vector<FieldIndex>> decode_field_snapshot(std::string_view payload) {
  Cursor c{payload};
  uint32_t index_count = 0;
  if (!c.u32(index_count)) return std::nullopt;
  std::vector<FieldIndex> out;
  std::vector<uint64_t> ids;
  // The count is not used to reserve memory. One that is too large simply runs into a failed read,
  // which discards everything decoded so far.
  for (uint32_t i = 0; i < index_count; ++i) {
    std::string field;
    uint8_t unique = 0;
    uint32_t entry_count = 0;
    // The 5 bytes are the unique flag and the entry count that follow the name.
    if (!c.text(field) || c.left() < 5 || !c.u8(unique) || !c.u32(entry_count)) return std::nullopt;
    std::vector<std::pair<IndexValue, uint64_t>> pairs;
    bool sorted = true;
    for (uint32_t e = 0; e < entry_count; ++e) {
      IndexValue key;
      if (!c.key(key) || !c.ids(ids)) return std::nullopt;
      // Only the neighbour has to be compared, and equal keys still count as sorted. Entries are
      // flattened into one pair per id, so a key with ids 3 and 7 becomes two pairs, and an entry
      // without ids adds none.
      if (!pairs.empty() && IndexValue::compare(pairs.back().first, key) > 0) sorted = false;
      for (uint64_t id : ids) pairs.emplace_back(key, id);
    }
    // A Paged index must hold its entries in key order; a snapshot that does not is put in
    // order rather than searched wrongly.
    if (!sorted) {
      // A stable sort keeps the ids of equal keys in the order the file had them.
      std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        return IndexValue::compare(a.first, b.first) < 0;
      });
    }
    FieldIndex index = FieldIndex::create_paged(std::move(field), unique != 0);
    // bulk_load takes the pairs in one go, which is why they have to be in key order by this
    // point.
    index.bulk_load(std::move(pairs));
    out.push_back(std::move(index));
  }
  return out;
}

void drop_unwritten_index_file(const Result<void>& written, const fs::Path& path) {
  // An earlier snapshot left in place could be taken for the current one, since an update changes
  // neither stamp. The result of the removal is ignored because the write error is what gets
  // reported.
  if (!written && !path.empty()) (void)fs::remove_if_exists(path);
}

namespace {

// `drop_unwritten_index_file`, then the write's error naming the file.
Result<void> drop_if_unwritten(Result<void> written, const fs::Path& path) {
  drop_unwritten_index_file(written, path);
  if (!written) return fail(name_file(written.error(), path));
  return {};
}

// Keeps the first failure of several writes.
void keep_first(Result<void>& first, Result<void> r) {
  // Later failures are dropped, and so are successes: `first` changes only while it still holds a
  // success.
  if (!r && first) first = std::move(r);
}

}  // namespace

Result<void> persist_field_snapshot(const fs::Path& dir, std::string_view collection,
                                    std::span<const FieldIndex* const> indexes,
                                    uint64_t doc_count_stamp, uint64_t next_id_stamp,
                                    const EncryptionKey* key) {
  auto path = collection_file_path(dir, collection, "fidx");
  // The composite snapshot of the same collection uses this temporary name too, so the two writes
  // have to run one after the other.
  auto tmp = collection_file_path(dir, collection, "tmp");
  if (!path || !tmp) return {};
  std::vector<const FieldIndex*> selected;
  for (const FieldIndex* index : indexes)
    if (!index->staging()) selected.push_back(index);
  // With nothing selected no payload is encoded: the file is removed instead of being rewritten
  // with a count of zero.
  if (selected.empty()) {
    (void)fs::remove(*path);
    return {};
  }
  const std::string payload = encode_field_snapshot(selected);
  return drop_if_unwritten(
      index_envelope_write(*path, *tmp, payload, doc_count_stamp, next_id_stamp, key), *path);
}

namespace {

// The checked payload of a snapshot file, or nothing when it must not be used.
std::optional<std::string> load_snapshot_payload(const fs::Path& path,
                                                 const SnapshotExpectation& expect,
                                                 const EncryptionKey* key) {
  // A replay may have applied updates, which leave both stamps as they were; records the
  // store lost may have been replaced by as many others.
  if (!expect.trusts_saved_indexes()) return std::nullopt;
  // A file that cannot be loaded gives the same empty result as one with wrong stamps or a bad
  // checksum, so the caller learns only that there is no snapshot to use.
  auto file = IndexFileBytes::load(path, key);
  if (!file) return std::nullopt;
  return index_envelope_read(file->view(), expect.doc_count, expect.next_id);
}

}  // namespace

std::optional<std::vector<FieldIndex>> load_field_indexes(const fs::Path& path,
                                                          const SnapshotExpectation& expect,
                                                          const EncryptionKey* key) {
  // Loading is all or nothing: a single unreadable entry drops every index in the file.
  auto payload = load_snapshot_payload(path, expect, key);
  if (!payload) return std::nullopt;
  return decode_field_snapshot(*payload);
}

// ---- .cidx payload ----------------------------------------------------------------------------

std::string encode_composite_snapshot(std::span<const CompositeIndex* const> indexes) {
  std::string out;
  append_le<uint32_t>(out, static_cast<uint32_t>(indexes.size()));
  for (const CompositeIndex* index : indexes) {
    append_le<uint32_t>(out, static_cast<uint32_t>(index->fields().size()));
    for (const std::string& f : index->fields()) {
      append_le<uint32_t>(out, static_cast<uint32_t>(f.size()));
      out += f;
    }
    const bool resident = index->mode() == CompositeMode::Resident;
    // The count can be written up front because no entry is skipped here, unlike in the field
    // snapshot. An index that is not Resident gets a count of 0 and only its field names;
    // persist_mapped_composite_indexes saves its entries.
    append_le<uint32_t>(out, resident ? static_cast<uint32_t>(index->resident().size()) : 0);
    if (!resident) continue;
    for (const auto& [tuple, ids] : index->resident()) {
      // The values of a tuple follow each other without a count. The reader takes as many as there
      // are fields, so each tuple must have one value per field.
      for (const IndexValue& v : tuple) v.encode(out);
      append_ids(out, ids);
    }
  }
  return out;
}

// Reads what encode_composite_snapshot writes, with the same all-or-nothing rule as
// decode_field_snapshot. Bytes left after the last index are not looked at.
std::optional<std::vector<CompositeIndex>> decode_composite_snapshot(std::string_view payload) {
  Cursor c{payload};
  uint32_t index_count = 0;
  if (!c.u32(index_count)) return std::nullopt;
  std::vector<CompositeIndex> out;
  std::vector<uint64_t> ids;
  for (uint32_t i = 0; i < index_count; ++i) {
    uint32_t field_count = 0;
    if (!c.u32(field_count)) return std::nullopt;
    std::vector<std::string> fields;
    for (uint32_t f = 0; f < field_count; ++f) {
      std::string name;
      if (!c.text(name)) return std::nullopt;
      fields.push_back(std::move(name));
    }
    uint32_t entry_count = 0;
    if (!c.u32(entry_count)) return std::nullopt;
    CompositeMap map;
    for (uint32_t e = 0; e < entry_count; ++e) {
      KeyTuple tuple;
      // Reserving by this count is bounded: that many names have already been read, each taking at
      // least 4 bytes of the payload.
      tuple.reserve(field_count);
      for (uint32_t f = 0; f < field_count; ++f) {
        IndexValue v;
        if (!c.key(v)) return std::nullopt;
        tuple.push_back(std::move(v));
      }
      if (!c.ids(ids)) return std::nullopt;
      // from_sorted is given ascending ids without repeats whatever the file held: 7, 3, 7 becomes
      // 3, 7.
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      DocIdSet set = DocIdSet::from_sorted(ids);
      // If a tuple occurs twice, the later entry replaces the earlier one and their ids are not
      // merged.
      map.insert_or_assign(std::move(tuple), std::move(set));
    }
    // Every decoded index comes back as Resident, including one that was written without entries.
    out.push_back(CompositeIndex::create_resident(std::move(fields), std::move(map)));
  }
  return out;
}

Result<void> persist_composite_snapshot(const fs::Path& dir, std::string_view collection,
                                        std::span<const CompositeIndex* const> indexes,
                                        uint64_t doc_count_stamp, uint64_t next_id_stamp,
                                        const EncryptionKey* key) {
  auto path = collection_file_path(dir, collection, "cidx");
  auto tmp = collection_file_path(dir, collection, "tmp");
  if (!path || !tmp) return {};
  // All given indexes are encoded, with no staging filter as for field indexes, so the file is
  // removed only when the list itself is empty.
  if (indexes.empty()) {
    (void)fs::remove(*path);
    return {};
  }
  const std::string payload = encode_composite_snapshot(indexes);
  return drop_if_unwritten(
      index_envelope_write(*path, *tmp, payload, doc_count_stamp, next_id_stamp, key), *path);
}

std::optional<std::vector<CompositeIndex>> load_composite_indexes(const fs::Path& path,
                                                                  const SnapshotExpectation& expect,
                                                                  const EncryptionKey* key) {
  auto payload = load_snapshot_payload(path, expect, key);
  if (!payload) return std::nullopt;
  return decode_composite_snapshot(*payload);
}

Result<void> persist_mapped_composite_indexes(std::span<CompositeIndex* const> indexes) {
  // This starts as a success. The loop goes on after a failure, so one index that cannot be
  // written does not keep the others from being saved.
  Result<void> first;
  for (CompositeIndex* index : indexes)
    if (index->mode() != CompositeMode::Resident)
      keep_first(first, drop_if_unwritten(index->persist_mapped(), index->path()));
  return first;
}

Result<void> persist_mapped_geo_indexes(std::span<GeoIndex* const> indexes) {
  Result<void> first;
  // Indexes without a path live in memory alone and are passed over. After a failed save the index
  // still has no base or is still dirty, so the next call tries the write again.
  for (GeoIndex* index : indexes)
    if (index->path) keep_first(first, drop_if_unwritten(geo_index_save(*index), *index->path));
  return first;
}

Result<void> persist_mapped_field_indexes(std::span<FieldIndex* const> indexes) {
  Result<void> first;
  // Paged indexes are left out because their entries travel in the shared .fidx snapshot.
  for (FieldIndex* index : indexes)
    if (index->mode() != IndexMode::Paged && !index->staging())
      keep_first(first, drop_if_unwritten(index->persist_mapped(), index->path()));
  return first;
}

}  // namespace talvo
