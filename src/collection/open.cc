// Collection open: storage options, record store, log replay, the id counter, and the loading or
// rebuilding of every index of the catalogue. Saved index files the open does not trust (the log
// changed the store, or the store's open cut or skipped records) are removed with the record of
// saved files before the record file is cut or the log emptied, and every index is rebuilt from
// the store. A file the last checkpoint did not vouch for (collection/saved_files.h) is never
// taken as it is.
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <unordered_map>

#include "collection/collection.h"
#include "collection/open_steps.h"
#include "collection/saved_files.h"
#include "index/mmap_composite_index.h"
#include "index/mmap_field_index.h"
#include "query/path.h"
#include "query/query.h"
#include "util/bytes.h"
#include "util/pool.h"
#include "util/strings.h"

namespace talvo {

// ---- Small steps --------------------------------------------------------------------------

bool is_plain_collection_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_new_collection_name(std::string_view name) {
  return is_plain_collection_name(name) && !name.starts_with('_') &&
         name.find('.') == std::string_view::npos;
}

Result<bool> collection_files_present(const fs::Path& dir, std::string_view name) {
  if (!is_plain_collection_name(name)) return false;
  for (std::string_view ext : {"wal", "bdat", "btree", "dat"}) {
    auto present = fs::exists(dir / fmt::format("{}.{}", name, ext));
    if (!present) return fail(present.error());
    if (*present) return true;
  }
  return false;
}

Result<void> check_collection_name(const fs::Path& dir, std::string_view name) {
  if (!is_plain_collection_name(name)) return fail(EngineError::CollectionNotFound{std::string(name)});
  if (is_new_collection_name(name)) return {};
  auto present = collection_files_present(dir, name);
  if (!present) return fail(present.error());
  if (*present) return {};
  const std::string_view why =
      name.starts_with('_')
          ? "a new collection's name may not start with '_', as the database's own files do"
          : "a new collection's name may not contain '.', which separates a collection's name "
            "from its index fields in file names";
  return fail(EngineError::InvalidName{"collection", std::string(name), std::string(why)});
}

namespace {

// A store write of the open that failed (a replay record, the flush after the replay): the
// file's error, saying that the log stays.
EngineError kept_log_error(const BTreeStore& store, EngineError e) {
  const auto* io = e.get_if<EngineError::Io>();
  if (io == nullptr) return e;
  return IoError::with_message(
      io->error.kind(),
      fmt::format("{}; collection '{}' cannot apply its write-ahead log, which is kept for the "
                  "next open",
                  io->error.display(), store.name()));
}

}  // namespace

Result<uint64_t> wal_replay_into_store(std::span<const WalEntry> entries, BTreeStore& store,
                                       const std::unordered_set<uint64_t>& committed,
                                       uint64_t checkpoint_gsn, bool* ended) {
  uint64_t applied = 0;
  if (ended != nullptr && *ended) return applied;
  for (const WalEntry& e : entries) {
    const WalOp& op = e.op;
    if (op.kind == WalOpKind::Mark) continue;  // says which commits are whole; changes nothing
    if (op.tx_id == kWalVoidTxId) continue;  // taken back after its write failed
    if (e.gsn != 0 && e.gsn <= checkpoint_gsn) continue;
    if (op.tx_id != 0 && !committed.contains(op.tx_id)) {
      if (ended == nullptr) continue;
      *ended = true;
      break;
    }
    Result<void> r;
    if (op.kind == WalOpKind::Delete) {
      r = store.remove(op.doc_id);
    } else {
      auto record = store.encode(op.doc);
      if (!record) {
        return fail(EngineError::io_invalid_data(
            fmt::format("{}: logged document {} cannot be stored ({}); the log is kept",
                        store.name(), op.doc_id, record.error().display())));
      }
      r = store.put(op.doc_id, std::move(*record));
    }
    // The first write the store cannot make ends the replay; the log stays as it is, so an
    // open with room replays it whole.
    if (!r) return fail(kept_log_error(store, r.error()));
    ++applied;
  }
  return applied;
}

std::vector<TtlSpec> collect_ttl_specs(std::span<const IndexInfo> catalogue) {
  std::vector<TtlSpec> out;
  for (const IndexInfo& info : catalogue) {
    if (info.index_type != "ttl" || !info.expire_after_seconds || info.fields.empty()) continue;
    out.push_back({info.fields.front(), *info.expire_after_seconds});
  }
  return out;
}

std::optional<uint64_t> stored_document_id(const JsonValue& doc) {
  const JsonValue* id = doc.get("_id");
  if (id == nullptr || !id->is_number()) return std::nullopt;
  const NumberString text = id->number_text();
  return parse_unsigned(text);
}

fs::Path replay_checkpoint_path(const fs::Path& dir, std::string_view collection) {
  return dir / (std::string(collection) + ".ckpt");
}

bool rotated_logs_left(const fs::Path& live) {
  for (const auto& [number, path] : wal_list_rotated(live)) {
    auto size = fs::file_size(path);
    if (!size || *size > 0) return true;
  }
  return false;
}

Result<std::optional<uint64_t>> read_replay_checkpoint(const fs::Path& path) {
  auto present = fs::exists(path);
  if (!present) return fail(present.error());
  if (!*present) return std::optional<uint64_t>();
  auto bytes = fs::read_file(path);
  if (!bytes) return fail(bytes.error());
  const std::string& b = *bytes;
  if (b.size() != kCheckpointBytes || std::string_view(b).substr(0, 4) != kCheckpointMagic ||
      load_le<uint16_t>(b.data() + 4) != 1 ||
      load_le<uint32_t>(b.data() + 16) != crc32_ieee(b.data(), 16)) {
    // Replaying every rotated log instead could undo later changes: refuse, and say how to
    // choose that knowingly.
    return fail(EngineError::io_invalid_data(
        fmt::format("replay checkpoint {} is damaged; remove it to replay every rotated log again",
                    path.string())));
  }
  return std::optional<uint64_t>(load_le<uint64_t>(b.data() + 8));
}

Result<void> write_replay_checkpoint(const fs::Path& path, uint64_t gsn) {
  std::string b(kCheckpointMagic);
  append_le<uint16_t>(b, 1);
  append_le<uint16_t>(b, 0);
  append_le<uint64_t>(b, gsn);
  append_le<uint32_t>(b, crc32_ieee(b.data(), b.size()));
  return fs::write_file_durable(path, b);
}

namespace {

// ---- Rebuild walk -------------------------------------------------------------------------

using KeyPairs = std::vector<std::pair<IndexValue, uint64_t>>;

// What one walk over the stored documents must fill.
struct RebuildTargets {
  // Field rebuilds by their keys: (key, id) pairs. `by_store_key`: the memory layout's rebuild,
  // which files the id the document is stored under; else the document's own "_id".
  struct Field {
    FieldIndex* index;
    bool by_store_key;
    // Unsorted runs of (key, id) pairs, one per worker of the walk.
    std::vector<KeyPairs> runs;
  };
  std::vector<Field> fields;
  std::vector<CompositeIndex*> composites;
  std::vector<std::pair<const std::string*, GeoIndex*>> geos;

