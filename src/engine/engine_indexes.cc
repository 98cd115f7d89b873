// Index commands and compaction by collection name: the engine resolves the name, the collection
// does the work.
#include "engine/engine.h"

namespace talvo {

namespace {

// Runs `command` on the collection `name` resolves to, or returns the resolution's error.
template <class Command>
auto on_collection(Engine& engine, std::string_view name, Command&& command)
    -> decltype(command(std::declval<Collection&>())) {
  auto c = engine.get_or_open_collection(name);
  if (!c) return fail(c.error());
  return command(**c);
}

// `on_collection` for a command that writes: refused while the engine is marked failed, and
// while the collection takes no writes (an index built now could contradict a replayed write).
template <class Command>
auto on_collection_write(Engine& engine, std::string_view name, Command&& command)
    -> decltype(command(std::declval<Collection&>())) {
  if (auto r = engine.check_writable(); !r) return fail(r.error());
  return on_collection(engine, name, [&](Collection& c) -> decltype(command(c)) {
    if (auto r = c.check_writes_taken(); !r) return fail(r.error());
    return command(c);
  });
}

}  // namespace

Result<void> Engine::create_index(std::string_view name, std::string_view field) {
  return on_collection_write(*this, name,
                             [&](Collection& c) { return talvo::create_index(c, field); });
}

Result<void> Engine::create_unique_index(std::string_view name, std::string_view field) {
  return on_collection_write(*this, name,
                             [&](Collection& c) { return talvo::create_unique_index(c, field); });
}

Result<std::string> Engine::create_composite_index(std::string_view name,
                                                   std::vector<std::string> fields) {
  return on_collection_write(*this, name, [&](Collection& c) {
    return talvo::create_composite_index(c, std::move(fields));
  });
}

Result<void> Engine::create_text_index(std::string_view name, std::vector<std::string> fields) {
  return on_collection_write(
      *this, name, [&](Collection& c) { return talvo::create_text_index(c, std::move(fields)); });
}

Result<void> Engine::create_vector_index(std::string_view name, std::string_view field,
                                         uint64_t dimension, VectorMetric metric) {
  return on_collection_write(*this, name, [&](Collection& c) {
    return talvo::create_vector_index(c, field, dimension, metric);
  });
}

Result<void> Engine::drop_index(std::string_view name, std::string_view index_name) {
  return on_collection_write(*this, name,
                             [&](Collection& c) { return talvo::drop_index(c, index_name); });
}

Result<std::vector<JsonValue>> Engine::text_search(std::string_view name, std::string_view query,
                                                   uint64_t limit) {
  return on_collection(*this, name,
                       [&](Collection& c) { return talvo::text_search(c, query, limit); });
}

Result<std::vector<JsonValue>> Engine::vector_search(std::string_view name, std::string_view field,
                                                     std::span<const float> query, uint64_t limit) {
  return on_collection(*this, name,
                       [&](Collection& c) { return talvo::vector_search(c, field, query, limit); });
}

Result<CompactResult> Engine::compact(std::string_view name) {
  if (auto r = check_writable(); !r) return fail(r.error());
  for (;;) {
    auto c = get_or_open_collection(name);
    if (!c) return fail(c.error());
    // Compaction is a write: a snapshot registration, a commit's application or a backup (which
    // would otherwise copy one record file from before the swap and another from after it)
    // waits for it. The gate comes before the name's lock, as in a drop and a commit: taken the
    // other way round, a drop or commit holding the gate and waiting for the name would wait
    // for ever.
    std::shared_lock gate(write_gate_);
    // The new record file takes the record file's name at the end: a drop of the collection
    // meanwhile would see its files come back. Drops wait for the name's lock, and a collection
    // dropped before it was taken is not compacted but resolved anew.
    auto name_lock = collection_open_lock(name);
    std::lock_guard hold(*name_lock);
    // Asked again once no commit is pending: a commit that failed meanwhile leaves records
    // behind that the rewrite would carry over as live.
    if (lookup_open(name) == *c) return (*c)->compact([this] { return check_writable(); });
  }
}

Result<std::optional<CompactResult>> Engine::compact_by_itself(
    const std::shared_ptr<Collection>& c) {
  // After a failed commit no write is made, this one neither; there is nothing to report.
  if (!check_writable()) return std::nullopt;
  std::shared_lock gate(write_gate_);
  auto name_lock = collection_open_lock(c->name());
  std::lock_guard hold(*name_lock);
  // Dropped (and perhaps created again) since it asked: its files are gone or another's.
  if (lookup_open(c->name()) != c) return std::nullopt;
  auto r = c->compact([this] { return check_writable(); });
  if (!r) {
    if (!check_writable()) return std::nullopt;
    return fail(r.error());
  }
  return *r;
}

}  // namespace talvo
