#include "engine/snapshot_read.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "engine/engine.h"
#include "query/find_options.h"
#include "storage/document.h"
#include "util/shared_take.h"
#include "util/strings.h"

namespace talvo {

namespace {

// The id of a current document: its "_id" when that is a number written as an optional '+' and
// digits within 64 bits. Every stored document has one.
std::optional<uint64_t> current_document_id(const JsonValue& doc) {
  if (!doc.is_object()) return std::nullopt;
  const JsonValue* id = doc.get("_id");
  if (id == nullptr || !id->is_number()) return std::nullopt;
  const NumberString text = id->number_text();
  return parse_unsigned(text);
}

// Appends the decoded pre-image when it matches. The stored bytes are tested first, so a
// pre-image that cannot match is not decoded.
Result<void> keep_pre_image(const BinaryJson& pre_image, const Filter& filter,
                            SnapshotReadState& state) {
  const RawMatch raw = match_raw_extended(filter, pre_image);
  if (raw == RawMatch::NoMatch) return {};
  auto doc = decode_document(pre_image);
  if (!doc) return fail(doc.error());
  if (raw == RawMatch::Match || filter_matches(filter, *doc)) {
    state.documents.push_back(std::move(*doc));
  }
  return {};
}

// Marks `id` decided; false when it was already. Ids outside `changed` are not tracked: the find
// gives each document once, and the ids read after it are all listed.
bool decide(SnapshotReadState& state, size_t pos) {
  if (state.decided[pos]) return false;
  state.decided[pos] = 1;
  return true;
}

}  // namespace

Result<void> apply_snapshot_version(const SnapshotRegistry& registry, uint64_t snapshot_id,
                                    std::string_view collection, const Filter& filter,
                                    SharedDocument current, SnapshotReadState& state) {
  if (!current) return {};
  const std::optional<uint64_t> id = current_document_id(*current);
  if (!id) return {};
  const auto at = std::lower_bound(state.changed.begin(), state.changed.end(), *id);
  // Not listed: unchanged since the snapshot when the find saw it, since a change after the
  // snapshot saves its pre-image (and so lists the id) before the find can see the change.
  if (at != state.changed.end() && *at == *id) {
    if (!decide(state, static_cast<size_t>(at - state.changed.begin()))) return {};
    if (auto saved = registry.snapshot_saved_version(collection, *id, snapshot_id)) {
      // Changed since the snapshot: as it was before the first such change, if it existed.
      if (!saved->pre_image) return {};
      return keep_pre_image(*saved->pre_image, filter, state);
    }
  }
  if (!filter_matches(filter, *current)) return {};
  // Moved when nobody else holds it (not even the cache), copied otherwise.
  state.documents.push_back(take_shared(current));
  return {};
}

Result<std::vector<JsonValue>> find_at_snapshot(Engine& engine, uint64_t snapshot_id,
                                                std::string_view collection,
                                                const JsonValue& filter, ReadCharge* charge) {
  const SnapshotRegistry& registry = *engine.snapshot_registry();
  // Only an open snapshot has a deadline recorded.
  if (!registry.snapshot_deadline(snapshot_id)) {
    return fail(EngineError::SnapshotExpired{snapshot_id});
  }
  auto c = engine.get_or_open_collection(collection);
  if (!c) return fail(c.error());
  auto compiled = compile_filter(filter);
  if (!compiled) return fail(compiled.error());

  auto found = (*c)->find_shared(filter, FindOptions{}, nullptr, charge);
  if (!found) return fail(found.error());
  // Listed only now: a write that changed a document during the find saved its pre-image before
  // the find could see the change, so its id is listed here. Ascending, so that the documents
  // that match only as they were always come in the same order.
  SnapshotReadState state;
  state.changed = registry.snapshot_changed_ids(collection);
  std::sort(state.changed.begin(), state.changed.end());
  state.decided.assign(state.changed.size(), 0);
  state.documents.reserve(found->size());
  for (SharedDocument& doc : *found) {
    auto r =
        apply_snapshot_version(registry, snapshot_id, collection, *compiled, std::move(doc), state);
    if (!r) return fail(r.error());
  }
  found->clear();
  // The documents added below come from saved versions; the find did not charge them.
  const size_t read = state.documents.size();

  for (size_t pos = 0; pos < state.changed.size(); ++pos) {
    if (state.decided[pos]) continue;
    const uint64_t id = state.changed[pos];
    // A saved version newer than the snapshot decides alone; only an id whose saved versions are
    // all older needs its current document.
    if (auto saved = registry.snapshot_saved_version(collection, id, snapshot_id)) {
      state.decided[pos] = 1;
      if (!saved->pre_image) continue;
      if (auto r = keep_pre_image(*saved->pre_image, *compiled, state); !r) return fail(r.error());
      continue;
    }
    if (SharedDocument now = (*c)->get_doc(id)) {
      auto r = apply_snapshot_version(registry, snapshot_id, collection, *compiled, std::move(now),
                                      state);
      if (!r) return fail(r.error());
    }
  }
  if (charge != nullptr) {
    for (size_t i = read; i < state.documents.size(); ++i) {
      if (!charge->charge(state.documents[i])) return fail(charge->budget().error());
    }
  }
  return std::move(state.documents);
}

}  // namespace talvo
