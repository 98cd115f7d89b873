#include "storage/archive.h"

#include <algorithm>
#include <utility>

#include "util/bytes.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/utf8.h"
#include "settings.h"

namespace talvo {

namespace {

constexpr std::string_view kTmpSuffix = ".tmp";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_folder(const fs::Path& p) { return fs::current().is_dir(p).value_or(false); }

// Writes `data` to `tmp`, flushes it, renames it to `path` and flushes the folder. The folder
// flush is best effort: the rename is already done and a failure there only narrows the window
// in which a power loss could undo it. On any other failure the temporary file is removed (it
// never carries the final name, so nothing half-written is ever registered).
Result<void> write_then_rename(const fs::Path& path, const fs::Path& tmp, std::string_view data) {
  auto write_tmp = [&]() -> Result<void> {
    auto f = fs::open(tmp, fs::OpenMode::Truncate);
    if (!f) return fail(f.error());
    if (auto r = f->write_at(0, data); !r) return r;
    return f->sync();
  };
  if (auto r = write_tmp(); !r) {
    (void)fs::remove_if_exists(tmp);
    return r;
  }
  if (auto r = fs::rename(tmp, path); !r) {
    (void)fs::remove_if_exists(tmp);
    return r;
  }
  (void)fs::sync_dir(path.parent_path());
  return {};
}

// The trailer of the segment at `path`; nothing when the file is shorter than a trailer or its
// magic differs (a stray file, not a segment).
Result<std::optional<SegmentTrailer>> read_segment_trailer(const fs::Path& path) {
  auto f = fs::open(path, fs::OpenMode::Read);
  if (!f) return fail(f.error());
  auto size = f->size();
  if (!size) return fail(size.error());
  if (*size < kSegmentTrailerBytes) return std::optional<SegmentTrailer>();
  char buf[kSegmentTrailerBytes];
  if (auto r =
          f->read_exact_at(*size - kSegmentTrailerBytes, std::as_writable_bytes(std::span(buf)));
      !r)
    return fail(r.error());
  return SegmentTrailer::decode(std::string_view(buf, sizeof buf));
}

Result<SegmentTrailer> trailer_of_log(const fs::Path& path, std::string_view bytes,
                                      const EncryptionKeyPtr& key) {
  auto wal = Wal::open(path, key);
  if (!wal) return fail(wal.error());
  // The segment keeps every byte whatever the key; the trailer counts the records it can read.
  auto entries = wal->read_entries(Wal::Unsealable::EndsTheLog);
  if (!entries) return fail(entries.error());
  return SegmentTrailer::compute(bytes, *entries);
}

// Archives one non-empty rotated file. `text_name` is its name as text; the segment normally
// takes that name plus ".seg". A segment of that name that holds other content (a rotation
// number used again after point-in-time recovery was off) keeps its place and this file is
// archived as "<name>.<start gsn>" instead (then "<name>.<start gsn>.<k>" for k = 2, 3, ... in the
// unlikely case that is taken too). Returns true when a segment was written, false when one with
// the same length and CRC was already in place; `seen` gets the file's length and CRC.
Result<bool> archive_one(const fs::Path& src, const std::string& text_name,
                         const fs::Path& segments, const EncryptionKeyPtr& key, ArchivedLog& seen) {
  auto read = fs::read_file(src);
  if (!read) return fail(read.error());
  std::string bytes = std::move(*read);
  const uint32_t crc = crc32_ieee(bytes);
  seen = ArchivedLog{src, bytes.size(), crc};

  std::optional<SegmentTrailer> trailer;
  auto ensure_trailer = [&]() -> Result<void> {
    if (trailer) return {};
    auto t = trailer_of_log(src, bytes, key);
    if (!t) return fail(t.error());
    trailer = *t;
    return {};
  };

  for (uint64_t attempt = 0;; ++attempt) {
    std::string seg_name = text_name;
    if (attempt > 0) {
      if (auto r = ensure_trailer(); !r) return fail(r.error());
      // Appended piece by piece: "." + std::to_string(...) builds a string only to copy it, and
      // g++ 12 at -O3 warns (-Wrestrict) on the insert that operator+ does.
      seg_name += '.';
      seg_name += std::to_string(trailer->start_gsn);
      if (attempt > 1) {
        seg_name += '.';
        seg_name += std::to_string(attempt);
      }
    }
    seg_name += kSegmentExtension;
    const fs::Path seg_path = segments / seg_name;

    auto present = fs::exists(seg_path);
    if (!present) return fail(present.error());
    if (*present) {
      auto existing = read_segment_trailer(seg_path);
      if (!existing) return fail(existing.error());
      if (*existing && (*existing)->wal_byte_len == bytes.size() && (*existing)->content_crc == crc)
        return false;
      continue;  // another log's segment, or a damaged one: never overwrite it
    }

    if (auto r = ensure_trailer(); !r) return fail(r.error());
    // Appending the trailer to the buffer in place spares a copy of the log.
    bytes += trailer->encode();
    fs::Path tmp = segments / (seg_name + std::string(kTmpSuffix));
    if (auto r = write_then_rename(seg_path, tmp, bytes); !r) return fail(r.error());
    return true;
  }
}

Result<void> rebuild_manifest(const fs::Path& archive_dir, const fs::Path& segments) {
  Manifest m;
  // A folder that cannot be read says nothing about the segments in it: writing an empty
  // catalogue over a good one would hide them, so the pass fails and the old catalogue stays.
  auto names = fs::list(segments);
  if (!names) return fail(names.error());
  for (const auto& raw : *names) {
    if (!ends_with(raw, kSegmentExtension) || raw.size() == kSegmentExtension.size()) continue;
    const fs::Path p = segments / raw;
    if (is_folder(p)) continue;
    auto t = read_segment_trailer(p);
    if (!t) return fail(t.error());
    if (!*t) continue;
    std::string name = utf8_lossy(raw);
    std::string original = name.substr(0, name.size() - kSegmentExtension.size());
    m.segments.push_back({std::move(name), std::move(original), **t});
  }
  std::sort(m.segments.begin(), m.segments.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) {
              if (a.trailer.start_gsn != b.trailer.start_gsn)
                return a.trailer.start_gsn < b.trailer.start_gsn;
              return a.original < b.original;  // char_traits<char> compares as unsigned bytes
            });
  const fs::Path path = archive_dir / std::string(kArchiveManifestName);
  return write_then_rename(path, fs::tmp_sibling(path), manifest_to_json(m));
}

bool manifest_valid(const fs::Path& archive_dir) {
  auto text = fs::read_file(archive_dir / std::string(kArchiveManifestName));
  return text && parse_manifest(*text).has_value();
}

// ---- Catalogue reading ----------------------------------------------------------------------

constexpr std::string_view kEntryMembers[] = {"segment",      "original",         "start_gsn",
                                              "end_gsn",      "start_wall_clock", "end_wall_clock",
                                              "record_count", "wal_byte_len",     "content_crc"};
constexpr std::string_view kTopMembers[] = {"format_version", "segments"};

template <size_t N>
bool is_one_of(std::string_view key, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), key) != std::end(set);
}

