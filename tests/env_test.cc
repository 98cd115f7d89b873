/*
 * Checks how settings are parsed from text and how they are read from the process environment. The
 * `_from` functions take the text itself, with std::nullopt standing for an unset variable, so
 * their rules are tested without touching the environment; the readers without a text argument are
 * tested through setenv. The environment is shared by the whole process, so tests that set
 * variables unset them before they end. Order matters for the document cache size, which keeps the
 * value of its first read.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "error.h"
#include "settings.h"

namespace talvo {
namespace {

TEST(Settings, OnOffRule) {
  for (const char* on : {"1", "on", "ON", "oN", "true", "TRUE", "True"}) EXPECT_TRUE(parse_flag(on)) << on;
  // The whole text must match: blanks are not trimmed, "01" is not read as the number 1, and
  // neither a prefix ("t") nor a longer word ("onn") counts.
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

TEST(Settings, WalSegmentBytes) {
  // 16777216 is 16 MiB, the fallback for an unset or rejected value.
  EXPECT_EQ(wal_segment_bytes_from(std::nullopt), 16777216u);
  EXPECT_EQ(wal_segment_bytes_from("+4096"), 4096u);
  // Rejected texts give the fallback instead of an error. 18446744073709551616 is 2^64, one more
  // than uint64_t holds, and must not wrap to 0.
  for (const char* bad : {"4096 ", "-1", "+", "0x100", "0", "18446744073709551616"})
    EXPECT_EQ(wal_segment_bytes_from(bad), 16777216u) << bad;
  ::setenv("TALVO_WAL_SEGMENT_BYTES", "8192", 1);
  EXPECT_EQ(wal_segment_bytes(), 8192u);
  ::setenv("TALVO_WAL_SEGMENT_BYTES", "1024", 1);  // read again at every call
  EXPECT_EQ(wal_segment_bytes(), 1024u);
  ::unsetenv("TALVO_WAL_SEGMENT_BYTES");
}

TEST(Settings, CacheSizes) {
  // The least accepted size is 16. A smaller one is not raised to 16 but replaced by the default,
  // so 15 gives 32768.
  EXPECT_EQ(doc_cache_size_from("15"), 32768u);
  EXPECT_EQ(doc_cache_size_from("16"), 16u);
  EXPECT_EQ(doc_cache_size_from("+16"), 16u);
  EXPECT_EQ(doc_cache_size_from(std::nullopt), 32768u);
  EXPECT_EQ(doc_cache_size_from("x"), 32768u);
  EXPECT_EQ(doc_bytes_cache_size_from("15"), 174762u);
  EXPECT_EQ(doc_bytes_cache_size_from("100"), 100u);
  EXPECT_EQ(doc_cache_bytes_from(std::nullopt), 33554432u);
  // 65536 (64 KiB) is the least accepted value; one byte less falls back to 32 MiB.
  EXPECT_EQ(doc_cache_bytes_from("65535"), 33554432u);
  EXPECT_EQ(doc_cache_bytes_from("65536"), 65536u);
  EXPECT_EQ(doc_cache_bytes_from("+1073741824"), 1073741824u);
  for (const char* bad : {"-1", "1 ", "64k", "", "0"}) {
    EXPECT_EQ(doc_cache_bytes_from(bad), 33554432u) << bad;
  }
}

TEST(Settings, CacheSizesAreReadOncePerProcess) {
  ::setenv("TALVO_DOC_CACHE_SIZE", "64", 1);
  // This must be the first call of doc_cache_size() in the process: an earlier one would have
  // fixed another value and 64 would not be seen.
  const uint64_t first = doc_cache_size();
  EXPECT_EQ(first, 64u);
  ::setenv("TALVO_DOC_CACHE_SIZE", "128", 1);
  EXPECT_EQ(doc_cache_size(), 64u);
  ::unsetenv("TALVO_DOC_CACHE_SIZE");
}

TEST(Settings, ArchiveDir) {
  EXPECT_EQ(archive_dir_from(std::nullopt, "/db"), std::filesystem::path("/db/_archive"));
  // An empty value counts as unset, while the trailing blank below is kept as part of the path.
  EXPECT_EQ(archive_dir_from("", "/db"), std::filesystem::path("/db/_archive"));
  EXPECT_EQ(archive_dir_from("/elsewhere ", "/db"), std::filesystem::path("/elsewhere "));
}

// The engine's three settings: the idle limit and the snapshot age are trimmed, the replay
// capacity is not; each has its own rule for 0 and for the fallback.
TEST(Settings, EngineSettings) {
  struct Case {
    std::optional<const char*> text;
    uint64_t snapshot_secs;
    uint64_t idle_ms;
    uint64_t replay_events;
  };
  const Case cases[] = {
      {std::nullopt, 300, 300000, 4096},
      {"60", 60, 60000, 60},
      {" 60 ", 60, 60000, 4096},
      {"\u300060\t", 60, 60000, 4096},
      {"+60", 60, 60000, 60},
      {"0", 1, 0, 4096},
      {"-5", 300, 300000, 4096},
      {"-1", 300, 300000, 4096},
      {"abc", 300, 300000, 4096},
      {"5s", 300, 300000, 4096},
      {"1e3", 300, 300000, 4096},
      {"", 300, 300000, 4096},
      {"+", 300, 300000, 4096},
      {" ", 300, 300000, 4096},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", 300, 300000, 4096},
      {"18446744073709551", 18446744073709551u, 18446744073709551000u, 18446744073709551u},
      {"18446744073709552", 18446744073709552u, UINT64_MAX, 18446744073709552u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(unset)"));
    // An unset row stays std::nullopt, so it reaches the parsers as a different input from the
    // empty text.
    auto v = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
    EXPECT_EQ(snapshot_max_secs_from(v), c.snapshot_secs);
    EXPECT_EQ(tx_max_idle_ms_from(v), c.idle_ms);
    EXPECT_EQ(change_replay_events_from(v), c.replay_events);
  }
  // Read from the environment at each call; a value that is not UTF-8 counts as unset.
  ::setenv("TALVO_TX_MAX_IDLE_SECS", " 30 ", 1);
  ::setenv("TALVO_SNAPSHOT_MAX_SECS", "\xff", 1);
  ::setenv("TALVO_CHANGE_REPLAY_EVENTS", "+10", 1);
  EXPECT_EQ(tx_max_idle_from_env(), 30000u);
  EXPECT_EQ(snapshot_max_secs(), 300u);
  EXPECT_EQ(change_replay_events(), 10u);
  ::unsetenv("TALVO_TX_MAX_IDLE_SECS");
  ::unsetenv("TALVO_SNAPSHOT_MAX_SECS");
  ::unsetenv("TALVO_CHANGE_REPLAY_EVENTS");
  EXPECT_EQ(tx_max_idle_from_env(), 300000u);
}

}  // namespace
}  // namespace talvo
