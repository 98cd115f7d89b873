// Vector index creation and vector search.
#include <fmt/format.h>

#include <cmath>

#include "collection/collection.h"
#include "collection/index_steps.h"
#include "collection/open_steps.h"
#include "storage/document.h"

namespace talvo {

namespace {

std::string vector_index_name(std::string_view field) { return "_vec_" + std::string(field); }

// What a vector-index request finds: nothing (build), the same index (done) or another one.
std::optional<Result<void>> settled_vector_request(const Collection& c, std::string_view field,
                                                   uint64_t dimension, VectorMetric metric) {
  IndexLocks locks = c.lock_indexes({.vector = Hold::Shared});
  auto it = locks.vectors().find(field);
  if (it == locks.vectors().end()) return std::nullopt;
  if (it->second.dimension == dimension && it->second.metric == metric) return Result<void>();
  return Result<void>(fail(EngineError::IndexExists{vector_index_name(field)}));
}

// The similarity a hit reports for its distance, in 32-bit floats.
float vector_similarity(float distance, VectorMetric metric) {
  switch (metric) {
    case VectorMetric::Cosine:
      return 1.0f - distance / 2.0f;
    case VectorMetric::Euclidean:
      return 1.0f / (1.0f + distance);
    case VectorMetric::DotProduct:
      return 1.0f / (1.0f + std::exp(distance));
  }
  return 0.0f;
}

JsonValue float32_json(float f) {
  if (!std::isfinite(f)) return JsonValue();
  return JsonValue::number(format_float32(f));
}

}  // namespace

Result<void> create_vector_index(Collection& c, std::string_view field, uint64_t dimension,
                                 VectorMetric metric) {
  if (auto r = settled_vector_request(c, field, dimension, metric)) return *r;
  auto gate = c.lock_write_gate();
  if (auto r = settled_vector_request(c, field, dimension, metric)) return *r;

  VectorIndex index(std::string(field), dimension, metric);
  auto built = c.store().for_each_document([&](uint64_t, std::string_view stored) -> Result<bool> {
    auto doc = decode_document(stored);
    if (!doc) return fail(doc.error());
    // A vector of another length is simply left out.
    if (auto id = stored_document_id(*doc)) (void)index.insert_doc(*id, *doc);
    return true;
  });
  if (!built) return fail(built.error());

  // Lives in memory only: the catalogue lists it from now on, its file is not rewritten here.
  IndexLocks locks = c.lock_indexes({.vector = Hold::Exclusive});
  locks.vectors_mut().insert_or_assign(std::string(field), std::move(index));
  return {};
}

Result<std::vector<JsonValue>> vector_search(const Collection& c, std::string_view field,
                                             std::span<const float> query, uint64_t limit) {
  // Held until the documents are fetched, so no write changes the index under the search.
  IndexLocks locks = c.lock_indexes({.vector = Hold::Shared});
  auto it = locks.vectors().find(field);
  if (it == locks.vectors().end()) {
    return fail(EngineError::InvalidQuery{
        fmt::format("no vector index on field '{}'; create one with createVectorIndex in the shell "
                    "(the create_vector_index command)",
                    field)});
  }
  const VectorIndex& index = it->second;
  if (query.size() != index.dimension) {
    return fail(EngineError::InvalidQuery{fmt::format(
        "query vector dimension mismatch: expected {}, got {}", index.dimension, query.size())});
  }
  if (index.vectors.empty() || limit == 0) return std::vector<JsonValue>();
  const std::vector<VectorMatch> hits = index.search(query, limit);
  std::vector<uint64_t> ids;
  ids.reserve(hits.size());
  for (const VectorMatch& hit : hits) ids.push_back(hit.id);
  std::vector<size_t> kept;
  std::vector<JsonValue> out = fetch_result_documents(c, ids, 2, &kept);
  for (size_t k = 0; k < out.size(); ++k) {
    const VectorMatch& hit = hits[kept[k]];
    JsonObject& members = out[k].as_object();
    members.set("_similarity", float32_json(vector_similarity(hit.distance, index.metric)));
    members.set("_distance", float32_json(hit.distance));
  }
  return out;
}

}  // namespace talvo