// The JSON reader keeps the last of repeated keys, but a catalogue that names a member twice is
// ambiguous and counts as invalid. This walks text the reader already accepted and reports a
// repeated catalogue member in the top object or in an entry of its "segments" array.
bool repeats_member(std::string_view text) {
  enum class Role : uint8_t { Top, Segments, Entry, Other };
  struct Frame {
    bool object;
    Role role;
    bool expect_key;
    std::string key;  // the member whose value comes next
    std::vector<std::string> seen;
  };
  std::vector<Frame> stack;
  auto child_role = [&](bool object) {
    if (stack.empty()) return object ? Role::Top : Role::Other;
    const Frame& p = stack.back();
    if (p.object && p.role == Role::Top && p.key == "segments" && !object) return Role::Segments;
    if (!p.object && p.role == Role::Segments && object) return Role::Entry;
    return Role::Other;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '{':
      case '[': {
        bool object = c == '{';
        Role role = child_role(object);
        stack.push_back({object, role, object, {}, {}});
        break;
      }
      case '}':
      case ']':
        if (!stack.empty()) stack.pop_back();
        break;
      case ',':
        if (!stack.empty() && stack.back().object) stack.back().expect_key = true;
        break;
      case '"': {
        size_t start = i++;
        while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        if (stack.empty() || !stack.back().object || !stack.back().expect_key) break;
        Frame& f = stack.back();
        f.expect_key = false;
        auto key = parse_json(text.substr(start, i + 1 - start));
        f.key = key && key->is_string() ? key->as_string() : std::string();
        bool known = (f.role == Role::Top && is_one_of(f.key, kTopMembers)) ||
                     (f.role == Role::Entry && is_one_of(f.key, kEntryMembers));
        if (!known) break;
        if (std::find(f.seen.begin(), f.seen.end(), f.key) != f.seen.end()) return true;
        f.seen.push_back(f.key);
        break;
      }
      default:
        break;
    }
  }
  return false;
}