  bool empty() const { return fields.empty() && composites.empty() && geos.empty(); }
};

// What one stored document gives a rebuild: its "_id" and its key per field index (`keys` holds
// one slot per field), and the decoded document when `doc` is given. False when the document
// does not decode: it contributes nothing. Without `doc`, binary bytes are only checked and the
// keys read in place; a full decode is made for legacy JSON text.
bool read_for_rebuild(std::string_view bytes, const RebuildTargets& t, std::optional<uint64_t>& id,
                      std::span<std::optional<IndexValue>> keys, JsonValue* doc) {
  const size_t nf = t.fields.size();
  const bool binary = !bytes.empty() && bytes[0] != '{' && bytes[0] != '[';
  if (binary && doc == nullptr) {
    if (!document_decodes(bytes)) return false;
    id = stored_record_id(bytes);
    for (size_t f = 0; f < nf; ++f) {
      keys[f] = raw_index_value_at_path(bytes, t.fields[f].index->field());
    }
    return true;
  }
  Result<JsonValue> decoded = decode_document(bytes);
  if (!decoded) return false;
  id = stored_document_id(*decoded);
  for (size_t f = 0; f < nf; ++f)
    keys[f] = FieldIndex::key_of(*decoded, t.fields[f].index->field());
  if (doc != nullptr) *doc = std::move(*decoded);
  return true;
}

// Files one document's keys as (key, id) pairs of its field rebuilds.
void add_pairs(const RebuildTargets& t, uint64_t store_id, const std::optional<uint64_t>& id,
               std::span<std::optional<IndexValue>> keys, std::span<KeyPairs> out) {
  for (size_t f = 0; f < keys.size(); ++f) {
    if (!keys[f]) continue;
    if (t.fields[f].by_store_key) {
      out[f].emplace_back(std::move(*keys[f]), store_id);
    } else if (id) {
      out[f].emplace_back(std::move(*keys[f]), *id);
    }
  }
}

// Field rebuilds alone need no document order (their pairs are sorted afterwards), so the walk
// is one parallel pass in which each worker collects its own pairs.
void walk_fields_only(const BTreeStore& store, RebuildTargets& t) {
  const size_t nf = t.fields.size();
  struct Worker {
    std::vector<KeyPairs> pairs;
    std::vector<std::optional<IndexValue>> keys;
  };
  tbb::enumerable_thread_specific<Worker> workers([nf] {
    return Worker{std::vector<KeyPairs>(nf), std::vector<std::optional<IndexValue>>(nf)};
  });
  store.peek_all_parallel([&](uint64_t store_id, std::string_view bytes) {
    Worker& w = workers.local();
    std::optional<uint64_t> id;
    if (read_for_rebuild(bytes, t, id, w.keys, nullptr))
      add_pairs(t, store_id, id, w.keys, w.pairs);
  });
  for (Worker& w : workers) {
    for (size_t f = 0; f < nf; ++f) t.fields[f].runs.push_back(std::move(w.pairs[f]));
  }
}

// One walk over every stored document. With composite or geo rebuilds, a chunk of ids at a time:
// reading and decoding run on the work arena, and those indexes are filled on the calling thread
// in ascending id order. Documents that are gone, unreadable or do not decode contribute nothing.
void walk_for_rebuild(const BTreeStore& store, RebuildTargets& t) {
  if (t.composites.empty() && t.geos.empty()) {
    walk_fields_only(store, t);
    return;
  }
  const std::vector<uint64_t> ids = store.list_ids();
  constexpr size_t kChunk = 16384;
  const size_t nf = t.fields.size();
  std::vector<uint8_t> ok;
  std::vector<std::optional<uint64_t>> doc_ids;
  std::vector<std::optional<IndexValue>> keys;  // position * nf + field
  std::vector<JsonValue> docs;
  std::vector<KeyPairs> pairs(nf);
  for (size_t start = 0; start < ids.size(); start += kChunk) {
    const size_t n = std::min(kChunk, ids.size() - start);
    ok.assign(n, 0);
    doc_ids.assign(n, std::nullopt);
    keys.assign(n * nf, std::nullopt);
    docs.assign(n, JsonValue());
    const std::span<const uint64_t> chunk(ids.data() + start, n);
    run_on_pool([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
        store.peek_many(chunk.subspan(r.begin(), r.size()), [&](size_t k, std::string_view bytes) {
          const size_t i = r.begin() + k;
          ok[i] =
              read_for_rebuild(bytes, t, doc_ids[i], std::span(keys).subspan(i * nf, nf), &docs[i]);
        });
      });
    });
    for (size_t i = 0; i < n; ++i) {
      if (!ok[i]) continue;
      const std::optional<uint64_t>& id = doc_ids[i];
      add_pairs(t, chunk[i], id, std::span(keys).subspan(i * nf, nf), pairs);
      if (!id) continue;
      for (CompositeIndex* index : t.composites) index->insert_doc(*id, docs[i]);
      for (auto& [field, index] : t.geos) {
        geo_index_insert(*index, *id, get_object_path(docs[i], *field));
      }
    }
  }
  for (size_t f = 0; f < nf; ++f) t.fields[f].runs.push_back(std::move(pairs[f]));
}

