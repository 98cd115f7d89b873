#include "util/bytes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace talvo {
namespace {

// The checksum of every log frame and archive entry: it must stay zlib's CRC-32 exactly, at
// every length and alignment and when continued from an earlier value, or files written before
// would no longer read.
TEST(Crc32Ieee, MatchesZlibsCrc32) {
  EXPECT_EQ(crc32_ieee(std::string_view("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32_ieee(std::string_view()), 0u);
  std::mt19937 rng(5);
  std::string data(70000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (int t = 0; t < 500; ++t) {
    const size_t off = rng() % 64;
    const size_t len = t < 100 ? static_cast<size_t>(t) : rng() % (data.size() - 64);
    const uint32_t start = t % 2 == 0 ? 0u : static_cast<uint32_t>(rng());
    const auto* p = reinterpret_cast<const Bytef*>(data.data() + off);
    EXPECT_EQ(crc32_ieee(data.data() + off, len, start),
              static_cast<uint32_t>(::crc32(start, p, static_cast<uInt>(len))))
        << "offset " << off << " length " << len;
  }
  // Continuing over the second half gives the checksum of the whole.
  const std::string_view all(data);
  EXPECT_EQ(crc32_ieee(all.substr(30000), crc32_ieee(all.substr(0, 30000))), crc32_ieee(all));
}

}  // namespace
}  // namespace talvo