EngineError invalid(std::string msg) {
  return EngineError::io_invalid_data("invalid archive manifest: " + std::move(msg));
}

EngineError missing(std::string_view key) {
  return invalid("missing member \"" + std::string(key) + "\"");
}

Result<uint64_t> member_u64(const JsonObject& o, std::string_view key, uint64_t max) {
  const JsonValue* v = o.find(key);
  if (v == nullptr) return fail(missing(key));
  auto n = v->as_u64();
  if (!n || *n > max)
    return fail(invalid("member \"" + std::string(key) + "\" is not an unsigned integer in range"));
  return *n;
}

}  // namespace

// ---- SegmentTrailer -------------------------------------------------------------------------

std::string SegmentTrailer::encode() const {
  std::string out;
  out.reserve(kSegmentTrailerBytes);
  append_le<uint64_t>(out, start_gsn);
  append_le<uint64_t>(out, end_gsn);
  append_le<uint64_t>(out, start_wall_clock);
  append_le<uint64_t>(out, end_wall_clock);
  append_le<uint64_t>(out, record_count);
  append_le<uint64_t>(out, wal_byte_len);
  append_le<uint32_t>(out, content_crc);
  append_le<uint32_t>(out, magic);
  return out;
}

std::optional<SegmentTrailer> SegmentTrailer::decode(std::string_view b) {
  if (b.size() != kSegmentTrailerBytes) return std::nullopt;
  SegmentTrailer t;
  const char* p = b.data();
  t.start_gsn = load_le<uint64_t>(p);
  t.end_gsn = load_le<uint64_t>(p + 8);
  t.start_wall_clock = load_le<uint64_t>(p + 16);
  t.end_wall_clock = load_le<uint64_t>(p + 24);
  t.record_count = load_le<uint64_t>(p + 32);
  t.wal_byte_len = load_le<uint64_t>(p + 40);
  t.content_crc = load_le<uint32_t>(p + 48);
  t.magic = load_le<uint32_t>(p + 52);
  if (t.magic != kSegmentMagic) return std::nullopt;
  return t;
}

SegmentTrailer SegmentTrailer::compute(std::string_view bytes,
                                       const std::vector<WalEntry>& entries) {
  SegmentTrailer t;
  for (const auto& e : entries) {
    if (e.gsn != 0 && (t.start_gsn == 0 || e.gsn < t.start_gsn)) t.start_gsn = e.gsn;
    t.end_gsn = std::max(t.end_gsn, e.gsn);
    if (e.wall_clock != 0 && (t.start_wall_clock == 0 || e.wall_clock < t.start_wall_clock))
      t.start_wall_clock = e.wall_clock;
    t.end_wall_clock = std::max(t.end_wall_clock, e.wall_clock);
  }
  t.record_count = entries.size();
  t.wal_byte_len = bytes.size();
  t.content_crc = crc32_ieee(bytes);
  return t;
}

// ---- Manifest -------------------------------------------------------------------------------

std::string manifest_to_json(const Manifest& m) {
  JsonValue::Array rows;
  rows.reserve(m.segments.size());
  for (const auto& e : m.segments) {
    JsonObject o;
    o.reserve(9);
    o.push_back_unchecked("segment", e.segment);
    o.push_back_unchecked("original", e.original);
    o.push_back_unchecked("start_gsn", e.trailer.start_gsn);
    o.push_back_unchecked("end_gsn", e.trailer.end_gsn);
    o.push_back_unchecked("start_wall_clock", e.trailer.start_wall_clock);
    o.push_back_unchecked("end_wall_clock", e.trailer.end_wall_clock);
    o.push_back_unchecked("record_count", e.trailer.record_count);
    o.push_back_unchecked("wal_byte_len", e.trailer.wal_byte_len);
    o.push_back_unchecked("content_crc", e.trailer.content_crc);
    rows.emplace_back(std::move(o));
  }
  JsonObject top;
  top.push_back_unchecked("format_version", m.format_version);
  top.push_back_unchecked("segments", std::move(rows));
  return to_json_pretty(JsonValue(std::move(top)));
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return fail(v.error());
  if (repeats_member(text)) return fail(invalid("a member is repeated"));
  const JsonObject* top = v->if_object();
  if (top == nullptr) return fail(invalid("not an object"));
  Manifest m;
  auto version = member_u64(*top, "format_version", UINT32_MAX);
  if (!version) return fail(version.error());
  m.format_version = *version;
  const JsonValue* segs = top->find("segments");
  if (segs == nullptr) return fail(missing("segments"));
  const auto* rows = segs->if_array();
  if (rows == nullptr) return fail(invalid("\"segments\" is not an array"));
  m.segments.reserve(rows->size());
  for (const auto& row : *rows) {
    const JsonObject* o = row.if_object();
    if (o == nullptr) return fail(invalid("a segment entry is not an object"));
    ManifestEntry e;
    for (auto [key, out] : {std::pair{"segment", &e.segment}, std::pair{"original", &e.original}}) {
      const JsonValue* s = o->find(key);
      if (s == nullptr) return fail(missing(key));
      if (!s->is_string())
        return fail(invalid("member \"" + std::string(key) + "\" is not a string"));
      *out = s->as_string();
    }
    std::pair<const char*, uint64_t*> numbers[] = {
        {"start_gsn", &e.trailer.start_gsn},
        {"end_gsn", &e.trailer.end_gsn},
        {"start_wall_clock", &e.trailer.start_wall_clock},
        {"end_wall_clock", &e.trailer.end_wall_clock},
        {"record_count", &e.trailer.record_count},
        {"wal_byte_len", &e.trailer.wal_byte_len},
    };
    for (auto [key, out] : numbers) {
      auto n = member_u64(*o, key, UINT64_MAX);
      if (!n) return fail(n.error());
      *out = *n;
    }
    auto crc = member_u64(*o, "content_crc", UINT32_MAX);
    if (!crc) return fail(crc.error());
    e.trailer.content_crc = static_cast<uint32_t>(*crc);
    m.segments.push_back(std::move(e));
  }
  return m;
}

