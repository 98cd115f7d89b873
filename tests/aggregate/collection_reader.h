// A ForeignReader over open collections, as the engine's live reader reads them (the collection
// find with no options), recording the name of every collection read; and the small fixture the
// aggregate-entry tests share: an in-memory collection "c" filled through its insert.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aggregate/foreign_reader.h"
#include "aggregate/pipeline.h"
#include "aggregate/stage_runner.h"
#include "collection/collection.h"
#include "test_util.h"

namespace talvo::testing {

class CollectionReader : public ForeignReader {
 public:
  void add(std::shared_ptr<Collection> c) {
    const std::string name = c->name();
    collections_[name] = std::move(c);
  }

  // Called before each read, on the reading thread.
  std::function<void()> before_read;

  Result<std::vector<JsonValue>> find(std::string_view collection,
                                      const JsonValue& filter) override {
    reads.emplace_back(collection);
    if (before_read) before_read();
    auto it = collections_.find(std::string(collection));
    if (it == collections_.end()) return std::vector<JsonValue>{};
    return it->second->find(filter, FindOptions{});
  }

  std::vector<std::string> reads;

 private:
  std::map<std::string, std::shared_ptr<Collection>> collections_;
};

// Inserts each document of the JSON array `docs_json` into `c` (ids 1, 2, ... in order).
inline void insert_all(Collection& c, std::string_view docs_json) {
  const JsonValue all = json(docs_json);
  for (const JsonValue& d : all.as_array()) {
    auto id = c.insert(d);
    ASSERT_TRUE(id.has_value()) << id.error().display();
  }
}

// The reference answer of a pipeline over `c`: the stage runner over every document of the
// collection, owned, in the order of the find with an empty filter.
inline Result<std::vector<JsonValue>> reference_run(Collection& c, const JsonValue& pipeline,
                                                    ForeignReader& reader) {
  auto stages = parse_pipeline(pipeline);
  if (!stages) return std::unexpected(stages.error());
  auto all = c.find(json("{}"), FindOptions{});
  if (!all) return std::unexpected(all.error());
  return run_stages(*stages, 0, std::move(*all), reader);
}

inline std::string compact(const Result<std::vector<JsonValue>>& r) {
  if (!r) return "error: " + r.error().display();
  std::string s = "[";
  for (size_t i = 0; i < r->size(); ++i) {
    if (i) s += ',';
    s += to_json_compact((*r)[i]);
  }
  return s + "]";
}

// The documents as a sorted list of their compact texts: groups compared as a set.
inline std::vector<std::string> as_set(const Result<std::vector<JsonValue>>& r) {
  std::vector<std::string> out;
  if (!r) {
    out.push_back("error: " + r.error().display());
    return out;
  }
  for (const JsonValue& d : *r) out.push_back(to_json_compact(d));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace talvo::testing
