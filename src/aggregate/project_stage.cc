#include "aggregate/project_stage.h"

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

JsonValue project_inclusion(const JsonValue& doc, const ProjectSpec& spec, bool keep_id) {
  JsonValue out = JsonValue::object();
  if (keep_id) {
    if (const JsonValue* id = doc.get("_id")) out.as_object().set("_id", *id);
  }
  for (const ProjectEntry& e : spec) {
    switch (e.action) {
      case ProjectEntry::Action::Include:
        if (const JsonValue* v = get_path(doc, e.path)) (void)set_path(out, e.path, *v);
        break;
      case ProjectEntry::Action::Exclude:
        break;
      case ProjectEntry::Action::Computed:
        (void)set_path(out, e.path, eval_expression(e.expr, doc));
        break;
    }
  }
  return out;
}

}  // namespace

std::vector<JsonValue> exec_project(std::vector<JsonValue> docs, const ProjectSpec& spec) {
  if (project_is_inclusion(spec)) {
    bool keep_id = true;
    for (const ProjectEntry& e : spec)
      if (e.path == "_id" && e.action == ProjectEntry::Action::Exclude) keep_id = false;
    for (JsonValue& doc : docs) doc = project_inclusion(doc, spec, keep_id);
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
