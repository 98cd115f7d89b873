/*
 * Exercises a geohash index of points: the cell encoding, the choice of cells that cover a shape,
 * the saved file image and the queries that read both. Points go in as JSON, are held in memory by
 * cell, and move to a base file on save, after which a query merges the base with later changes. A
 * query returns candidate ids, not exact matches, so the property tests compute the exact answer
 * with geo_shape_contains and look for ids the candidates lack. The randomized test runs that
 * check both before and after a second save.
 */
#include "index/geo_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <set>

#include "storage/file_stamp_util.h"
#include "test_util.h"
#include "util/bytes.h"
#include "util/fs.h"
#include "util/json.h"

namespace talvo {
namespace {

using testing::TempDir;

// Returns a description even for another error kind, so a mismatch in the caller's EXPECT_EQ shows
// what really came back.
std::string io_message(const EngineError& e) {
  const auto* io = e.get_if<EngineError::Io>();
  return io ? io->error.message() : "not an io error: " + e.display();
}

// Puts bytes on disk without going through geo_index_save, so damaged images arrive as given.
// Refusals reuses one path for images of different lengths, so the file must be truncated or an
// old tail could complete a cut image.
void write_raw(const fs::Path& p, std::string_view bytes) {
  auto f = fs::open(p, fs::OpenMode::Truncate);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_at(0, bytes));
}

// Returns void because ASSERT_TRUE needs it; a failed assert leaves only this helper, and the
// calling test goes on.
void insert_point(GeoIndex& idx, uint64_t id, GeoPoint p) {
  // Exact text so the indexed point is the very point the test checks.
  char buf[96];
  // Seventeen significant digits are enough for a double to survive the trip through text.
  // Longitude comes first in the array.
  std::snprintf(buf, sizeof buf, "[%.17g,%.17g]", p.longitude, p.latitude);
  auto v = parse_json(buf);
  ASSERT_TRUE(v);
  geo_index_insert(idx, id, &*v);
}

GeoShape circle(double lon, double lat, double r) {
  return GeoShape{GeoShape::Circle{{lon, lat}, r}};
}
// The order is minimum longitude, minimum latitude, maximum longitude, maximum latitude.
GeoShape box(double a, double b, double c, double d) { return GeoShape{GeoShape::Box{a, b, c, d}}; }

// Bits alternate from longitude to latitude, five to a character, and a value on a midpoint takes
// the upper half. So (0, 0) gives 11000 = 24, which is "s", while (-0.1, -0.1) gives 00111 = 7.
// The upper limits 180 and 90 fall in the last cell instead of running past it.
TEST(GeohashEncode, GoldenCells) {
  struct Case {
    double lon, lat;
    int p;
    std::string cell;
  } cases[] = {
      {0, 0, 9, "s00000000"},           {-180, -90, 9, "000000000"}, {180, 90, 9, "zzzzzzzzz"},
      {-0.1, -0.1, 1, "7"},             {-5.6, 42.6, 5, "ezs42"},    {10.40744, 57.64911, 11, "u4pruydqqvj"},
      {-180, 90, 1, "b"},               {180, -90, 1, "p"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(geohash_encode(c.lon, c.lat, c.p), c.cell) << c.lon << "," << c.lat;
}

TEST(GeoCover, PrecisionChoice) {
  // A zero radius shrinks the circle to one point, which needs a single nine-character cell.
  auto one = geo_cover_cells(circle(3, 4, 0));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], geohash_encode(3, 4, 9));

  // The whole world: p = 1 (nx = 10, ny = 6) reaches every one of the 32 top cells.
  auto world = geo_cover_cells(box(-180, -90, 180, 90));
  ASSERT_TRUE(world);
  // One character splits the world into 8 x 4 cells of 45 degrees. The 10 x 6 grid has more
  // positions than that, so the result must hold no repeats.
  EXPECT_EQ(world->size(), 32u);
  for (const auto& c : *world) EXPECT_EQ(c.size(), 1u);

  // A box whose max longitude is 180 also reads the cells at -180.
  auto east = geo_cover_cells(box(170, 0, 180, 1));
  ASSERT_TRUE(east);
  // The precision is read from the plan itself, so the check does not depend on which one was
  // chosen. Longitudes 180 and -180 are the same meridian but encode to cells at opposite ends of
  // the range.
  const int p = static_cast<int>((*east)[0].size());
  EXPECT_TRUE(std::set<std::string>(east->begin(), east->end()).contains(geohash_encode(-180, 0, p)));

  // Beyond the world's bounds no precision fits: no plan. NaN and infinite corners never loop.
  EXPECT_FALSE(geo_cover_cells(box(-400, -90, 400, 90)));
  EXPECT_FALSE(geo_cover_cells(box(-INFINITY, 0, 0, 1)));
  auto nan = geo_cover_cells(box(NAN, NAN, NAN, NAN));
  ASSERT_TRUE(nan);
  EXPECT_EQ(nan->size(), 1u);
  // Every circle qualifies: even one covering the sphere stays within 360 x 180 degrees.
  EXPECT_TRUE(geo_cover_cells(circle(179, 89, 4e7)));
}

TEST(GeoIndex, InsertRemoveAndReinsert) {
  GeoIndex idx = geo_index_empty();
  insert_point(idx, 1, {2, 3});
  insert_point(idx, 2, {2, 3});
  // Two ids at the same point share one cell entry. That entry must go once its last id leaves,
  // which the emptiness checks below rely on.
  EXPECT_EQ(idx.ids_by_cell.size(), 1u);
  auto abc = parse_json("\"abc\"");
  geo_index_insert(idx, 1, &*abc);  // unreadable: the old cell goes
  auto far = parse_json("[200, 0]");
  geo_index_insert(idx, 2, &*far);  // out of range: not indexed either
  EXPECT_TRUE(idx.cell_of.empty());
  EXPECT_TRUE(idx.ids_by_cell.empty());
  // A null value stands for a document without the field, and nothing is indexed.
  geo_index_insert(idx, 3, nullptr);
  EXPECT_TRUE(idx.cell_of.empty());

  TempDir dir;
  GeoIndex f = geo_index_new(dir / "c.loc.geoidx", "loc");
  insert_point(f, 5, {10, 10});
  ASSERT_TRUE(geo_index_save(f));
  insert_point(f, 5, {-10, -10});  // moves: one cell in memory, base record ignored
  EXPECT_EQ(f.cell_of.size(), 1u);
  // The saved file still holds id 5 at its old place. This set hides that record from queries
  // until the next save rewrites the base.
  EXPECT_TRUE(f.removed_from_base.contains(5));
  EXPECT_EQ(*geo_cover_query(f, box(9, 9, 11, 11)), std::vector<uint64_t>{});
  EXPECT_EQ(*geo_cover_query(f, box(-11, -11, -9, -9)), std::vector<uint64_t>{5});
  ASSERT_TRUE(geo_index_save(f));
  // The save replaces the old record of id 5 instead of adding a second one, so the count stays at
  // 1.
  EXPECT_EQ(f.base_count, 1u);
  EXPECT_EQ(*geo_cover_query(f, box(-11, -11, -9, -9)), std::vector<uint64_t>{5});
  geo_index_remove(f, 5);
  EXPECT_TRUE(f.dirty);
  EXPECT_EQ(*geo_cover_query(f, box(-11, -11, -9, -9)), std::vector<uint64_t>{});
}

TEST(GeoIndexFile, GoldenImageAndReopen) {
  TempDir dir;
  auto path = geo_index_path(dir.path(), "c", "loc");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "c.loc.geoidx");
  GeoIndex idx = geo_index_new(*path, "loc");
  // Id 7 goes in before id 3, yet the image below lists 3 first: records are ordered by cell, and
  // "000000000" sorts before "s00000000".
  insert_point(idx, 7, {0, 0});
  insert_point(idx, 3, {-180, -90});
  ASSERT_TRUE(geo_index_save(idx));
  // The header is 4 bytes of magic, a 4-byte version, a 2-byte name length, the name and an 8-byte
  // record count: 4 + 4 + 2 + 3 + 8 = 21. Each record is a 9-byte cell and an 8-byte id, 17 in
  // all, with integers little-endian. Explicit lengths are needed because the literals contain
  // zero bytes.
  std::string golden("TLGE\x02\0\0\0\x03\0loc\x02\0\0\0\0\0\0\0", 21);
  golden += std::string("000000000\x03\0\0\0\0\0\0\0", 17);
  golden += std::string("s00000000\x07\0\0\0\0\0\0\0", 17);
  EXPECT_EQ(testing::stamped_image(*fs::read_file(*path)), golden);
  EXPECT_EQ(geoidx_image("loc", {{"000000000", 3}, {"s00000000", 7}}), golden);
  EXPECT_FALSE(*fs::exists(geo_index_tmp_path(*path)));

