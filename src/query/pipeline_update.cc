// Pipeline-style updates: an update given as an array of stages that compute new values from the
// document itself through expressions. Declared in query/update.h.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/expr.h"
#include "query/path.h"
#include "query/projection.h"
#include "query/update.h"
#include "storage/document.h"
#include "util/invalid.h"

namespace talvo {

namespace {

// Writes `value` at the dotted path through objects only: a component is always a member name
// (digits included), and a non-object met on the way, an array too, is replaced by an empty
// object. A path deeper than a document may nest is skipped, as set_path would refuse it.
void write_member_path(JsonValue& doc, std::string_view path, JsonValue value) {
  if (path_too_deep(path)) return;
  JsonValue* cur = &doc;
  while (true) {
    if (!cur->is_object()) *cur = JsonValue::object();
    JsonObject& obj = cur->as_object();
    const size_t dot = path.find('.');
    if (dot == std::string_view::npos) {
      obj.set(std::string(path), std::move(value));
      return;
    }
    const std::string_view c = path.substr(0, dot);
    JsonValue* member = obj.find(c);
    if (!member) member = &obj.set(std::string(c), JsonValue::object());
    cur = member;
    path.remove_prefix(dot + 1);
  }
}

// One stage of a pipeline update, read in full before any document changes, so that a mistake
// anywhere in the pipeline refuses the update whatever the documents hold.
struct UpdateStage {
  enum class Kind : uint8_t { Set, Unset, Project, Replace };
  Kind kind;
  std::string_view name;
  const JsonObject* members = nullptr;  // Set and Project: the stage's object
  std::vector<std::string_view> paths;  // Unset
  // Set: one per member; Project: one per computed member, in member order; Replace: the root.
  std::vector<Expr> exprs;
};

Result<void> parse_into(std::vector<Expr>& out, const JsonValue& value) {
  auto expr = parse_expression(value);
  if (!expr) return std::unexpected(std::move(expr.error()));
  out.push_back(std::move(*expr));
  return {};
}

// A member of the update's $project that computes a value rather than keeping or dropping one.
bool computed_member(std::string_view key, const JsonValue& value) {
  return key != "_id" && !value.is_bool() && !value.is_number();
}

Result<UpdateStage> read_stage(const JsonValue& stage) {
  const auto* obj = stage.if_object();
  if (!obj || obj->size() != 1)
    return invalid_query("each update pipeline stage must be a single-key object");
  const auto& [name, spec] = obj->at_index(0);
  UpdateStage out{.kind = UpdateStage::Kind::Set, .name = name, .paths = {}, .exprs = {}};
  if (name == "$set" || name == "$addFields") {
    out.members = spec.if_object();
    if (!out.members) return invalid_query(name + " requires an object");
    out.exprs.reserve(out.members->size());
    for (const auto& member : *out.members)
      if (auto r = parse_into(out.exprs, member.second); !r) return std::unexpected(r.error());
  } else if (name == "$unset") {
    out.kind = UpdateStage::Kind::Unset;
    if (spec.is_string()) {
      out.paths.push_back(spec.as_string());
    } else if (const auto* paths = spec.if_array()) {
      for (const JsonValue& p : *paths) {
        if (!p.is_string()) return invalid_query("$unset paths must be strings");
        out.paths.push_back(p.as_string());
      }
    } else {
      return invalid_query("$unset requires a string or array of strings");
    }
  } else if (name == "$project") {
    out.kind = UpdateStage::Kind::Project;
    out.members = spec.if_object();
    if (!out.members) return invalid_query("$project requires an object");
    for (const auto& [key, value] : *out.members)
      if (computed_member(key, value))
        if (auto r = parse_into(out.exprs, value); !r) return std::unexpected(r.error());
  } else if (name == "$replaceRoot" || name == "$replaceWith") {
    out.kind = UpdateStage::Kind::Replace;
    const JsonValue* root = &spec;
    if (name == "$replaceRoot") {
      root = spec.get("newRoot");
      if (!root) return invalid_query("$replaceRoot requires newRoot");
    }
    if (auto r = parse_into(out.exprs, *root); !r) return std::unexpected(r.error());
  } else {
    return invalid_query("stage " + name + " is not allowed in an update pipeline");
  }
  return out;
}

Result<std::vector<UpdateStage>> read_stages(const JsonValue& update) {
  const auto* stages = update.if_array();
  if (!stages) return invalid_query("pipeline update must be an array");
  std::vector<UpdateStage> out;
  out.reserve(stages->size());
  for (const JsonValue& stage : *stages) {
    auto read = read_stage(stage);
    if (!read) return std::unexpected(std::move(read.error()));
    out.push_back(std::move(*read));
  }
  return out;
}

// $set / $addFields: every value is computed against the document as the stage found it, then
// all are written in member order.
void stage_set(JsonValue& doc, const UpdateStage& stage) {
  std::vector<JsonValue> values;
  values.reserve(stage.exprs.size());
  for (const Expr& expr : stage.exprs) values.push_back(eval_expression(expr, doc));
  size_t i = 0;
  for (const auto& member : *stage.members)
    write_member_path(doc, member.first, std::move(values[i++]));
}

// A member value that keeps a member in the update's $project: true or a non-zero integer.
bool keeps(const JsonValue& v) {
  const auto flag = projection_flag(v);
  return flag && *flag != 0;
}

void stage_project(JsonValue& doc, const UpdateStage& stage) {
  const JsonObject& members = *stage.members;
  bool inclusion = false;
  for (const auto& [key, value] : members) {
    if (key != "_id" && (keeps(value) || value.is_string() || value.is_object())) inclusion = true;
  }
  JsonObject out;
  if (const auto* fields = doc.if_object()) {
    for (const auto& [key, value] : *fields) {
      const JsonValue* given = members.find(key);
      bool kept;
      if (key == "_id") {
        kept = !given || keeps(*given);
      } else if (inclusion) {
        kept = given && keeps(*given);
      } else {
        kept = !given;
      }
      if (kept) out.push_back_unchecked(key, value);
    }
  }
  // Computed members read the document as the stage found it.
  size_t i = 0;
  for (const auto& [key, value] : members) {
    if (computed_member(key, value)) out.set(key, eval_expression(stage.exprs[i++], doc));
  }
  doc = JsonValue(std::move(out));
}

Result<void> stage_replace(JsonValue& doc, const UpdateStage& stage) {
  JsonValue result = eval_expression(stage.exprs.front(), doc);
  if (!result.is_object()) return invalid_query("$replaceRoot newRoot must evaluate to a document");
  doc = std::move(result);
  return {};
}

// Whether `v` nests containers more than `limit` levels deep (the value itself is level 1 when it
// is a container). Stops descending past the limit, so the walk stays shallow however deep the
// value is.
bool nests_deeper_than(const JsonValue& v, int limit) {
  if (!v.is_array() && !v.is_object()) return false;
  if (limit <= 0) return true;
  if (const auto* a = v.if_array()) {
    for (const JsonValue& e : *a)
      if (nests_deeper_than(e, limit - 1)) return true;
    return false;
  }
  for (const auto& member : v.as_object())
    if (nests_deeper_than(member.second, limit - 1)) return true;
  return false;
}

}  // namespace

Result<void> check_pipeline_update(const JsonValue& update) {
  auto stages = read_stages(update);
  if (!stages) return std::unexpected(std::move(stages.error()));
  return {};
}

namespace {

// What one document's update holds of the budget while its stages run: the document's size as it
// stands after each stage, given back when the update of the document ends.
class DocumentHold {
 public:
  explicit DocumentHold(MemoryBudget* budget) : budget_(budget) {}
  DocumentHold(const DocumentHold&) = delete;
  DocumentHold& operator=(const DocumentHold&) = delete;
  ~DocumentHold() {
    if (budget_ != nullptr) budget_->release(held_);
  }