// Key order, then id order: what inserting the documents one by one in id order gives.
bool pair_less(const std::pair<IndexValue, uint64_t>& a, const std::pair<IndexValue, uint64_t>& b) {
  const auto c = IndexValue::compare(a.first, b.first);
  return c != 0 ? c < 0 : a.second < b.second;
}

// Few distinct keys (a status, an age, a city) are the common case: the pairs are grouped by key
// through a hash table, the distinct keys sorted, and each group's ids sorted, far fewer
// comparisons than sorting every pair. Nothing (the runs untouched) past kMaxGroups keys.
std::optional<KeyPairs> sort_by_groups(std::vector<KeyPairs>& runs, size_t total) {
  constexpr size_t kMaxGroups = 4096;
  struct Equal {
    bool operator()(const IndexValue& a, const IndexValue& b) const {
      return IndexValue::compare(a, b) == 0;
    }
  };
  // Equal keys (Int 1 and Float 1.0) hash alike, so they share a group.
  std::unordered_map<IndexValue, uint32_t, IndexValueHash, Equal> group_of;
  std::vector<uint32_t> group(total);  // per pair, in run order
  size_t k = 0;
  for (const KeyPairs& r : runs) {
    for (const auto& [key, id] : r) {
      const auto [it, fresh] = group_of.try_emplace(key, static_cast<uint32_t>(group_of.size()));
      if (fresh && group_of.size() > kMaxGroups) return std::nullopt;
      group[k++] = it->second;
    }
  }
  std::vector<std::pair<const IndexValue*, uint32_t>> keys;
  keys.reserve(group_of.size());
  for (const auto& [key, g] : group_of) keys.emplace_back(&key, g);
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return IndexValue::compare(*a.first, *b.first) < 0;
  });
  // Each group's place in the output: the groups in key order, each as long as its count.
  std::vector<size_t> start(keys.size() + 1, 0);
  for (uint32_t g : group) ++start[g + 1];
  std::vector<size_t> place(keys.size());
  size_t at = 0;
  for (const auto& [key, g] : keys) {
    place[g] = at;
    at += start[g + 1];
  }
  KeyPairs out(total);
  std::vector<size_t> bounds;  // where each group starts in `out`, in key order
  bounds.reserve(keys.size() + 1);
  for (const auto& [key, g] : keys) bounds.push_back(place[g]);
  bounds.push_back(total);
  k = 0;
  for (KeyPairs& r : runs) {
    for (auto& pair : r) out[place[group[k++]]++] = std::move(pair);
    KeyPairs().swap(r);
  }
  run_on_pool([&] {
    tbb::parallel_for(size_t{0}, bounds.size() - 1, [&](size_t i) {
      std::sort(out.begin() + static_cast<std::ptrdiff_t>(bounds[i]),
                out.begin() + static_cast<std::ptrdiff_t>(bounds[i + 1]),
                [](const auto& a, const auto& b) { return a.second < b.second; });
    });
  });
  return out;
}

