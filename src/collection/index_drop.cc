// Index removal: one index of any kind, found by its catalogue name, with its own file.
//
// The kinds are tried in a fixed order (field, composite, text, vector, geo, TTL) and the first
// that holds the name loses its entry. While the entry is taken out and the catalogue rewritten,
// that kind's lock is held exclusively (the others shared), so no write maintains the index
// meanwhile and a failed rewrite can put it back exactly as it was. The file goes only after
// the rewrite succeeded, still under the lock, so a build of the same index that starts after
// the removal cannot lose its new file to it.
#include <algorithm>
#include <iterator>

#include "collection/collection.h"
#include "collection/index_steps.h"

namespace talvo {

namespace {

constexpr std::string_view kVectorPrefix = "_vec_";
constexpr std::string_view kGeoPrefix = "_geo_";
constexpr std::string_view kTtlSuffix = "_ttl";

enum class Dropped : uint8_t { No, Yes };

// Takes the entry at `it` out of `map` and rewrites the catalogue without it; a failed rewrite
// puts the entry back and fails. The caller holds `map`'s lock exclusively.
template <class Map>
Result<typename Map::node_type> take_out(Collection& c, const IndexLocks& locks, Map& map,
                                         typename Map::iterator it) {
  auto node = map.extract(it);
  if (auto r = write_catalogue_locked(c, locks); !r) {
    map.insert(std::move(node));
    return fail(r.error());
  }
  return node;
}

Result<Dropped> drop_field_index(Collection& c, std::string_view name) {
  // A field index being built sits under a key that starts with NUL; never match it.
  if (!name.empty() && name.front() == '\0') return Dropped::No;
  IndexLocks locks = c.lock_indexes(catalogue_lock_plan({.field = Hold::Exclusive}));
  FieldIndexMap& fields = locks.fields_mut();
  auto it = fields.find(name);
  if (it == fields.end() || it->second.staging()) return Dropped::No;
  forget_index_snapshots(c);
  auto node = take_out(c, locks, fields, it);
  if (!node) return fail(node.error());
  const fs::Path file = node->mapped().path();
  *node = {};  // unmaps the base before its file goes
  remove_index_file(file);
  return Dropped::Yes;
}

Result<Dropped> drop_composite_index(Collection& c, std::string_view name) {
  IndexLocks locks = c.lock_indexes(catalogue_lock_plan({.composite = Hold::Exclusive}));
  CompositeIndexList& list = locks.composites_mut();
  auto it = std::ranges::find_if(list, [&](const CompositeIndex& i) { return i.name() == name; });
  if (it == list.end()) return Dropped::No;
  const auto pos = std::distance(list.begin(), it);
  std::optional<CompositeIndex> index(std::move(*it));
  list.erase(it);
  forget_index_snapshots(c);
  if (auto r = write_catalogue_locked(c, locks); !r) {
    list.insert(list.begin() + pos, std::move(*index));
    return fail(r.error());
  }
  const fs::Path file = index->path();
  index.reset();
  remove_index_file(file);
  return Dropped::Yes;
}

Result<Dropped> drop_text_index(Collection& c) {
  IndexLocks locks = c.lock_indexes(catalogue_lock_plan({.text = Hold::Exclusive}));
  std::optional<TextIndex>& slot = locks.text_mut();
  const auto file = collection_file_path(c.data_dir(), c.name(), "mtidx");
  if (!slot) {
    // A file without its index (an earlier failure left it) is removed all the same.
    if (file) remove_index_file(*file);
    return Dropped::No;
  }
  std::optional<TextIndex> index = std::move(slot);
  slot.reset();
  if (auto r = write_catalogue_locked(c, locks); !r) {
    slot = std::move(index);
    return fail(r.error());
  }
  index.reset();
  if (file) remove_index_file(*file);
  return Dropped::Yes;
}

Result<Dropped> drop_vector_index(Collection& c, std::string_view field) {
  IndexLocks locks = c.lock_indexes(catalogue_lock_plan({.vector = Hold::Exclusive}));
  VectorIndexMap& vectors = locks.vectors_mut();
  auto it = vectors.find(field);
  if (it == vectors.end()) return Dropped::No;
  if (auto node = take_out(c, locks, vectors, it); !node) return fail(node.error());
  return Dropped::Yes;
}

Result<Dropped> drop_geo_index(Collection& c, std::string_view field) {
  IndexLocks locks = c.lock_indexes(catalogue_lock_plan({.geo = Hold::Exclusive}));
  GeoIndexes& geo = locks.geo_mut();
  auto it = geo.find(field);
  if (it == geo.end()) return Dropped::No;
  auto node = take_out(c, locks, geo, it);
  if (!node) return fail(node.error());
  *node = {};
  if (auto file = geo_index_path(c.data_dir(), c.name(), field)) remove_index_file(*file);
  return Dropped::Yes;
}

Result<Dropped> drop_ttl_spec(Collection& c, std::string_view name) {
  // The catalogue locks keep other rewrites out while the list changes.
  IndexLocks locks = c.lock_indexes(catalogue_lock_plan({}));
  std::vector<TtlSpec> specs = c.ttl_specs();
  auto it = std::ranges::find_if(specs, [&](const TtlSpec& t) {
    return name.size() == t.field.size() + kTtlSuffix.size() && name.starts_with(t.field) &&
           name.ends_with(kTtlSuffix);
  });
  if (it == specs.end()) return Dropped::No;
  const std::vector<TtlSpec> before = specs;
  specs.erase(it);
  c.set_ttl_specs(std::move(specs));
  if (auto r = write_catalogue_locked(c, locks); !r) {
    c.set_ttl_specs(before);
    return fail(r.error());
  }
  return Dropped::Yes;
}

}  // namespace

Result<void> drop_index(Collection& c, std::string_view name) {
  auto done = [](const Result<Dropped>& r) { return !r || *r == Dropped::Yes; };
  auto finish = [](const Result<Dropped>& r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  if (auto r = drop_field_index(c, name); done(r)) return finish(r);
  if (auto r = drop_composite_index(c, name); done(r)) return finish(r);
  if (name == "_text") {
    if (auto r = drop_text_index(c); done(r)) return finish(r);
  }
  if (name.starts_with(kVectorPrefix)) {
    if (auto r = drop_vector_index(c, name.substr(kVectorPrefix.size())); done(r)) return finish(r);
  }
  if (name.starts_with(kGeoPrefix)) {
    if (auto r = drop_geo_index(c, name.substr(kGeoPrefix.size())); done(r)) return finish(r);
  }
  if (name.ends_with(kTtlSuffix)) {
    if (auto r = drop_ttl_spec(c, name); done(r)) return finish(r);
  }
  return fail(EngineError::IndexNotFound{std::string(name)});
}

}  // namespace talvo
