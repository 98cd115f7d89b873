/*
 * Reads the file's text whole, then parses it element by element into a map that is returned only
 * if the whole parse succeeds. An element's first character picks one of two readers, which fill
 * the same struct. Any parse error is returned with the file's path in front.
 */
#include "engine/links.h"

#include "util/typed_json.h"

namespace talvo {

namespace {

constexpr std::string_view kExpected = "struct LinkConfig";

bool read_link_object(TypedJsonReader& r, LinkConfig& link) {
  bool has_name = false, has_url = false, has_created_at = false;
  const bool walked = r.object(kExpected, [&](const std::string& key) {
    if (key == "name") return r.seen(has_name, key) && r.read_string(link.name);
    if (key == "url") return r.seen(has_url, key) && r.read_string(link.url);
    if (key == "created_at") return r.seen(has_created_at, key) && r.read_string(link.created_at);
    r.skip_value();
    return true;
  });
  if (!walked) return false;
  // The flags are tested, not the strings, so a member given as an empty string still counts as
  // present.
  if (!has_name) return r.missing("name");
  if (!has_url) return r.missing("url");
  if (!has_created_at) return r.missing("created_at");
  return true;
}

bool read_link_array(TypedJsonReader& r, LinkConfig& link) {
  std::string* fields[] = {&link.name, &link.url, &link.created_at};
  size_t count = 0;
  const auto wrong_length = [&](size_t n) {
    return r.fail("invalid length " + std::to_string(n) + ", expected " + std::string(kExpected) +
                  " with 3 elements");
  };
  bool walked = r.array(
      kExpected,
      [&](size_t i) {
        // Stops before fields[3] would be read past the end: a fourth element has i = 3 and
        // reports length 4.
        if (i >= 3) return wrong_length(i + 1);
        return r.read_string(*fields[i]);
      },
      &count);
  if (!walked) return false;
  // Catches short arrays, which the callback cannot see: two strings leave count at 2.
  if (count < 3) return wrong_length(count);
  return true;
}

}  // namespace

Result<LinkMap> load_links(const fs::Path& db_dir) {
  const fs::Path path = db_dir / kLinksFileName;
  auto text = fs::read_file(path);
  if (!text) {
    const auto* io = text.error().get_if<EngineError::Io>();
    if (io && io->error.kind() == IoError::Kind::NotFound) return LinkMap{};
    return fail(text.error());
  }
  LinkMap links;
  auto read = read_typed_json(*text, [&](TypedJsonReader& r) {
    return r.array("a sequence", [&](size_t) {
      LinkConfig link;
      const bool ok = r.peek() == '[' ? read_link_array(r, link) : read_link_object(r, link);
      if (!ok) return false;
      // The key needs its own copy, because link, name included, is moved into the map as the
      // value.
      std::string name = link.name;
      links.insert_or_assign(std::move(name), std::move(link));
      return true;
    });
  });
  if (!read) {
    return fail(EngineError::io_other("parse " + path.string() + ": " + read.error().display()));
  }
  return links;
}

}  // namespace talvo
