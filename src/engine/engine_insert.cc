// Inserts by collection name: one document through the collection's insert, a list through the
// engine's batch preparation (ids, "_id"/"_version", encoding) and one batch write.
#include "engine/engine.h"
#include "engine/out_of_memory.h"
#include "storage/document.h"
#include "util/pool.h"

namespace talvo {

namespace {

// From this many documents a batch is encoded on the work pool (when no unique index needs the
// documents in input order anyway).
constexpr size_t kParallelEncodeFrom = 501;
// From this many documents, with nothing else needing them, documents are dropped right after
// encoding so a large batch is not held twice.
constexpr size_t kReleaseDocumentsFrom = 1001;

}  // namespace

Result<uint64_t> Engine::insert(std::string_view name, JsonValue document) {
  auto access = begin_write(name);
  if (!access) return fail(access.error());
  if (auto limit = check_document_limit(*access->c, 1); !limit) return fail(limit.error());
  const bool events = change_hub_->subscriber_count() != 0;
  std::optional<JsonValue> copy;
  if (events) copy = document;
  auto id = catch_out_of_memory_in_write(
      "insert", *access->c, [&] { return access->c->insert(std::move(document)); });
  if (!id) return fail(id.error());
  if (events && copy && copy->is_object()) {
    set_insert_members(copy->as_object(), *id);
    change_hub_->publish(ChangeEvent{.tx_id = std::nullopt,
                                     .collection = std::string(name),
                                     .document = std::move(copy),
                                     .doc_id = *id,
                                     .op = ChangeOp::Insert});
  }
  return *id;
}

Result<std::vector<uint64_t>> Engine::insert_many(std::string_view name,
                                                  std::vector<JsonValue> documents) {
  if (documents.empty()) return std::vector<uint64_t>{};
  auto access = begin_write(name);
  if (!access) return fail(access.error());
  Collection& coll = *access->c;
  const size_t n = documents.size();
  if (auto limit = check_document_limit(coll, n); !limit) return fail(limit.error());
  const bool events = change_hub_->subscriber_count() != 0;
  const IndexSurvey survey = coll.survey_indexes();

  // A non-object fails the batch before any id is taken.
  for (const JsonValue& d : documents) {
    if (!d.is_object()) return fail(EngineError::NotAnObject{});
  }
  // One atomic step reserves the whole range; a batch refused before anything is written hands
  // it back (here, or in `insert_batch`).
  const uint64_t first = coll.next_id().fetch_add(n, std::memory_order_acq_rel);

  const bool keep_documents = events || survey.any_index || n < kReleaseDocumentsFrom;
  // A kept document is normalised here, where the work may run in parallel, instead of in the
  // batch (the encoder then skips the checks normalising made). Not when events carry the
  // caller's form. A document that fails to normalise fails the batch with the encoder's error.
  const bool normalise_first = keep_documents && !events;
  std::vector<BatchRecord> records(n);
  // Setting the members goes with the encoding, so large batches do both on the pool.
  auto encode_one = [&](size_t i) -> Result<void> {
    set_insert_members(documents[i].as_object(), first + i);
    auto bytes = normalise_first ? normalise_and_encode(documents[i]) : encode_document(documents[i]);
    if (!bytes) return fail(bytes.error());
    records[i].doc_id = first + i;
    records[i].bytes = std::move(*bytes);
    records[i].normalised = normalise_first;
    if (keep_documents) {
      records[i].document = std::move(documents[i]);
    } else {
      documents[i] = JsonValue();
    }
    return {};
  };
  const bool parallel = !survey.any_unique && n >= kParallelEncodeFrom;
  auto encoded =
      catch_out_of_memory("insert_many", [&] { return for_each_index(n, parallel, encode_one); });
  if (!encoded) {
    coll.give_back_ids(first, n);
    return fail(encoded.error());
  }

  std::vector<JsonValue> event_documents;
  if (events) {
    auto copied = catch_out_of_memory("insert_many", [&]() -> Result<void> {
      event_documents.reserve(n);
      for (const BatchRecord& r : records) event_documents.push_back(*r.document);
      return {};
    });
    if (!copied) return fail(copied.error());
  }
  auto ids = catch_out_of_memory_in_write("insert_many", coll,
                                          [&] { return coll.insert_batch(std::move(records)); });
  if (!ids) return fail(ids.error());
  if (events) {
    for (size_t i = 0; i < event_documents.size(); ++i) {
      change_hub_->publish(ChangeEvent{.tx_id = std::nullopt,
                                       .collection = std::string(name),
                                       .document = std::move(event_documents[i]),
                                       .doc_id = first + i,
                                       .op = ChangeOp::Insert});
    }
  }
  return ids;
}

Result<std::vector<uint64_t>> Engine::insert_many_text(std::string_view name,
                                                       std::span<const std::string_view> texts) {
  if (texts.empty()) return std::vector<uint64_t>{};
  const size_t n = texts.size();
  if (change_hub_->subscriber_count() != 0) {
    // Events carry each document as the caller gave it: the value trees are needed anyway.
    std::vector<JsonValue> documents;
    documents.reserve(n);
    for (std::string_view t : texts) {
      auto doc = parse_json(t);
      if (!doc) return fail(doc.error());
      documents.push_back(std::move(*doc));
    }
    return insert_many(name, std::move(documents));
  }
  // Parsing first would have met a text the reader refuses before anything else; on a failure
  // path the texts are read once more to give that error first.
  auto text_error_or = [&](EngineError e) -> EngineError {
    for (std::string_view t : texts) {
      if (auto doc = parse_json(t); !doc) return doc.error();
    }
    return e;
  };
  auto access = begin_write(name);
  if (!access) return fail(text_error_or(access.error()));
  Collection& coll = *access->c;
  if (auto limit = check_document_limit(coll, n); !limit) {
    return fail(text_error_or(limit.error()));
  }
  const IndexSurvey survey = coll.survey_indexes();
  const uint64_t first = coll.next_id().fetch_add(n, std::memory_order_acq_rel);

  // The bytes `insert_many` stores: it normalises the documents it keeps before encoding them.
  const bool normalised = survey.any_index || n < kReleaseDocumentsFrom;
  std::vector<BatchRecord> records(n);
  auto encode_one = [&](size_t i) -> Result<void> {
    const JsonObject::Member set[] = {{"_id", JsonValue(first + i)}, {"_version", JsonValue(1)}};
    auto bytes = encode_json_text(texts[i], set, normalised);
    if (!bytes) return fail(bytes.error());
    records[i].doc_id = first + i;
    records[i].bytes = std::move(*bytes);
    return {};
  };
  const bool parallel = !survey.any_unique && n >= kParallelEncodeFrom;
  if (auto encoded = catch_out_of_memory("insert_many",
                                         [&] { return for_each_index(n, parallel, encode_one); });
      !encoded) {
    coll.give_back_ids(first, n);
    if (is_out_of_memory(encoded.error())) return fail(encoded.error());
    // The error the texts give when parsed first and then inserted: the first text the reader
    // refuses, else a non-object, else the first document that does not encode.
    for (std::string_view t : texts) {
      if (auto doc = parse_json(t); !doc) return fail(doc.error());
    }
    for (std::string_view t : texts) {
      auto doc = parse_json(t);
      if (!doc->is_object()) return fail(EngineError::NotAnObject{});
    }
    for (size_t i = 0; i < n; ++i) {
      if (auto r = encode_one(i); !r) return fail(r.error());
    }
    return fail(encoded.error());
  }
  return catch_out_of_memory_in_write("insert_many", coll, [&] {
    return coll.insert_batch(std::move(records), /*cache_documents=*/false);
  });
}

}  // namespace talvo