  auto opened = geo_index_open(*path, "loc");
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->base_count, 2u);
  EXPECT_FALSE(opened->dirty);
  EXPECT_EQ(*geo_cover_query(*opened, circle(0, 0, 10)), std::vector<uint64_t>{7});
  EXPECT_EQ(*geo_cover_query(*opened, box(-180, -90, 180, 90)), (std::vector<uint64_t>{3, 7}));

  // Saving an unchanged index with a base writes nothing.
  ASSERT_TRUE(fs::remove(*path));
  // Removing the file first makes any write visible: if the save wrote, the path would exist
  // again.
  ASSERT_TRUE(geo_index_save(*opened));
  EXPECT_FALSE(*fs::exists(*path));

  // A new empty index always writes: the header alone.
  GeoIndex empty = geo_index_new(dir / "d.loc.geoidx", "loc");
  ASSERT_TRUE(geo_index_save(empty));
  EXPECT_EQ(testing::stamped_image(*fs::read_file(dir / "d.loc.geoidx")).size(), 21u);
  EXPECT_TRUE(empty.has_base);
}

TEST(GeoIndexFile, Refusals) {
  TempDir dir;
  const auto good = geoidx_image("loc", {{"s00000000", 1}});
  std::string v1 = good;
  store_le<uint32_t>(v1.data() + 4, 1);
  std::string huge = good;
  // With the three-letter name "loc" the record count starts at offset 4 + 4 + 2 + 3 = 13.
  store_le<uint64_t>(huge.data() + 13, uint64_t{1} << 61);  // 17 x N wraps around
  // A 15-byte prefix is refused as a foreign file, while 17 bytes hold the magic, version and name
  // but only half the count, so they are reported as truncated. The last two cases show that order
  // is by cell first and then by id within a cell.
  struct Case {
    std::string bytes;
    std::string field;
    std::string message;
  } cases[] = {
      {good.substr(0, 15), "loc", "not a .geoidx file"},
      {"XLGE" + good.substr(4), "loc", "not a .geoidx file"},
      {v1, "loc", "unsupported .geoidx version"},
      {good, "b.loc", ".geoidx belongs to another field"},
      {good.substr(0, good.size() - 1), "loc", ".geoidx truncated"},
      {good.substr(0, 17), "loc", ".geoidx truncated"},
      {huge, "loc", ".geoidx truncated"},
      {geoidx_image("loc", {{"s00000000", 1}, {"000000000", 2}}), "loc",
       ".geoidx records out of order"},
      {geoidx_image("loc", {{"000000000", 1}, {"s00000000", 3}, {"s00000000", 2}}), "loc",
       ".geoidx records out of order"},
  };
  for (const auto& c : cases) {
    write_raw(dir / "x.geoidx", c.bytes);
    auto r = geo_index_open(dir / "x.geoidx", c.field);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(io_message(r.error()), c.message);
    EXPECT_EQ(r.error().get_if<EngineError::Io>()->error.kind(), IoError::Kind::InvalidData);
  }
  write_raw(dir / "x.geoidx", good + "trailing bytes are ignored");
  EXPECT_TRUE(geo_index_open(dir / "x.geoidx", "loc"));
  EXPECT_FALSE(geo_index_open(dir / "missing.geoidx", "loc"));
}