// The runs as one list in that order.
KeyPairs sort_runs(std::vector<KeyPairs> runs) {
  size_t total = 0;
  for (const KeyPairs& r : runs) total += r.size();
  if (auto grouped = sort_by_groups(runs, total)) return std::move(*grouped);
  KeyPairs pairs;
  pairs.reserve(total);
  for (KeyPairs& r : runs) {
    std::move(r.begin(), r.end(), std::back_inserter(pairs));
    KeyPairs().swap(r);
  }
  run_on_pool([&] { tbb::parallel_sort(pairs.begin(), pairs.end(), pair_less); });
  return pairs;
}

// A disk-first field index from its sorted pairs: its `.mfidx` written straight from them and
// mapped. When the file cannot be written, the index is kept in memory (a later save writes it)
// and the older file is removed.
FieldIndex build_disk_first_field(const FieldIndex& empty, const KeyPairs& pairs,
                                  const EncryptionKeyPtr& key) {
  const fs::Path& path = empty.path();
  if (!path.empty()) {
    Result<void> written;
    MfidxWriter writer(empty.field(), empty.unique());
    std::vector<uint64_t> run;
    for (size_t i = 0; i < pairs.size() && written;) {
      size_t j = i;
      run.clear();
      while (j < pairs.size() && IndexValue::compare(pairs[i].first, pairs[j].first) == 0) {
        if (run.empty() || run.back() != pairs[j].second) run.push_back(pairs[j].second);
        ++j;
      }
      written = writer.add(pairs[i].first, run);
      i = j;
    }
    if (written) {
      auto image = writer.finish();
      written = image ? write_index_file(path, mfidx_tmp_path(path), *image, key.get())
                      : Result<void>(fail(image.error()));
    }
    if (written) {
      if (auto mapped = FieldIndex::open_mapped(path, key)) return std::move(*mapped);
    }
    (void)fs::remove_if_exists(path);  // neither written nor usable: not to be trusted later
  }
  FieldIndex index = FieldIndex::create(empty.field(), empty.unique(), path, key);
  for (const auto& [k, id] : pairs) index.insert_key(id, k);
  return index;
}

// ---- Index loading ------------------------------------------------------------------------

bool is_field_entry(const IndexInfo& info) {
  return (info.index_type == "field" || info.index_type == "unique") && !info.fields.empty();
}

}  // namespace

namespace {

// The disk-first `.mfidx` file of a field entry, when its name can be made.
std::optional<fs::Path> field_index_file(const fs::Path& dir, std::string_view name,
                                         const IndexInfo& info) {
  const std::vector<std::string> one{info.fields.front()};
  return index_file_path(dir, name, one, "mfidx");
}

}  // namespace

std::vector<std::optional<Result<FieldIndex>>> open_field_index_files(
    const fs::Path& dir, std::string_view name, std::span<const IndexInfo> catalogue,
    const EncryptionKeyPtr& key) {
  std::vector<std::optional<fs::Path>> paths;
  for (const IndexInfo& info : catalogue) {
    if (is_field_entry(info)) paths.push_back(field_index_file(dir, name, info));
  }
  std::vector<std::optional<Result<FieldIndex>>> opened(paths.size());
  run_on_pool([&] {
    tbb::parallel_for(size_t{0}, paths.size(), [&](size_t i) {
      if (paths[i]) opened[i].emplace(FieldIndex::open_mapped(*paths[i], key));
    });
  });
  return opened;
}

