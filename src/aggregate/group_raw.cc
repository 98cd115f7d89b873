#include "aggregate/group_raw.h"

#include <cmath>
#include <limits>

#include "aggregate/group_key.h"
#include "query/path.h"
#include "storage/document.h"

namespace talvo {

namespace {

const JsonValue kNull;

bool is_json_text(std::string_view stored) {
  return stored.empty() || stored[0] == '{' || stored[0] == '[';
}

bool served_input(const Expr& e) {
  return e.kind() == Expr::Op::Literal || e.kind() == Expr::Op::FieldPath;
}

// The stored value a path reaches, walking objects by key and arrays by index as get_path walks
// a decoded document; false when it reaches nothing or the bytes on the way do not read.
bool stored_at_path(const StoredContainer& top, const std::vector<std::string_view>& components,
                    const std::vector<std::optional<uint64_t>>& indexes, StoredElement& out) {
  StoredContainer c = top;
  for (size_t i = 0; i < components.size(); ++i) {
    switch (c.kind()) {
      case StoredContainer::Kind::Object: {
        bool found = false;
        if (c.find(components[i], out, found) != StoredFault::None || !found) return false;
        break;
      }
      case StoredContainer::Kind::Array: {
        const auto& index = indexes[i];
        if (!index || *index >= c.size()) return false;
        auto cursor = c.elements();
        for (uint64_t k = 0; k <= *index; ++k) {
          if (!cursor.next(out)) return false;
        }
        break;
      }
      case StoredContainer::Kind::Scalar:
        return false;
    }
    if (i + 1 == components.size()) return true;
    if (out.type != StoredType::Container) return false;
    if (StoredContainer::open(out.data, c) != StoredFault::None) return false;
  }
  return false;  // no components: paths always have at least one
}

// The decoded value of a stored element, null when it does not decode.
JsonValue element_or_null(const StoredElement& e) {
  auto v = decode_stored_element(e);
  return v ? std::move(*v) : JsonValue();
}

// Feeds the value hash of a stored element: the bytes hash_group_value feeds for the value it
// decodes to, read from the stored kind where that decides them. False when the element does not
// read.
bool raw_group_hash(const StoredElement& e, SipHasher13& h) {
  GroupHashInput in;
  switch (e.type) {
    case StoredType::Null:
      break;
    case StoredType::False:
    case StoredType::True:
      in.kind = GroupHashInput::Kind::Bool;
      in.boolean = e.type == StoredType::True;
      break;
    case StoredType::String:
      // The stored bytes are the string's UTF-8, which a date-shaped string needs as they are.
      in.kind = GroupHashInput::Kind::String;
      in.text = e.data;
      break;
    case StoredType::Number: {
      StoredNumber n;
      if (read_stored_number(e.data, n) != StoredFault::None) return false;
      switch (n.tag) {
        case NumberTag::Zero:
          hash_group_integer(0, h);  // decodes to the integer text 0
          return true;
        case NumberTag::Signed:
          hash_group_integer(n.i, h);
          return true;
        case NumberTag::Unsigned:
          if (n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            hash_group_integer(static_cast<int64_t>(n.u), h);
          } else {
            // Its integer text reads back as the nearest double.
            hash_group_float(static_cast<double>(n.u), h);
          }
          return true;
        case NumberTag::Float:
        case NumberTag::NaN:
        case NumberTag::PosInf:
        case NumberTag::NegInf:
          // A finite float decodes to a float text (2.0, not 2); the others decode to null.
          if (std::isfinite(n.f)) {
            hash_group_float(n.f, h);
          } else {
            hash_group_value(in, h);
          }
          return true;
        case NumberTag::Decimal:
          break;
      }
      [[fallthrough]];
    }
    case StoredType::Container: {
      auto v = decode_stored_element(e);
      if (!v) return false;
      hash_group_value(*v, h);
      return true;
    }
  }
  hash_group_value(in, h);
  return true;
}

// The numeric input of a stored element: what eval_numeric reads from the value it decodes to.
std::optional<double> raw_number(const StoredElement& e) {
  if (e.type != StoredType::Number) return std::nullopt;
  StoredNumber n;
  if (read_stored_number(e.data, n) != StoredFault::None) return std::nullopt;
  switch (n.tag) {
    case NumberTag::Zero:
      return 0.0;
    case NumberTag::Signed:
      return static_cast<double>(n.i);
    case NumberTag::Unsigned:
      return static_cast<double>(n.u);
    case NumberTag::Float:
      if (std::isfinite(n.f) && std::fpclassify(n.f) != FP_SUBNORMAL) return n.f;
      break;
    case NumberTag::NaN:
    case NumberTag::PosInf:
    case NumberTag::NegInf:
      return std::nullopt;  // decodes to null
    case NumberTag::Decimal:
      break;
  }
  // The rare forms go through their decoded text, as a decoded document's number would.
  auto v = decode_stored_element(e);
  if (!v) return std::nullopt;
  return Expr::literal(std::move(*v)).literal_number();
}

}  // namespace

RawGroupPlan::Source RawGroupPlan::source_of(const Expr& e) {
  Source s;
  if (e.kind() == Expr::Op::Literal) {
    s.literal = &e.value();
    return s;
  }
  std::string_view path = e.path();
  for (;;) {
    const size_t dot = path.find('.');
    s.components.push_back(path.substr(0, dot));
    s.indexes.push_back(parse_array_index(s.components.back()));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return s;
}

RawGroupPlan::RawGroupPlan(const GroupSpec& spec) {
  switch (spec.id.form) {
    case GroupId::Form::Null:
      break;
    case GroupId::Form::Expression:
      served_ = served_input(spec.id.expr);
      if (served_) {
        key_ = source_of(spec.id.expr);
        if (key_.literal) key_hash_ = group_key_hash(*key_.literal);
        null_key_hash_ = group_key_hash(kNull);
      }
      break;
    case GroupId::Form::Fields:
      for (const auto& [name, e] : spec.id.fields) {
        if (!served_input(e)) {
          served_ = false;
          break;
        }
        fields_.push_back(source_of(e));
      }
      break;
  }
  for (const auto& [name, acc] : spec.accumulators) {
    if (acc.kind == AccumulatorKind::Count) {
      inputs_.emplace_back();
      continue;
    }
    if (acc.kind == AccumulatorKind::Percentile || !served_input(acc.input)) {
      served_ = false;
      break;
    }
    inputs_.push_back(source_of(acc.input));
  }
  if (!served_) {
    fields_.clear();
    inputs_.clear();
  }
}

// The fold itself; a friend of GroupTable, whose groups it finds and opens.
class RawGroupFold {
 public:
  static const GroupSpec& spec_of(const GroupTable& table) { return *table.spec_; }

  static void run(GroupTable& table, const RawGroupPlan& plan, std::string_view stored) {
    if (table.stopped()) return;
    if (is_json_text(stored) || !plan.served()) {
      fallback(table, stored);
      return;
    }
    // Reading a few values cannot tell a damaged record from a sound one, and a record that
    // does not decode must leave the table as it was: check the whole form first (in place,
    // without allocating).
    if (!document_decodes(stored)) return;
    StoredContainer top;
    if (StoredContainer::open(stored, top) != StoredFault::None) return;
    const uint32_t g = group_of(table, plan, top);
    if (g == GroupTable::kNone) {
      fallback(table, stored);
      return;
    }
    table.counted_fold(g, [&] { fold(table, plan, top, g); });
  }

 private:
  static void fallback(GroupTable& table, std::string_view stored) {
    auto doc = decode_document(stored);
    if (doc) accumulate_group_doc(table, *doc);
  }

  // The group of the record's key, opened when new; kNone when a key value does not read.
  static uint32_t group_of(GroupTable& table, const RawGroupPlan& plan,
                           const StoredContainer& top) {
    switch (table.spec_->id.form) {
      case GroupId::Form::Null:
        if (table.groups_.empty()) table.add(0, JsonValue(), GroupTable::kNone);
        return 0;
      case GroupId::Form::Expression: {
        const RawGroupPlan::Source& key = plan.key_;
        if (key.literal) return table.group_of(plan.key_hash_, *key.literal, nullptr);
        StoredElement e;
        if (!stored_at_path(top, key.components, key.indexes, e)) {
          return table.group_of(plan.null_key_hash_, kNull, nullptr);
        }
        SipHasher13 h;
        h.write_u64(1);
        if (!raw_group_hash(e, h)) return GroupTable::kNone;
        JsonValue value = element_or_null(e);
        return table.group_of(h.finish(), value, &value);
      }
      case GroupId::Form::Fields: {
        const size_t n = plan.fields_.size();
        SipHasher13 h;
        h.write_u64(n);
        for (size_t i = 0; i < n; ++i) {
          const RawGroupPlan::Source& field = plan.fields_[i];
          if (field.literal) {
            hash_group_value(*field.literal, h);
            table.field_values_[i] = field.literal;
            continue;
          }
          StoredElement e;
          if (!stored_at_path(top, field.components, field.indexes, e)) {
            hash_group_value(kNull, h);
            table.field_values_[i] = &kNull;
            continue;
          }
          if (!raw_group_hash(e, h)) return GroupTable::kNone;
          table.field_scratch_[i] = element_or_null(e);
          table.field_values_[i] = &table.field_scratch_[i];
        }
        return table.fields_group(h.finish());
      }
    }
    return GroupTable::kNone;
  }

  // Folds the record's inputs into the states of group `g`.
  static void fold(GroupTable& table, const RawGroupPlan& plan, const StoredContainer& top,
                   uint32_t g) {
    const auto& accs = table.spec_->accumulators;
    AccumulatorState* states = table.states_.data() + static_cast<size_t>(g) * accs.size();
    for (size_t i = 0; i < accs.size(); ++i) {
      const Accumulator& acc = accs[i].second;
      const RawGroupPlan::Source& in = plan.inputs_[i];
      switch (acc.kind) {
        case AccumulatorKind::Count:
          accumulate_input(states[i], acc, kNull, std::nullopt);
          continue;
        case AccumulatorKind::Sum:
        case AccumulatorKind::Avg: {
          std::optional<double> x;
          if (in.literal) {
            x = acc.input.literal_number();
          } else if (StoredElement e; stored_at_path(top, in.components, in.indexes, e)) {
            x = raw_number(e);
          }
          accumulate_input(states[i], acc, kNull, x);
          continue;
        }
        case AccumulatorKind::First:
          // Only the first value is kept: later ones need not be read.
          if (std::get<FirstState>(states[i]).value) continue;
          break;
        default:
          break;
      }
      if (in.literal) {
        accumulate_input(states[i], acc, *in.literal, std::nullopt);
        continue;
      }
      StoredElement e;
      if (!stored_at_path(top, in.components, in.indexes, e)) {
        accumulate_input(states[i], acc, kNull, std::nullopt);
        continue;
      }
      accumulate_input(states[i], acc, element_or_null(e), std::nullopt);
    }
  }
};

void accumulate_group_raw(GroupTable& table, const RawGroupPlan& plan, std::string_view stored) {
  RawGroupFold::run(table, plan, stored);
}

void accumulate_group_raw(GroupTable& table, std::string_view stored) {
  const RawGroupPlan plan(RawGroupFold::spec_of(table));
  RawGroupFold::run(table, plan, stored);
}

}  // namespace talvo