TEST(GeoIndexFile, SealedUnderKey) {
  TempDir dir;
  auto key = EncryptionKey::from_bytes(std::string(32, 'k'));
  auto other = EncryptionKey::from_bytes(std::string(32, 'o'));
  ASSERT_TRUE(key && other);
  GeoIndex idx = geo_index_new(dir / "c.loc.geoidx", "loc", *key);
  insert_point(idx, 9, {1, 1});
  ASSERT_TRUE(geo_index_save(idx));
  EXPECT_EQ(*geo_cover_query(idx, circle(1, 1, 1)), std::vector<uint64_t>{9});
  const auto raw = *fs::read_file(dir / "c.loc.geoidx");
  // The overhead is added once to the header and one record, so the image is sealed as a whole.
  // That is why the magic cannot be found in the raw bytes.
  EXPECT_EQ(testing::stamped_image(raw).size(), 21u + 17u + kSealOverhead);
  EXPECT_EQ(raw.find("TLGE"), std::string::npos);
  auto opened = geo_index_open(dir / "c.loc.geoidx", "loc", *key);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*geo_cover_query(*opened, circle(1, 1, 1)), std::vector<uint64_t>{9});
  auto wrong = geo_index_open(dir / "c.loc.geoidx", "loc", *other);
  ASSERT_FALSE(wrong);
  // A wrong key has its own error kind, apart from the InvalidData errors of a malformed image.
  EXPECT_TRUE(wrong.error().is<EngineError::Decryption>());
  EXPECT_FALSE(geo_index_open(dir / "c.loc.geoidx", "loc"));
}

