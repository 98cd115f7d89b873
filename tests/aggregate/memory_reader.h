// An in-memory ForeignReader for the graph stage tests: one collection of documents, answered
// with the filter compiler and matcher the collection find uses, counting every read and keeping
// the filters it was given.
//
// For the budget tests with hundreds of thousands of documents, `index_on` names the one field
// whose {"<field>": {"$in": [...]}} reads are answered from a hash map instead of by testing
// every document; any other filter shape then fails the test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aggregate/foreign_reader.h"
#include "query/index_value.h"
#include "query/path.h"
#include "query/query.h"
#include "util/json.h"

namespace talvo::testing {

class MemoryReader : public ForeignReader {
 public:
  explicit MemoryReader(std::vector<JsonValue> docs, std::string collection = "g")
      : docs_(std::move(docs)), collection_(std::move(collection)) {}

  // Answers {"<field>": {"$in": [...]}} reads through a hash map on the field.
  void index_on(std::string field) {
    index_field_ = std::move(field);
    index_.clear();
    for (size_t i = 0; i < docs_.size(); ++i) {
      index_[IndexValue::from_json(get_path_or_null(docs_[i], *index_field_))].push_back(i);
    }
  }
  // The `n`th read (counted from 1) fails with an I/O error.
  void fail_at(size_t n) { fail_at_ = n; }

  Result<std::vector<JsonValue>> find(std::string_view collection,
                                      const JsonValue& filter) override {
    ++finds;
    collections.emplace_back(collection);
    filters.push_back(to_json_compact(filter));
    if (fail_at_ && finds == *fail_at_) {
      return fail(EngineError::Io{IoError::other("edge store unreadable")});
    }
    if (collection != collection_) return std::vector<JsonValue>{};
    if (index_field_) return indexed(filter);
    auto compiled = compile_filter(filter);
    if (!compiled) return std::unexpected(compiled.error());
    std::vector<JsonValue> out;
    for (const JsonValue& d : docs_) {
      if (filter_matches(*compiled, d)) out.push_back(d);
    }
    return out;
  }

  size_t finds = 0;
  std::vector<std::string> collections;
  std::vector<std::string> filters;

 private:
  Result<std::vector<JsonValue>> indexed(const JsonValue& filter) {
    const JsonValue* cond = filter.get(*index_field_);
    const JsonValue* in = cond != nullptr ? cond->get("$in") : nullptr;
    EXPECT_TRUE(filter.as_object().size() == 1 && in != nullptr && in->is_array())
        << to_json_compact(filter);
    if (in == nullptr || !in->is_array()) return std::vector<JsonValue>{};
    std::vector<size_t> hits;
    for (const JsonValue& v : in->as_array()) {
      auto it = index_.find(IndexValue::from_json(v));
      if (it != index_.end()) hits.insert(hits.end(), it->second.begin(), it->second.end());
    }
    std::sort(hits.begin(), hits.end());
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    std::vector<JsonValue> out;
    out.reserve(hits.size());
    for (size_t i : hits) out.push_back(docs_[i]);
    return out;
  }

  std::vector<JsonValue> docs_;
  std::string collection_;
  std::optional<size_t> fail_at_;
  std::optional<std::string> index_field_;
  std::unordered_map<IndexValue, std::vector<size_t>, IndexValueHash> index_;
};

}  // namespace talvo::testing
