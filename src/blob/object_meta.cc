/*
 * Converts `ObjectMeta` records to and from JSON. Reading accepts two shapes, an object with named
 * members or an array with values by position, and both send each value through `read_field`, so a
 * field's index means the same in either. Writing produces only the object shape, with its members
 * in that same order, and the text form is the compact print of the JSON value.
 */
#include "blob/object_meta.h"

#include <limits>

#include "util/typed_json.h"

namespace talvo {

namespace {

constexpr std::string_view kStruct = "struct ObjectMeta";
constexpr size_t kFieldCount = 10;
// The required fields must be the first seven of `kFields`: both the array length check and the
// missing-field loop rely on that prefix.
constexpr size_t kRequiredCount = 7;

// The fields in declaration order: the member names of the object form, the positions of the
// array form, and the order in which missing required fields are reported.
constexpr std::string_view kFields[kFieldCount] = {
    "key",         "bucket",        "size",     "content_type",
    "etag",        "created_at",    "metadata", "storage_compression",
    "stored_size", "format_version"};

// Reads field `i` of `m` from the value the reader stands on.
bool read_field(TypedJsonReader& r, size_t i, ObjectMeta& m) {
  // The case numbers are positions in `kFields`, so reordering the names means reordering the
  // cases. Both callers keep `i` below `kFieldCount`, which leaves index 9, `format_version`, for
  // the default.
  switch (i) {
    case 0:
      return r.read_string(m.key);
    case 1:
      return r.read_string(m.bucket);
    case 2:
      return r.read_unsigned(std::numeric_limits<uint64_t>::max(), "u64", m.size);
    case 3:
      return r.read_string(m.content_type);
    case 4:
      return r.read_string(m.etag);
    case 5:
      return r.read_string(m.created_at);
    case 6:
      return r.object("a map", [&](const std::string& name) {
        std::string value;
        if (!r.read_string(value)) return false;
        m.metadata.insert_or_assign(name, std::move(value));  // a repeated name keeps the last
        return true;
      });
    case 7: {
      // An explicit null ends the same way as an absent member: the optional stays unset.
      if (r.null()) {
        m.storage_compression.reset();
        return true;
      }
      std::string codec;
      if (!r.read_string(codec)) return false;
      m.storage_compression = std::move(codec);
      return true;
    }
    case 8: {
      if (r.null()) {
        m.stored_size.reset();
        return true;
      }
      uint64_t n = 0;
      if (!r.read_unsigned(std::numeric_limits<uint64_t>::max(), "u64", n)) return false;
      m.stored_size = n;
      return true;
    }
    default: {
      uint64_t v = 0;
      // The 32-bit limit given to the reader is what makes the narrowing cast below lossless.
      if (!r.read_unsigned(std::numeric_limits<uint32_t>::max(), "u32", v)) return false;
      m.format_version = static_cast<uint32_t>(v);
      return true;
    }
  }
}

bool read_record(TypedJsonReader& r, ObjectMeta& m) {
  const char c = r.peek();
  if (c == '[') {
    size_t count = 0;
    const bool ok = r.array(
        kStruct,
        [&](size_t i) {
          if (i >= kFieldCount) return r.fail("trailing characters");
          return read_field(r, i, m);
        },
        &count);
    if (!ok) return false;
    // Arrays of 7 to 10 elements pass, and fields beyond the end keep their defaults; 6 elements
    // fail with "invalid length 6".
    if (count < kRequiredCount)
      return r.fail("invalid length " + std::to_string(count) + ", expected " +
                    std::string(kStruct) + " with 10 elements");
    return true;
  }
  if (c != '{') return r.type_error(kStruct);
  bool present[kFieldCount] = {};
  const bool ok = r.object(kStruct, [&](const std::string& name) {
    for (size_t i = 0; i < kFieldCount; ++i) {
      if (name == kFields[i]) return r.seen(present[i], name) && read_field(r, i, m);
    }
    // An unknown member does not fail the record; its value is passed over to reach the next name.
    r.skip_value();
    return true;
  });
  if (!ok) return false;
  // The first gap in field order is reported: with `etag` and `bucket` both absent, the error
  // names `bucket`.
  for (size_t i = 0; i < kRequiredCount; ++i)
    if (!present[i]) return r.missing(kFields[i]);
  return true;
}

}  // namespace

std::expected<ObjectMeta, JsonError> ObjectMeta::deserialize(std::string_view bytes) {
  ObjectMeta m;
  // `m` is filled in place, so after a failure it may be half read; only the error is returned
  // then.
  auto ok = read_typed_json(bytes, [&](TypedJsonReader& r) { return read_record(r, m); });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return m;
}

JsonValue ObjectMeta::to_json() const {
  JsonObject o;
  o.reserve(kFieldCount);
  o.push_back_unchecked("key", key);
  o.push_back_unchecked("bucket", bucket);
  o.push_back_unchecked("size", size);
  o.push_back_unchecked("content_type", content_type);
  o.push_back_unchecked("etag", etag);
  o.push_back_unchecked("created_at", created_at);
  JsonObject md;
  md.reserve(metadata.size());
  for (const auto& [name, value] : metadata) md.push_back_unchecked(name, value);
  o.push_back_unchecked("metadata", std::move(md));
  // Unset optionals are left out rather than written as null, and read back as unset.
  if (storage_compression) o.push_back_unchecked("storage_compression", *storage_compression);
  if (stored_size) o.push_back_unchecked("stored_size", *stored_size);
  o.push_back_unchecked("format_version", format_version);
  return JsonValue(std::move(o));
}

std::string ObjectMeta::to_json_text() const { return to_json_compact(to_json()); }

}  // namespace talvo
