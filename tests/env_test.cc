#include <gtest/gtest.h>
#include <stdlib.h>

#include "error.h"
#include "settings.h"

namespace talvo {
namespace {

TEST(Settings, OnOffRule) {
  for (const char* on : {"1", "on", "ON", "oN", "true", "TRUE", "True"}) EXPECT_TRUE(parse_flag(on)) << on;
  for (const char* off : {"0", "off", "false", "yes", "", "1 ", " 1", "01", "true ", "t", "onn", "2"})
    EXPECT_FALSE(parse_flag(off)) << "'" << off << "'";
}

TEST(Settings, EnvFlagReadsTheVariableEachTime) {
  ::unsetenv("TALVO_TEST_FLAG");
  EXPECT_FALSE(env_flag("TALVO_TEST_FLAG"));
  ::setenv("TALVO_TEST_FLAG", "True", 1);
  EXPECT_TRUE(env_flag("TALVO_TEST_FLAG"));
  ::setenv("TALVO_TEST_FLAG", "\xff", 1);  // not UTF-8: unreadable, so off
  EXPECT_FALSE(env_flag("TALVO_TEST_FLAG"));
  ::unsetenv("TALVO_TEST_FLAG");
}

TEST(Settings, UnsignedNumberRule) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  };
  const Case cases[] = {
      {"4096", 4096}, {"+4096", 4096}, {"0", 0}, {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"4096 ", std::nullopt}, {" 4096", std::nullopt}, {"-1", std::nullopt},
      {"+", std::nullopt}, {"", std::nullopt}, {"0x100", std::nullopt}, {"1_000", std::nullopt},
      {"1.5", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text), c.value) << c.text;
}

TEST(Settings, WalSegmentBytes) {
  EXPECT_EQ(wal_segment_bytes_from(std::nullopt), 16777216u);
  EXPECT_EQ(wal_segment_bytes_from("+4096"), 4096u);
  for (const char* bad : {"4096 ", "-1", "+", "0x100", "0", "18446744073709551616"})
    EXPECT_EQ(wal_segment_bytes_from(bad), 16777216u) << bad;
  ::setenv("TALVO_WAL_SEGMENT_BYTES", "8192", 1);
  EXPECT_EQ(wal_segment_bytes(), 8192u);
  ::setenv("TALVO_WAL_SEGMENT_BYTES", "1024", 1);  // read again at every call
  EXPECT_EQ(wal_segment_bytes(), 1024u);
  ::unsetenv("TALVO_WAL_SEGMENT_BYTES");
}

TEST(Settings, CacheSizes) {
  EXPECT_EQ(doc_cache_size_from("15"), 32768u);
  EXPECT_EQ(doc_cache_size_from("16"), 16u);
  EXPECT_EQ(doc_cache_size_from("+16"), 16u);
  EXPECT_EQ(doc_cache_size_from(std::nullopt), 32768u);
  EXPECT_EQ(doc_cache_size_from("x"), 32768u);
  EXPECT_EQ(doc_bytes_cache_size_from("15"), 174762u);
  EXPECT_EQ(doc_bytes_cache_size_from("100"), 100u);
}

TEST(Settings, CacheSizesAreReadOncePerProcess) {
  ::setenv("TALVO_DOC_CACHE_SIZE", "64", 1);
  const uint64_t first = doc_cache_size();
  EXPECT_EQ(first, 64u);
  ::setenv("TALVO_DOC_CACHE_SIZE", "128", 1);
  EXPECT_EQ(doc_cache_size(), 64u);
  ::unsetenv("TALVO_DOC_CACHE_SIZE");
}

TEST(Settings, ArchiveDir) {
  EXPECT_EQ(archive_dir_from(std::nullopt, "/db"), std::filesystem::path("/db/_archive"));
  EXPECT_EQ(archive_dir_from("", "/db"), std::filesystem::path("/db/_archive"));
  EXPECT_EQ(archive_dir_from("/elsewhere ", "/db"), std::filesystem::path("/elsewhere "));
}

}  // namespace
}  // namespace talvo
