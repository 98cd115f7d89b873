#include "aggregate/project_stage.h"

#include <optional>
#include <utility>

#include "query/path.h"
#include "query/projection.h"

namespace talvo {

Result<ProjectSpec> parse_project_spec(const JsonValue& arg) {
  const auto* obj = arg.if_object();
  if (!obj) return fail(EngineError::InvalidPipeline{"$project must be an object"});
  ProjectSpec spec;
  spec.reserve(obj->size());
  for (const auto& [path, value] : *obj) {
    ProjectEntry entry;
    entry.path = path;
    const auto flag = projection_flag(value);
    if (flag == 1) {
      entry.action = ProjectEntry::Action::Include;
    } else if (flag == 0) {
      entry.action = ProjectEntry::Action::Exclude;
    } else {
      auto expr = parse_expression(value);
      if (!expr) return std::unexpected(std::move(expr.error()));
      entry.action = ProjectEntry::Action::Computed;
      entry.expr = std::move(*expr);
    }
    spec.push_back(std::move(entry));
  }
  return spec;
}

bool project_is_inclusion(const ProjectSpec& spec) {
  for (const ProjectEntry& e : spec) {
    if (e.action == ProjectEntry::Action::Computed) return true;
    if (e.action == ProjectEntry::Action::Include && e.path != "_id") return true;
  }
  return false;
}

namespace {

bool single_component(std::string_view path) { return path.find('.') == std::string_view::npos; }

// Writes at a path of the new object; a one-component path is a plain member set, which is what
// set_path does with it.
void write(JsonValue& out, const std::string& path, JsonValue value) {
  if (single_component(path)) {
    out.as_object().set(path, std::move(value));
  } else {
    (void)set_path(out, path, std::move(value));
  }
}

// Inclusion mode, copying what it takes from `doc`.
JsonValue project_copying(const JsonValue& doc, const ProjectSpec& spec, bool keep_id) {
  JsonValue out = JsonValue::object();
  out.as_object().reserve(spec.size() + 1);
  if (keep_id) {
    if (const JsonValue* id = doc.get("_id")) out.as_object().set("_id", *id);
  }
  for (const ProjectEntry& e : spec) {
    switch (e.action) {
      case ProjectEntry::Action::Include:
        if (const JsonValue* v = get_path(doc, e.path)) write(out, e.path, *v);
        break;
      case ProjectEntry::Action::Exclude:
        break;
      case ProjectEntry::Action::Computed:
        write(out, e.path, eval_expression(e.expr, doc));
        break;
    }
  }
  return out;
}

// Scratch lists of project_in_place, kept across documents.
struct Scratch {
  std::vector<JsonValue> computed;
  std::vector<JsonValue> taken;
  std::vector<bool> found;  // per inclusion, in `spec` order: whether the member was there
};

// Inclusion mode for an object document that is replaced by its projection, when every included
// path is one member name. The computed values are evaluated first, against the intact document;
// the included members are then moved out, and the document's own object, emptied, receives the
// result (its storage is reused instead of a new object's being allocated). Each member is taken
// at most once ("_id" is taken first, and an inclusion of "_id" then finds it in place already),
// so the result equals project_copying's.
void project_in_place(JsonValue& doc, const ProjectSpec& spec, bool keep_id, Scratch& scratch) {
  auto& [computed, taken, found] = scratch;
  computed.clear();
  taken.clear();
  found.clear();
  for (const ProjectEntry& e : spec)
    if (e.action == ProjectEntry::Action::Computed)
      computed.push_back(eval_expression(e.expr, doc));
  JsonObject& obj = doc.as_object();
  std::optional<JsonValue> id;
  if (keep_id) {
    if (JsonValue* v = obj.find("_id")) id = std::move(*v);
  }
  for (const ProjectEntry& e : spec) {
    if (e.action != ProjectEntry::Action::Include || (keep_id && e.path == "_id")) continue;
    JsonValue* v = obj.find(e.path);
    found.push_back(v != nullptr);
    if (v) taken.push_back(std::move(*v));
  }
  obj.clear();
  if (id) obj.push_back_unchecked("_id", std::move(*id));
  size_t next_computed = 0, next_found = 0, next_taken = 0;
  for (const ProjectEntry& e : spec) {
    switch (e.action) {
      case ProjectEntry::Action::Include:
        if (keep_id && e.path == "_id") break;
        if (found[next_found++]) write(doc, e.path, std::move(taken[next_taken++]));
        break;
      case ProjectEntry::Action::Exclude:
        break;
      case ProjectEntry::Action::Computed:
        write(doc, e.path, std::move(computed[next_computed++]));
        break;
    }
  }
}

}  // namespace

std::vector<JsonValue> exec_project(std::vector<JsonValue> docs, const ProjectSpec& spec,
                                    MemoryBudget* budget) {
  if (project_is_inclusion(spec)) {
    bool keep_id = true;
    bool in_place = true;
    for (const ProjectEntry& e : spec) {
      if (e.path == "_id" && e.action == ProjectEntry::Action::Exclude) keep_id = false;
      if (e.action == ProjectEntry::Action::Include && !single_component(e.path)) in_place = false;
    }
    Scratch scratch;
    // A large object keeps its storage when emptied: it is only reused when the projection is
    // not much smaller, so a few members taken from a wide document do not hold all its room.
    const size_t reuse_limit = 2 * spec.size() + 16;
    for (JsonValue& doc : docs) {
      if (in_place && doc.is_object() && doc.as_object().members().capacity() <= reuse_limit) {
        project_in_place(doc, spec, keep_id, scratch);
      } else {
        doc = project_copying(doc, spec, keep_id);
      }
      if (budget != nullptr && !budget->charge(approx_json_bytes(doc), "$project")) break;
    }
    return docs;
  }
  for (JsonValue& doc : docs) {
    if (!doc.is_object()) doc = JsonValue::object();
    for (const ProjectEntry& e : spec)
      if (e.action == ProjectEntry::Action::Exclude) remove_object_path(doc, e.path);
  }
  return docs;
}

}  // namespace talvo