TEST(GeoIndexFile, FailedSaveKeepsState) {
  TempDir dir;
  // The parent directory does not exist, so the save has nowhere to write. The point must stay in
  // memory and the index dirty, or a later save would skip it.
  GeoIndex idx = geo_index_new(dir / "no-such-dir" / "c.loc.geoidx", "loc");
  insert_point(idx, 4, {5, 5});
  EXPECT_FALSE(geo_index_save(idx));
  EXPECT_TRUE(idx.dirty);
  EXPECT_FALSE(idx.has_base);
  EXPECT_EQ(*geo_cover_query(idx, circle(5, 5, 1)), std::vector<uint64_t>{4});
}

// ---- Cover query property: the candidates hold every match ------------------------------

// The point reached from `from` going `distance` metres on bearing `bearing` (radians).
GeoPoint destination(GeoPoint from, double distance, double bearing) {
  // Distance becomes an angle at the centre of the sphere, and the great-circle formulas below
  // give the end point.
  const double d = distance / kEarthRadiusMeters;
  const double lat1 = from.latitude * kDegreesToRadians, lon1 = from.longitude * kDegreesToRadians;
  const double lat2 =
      std::asin(std::sin(lat1) * std::cos(d) + std::cos(lat1) * std::sin(d) * std::cos(bearing));
  const double lon2 = lon1 + std::atan2(std::sin(bearing) * std::sin(d) * std::cos(lat1),
                                        std::cos(d) - std::sin(lat1) * std::sin(lat2));
  // The sum can leave the usual range, so it is wrapped into [-180, 180): 190 becomes -170. The
  // latitude is clamped because rounding near a pole could push it past 90, and an out-of-range
  // point would not be indexed.
  double lon = lon2 / kDegreesToRadians;
  while (lon >= 180) lon -= 360;
  while (lon < -180) lon += 360;
  return {lon, std::clamp(lat2 / kDegreesToRadians, -90.0, 90.0)};
}

// The check runs one way: extra candidates are fine, a missing match is not. Ids must equal
// positions in points.
void expect_superset(const GeoIndex& idx, const GeoShape& shape,
                     const std::vector<GeoPoint>& points, const char* what) {
  auto got = geo_cover_query(idx, shape);
  ASSERT_TRUE(got) << what;
  const std::set<uint64_t> cand(got->begin(), got->end());
  for (uint64_t id = 0; id < points.size(); ++id) {
    if (!geo_shape_contains(shape, points[id])) continue;
    ASSERT_TRUE(cand.contains(id)) << what << ": point " << points[id].longitude << ","
                                   << points[id].latitude;
  }
}

TEST(GeoCover, IssueEquatorCase) {
  GeoIndex idx = geo_index_empty();
  // The point is about 9774 m from the centre, inside the radius. Its longitude is just past
  // 0.087890625, an edge between five-character cells, so a box slightly too narrow could lose it.
  const GeoPoint p{0.0879, 0};
  insert_point(idx, 0, p);
  const auto c = circle(0, 0, 9783.5);
  ASSERT_TRUE(geo_shape_contains(c, p));
  expect_superset(idx, c, {p}, "equator");
}

TEST(GeoCover, NearPoleCircle) {
  GeoIndex idx = geo_index_empty();
  // The pole is only 0.05 degrees away, about 5.6 km, so the circle contains it and touches every
  // longitude. Going 9.99 km due east from here turns the longitude by about 61 degrees.
  const GeoPoint center{10, 89.95};
  const GeoPoint east = destination(center, 9.99, std::numbers::pi / 2);
  insert_point(idx, 0, east);
  const auto c = circle(10, 89.95, 10);
  ASSERT_TRUE(geo_shape_contains(c, east));
  expect_superset(idx, c, {east}, "pole");
}