  // Counts `doc` as it is now; the budget's error once the update goes past it (an expression
  // that was refused a value marks it too).
  Result<void> measure(const JsonValue& doc) {
    if (budget_ == nullptr) return {};
    const uint64_t now = approx_json_bytes(doc);
    budget_->adjust(static_cast<int64_t>(now) - static_cast<int64_t>(held_), "pipeline update");
    held_ = now;
    return budget_->check();
  }

 private:
  MemoryBudget* budget_;
  uint64_t held_ = 0;
};

}  // namespace

Result<void> apply_pipeline_update(JsonValue& doc, const JsonValue& update, MemoryBudget* budget) {
  std::optional<ExprBudgetScope> expressions;
  if (budget != nullptr) expressions.emplace(*budget);
  auto stages = read_stages(update);
  if (!stages) return std::unexpected(std::move(stages.error()));
  DocumentHold held(budget);
  if (auto r = held.measure(doc); !r) return r;
  // No stage may change "_id": it is put back after each one, at the end when a stage dropped it.
  std::optional<JsonValue> saved_id;
  if (const JsonValue* id = doc.get("_id")) saved_id = *id;
  for (const UpdateStage& stage : *stages) {
    switch (stage.kind) {
      case UpdateStage::Kind::Set:
        stage_set(doc, stage);
        break;
      case UpdateStage::Kind::Unset:
        for (std::string_view path : stage.paths) remove_object_path(doc, path);
        break;
      case UpdateStage::Kind::Project:
        stage_project(doc, stage);
        break;
      case UpdateStage::Kind::Replace:
        if (auto r = stage_replace(doc, stage); !r) return r;
        break;
    }
    if (auto within = held.measure(doc); !within) return within;
    // A stage may write a copy of a subtree below a long path, so stage after stage could nest
    // the document without bound (until copying or freeing it exhausts the stack). It can never
    // be stored deeper than a document nests, so the update ends at the first stage that does.
    if (nests_deeper_than(doc, kMaxDocumentDepth))
      return invalid_query(
          fmt::format("update pipeline stage {} nests the document deeper than {} levels",
                      stage.name, kMaxDocumentDepth));
    if (saved_id && doc.is_object()) doc.as_object().set("_id", *saved_id);
  }
  return {};
}

}  // namespace talvo