LoadedIndexes load_indexes(const IndexLoad& in) {
  LoadedIndexes out;
  if (in.catalogue.empty()) return out;
  const bool disk_first = in.store.disk_first();
  const bool trust_files = disk_first && in.expect.trusts_saved_indexes();

  // Field and unique indexes. Memory layout: the `.fidx` snapshot whole, else Paged rebuilds.
  // Disk-first: per entry its `.mfidx`, used only when it is this entry's file.
  std::vector<std::string> paged_rebuilds;  // memory layout: field paths to rebuild
  bool fidx_loaded = false;
  // A file is taken only where the last checkpoint vouched for it.
  const auto vouched = [&](const std::optional<fs::Path>& path) {
    return path && in.saved.vouches_for(*path);
  };
  if (!disk_first) {
    if (auto path = collection_file_path(in.dir, in.name, "fidx"); vouched(path)) {
      if (auto loaded = load_field_indexes(*path, in.expect, in.key.get())) {
        fidx_loaded = true;
        for (FieldIndex& index : *loaded) {
          std::string field = index.field();
          out.fields.insert_or_assign(std::move(field), std::move(index));
        }
      }
    }
  }
  // Disk-first, trusted: the `.mfidx` files are opened side by side first. Each open checks its
  // whole entry table and id lists, which is most of a clean open's time for a large collection.
  std::vector<const IndexInfo*> field_entries;
  for (const IndexInfo& info : in.catalogue) {
    if (is_field_entry(info) && !fidx_loaded) field_entries.push_back(&info);
  }
  std::vector<std::optional<fs::Path>> field_paths(field_entries.size());
  std::vector<std::optional<Result<FieldIndex>>> opened_fields(field_entries.size());
  if (disk_first) {
    for (size_t i = 0; i < field_entries.size(); ++i) {
      field_paths[i] = field_index_file(in.dir, in.name, *field_entries[i]);
      // What a crash left of a write of the file (a build's, a checkpoint's): never read.
      if (field_paths[i]) {
        (void)fs::remove_if_exists(mfidx_tmp_path(*field_paths[i]));
        (void)fs::remove_if_exists(mfidx_checkpoint_tmp_path(*field_paths[i]));
      }
    }
    if (trust_files && in.opened_fields != nullptr &&
        in.opened_fields->size() == field_entries.size()) {
      opened_fields = std::move(*in.opened_fields);
    } else if (trust_files) {
      opened_fields = open_field_index_files(in.dir, in.name, in.catalogue, in.key);
    }
  }
  for (size_t i = 0; i < field_entries.size(); ++i) {
    const IndexInfo& info = *field_entries[i];
    const std::string& field = info.fields.front();
    if (!disk_first) {
      out.fields.insert_or_assign(field, FieldIndex::create_paged(field, info.unique));
      continue;
    }
    const std::optional<fs::Path>& path = field_paths[i];
    if (opened_fields[i] && vouched(path)) {
      Result<FieldIndex>& mapped = *opened_fields[i];
      if (!mapped) report_index_file_refused(*path, mapped.error());
      // File names of collections and fields can coincide: use only this entry's own file.
      if (mapped && mapped->field() == field && mapped->unique() == info.unique) {
        out.fields.insert_or_assign(field, std::move(*mapped));
        continue;
      }
    }
    out.fields.insert_or_assign(
        field, FieldIndex::create(field, info.unique, path.value_or(fs::Path()), in.key));
  }

  // Composite indexes. Memory layout: the `.cidx` snapshot, else Resident rebuilds.
  bool cidx_loaded = false;
  if (!disk_first) {
    if (auto path = collection_file_path(in.dir, in.name, "cidx"); vouched(path)) {
      if (auto loaded = load_composite_indexes(*path, in.expect, in.key.get())) {
        cidx_loaded = true;
        for (CompositeIndex& index : *loaded) out.composites.push_back(std::move(index));
      }
    }
  }
  for (const IndexInfo& info : in.catalogue) {
    if (info.index_type != "composite" || info.fields.empty() || cidx_loaded) continue;
    if (!disk_first) {
      out.composites.push_back(CompositeIndex::create_resident(info.fields, {}));
      continue;
    }
    const auto path = index_file_path(in.dir, in.name, info.fields, "mcidx");
    // What a crash left of a write of the file (a build's, a checkpoint's): never read.
    if (path) {
      (void)fs::remove_if_exists(mcidx_tmp_path(*path));
      (void)fs::remove_if_exists(mcidx_checkpoint_tmp_path(*path));
    }
    if (trust_files && vouched(path)) {
      auto mapped = CompositeIndex::open_mapped(*path, in.key);
      if (!mapped) report_index_file_refused(*path, mapped.error());
      if (mapped && mapped->header_fields() == info.fields) {
        out.composites.push_back(std::move(*mapped));
        continue;
      }
    }
    out.composites.push_back(
        CompositeIndex::create(info.fields, path.value_or(fs::Path()), in.key));
  }

  // Geo indexes: disk-first from their files when trusted (the file names its field), else
  // rebuilt; the memory layout always rebuilds and keeps no file.
  for (const IndexInfo& info : in.catalogue) {
    if (info.index_type != "geo" || info.fields.empty()) continue;
    const std::string& field = info.fields.front();
    const auto path = disk_first ? geo_index_path(in.dir, in.name, field) : std::nullopt;
    if (trust_files && vouched(path)) {
      auto opened = geo_index_open(*path, field, in.key);
      if (opened) {
        out.geo.insert_or_assign(field, std::move(*opened));
        continue;
      }
      report_index_file_refused(*path, opened.error());
    }
    GeoIndex fresh = path ? geo_index_new(*path, field, in.key) : geo_index_empty();
    fresh.field = field;
    out.geo.insert_or_assign(field, std::move(fresh));
  }

  // What the walk must fill: every index above that did not come from a file.
  RebuildTargets targets;
  for (auto& [field, index] : out.fields) {
    if (fidx_loaded) break;
    if (index.mode() == IndexMode::Paged) {
      targets.fields.push_back({&index, true, {}});
    } else if (index.mode() == IndexMode::Memory) {
      targets.fields.push_back({&index, false, {}});
    }
  }
  for (CompositeIndex& index : out.composites) {
    const bool rebuilt = disk_first ? index.mode() == CompositeMode::Memory : !cidx_loaded;
    if (rebuilt) targets.composites.push_back(&index);
  }
  for (auto& [field, index] : out.geo) {
    if (!index.has_base) targets.geos.push_back({&field, &index});
  }
  if (targets.empty()) return out;

  walk_for_rebuild(in.store, targets);

  for (RebuildTargets::Field& f : targets.fields) {
    KeyPairs pairs = sort_runs(std::move(f.runs));
    if (f.by_store_key) {
      f.index->bulk_load(std::move(pairs));
    } else {
      *f.index = build_disk_first_field(*f.index, pairs, in.key);
    }
  }
  for (CompositeIndex* index : targets.composites) {
    if (disk_first) drop_unwritten_index_file(index->persist_mapped(), index->path());
  }
  for (auto& [field, index] : targets.geos) {
    if (index->path) drop_unwritten_index_file(geo_index_save(*index), *index->path);
  }
  return out;
}

