// Documents by collection name: finds, counts, find-one and delete (the engine's side: the
// name, the engine's write gate and the change events).
#include "collection/find_one_delete.h"
#include "engine/engine.h"
#include "engine/out_of_memory.h"

namespace talvo {

// Opening the collection happens inside the guarded lambda as well, so running out of memory there
// is handled under the same "find" label as the query itself.
Result<std::vector<JsonValue>> Engine::find(std::string_view name, const JsonValue& query,
                                            const FindOptions& options) {
  return catch_out_of_memory("find", [&]() -> Result<std::vector<JsonValue>> {
    auto c = get_or_open_collection(name);
    if (!c) return fail(c.error());
    return (*c)->find(query, options);
  });
}

// A null charge makes this a plain find. Otherwise the query runs with the same default options,
// and the charge is handed on to the collection's own find.
Result<std::vector<JsonValue>> Engine::find_matching(std::string_view name, const JsonValue& query,
                                                     ReadCharge* charge) {
  if (charge == nullptr) return find(name, query, FindOptions{});
  auto c = get_or_open_collection(name);
  if (!c) return fail(c.error());
  return (*c)->find(query, FindOptions{}, charge);
}

Result<uint64_t> Engine::count(std::string_view name, const JsonValue& query) {
  auto c = get_or_open_collection(name);
  if (!c) return fail(c.error());
  // An empty object sets no condition, so `{}` is answered from the collection's document count
  // without matching. `{"a": 1}`, or a query that is not an object, goes to count_matching.
  if (const JsonValue::Object* o = query.if_object(); o && o->empty()) return (*c)->document_count();
  return count_matching(**c, query);
}

Result<std::vector<IndexInfo>> Engine::list_indexes(std::string_view name) {
  auto c = get_or_open_collection(name);
  if (!c) return fail(c.error());
  return index_catalogue(**c);
}

Result<std::optional<JsonValue>> Engine::find_one(std::string_view name, const JsonValue& query) {
  auto c = get_or_open_collection(name);
  if (!c) return fail(c.error());
  return collection_find_one(**c, query);
}

Result<uint64_t> Engine::remove(std::string_view name, const JsonValue& query, bool only_first) {
  // `access` lives until the return, so the events below are published before it is released.
  auto access = begin_write(name);
  if (!access) return fail(access.error());
  // Read once: the same answer tells the collection whether events are wanted and decides whether
  // they are published. A subscriber that arrives after this line gets no event for this delete.
  const bool events = change_hub_->subscriber_count() != 0;
  auto out = catch_out_of_memory_in_write(
      "delete", *access->c,
      [&] { return collection_delete(*access->c, query, only_first, events); });
  // A failed delete returns here, before any event is published.
  if (!out) return fail(out.error());
  if (events) {
    for (auto& [id, doc] : out->documents) {
      change_hub_->publish(ChangeEvent{.tx_id = std::nullopt,
                                       .collection = std::string(name),
                                       .document = std::move(doc),
                                       .doc_id = id,
                                       .op = ChangeOp::Delete});
    }
  }
  return out->deleted;
}

Result<uint64_t> Engine::update(std::string_view name, const JsonValue& query,
                                const JsonValue& update) {
  return apply_update(name, query, update, false);
}

Result<uint64_t> Engine::update_one(std::string_view name, const JsonValue& query,
                                    const JsonValue& update) {
  return apply_update(name, query, update, true);
}

// Shared by update and update_one, which differ only in `one`. Write access comes first, then the
// budget, so a pipeline too large for it fails before the collection is touched.
Result<uint64_t> Engine::apply_update(std::string_view name, const JsonValue& query,
                                      const JsonValue& update, bool one) {
  auto access = begin_write(name);
  if (!access) return fail(access.error());
  const bool events = change_hub_->subscriber_count() != 0;
  // A pipeline-style update computes values as an aggregation does, under the same budget; its
  // stages count from the start as a pipeline does (as given, and parsed for a document).
  std::optional<MemoryBudget> budget;
  if (update.is_array()) {
    budget.emplace(query_memory_bytes());
    // A pipeline of about 1,000 bytes is charged 2,000 here. An update that is not an array has no
    // budget, and the collection gets a null pointer.
    if (auto r = budget->charge_or_fail(2 * approx_json_bytes(update), "the pipeline"); !r) {
      return fail(r.error());
    }
  }
  auto out = catch_out_of_memory_in_write("update", *access->c, [&] {
    return access->c->apply_update(query, update, one, events, budget ? &*budget : nullptr);
  });
  if (!out) return fail(out.error());
  if (events) {
    for (size_t i = 0; i < out->modified_ids.size(); ++i) {
      std::optional<JsonValue> doc;
      // There may be fewer documents than ids, or an empty entry. With three ids and two
      // documents, i = 2 fails the bounds check and its event carries the id alone.
      if (i < out->new_documents.size() && out->new_documents[i]) doc = *out->new_documents[i];
      change_hub_->publish(ChangeEvent{.tx_id = std::nullopt,
                                       .collection = std::string(name),
                                       .document = std::move(doc),
                                       .doc_id = out->modified_ids[i],
                                       .op = ChangeOp::Update});
    }
  }
  // The count comes from the ids, so they must be filled in even when nobody subscribes.
  return out->modified_ids.size();
}

}  // namespace talvo
