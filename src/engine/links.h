// The links file: "_links.json" in the database directory, a JSON array of named links.
//
// The engine loads it once at open and keeps the map; nothing reads, adds or removes links
// afterwards, and no URL is ever followed. Its one visible effect is that an unreadable or
// malformed file stops the database from opening. Pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>

#include "error.h"
#include "util/fs.h"

namespace talvo {

inline constexpr char kLinksFileName[] = "_links.json";

// One link. In the file: an object with the three members (any order, others ignored, none
// twice), or an array of exactly the three strings in the order name, url, created_at.
struct LinkConfig {
  std::string name;
  std::string url;
  std::string created_at;

  bool operator==(const LinkConfig&) const = default;
};

// Link name to link; a name given twice keeps its later element.
using LinkMap = std::map<std::string, LinkConfig>;

// Reads "<db_dir>/_links.json": a missing file is an empty map. Fails with the `Io` variant
// holding the system's error when the file cannot be read, and with an `Io` error of kind
// "other" whose message is "parse <path>: <reader error>" when it is not such an array.
Result<LinkMap> load_links(const fs::Path& db_dir);

}  // namespace talvo