// ---- Saved indexes the open stops trusting ------------------------------------------------

std::vector<fs::Path> saved_index_files(const fs::Path& dir, std::string_view name,
                                        std::span<const IndexInfo> catalogue) {
  std::vector<fs::Path> out;
  const auto add = [&out](std::optional<fs::Path> path) {
    if (path) out.push_back(std::move(*path));
  };
  add(collection_file_path(dir, name, "fidx"));
  add(collection_file_path(dir, name, "cidx"));
  for (const IndexInfo& info : catalogue) {
    if (info.index_type == "text") {
      add(collection_file_path(dir, name, "mtidx"));
    } else if (info.fields.empty()) {
      continue;
    } else if (is_field_entry(info)) {
      add(index_file_path(dir, name, std::span(info.fields).first(1), "mfidx"));
    } else if (info.index_type == "composite") {
      add(index_file_path(dir, name, info.fields, "mcidx"));
    } else if (info.index_type == "geo") {
      add(geo_index_path(dir, name, info.fields.front()));
    }
  }
  return out;
}

namespace {

// Removes the record of saved files and the saved index files, durably, before the store or the
// log changes in a way those files cannot show (a cut record file, an emptied log): an open after
// a crash in between then finds no file to trust and rebuilds. The indexes are rebuilt from the
// store and saved again by this open or its collection's close. Fails with the file gate's
// error, before anything of the store or the log has changed.
Result<void> forget_saved_indexes(const fs::Path& dir, std::string_view name,
                                  std::span<const IndexInfo> catalogue) {
  if (auto r = forget_saved_files(saved_files_path(dir, name)); !r) return fail(r.error());
  for (const fs::Path& path : saved_index_files(dir, name, catalogue)) {
    if (auto r = fs::remove_if_exists(path); !r) return fail(r.error());
  }
  return fs::sync_dir(dir);
}

// ---- Log replay ---------------------------------------------------------------------------

// Whether the collection's logs hold no record to replay: the live log is missing or no longer
// than its header, and every rotated log is empty, as a clean close leaves them. A crash leaves
// records there. A size that cannot be read counts as records.
bool logs_hold_nothing(const fs::Path& live) {
  auto present = fs::exists(live);
  if (!present) return false;
  if (*present) {
    auto size = fs::file_size(live);
    if (!size || *size > kWalHeaderBytes) return false;
  }
  return !rotated_logs_left(live);
}

struct ReplayTotals {
  uint64_t applied = 0;
  uint64_t highest_logged_id = 0;
  // A file of the log ended at a transaction that did not commit: the rest of the log is not
  // replayed.
  bool ended = false;
};

// Whether logged documents read without a key are sealed ones: some are logged, not one of
// them decodes as a document, and some are long enough to carry a seal.
bool logged_documents_sealed(std::span<const WalEntry> entries) {
  bool any_sealable = false;
  for (const WalEntry& e : entries) {
    if (e.op.kind == WalOpKind::Delete) continue;
    if (document_decodes(e.op.doc)) return false;
    any_sealable = any_sealable || e.op.doc.size() >= kSealOverhead;
  }
  return any_sealable;
}

// Reads one log and applies it to the store. A log the open's key cannot read is refused before
// anything of it is applied, and is left as it is.
Result<void> replay_log(Wal& wal, BTreeStore& store, const std::unordered_set<uint64_t>& committed,
                        uint64_t checkpoint_gsn, ReplayTotals& totals) {
  // The version is the file's as read, before anything is appended to it.
  const bool ordered = wal.version() >= 2;
  auto entries = wal.read_entries();
  if (!entries) {
    if (const auto* d = entries.error().get_if<EngineError::Decryption>()) {
      return fail(EngineError::Decryption{
          fmt::format("collection '{}' cannot be opened: {}", store.name(), d->detail)});
    }
    return fail(entries.error());
  }
  if (!store.key() && logged_documents_sealed(*entries)) {
    return fail(sealed_collection_error(store.name(), wal.path(), false));
  }
  for (const WalEntry& e : *entries) {
    totals.highest_logged_id = std::max(totals.highest_logged_id, e.op.doc_id);
  }
  // The log reads: the open goes on, and what the record file never flushed goes before the
  // replay writes it again.
  if (auto r = store.cut_unflushed_at_open(); !r) return fail(kept_log_error(store, r.error()));
  auto applied = wal_replay_into_store(*entries, store, committed, checkpoint_gsn,
                                       ordered ? &totals.ended : nullptr);
  if (!applied) return fail(applied.error());
  totals.applied += *applied;
  return {};
}

}  // namespace

