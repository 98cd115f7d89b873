/*
 * Points are kept as 9-character geohash cells, and a region is answered by reading every record
 * whose cell starts with one of a few prefixes. A query goes from shape to bounding box, from box
 * to a set of equally long cells, and from each cell to a prefix scan of both the sorted base
 * records and the ordered in-memory map. Inserts and removes touch only the in-memory maps, and
 * hide outdated base records by id instead of editing them. Saving merges the two sorted layers
 * into one image, reloads it through the same header check as opening, and only then swaps it in.
 * Everything relies on one order, cell bytes then id.
 */
#include "index/geo_index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "index/field_index.h"
#include "util/bytes.h"
#include "util/json.h"
#include "util/saturating.h"

namespace talvo {

namespace {

// Magic, version, path length and record count make 18 bytes. The path sits between the length and
// the count, so with a path of L bytes the count is at 10 + L and the records start at 18 + L.
constexpr uint64_t kGeoidxFixedHeaderBytes = 4 + 4 + 2 + 8;  // plus the field path

// floor(x) as an unsigned count: 0 for a negative or NaN value, the largest count for one beyond
// the range. Never a cast of an out-of-range double.
uint64_t saturating_floor(double x) {
  if (!(x >= 0.0)) return 0;
  const double f = std::floor(x);
  // The constant is 2^64, which a double holds exactly. The largest uint64_t is not representable
  // as a double, so comparing with it would round.
  if (f >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(f);
}

struct Bounds {
  double min_lon, min_lat, max_lon, max_lat;
};

// The circle's box, from the same sphere the distances use: the latitude reach is the angular
// radius, the longitude reach the exact half-width of a spherical cap (all longitudes once the
// cap holds a pole), both widened by a small margin so rounding never leaves a match outside.
Bounds circle_bounds(const GeoShape::Circle& c) {
  const double r = c.radius > 0.0 ? c.radius : 0.0;  // NaN and negative radii hold no point
  const double delta = r / kEarthRadiusMeters;       // radians
  const double delta_deg = delta / kDegreesToRadians;
  const double widen = 1.0 + kGeoCircleBoxMargin;
  const double lat = c.center.latitude;
  const double dlat = std::min(delta_deg * widen, 90.0);
  double dlon = 180.0;
  // The cap reaches a pole when this sum is 90 or more: latitude 80 with a reach of 15 degrees
  // keeps dlon at 180, meaning all longitudes.
  if (std::abs(lat) + delta_deg * widen < 90.0) {
    // Meridians converge, so the same radius spans more longitude away from the equator. At
    // latitude 60 a radius of 1 degree gives s = 0.01745 / 0.5 = 0.0349, hence about 2.0 degrees
    // before widening. The s < 1 test keeps asin inside its domain; otherwise the full 180 stands.
    const double s = std::sin(delta) / std::cos(lat * kDegreesToRadians);
    if (s < 1.0) dlon = std::min(std::asin(s) / kDegreesToRadians * widen, 180.0);
  }
  // Latitudes are cut at the poles, but longitudes may run past 180 in either direction. That
  // keeps max minus min a true width; geo_cover_cells folds each sample afterwards.
  return {c.center.longitude - dlon, std::max(lat - dlat, -90.0), c.center.longitude + dlon,
          std::min(lat + dlat, 90.0)};
}

// Circles are bounded by circle_bounds, boxes give their own corners, and a polygon gives the
// extremes of its exterior vertices. A polygon with an empty ring yields the single point (0, 0)
// so that ring[0] is not read.
Bounds shape_bounds(const GeoShape& shape) {
  switch (shape.kind()) {
    case GeoShape::Kind::Circle:
      return circle_bounds(shape.circle());
    case GeoShape::Kind::Box: {
      const auto& b = shape.box();
      return {b.min_longitude, b.min_latitude, b.max_longitude, b.max_latitude};
    }
    case GeoShape::Kind::Polygon:
      break;
  }
  const auto& ring = shape.polygon().exterior;
  if (ring.empty()) return {0, 0, 0, 0};
  Bounds out{ring[0].longitude, ring[0].latitude, ring[0].longitude, ring[0].latitude};
  for (const auto& p : ring) {
    out.min_lon = std::min(out.min_lon, p.longitude);
    out.max_lon = std::max(out.max_lon, p.longitude);
    out.min_lat = std::min(out.min_lat, p.latitude);
    out.max_lat = std::max(out.max_lat, p.latitude);
  }
  return out;
}

// Longitude folded into [-180, 180). Values already there are kept as they are: the fold's
// additions would round them and could move a sample across a cell edge.
double normalize_longitude(double lon) {
  if (lon >= -180.0 && lon < 180.0) return lon;
  // fmod keeps the sign of its first argument, hence the correction below: -190 gives -10, then
  // 350, and finally 170.
  double m = std::fmod(lon + 180.0, 360.0);
  if (m < 0) m += 360.0;
  const double out = m - 180.0;
  // A tiny negative remainder plus 360 can round to exactly 360, which would give 180, just
  // outside the half-open range.
  return out >= 180.0 ? -180.0 : out;
}

std::string_view record_cell(std::string_view records, uint64_t i) {
  return records.substr(i * kGeoidxRecordBytes, 9);
}
uint64_t record_id(std::string_view records, uint64_t i) {
  return load_le<uint64_t>(records.data() + i * kGeoidxRecordBytes + 9);
}

// The view borrows from index.base and is valid only while that base stays in place. The
// multiplication cannot wrap, because parse_header has already checked the count against the file
// size.
std::string_view base_records(const GeoIndex& index) {
  if (!index.has_base) return {};
  return index.base.view().substr(index.records_offset, index.base_count * kGeoidxRecordBytes);
}

struct Header {
  uint64_t records_offset = 0;
  uint64_t count = 0;
};

// The open checks, in order; see geo_index_open.
Result<Header> parse_header(std::string_view bytes, std::string_view field) {
  // Sixteen bytes cover the magic, the version and the path length. The version is judged before
  // the full header size, so a short file of another version is reported as unsupported and not as
  // truncated.
  if (bytes.size() < 16 || bytes.substr(0, 4) != kGeoidxMagic)
    return fail(EngineError::io_invalid_data("not a .geoidx file"));
  if (load_le<uint32_t>(bytes.data() + 4) != kGeoidxVersion)
    return fail(EngineError::io_invalid_data("unsupported .geoidx version"));
  if (bytes.size() < kGeoidxFixedHeaderBytes)
    return fail(EngineError::io_invalid_data(".geoidx truncated"));
  const uint64_t len = load_le<uint16_t>(bytes.data() + 8);
  // This must come before the path comparison and the count read, since both lie within the 18 +
  // len bytes tested here.
  if (bytes.size() < kGeoidxFixedHeaderBytes + len)
    return fail(EngineError::io_invalid_data(".geoidx truncated"));
  if (bytes.substr(10, len) != field)
    return fail(EngineError::io_invalid_data(".geoidx belongs to another field"));
  Header h;
  h.count = load_le<uint64_t>(bytes.data() + 10 + len);
  h.records_offset = kGeoidxFixedHeaderBytes + len;
  uint64_t need = 0;
  // A damaged count could wrap the product and look small: 2^60 records of 17 bytes overflow 64
  // bits. Bytes after the last record are accepted.
  if (__builtin_mul_overflow(h.count, kGeoidxRecordBytes, &need) ||
      __builtin_add_overflow(need, h.records_offset, &need) || bytes.size() < need)
    return fail(EngineError::io_invalid_data(".geoidx truncated"));
  // The cover query bisects the records by cell: out of order, it would miss some of them.
  const std::string_view records = bytes.substr(h.records_offset, h.count * kGeoidxRecordBytes);
  // Each open pays one linear pass over the records. Files with zero or one record skip the loop,
  // and equal neighbours are accepted.
  for (uint64_t i = 1; i < h.count; ++i) {
    const int c = record_cell(records, i - 1).compare(record_cell(records, i));
    if (c > 0 || (c == 0 && record_id(records, i - 1) > record_id(records, i)))
      return fail(EngineError::io_invalid_data(".geoidx records out of order"));
  }
  return h;
}

// The path length is stored in 16 bits, so geo_index_save rejects a longer path before it gets
// here.
void append_header(std::string& out, std::string_view field) {
  out.append(kGeoidxMagic);
  append_le<uint32_t>(out, kGeoidxVersion);
  append_le<uint16_t>(out, static_cast<uint16_t>(field.size()));
  out.append(field);
  append_le<uint64_t>(out, 0);  // the count, patched once known
}

// The cell must be exactly 9 bytes, as readers find record i by multiplying with the fixed record
// size.
void append_record(std::string& out, std::string_view cell, uint64_t id) {
  out.append(cell);
  append_le<uint64_t>(out, id);
}

}  // namespace

// Each bit halves the longitude or the latitude interval in turn, longitude first, and five bits
// select one character. Longitude 10, latitude 50 gives the bits 1, 1, 0, 1, 0, which is 26, or
// 'u'. Asking for more characters only appends to the shorter code, and the prefix scans of
// geo_cover_query depend on that.
std::string geohash_encode(double longitude, double latitude, int precision) {
  precision = std::clamp(precision, 1, 12);
  double lon_lo = -180.0, lon_hi = 180.0, lat_lo = -90.0, lat_hi = 90.0;
  std::string out;
  out.reserve(precision);
  bool lon_bit = true;
  for (int c = 0; c < precision; ++c) {
    unsigned v = 0;
    for (int b = 0; b < 5; ++b) {
      double& lo = lon_bit ? lon_lo : lat_lo;
      double& hi = lon_bit ? lon_hi : lat_hi;
      const double x = lon_bit ? longitude : latitude;
      const double mid = (lo + hi) * 0.5;
      v <<= 1;
      // A value on the midpoint belongs to the upper half, so a cell includes its lower edge and
      // not its upper one.
      if (x >= mid) {
        v |= 1;
        lo = mid;
      } else {
        hi = mid;
      }
      lon_bit = !lon_bit;
    }
    out.push_back(kGeohashAlphabet[v]);
  }
  return out;
}

std::optional<fs::Path> geo_index_path(const fs::Path& dir, std::string_view collection,
                                       std::string_view field) {
  const std::string fields[1] = {std::string(field)};
  return index_file_path(dir, collection, fields, "geoidx");
}

fs::Path geo_index_tmp_path(const fs::Path& path) {
  fs::Path tmp = path;
  tmp.replace_extension("geoidx.tmp");
  return tmp;
}

GeoIndex geo_index_empty() { return GeoIndex(); }

// The new index is not dirty but has no base either, so its first geo_index_save writes a file
// even if nothing was inserted.
GeoIndex geo_index_new(fs::Path path, std::string field, EncryptionKeyPtr key) {
  GeoIndex index;
  index.path = std::move(path);
  index.field = std::move(field);
  index.key = std::move(key);
  return index;
}

Result<GeoIndex> geo_index_open(const fs::Path& path, std::string_view field,
                                EncryptionKeyPtr key) {
  auto bytes = IndexFileBytes::load(path, key.get());
  if (!bytes) return fail(bytes.error());
  auto header = parse_header(bytes->view(), field);
  if (!header) return fail(header.error());
  // The key is moved only now, after loading has used it. The header holds plain offsets, not
  // views, so it stays right when the bytes move into the index.
  GeoIndex index = geo_index_new(path, std::string(field), std::move(key));
  index.base = std::move(*bytes);
  index.has_base = true;
  index.base_count = header->count;
  index.records_offset = header->records_offset;
  return index;
}

void geo_index_insert(GeoIndex& index, uint64_t id, const JsonValue* value) {
  // Removing first gives each id at most one cell in memory and hides its base record, so a null
  // or unreadable value ends with the id unindexed.
  geo_index_remove(index, id);
  if (value == nullptr) return;
  const auto point = geo_parse_point(*value);
  if (!point) return;
  std::string cell = geohash_encode(point->longitude, point->latitude, kGeoCellPrecision);
  // The two maps are inverses and must change together. This line copies the cell as a key before
  // the next one moves it away.
  index.ids_by_cell[cell].insert(id);
  index.cell_of.emplace(id, std::move(cell));
  index.dirty = true;
}

void geo_index_remove(GeoIndex& index, uint64_t id) {
  if (auto it = index.cell_of.find(id); it != index.cell_of.end()) {
    if (auto c = index.ids_by_cell.find(it->second); c != index.ids_by_cell.end()) {
      c->second.erase(id);
      // No empty set may stay in the map: the merge in geo_index_save dereferences the first id of
      // every cell it reaches.
      if (c->second.empty()) index.ids_by_cell.erase(c);
    }
    index.cell_of.erase(it);
    index.dirty = true;
  }
  // The id is noted without checking that the base holds it, so the first removal of any id marks
  // an index with a base as dirty.
  if (index.has_base && index.removed_from_base.insert(id).second) index.dirty = true;
}

std::optional<std::vector<std::string>> geo_cover_cells(const GeoShape& shape) {
  const Bounds b = shape_bounds(shape);
  const double span_lon = b.max_lon - b.min_lon;
  const double span_lat = b.max_lat - b.min_lat;
  int precision = 0;
  double w = 0, h = 0;
  uint64_t nx = 0, ny = 0;
  // The finest precision that fits the limit wins, as smaller cells bring in fewer stray
  // documents. A box of 0.1 by 0.1 degrees needs 11 * 20 = 220 cells at precision 6 but 4 * 4 = 16
  // at precision 5, so 5 is used. A whole-world box still passes at precision 1 with 10 * 6 = 60.
  for (int p = kGeoCellPrecision; p >= 1; --p) {
    // An odd number of bits gives longitude the extra one, matching geohash_encode: precision 1
    // has 3 longitude and 2 latitude bits, so its cells are 45 by 45 degrees.
    const int lon_bits = (5 * p + 1) / 2;
    const int lat_bits = (5 * p) / 2;
    w = 360.0 / std::ldexp(1.0, lon_bits);
    h = 180.0 / std::ldexp(1.0, lat_bits);
    // Two are added because a box can start anywhere in a cell: one 1.5 cells wide can touch
    // three.
    nx = saturating_add(saturating_floor(span_lon / w), 2);
    ny = saturating_add(saturating_floor(span_lat / h), 2);
    if (saturating_mul(nx, ny) <= kGeoCoverMaxCells) {
      precision = p;
      break;
    }
  }
  if (precision == 0) return std::nullopt;

  std::vector<std::string> cells;
  cells.reserve(nx * ny);
  // Sample every h (w) from the minimum and once more at the maximum: consecutive samples are at
  // most one cell apart, so every cell the box touches gets one. The counts bound the loops even
  // for NaN corners (whose comparisons are all false).
  double lat = b.min_lat;
  for (uint64_t row = 0; row < ny + 2; ++row) {
    const double lat_c = std::clamp(lat, -90.0, 90.0);
    double lon = b.min_lon;
    for (uint64_t col = 0; col < nx + 2; ++col) {
      cells.push_back(geohash_encode(normalize_longitude(lon), lat_c, precision));
      if (!(lon < b.max_lon)) break;
      lon = std::min(b.max_lon, lon + w);
    }
    if (!(lat < b.max_lat)) break;
    lat = std::min(b.max_lat, lat + h);
  }
  // The last sample often shares a cell with the one before it, and folded longitudes can meet
  // again. Without duplicates, equally long cells are disjoint prefixes, so no record is scanned
  // twice.
  std::sort(cells.begin(), cells.end());
  cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
  return cells;
}

std::optional<std::vector<uint64_t>> geo_cover_query(const GeoIndex& index, const GeoShape& shape) {
  auto cells = geo_cover_cells(shape);
  if (!cells) return std::nullopt;
  std::vector<uint64_t> out;
  const std::string_view records = base_records(index);
  const uint64_t n = index.has_base ? index.base_count : 0;
  for (const std::string& c : *cells) {
    // Keys sharing a prefix are adjacent in byte order and begin at lower_bound, so the scan can
    // stop at the first mismatch.
    for (auto it = index.ids_by_cell.lower_bound(c);
         it != index.ids_by_cell.end() && it->first.starts_with(c); ++it)
      out.insert(out.end(), it->second.begin(), it->second.end());
    if (n == 0) continue;
    // First record whose cell is not less than c (a cell sharing c as prefix is not less).
    uint64_t lo = 0, hi = n;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (record_cell(records, mid) < std::string_view(c))
        lo = mid + 1;
      else
        hi = mid;
    }
    for (uint64_t i = lo; i < n && record_cell(records, i).starts_with(c); ++i) {
      const uint64_t id = record_id(records, i);
      // Only base records are filtered. An id inserted again is in removed_from_base too, yet its
      // current cell was already read from the in-memory map.
      if (!index.removed_from_base.contains(id)) out.push_back(id);
    }
  }
  // Ids arrive grouped by cell, so the ascending order has to be made here. A base file may also
  // list one id several times.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The records are written in the order given and must already be sorted by cell, then id, since
// parse_header refuses anything else.
std::string geoidx_image(std::string_view field,
                         const std::vector<std::pair<std::string, uint64_t>>& records) {
  std::string out;
  append_header(out, field);
  for (const auto& [cell, id] : records) append_record(out, std::string_view(cell).substr(0, 9), id);
  store_le<uint64_t>(out.data() + 10 + field.size(), records.size());
  return out;
}

Result<void> geo_index_save(GeoIndex& index) {
  if (!index.path) return {};
  // An index without a base goes on even when it is clean, so that its file comes to exist.
  if (index.has_base && !index.dirty) return {};
  if (index.field.size() > std::numeric_limits<uint16_t>::max())
    return fail(EngineError::io_invalid_data(".geoidx field path too long"));

  const std::string_view records = base_records(index);
  const uint64_t n = index.has_base ? index.base_count : 0;
  std::string image;
  image.reserve(kGeoidxFixedHeaderBytes + index.field.size() +
                (n + index.cell_of.size()) * kGeoidxRecordBytes);
  append_header(image, index.field);
  uint64_t count = 0;
  auto mem = index.ids_by_cell.begin();
  // mem and mem_id together mark the next in-memory record; mem_id has a meaning only while mem is
  // not at the end.
  auto mem_id = mem == index.ids_by_cell.end() ? std::set<uint64_t>::const_iterator()
                                               : mem->second.cbegin();
  const auto mem_done = [&] { return mem == index.ids_by_cell.end(); };
  const auto mem_advance = [&] {
    if (++mem_id == mem->second.cend()) {
      ++mem;
      if (!mem_done()) mem_id = mem->second.cbegin();
    }
  };
  // This is a two-way merge: before each surviving base record, the smaller in-memory ones go out.
  // With base ids 5 and 9 and in-memory id 7 in one cell, the output is 5, 7, 9.
  for (uint64_t i = 0; i < n; ++i) {
    const std::string_view cell = record_cell(records, i);
    const uint64_t id = record_id(records, i);
    if (index.removed_from_base.contains(id)) continue;
    while (!mem_done()) {
      const int c = std::string_view(mem->first).compare(cell);
      if (c > 0 || (c == 0 && *mem_id >= id)) break;
      append_record(image, mem->first, *mem_id);
      ++count;
      mem_advance();
    }
    append_record(image, cell, id);
    ++count;
  }
  while (!mem_done()) {
    append_record(image, mem->first, *mem_id);
    ++count;
    mem_advance();
  }
  // The count is known only now, because hidden base records were skipped.
  store_le<uint64_t>(image.data() + 10 + index.field.size(), count);

  auto reloaded = write_and_reload_index_file(*index.path, geo_index_tmp_path(*index.path),
                                              std::move(image), index.key.get());
  if (!reloaded) return fail(reloaded.error());
  IndexFileBytes bytes = std::move(*reloaded);
  // The reloaded bytes pass the same checks as on open. Every failure returns before the
  // assignments below, which is what leaves the index unchanged on error.
  auto header = parse_header(bytes.view(), index.field);
  if (!header) return fail(header.error());
  // Replacing the base ends the life of the `records` view, so the merge has to be finished by
  // now.
  index.base = std::move(bytes);
  index.has_base = true;
  index.base_count = header->count;
  index.records_offset = header->records_offset;
  index.cell_of.clear();
  index.ids_by_cell.clear();
  // Ids that were removed and inserted again now live in the new base, and a leftover entry here
  // would hide them.
  index.removed_from_base.clear();
  index.dirty = false;
  return {};
}

}  // namespace talvo
