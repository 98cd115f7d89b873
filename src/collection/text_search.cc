// Text index creation and text search.
#include "collection/collection.h"
#include "collection/index_steps.h"
#include "collection/open_steps.h"
#include "storage/document.h"
#include "util/pool.h"

namespace talvo {

namespace {

// Documents read at once by a text index build.
constexpr size_t kTextBuildChunk = 4096;

// What a text-index request finds: nothing (build), the same index (done) or another one.
std::optional<Result<void>> settled_text_request(const Collection& c,
                                                 std::span<const std::string> fields) {
  IndexLocks locks = c.lock_indexes({.text = Hold::Shared});
  const std::optional<TextIndex>& slot = locks.text();
  if (!slot) return std::nullopt;
  if (std::ranges::equal(slot->fields(), fields)) return Result<void>();
  return Result<void>(fail(EngineError::IndexExists{"_text"}));
}

}  // namespace

Result<void> create_text_index(Collection& c, std::vector<std::string> fields) {
  if (auto r = settled_text_request(c, fields)) return *r;
  auto gate = c.lock_write_gate();
  if (auto r = settled_text_request(c, fields)) return *r;

  TextIndex index(std::move(fields));
  // Only a disk-first collection keeps its text index in a file.
  const auto file = c.store().disk_first() ? collection_file_path(c.data_dir(), c.name(), "mtidx")
                                           : std::optional<fs::Path>();
  if (file) index.set_file(*file, c.store().key());
  // Documents are gathered in chunks whose decoding, tokenising and stemming run on the work
  // pool; their terms then go into the index in store order (the postings by several threads,
  // each on its own term shards), so the index is the one a serial build gives.
  std::vector<std::string> chunk;
  std::vector<TextIndex::DocumentTerms> terms(kTextBuildChunk);
  std::vector<char> has_id(kTextBuildChunk);
  auto index_chunk = [&]() -> Result<void> {
    auto found = for_each_index(chunk.size(), chunk.size() > 1, [&](size_t i) -> Result<void> {
      auto doc = decode_document(chunk[i]);
      if (!doc) return fail(doc.error());
      const auto id = stored_document_id(*doc);
      has_id[i] = id.has_value();
      if (id) index.find_terms(*id, *doc, terms[i]);
      return {};
    });
    if (!found) return found;
    size_t with_id = 0;
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (has_id[i]) std::swap(terms[with_id++], terms[i]);
    }
    index.index_terms(std::span<const TextIndex::DocumentTerms>(terms.data(), with_id));
    // Bounds the delta's memory; a failed save keeps the delta, and the last save retries.
    if (index.delta_doc_count() >= kTextRebuildSaveEvery) (void)index.save();
    chunk.clear();
    return {};
  };
  auto built = c.store().for_each_document([&](uint64_t, std::string_view stored) -> Result<bool> {
    chunk.emplace_back(stored);
    if (chunk.size() == kTextBuildChunk) {
      if (auto r = index_chunk(); !r) return fail(r.error());
    }
    return true;
  });
  if (built && !chunk.empty()) {
    if (auto r = index_chunk(); !r) built = fail(r.error());
  }
  if (!built) {
    // No index stands behind the file any more (a save during the build may have written it).
    if (file) remove_index_file(*file);
    return fail(built.error());
  }
  // A file left by an earlier save would no longer match the index: the next open must rebuild.
  if (file) drop_unwritten_index_file(index.save(), *file);

  IndexLocks locks = c.lock_indexes(catalogue_lock_plan({.text = Hold::Exclusive}));
  locks.text_mut() = std::move(index);
  if (auto r = write_catalogue_locked(c, locks); !r) {
    locks.text_mut().reset();
    if (file) remove_index_file(*file);
    return r;
  }
  return {};
}

Result<std::vector<JsonValue>> text_search(const Collection& c, std::string_view query,
                                           uint64_t limit) {
  // Held until the documents are fetched, so no write changes the index under the ranking.
  IndexLocks locks = c.lock_indexes({.text = Hold::Shared});
  const std::optional<TextIndex>& slot = locks.text();
  if (!slot) {
    return fail(EngineError::InvalidQuery{
        "no text index on this collection; create one with createTextIndex in the shell (the "
        "create_text_index command)"});
  }
  std::vector<JsonValue> out;
  if (limit == 0) return out;
  const auto ranked = slot->rank(query, limit);
  std::vector<uint64_t> ids;
  ids.reserve(ranked.size());
  for (const auto& [id, score] : ranked) ids.push_back(id);
  std::vector<size_t> kept;
  out = fetch_result_documents(c, ids, 1, &kept);
  for (size_t k = 0; k < out.size(); ++k) {
    out[k].as_object().set("_score", JsonValue(ranked[kept[k]].second));
  }
  return out;
}

}  // namespace talvo