TEST(GeoCover, CandidatesHoldEveryMatch) {
  // The fixed seed gives the same engine output on each run, so a failing trial can be repeated.
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> u(0, 1);
  TempDir dir;
  for (int trial = 0; trial < 240; ++trial) {
    const double lon = -180 + 360 * u(rng);
    // Some centres near a pole, some near the equator, the rest anywhere.
    const double lat = trial % 8 == 0   ? (u(rng) < 0.5 ? -1 : 1) * (89 + u(rng))
                       : trial % 8 == 1 ? u(rng) - 0.5
                                        : -90 + 180 * u(rng);
    // The exponent is uniform, so each power of ten gets an equal share of the trials.
    const double radius = std::pow(10.0, 7 * u(rng));  // 1 m .. 10000 km
    std::vector<GeoPoint> points;
    GeoShape shape = circle(0, 0, 0);
    const char* what = "";
    // Since 3 and 8 have no common factor, each shape meets each kind of centre, 10 times per
    // pairing over 240 trials.
    switch (trial % 3) {
      case 0: {
        shape = circle(lon, lat, radius);
        what = "circle";
        // Near the rim, half of them close to due east or west, where the box is tightest.
        for (int i = 0; i < 150; ++i) {
          // Odd i takes any bearing; even i alternates between east and west, within 1.8 degrees.
          // Distances run from 0.995 to 1.005 of the radius, so points fall on both sides of the
          // rim.
          const double bearing = i % 2 ? 2 * std::numbers::pi * u(rng)
                                       : std::numbers::pi * ((i % 4 ? 0.5 : 1.5) + 0.02 * (u(rng) - 0.5));
          points.push_back(destination({lon, lat}, radius * (0.995 + 0.01 * u(rng)), bearing));
        }
        break;
      }
      case 1:
      case 2: {
        const double half = std::min(radius / 111195.0, 80.0);
        // Clamping keeps the sampled points within valid coordinates, since others would not be
        // indexed.
        const double a = std::max(lon - half, -180.0), b = std::min(lon + half, 180.0);
        const double c = std::max(lat - half / 2, -90.0), d = std::min(lat + half / 2, 90.0);
        if (trial % 3 == 1) {
          shape = box(a, c, b, d);
          what = "box";
        } else {
          GeoShape::Polygon poly;
          // The corners stay within the box, so some sampled points lie outside the polygon and
          // expect_superset skips them.
          poly.exterior = {{a, c}, {b, c + (d - c) * u(rng)}, {b, d}, {a + (b - a) * u(rng), d}};
          shape = GeoShape{poly};
          what = "polygon";
        }
        for (int i = 0; i < 150; ++i) {
          // Edges and corners are where a grid can slip; sample them as well as the inside.
          double x = a + (b - a) * u(rng), y = c + (d - c) * u(rng);
          // When i is a multiple of 15 both lines apply and the point is a corner: i = 15 gives
          // (a, c) and i = 30 gives (b, d).
          if (i % 3 == 0) x = (i % 2) ? a : b;
          if (i % 5 == 0) y = (i % 2) ? c : d;
          points.push_back({x, y});
        }
        break;
      }
    }
    // Half the points go to a saved base, the rest stay in memory; a few move.
    GeoIndex idx = geo_index_new(dir / "t.loc.geoidx", "loc");
    for (uint64_t id = 0; id < points.size() / 2; ++id) insert_point(idx, id, points[id]);
    ASSERT_TRUE(geo_index_save(idx));
    for (uint64_t id = points.size() / 2; id < points.size(); ++id)
      insert_point(idx, id, points[id]);
    for (uint64_t id = 0; id < points.size(); id += 17) {
      // Each swap pairs a saved id with one in memory, such as 0 with 149. The points are swapped
      // before the inserts so that the expected positions match the index.
      std::swap(points[id], points[points.size() - 1 - id]);
      insert_point(idx, id, points[id]);
      insert_point(idx, points.size() - 1 - id, points[points.size() - 1 - id]);
    }
    expect_superset(idx, shape, points, what);
    // The second save folds the moves into the base, so the same query is now answered from the
    // rewritten file.
    ASSERT_TRUE(geo_index_save(idx));
    expect_superset(idx, shape, points, what);
  }
}

}  // namespace
}  // namespace talvo