// ---- Names ----------------------------------------------------------------------------------

std::optional<uint64_t> parse_rotated_wal_name(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  if (!ends_with(name.substr(0, dot), ".wal")) return std::nullopt;
  return parse_unsigned(name.substr(dot + 1));
}

// ---- The pass -------------------------------------------------------------------------------

Result<ArchiveStats> archive_pass(const fs::Path& db_dir, const fs::Path& archive_dir,
                                  EncryptionKeyPtr key, std::vector<ArchivedLog>* archived) {
  if (archived != nullptr) archived->clear();
  std::vector<ArchivedLog> held;
  const fs::Path segments = archive_dir / std::string(kArchiveSegmentsDir);
  if (auto r = fs::create_dirs(segments); !r) return fail(r.error());

  // Leftovers of an interrupted pass; they never carried a segment's final name.
  if (auto names = fs::list(segments)) {
    for (const auto& name : *names)
      if (ends_with(name, ".seg.tmp")) (void)fs::remove(segments / name);
  }

  ArchiveStats stats;
  auto names = fs::list(db_dir);
  for (const auto& raw : names ? *names : std::vector<std::string>{}) {
    std::string text_name = utf8_lossy(raw);
    auto n = parse_rotated_wal_name(text_name);
    if (!n) continue;
    const fs::Path src = db_dir / raw;
    if (is_folder(src)) continue;
    auto size = fs::file_size(src);
    if (!size) return fail(size.error());
    if (*size == 0) {
      // The empty number 0 is the marker that keeps a log's family (and its numbering) alive.
      if (*n == 0) continue;
      (void)fs::remove(src);
      ++stats.removed;
      continue;
    }
    ArchivedLog seen;
    auto wrote = archive_one(src, text_name, segments, key, seen);
    if (!wrote) return fail(wrote.error());
    ++(*wrote ? stats.archived : stats.skipped);
    held.push_back(std::move(seen));
  }

  if (stats.archived != 0 || stats.removed != 0 || !manifest_valid(archive_dir)) {
    if (auto r = rebuild_manifest(archive_dir, segments); !r) return fail(r.error());
  }
  if (archived != nullptr) {
    // Each segment was flushed before its rename; the names are durable once their folders are
    // (segments written by earlier passes too, whose own folder flush may have failed).
    if (auto r = fs::sync_dir(segments); !r) return fail(r.error());
    if (auto r = fs::sync_dir(archive_dir); !r) return fail(r.error());
    *archived = std::move(held);
  }
  return stats;
}

bool archived_log_releasable(const ArchivedLog& log, uint64_t covered_gsn) {
  // A batch taken back after the pass read the file rewrote it: the archive holds other bytes.
  auto bytes = fs::read_file(log.path);
  if (!bytes || bytes->size() != log.bytes || crc32_ieee(*bytes) != log.crc) return false;
  auto reach = wal_read_stamp_reach(log.path);
  return reach && reach->all_stamped && reach->last_gsn <= covered_gsn;
}

}  // namespace talvo
