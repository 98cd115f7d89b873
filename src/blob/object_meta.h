// ObjectMeta: the metadata record of one blob object.
//
// A put writes it to the object's metadata file as compact JSON (sealed when the store has a
// key); the store's open reads every such file back into the bucket's metadata cache; object
// commands return it to callers as a JSON object. The record is a plain value: copies are
// independent (the cache hands out copies, never its own record) and distinct records may be
// used from different threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.h"
#include "util/json.h"

namespace talvo {

// The record format version every record is written with.
inline constexpr uint32_t kObjectMetaFormatVersion = 1;

struct ObjectMeta {
  std::string key;
  std::string bucket;
  uint64_t size = 0;  // length of the plain bytes
  std::string content_type;
  std::string etag;        // MD5 of the plain bytes, 32 lower-case hex digits
  std::string created_at;  // "YYYY-MM-DDTHH:MM:SSZ", UTC
  std::unordered_map<std::string, std::string> metadata;
  std::optional<std::string> storage_compression;  // "zstd", or absent for plain storage
  std::optional<uint64_t> stored_size;             // length of the data file's content
  uint32_t format_version = kObjectMetaFormatVersion;

  // Reads one record from its complete JSON text: an object with the fields in any order
  // (unknown members skipped, each field at most once) or an array of the values in
  // declaration order (the last three may be left off). Fails with the reader's message and the
  // position where it stopped: "missing field `etag` at line 1 column 80", "duplicate field
  // `size`", "invalid type: null, expected a map", "invalid length 6, expected struct ObjectMeta
  // with 10 elements", a syntax fault of the JSON reader, and so on.
  static std::expected<ObjectMeta, JsonError> deserialize(std::string_view bytes);

  // The record as a JSON object, members in declaration order; absent optional fields are left
  // out (never null). `metadata` members come in the map's own order.
  JsonValue to_json() const;

  // The metadata file's text: the compact JSON of `to_json`.
  std::string to_json_text() const;

  // An independent deep copy.
  ObjectMeta clone() const { return *this; }

  friend bool operator==(const ObjectMeta&, const ObjectMeta&) = default;
};

}  // namespace talvo