// ---- Open ---------------------------------------------------------------------------------

Result<std::shared_ptr<Collection>> open_collection(
    std::string_view name, const fs::Path& data_dir, EncryptionKeyPtr key,
    std::shared_ptr<GsnAllocator> gsn, std::optional<StorageOptions> options,
    const std::unordered_set<uint64_t>& committed_tx_ids) {
  // Before anything is created: a name only a collection made earlier may have is refused
  // unless that collection's files are there.
  if (auto r = check_collection_name(data_dir, name); !r) return fail(r.error());
  if (auto r = fs::create_dirs(data_dir); !r) return fail(r.error());
  const std::string base(name);
  const StorageOptions chosen = options ? *options : resolve_storage_options(data_dir, name);

  auto catalogue = read_index_metadata(data_dir / (base + ".idx"));
  if (!catalogue) return fail(catalogue.error());

  // A torn tail the record file's open cuts takes documents the index files may list; they go
  // first, so no later open can trust them.
  const std::function<Result<void>()> before_cut = [&] {
    return catalogue->empty() ? Result<void>() : forget_saved_indexes(data_dir, name, *catalogue);
  };
  // What the last checkpoint made durable: only those files are taken as they are.
  const SavedFiles saved = read_saved_files(saved_files_path(data_dir, name));
  // After a clean close the saved id map may stand in for reading the record file; after a
  // crash (records left in a log) the record file is read whole, and so it is when the close's
  // checkpoint did not vouch for the map there.
  const bool clean_close = logs_hold_nothing(data_dir / (base + ".wal"));
  const bool use_id_map = clean_close && saved.vouches_for(id_map_path(data_dir, name));
  // After a clean close the index files are most likely trusted below: their opens, which check
  // each file whole, run beside the store's open instead of after it.
  const bool open_indexes_early = clean_close && chosen.disk_first &&
                                  std::any_of(catalogue->begin(), catalogue->end(), is_field_entry);
  std::optional<Result<std::unique_ptr<BTreeStore>>> opened_store;
  std::vector<std::optional<Result<FieldIndex>>> early_fields;
  run_on_pool([&] {
    tbb::parallel_invoke(
        [&] {
          opened_store.emplace(
              open_btree_store(name, data_dir, key, chosen, before_cut, use_id_map));
        },
        [&] {
          if (open_indexes_early) {
            early_fields = open_field_index_files(data_dir, name, *catalogue, key);
          }
        });
  });
  auto& store = *opened_store;
  if (!store) return fail(store.error());
  BTreeStore& s = **store;

  auto wal = Wal::open(data_dir / (base + ".wal"), key);
  if (!wal) return fail(wal.error());
  wal->set_allocator(gsn);

  // With point-in-time recovery the rotated logs stay and are read at every open: entries the
  // durable store already holds are skipped by their sequence number. Rotated logs left by a
  // session with it on are read as that checkpoint says with it off too: replayed from their
  // start, they would put back documents that later commits changed.
  auto rotated = wal_list_rotated(wal->path());
  uint64_t checkpoint_gsn = 0;
  const fs::Path checkpoint = replay_checkpoint_path(data_dir, name);
  if (gsn || rotated_logs_left(wal->path())) {
    auto read = read_replay_checkpoint(checkpoint);
    if (!read) return fail(read.error());
    checkpoint_gsn = read->value_or(0);
  }

  ReplayTotals totals;
  std::sort(rotated.begin(), rotated.end(),
            [](const WalRotatedFile& a, const WalRotatedFile& b) { return a.first < b.first; });
  for (const auto& [number, path] : rotated) {
    auto old = Wal::open(path, key);
    if (!old) return fail(old.error());
    if (auto r = replay_log(*old, s, committed_tx_ids, checkpoint_gsn, totals); !r) {
      return fail(r.error());
    }
  }
  if (auto r = replay_log(*wal, s, committed_tx_ids, checkpoint_gsn, totals); !r) {
    return fail(r.error());
  }

  // Documents the store lost at its open (a cut, a skipped record) or the log changed may be
  // listed otherwise in the saved indexes: they are all rebuilt from the store below, and the
  // old files go before the log is emptied.
  // So may a record file that is no longer the one the last clean close left (cut at a record
  // boundary, or an older copy put back): the index files saved then describe that one.
  const bool changed = s.changed_since_id_map();
  const bool lost = s.lost_records_at_open() || changed;
  if (!catalogue->empty() && (lost || totals.applied > 0)) {
    if (s.lost_records_at_open()) {
      fmt::print(stderr,
                 "[collection] '{}': the {} lost records at open ({} bytes cut, {} records "
                 "skipped); rebuilding its indexes\n",
                 name, s.disk_first() ? "record file" : "store image", s.bytes_cut_at_open(),
                 s.records_skipped_at_open());
    } else if (changed) {
      fmt::print(stderr,
                 "[collection] '{}': the record file is not the one its last clean close left; "
                 "rebuilding its indexes\n",
                 name);
    }
    if (auto r = forget_saved_indexes(data_dir, name, *catalogue); !r) return fail(r.error());
  }

  const bool rotated_left = rotated_logs_left(wal->path());
  if (totals.applied > 0 || rotated_left) {
    const uint64_t mark = gsn ? gsn->next() - 1 : 0;
    if (auto r = s.flush(); !r) return fail(kept_log_error(s, r.error()));
    if (gsn) {
      if (auto r = write_replay_checkpoint(checkpoint, mark); !r) return fail(r.error());
    }
  }
  if (rotated_left && !gsn) {
    if (auto r = wal->remove_rotated(); !r) return fail(r.error());
  }
  {
    auto size = fs::file_size(wal->path());
    const uint64_t len = size.value_or(0);
    const bool holds_records =
        wal->header_state() == WalHeaderState::Header ? len > kWalHeaderBytes : len > 0;
    if (holds_records) {
      if (auto r = wal->truncate(); !r) return fail(r.error());
    }
  }

  // The next id stays above every id still mapped (readable or not) and every id the logs named,
  // so an insert never lands on a live record.
  const uint64_t next_id = std::max(s.max_key(), totals.highest_logged_id) + 1;

  const SnapshotExpectation expect{s.len(), next_id, totals.applied > 0, lost};
  LoadedIndexes indexes = load_indexes({data_dir, name, s, key, expect, *catalogue, saved,
                                        open_indexes_early ? &early_fields : nullptr});

  std::optional<TextIndex> text;
  if (const IndexInfo* info = find_text_index_info(*catalogue)) {
    SnapshotExpectation text_expect = expect;
    const auto text_file = collection_file_path(data_dir, name, "mtidx");
    text_expect.file_vouched_for = text_file && saved.vouches_for(*text_file);
    const StoredDocumentWalk walk = [&s](const StoredBytesVisitor& visit) {
      (void)s.for_each_document([&](uint64_t, std::string_view bytes) -> Result<bool> {
        visit(bytes);
        return true;
      });
    };
    text = TextIndex::load_or_rebuild(data_dir, name, s.disk_first(), text_expect, walk,
                                      info->fields, key);
  }

  auto worm = WormLog::open(data_dir / base);
  if (!worm) return fail(worm.error());

  Collection::Parts parts;
  parts.store = std::move(*store);
  parts.name = base;
  parts.data_dir = data_dir;
  parts.wal = std::move(*wal);
  parts.worm = std::move(*worm);
  parts.gsn = std::move(gsn);
  auto collection = Collection::assemble(std::move(parts));
  collection->next_id().store(next_id, std::memory_order_release);
  collection->set_ttl_specs(collect_ttl_specs(*catalogue));
  {
    IndexLocks locks = collection->lock_indexes({.field = Hold::Exclusive,
                                                 .composite = Hold::Exclusive,
                                                 .text = Hold::Exclusive,
                                                 .geo = Hold::Exclusive});
    locks.fields_mut() = std::move(indexes.fields);
    locks.composites_mut() = std::move(indexes.composites);
    locks.text_mut() = std::move(text);
    locks.geo_mut() = std::move(indexes.geo);
  }
  return collection;
}

}  // namespace talvo
