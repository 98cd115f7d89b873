#include "storage/record_codec.h"

#include <gtest/gtest.h>
#include <lz4frame.h>
#include <zstd.h>

#include <random>
#include <string>
#include <vector>

#include "util/bytes.h"

namespace talvo {
namespace {

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A document-like payload that compresses well.
std::string repetitive(size_t n) {
  std::string s;
  s.reserve(n);
  static constexpr std::string_view kUnit = "\x80{\"name\":\"talvo\",\"n\":12345},";
  while (s.size() < n) s.append(kUnit.substr(0, std::min(kUnit.size(), n - s.size())));
  return s;
}

uint32_t magic_of(std::string_view s) { return s.size() < 4 ? 0 : load_le<uint32_t>(s.data()); }

std::string lz4_frame(std::string_view in, bool with_size) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.contentSize = with_size ? in.size() : 0;
  std::string out(LZ4F_compressFrameBound(in.size(), &prefs), '\0');
  size_t n = LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), &prefs);
  EXPECT_FALSE(LZ4F_isError(n));
  out.resize(n);
  return out;
}

std::string zstd_stream_frame(std::string_view in) {  // no declared content size
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(in.size()) + 64, '\0');
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  size_t rc = ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end);
  EXPECT_EQ(rc, 0u);
  ZSTD_freeCCtx(c);
  out.resize(ob.pos);
  EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  return out;
}

const EngineError& error_of(const Result<std::string>& r) {
  EXPECT_FALSE(r.has_value());
  return r.error();
}

bool is_io(const Result<std::string>& r) {
  return !r.has_value() && r.error().is<EngineError::Io>();
}

TEST(RecordCodec, EncodeDecodeTable) {
  auto key = *EncryptionKey::from_bytes(std::string(32, 'k'));
  struct Case {
    const char* name;
    std::string payload;
    bool compressible;
  };
  std::vector<Case> cases = {
      {"empty", "", false},
      {"one byte", "\x80", false},
      {"three bytes", "\x80\x01\x02", false},
      {"ten bytes", "\x80{\"a\":1}xx", false},
      {"incompressible 4 KiB", random_bytes(4096, 1), false},
      {"repetitive 100 KiB", repetitive(102400), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool compress : {false, true}) {
      for (bool sealed : {false, true}) {
        RecordSettings settings{compress, sealed ? key : nullptr};
        auto stored = record_encode(settings, c.payload);
        ASSERT_TRUE(stored);
        std::string plain = *stored;
        if (sealed) {
          ASSERT_EQ(stored->size() >= 28, true);
          plain = *crypto_open(*key, *stored);
        }
        bool framed = magic_of(plain) == kZstdMagic;
        EXPECT_EQ(framed, compress && c.compressible);
        if (framed) {
          EXPECT_LT(plain.size(), c.payload.size());
          EXPECT_EQ(ZSTD_getFrameContentSize(plain.data(), plain.size()), c.payload.size());
        } else {
          EXPECT_EQ(plain, c.payload);
        }
        auto back = record_decode(settings.key.get(), *stored);
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(*back, c.payload);
      }
    }
  }
}

TEST(RecordCodec, CompressionKeptOnlyWhenStrictlyShorter) {
  // Find a payload where compression saves nothing or very little, and check the rule on it.
  for (size_t n = 1; n < 64; ++n) {
    std::string p = repetitive(n);
    std::string frame(ZSTD_compressBound(n), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), p.data(), n, 3));
    std::string kept = record_compress(p);
    if (frame.size() < n) {
      EXPECT_EQ(kept, frame) << n;
    } else {
      EXPECT_EQ(kept, p) << n;
    }
  }
}

TEST(RecordCodec, PassThroughWithoutMagic) {
  for (std::string s : {std::string(), std::string("\x28"), std::string("\x28\xb5\x2f", 3),
                        std::string("\x04\x22\x4d", 3), std::string("\x80\x00\x00\x00\x01", 5),
                        std::string("{\"a\":1}"), std::string("\x28\xb5\x2f\xfe more", 9)}) {
    auto r = decompress_by_magic(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, s);
  }
  // The legacy LZ4 magic at the start is not decoded.
  std::string legacy = unhex(
      "02214c181d0000006e68656c6c6f200600f0036c6567616379206c7a342073747265616d0a");
  EXPECT_EQ(*decompress_by_magic(legacy), legacy);
}

TEST(RecordCodec, ZstdFrames) {
  // Written by the zstd command-line tool from a pipe: no declared size, with a checksum.
  auto tool = decompress_by_magic(unhex(
      "28b52ffd0458c50100040373747265616d6564207468726f75676820746865207a73746420746f6f6c2077"
      "6974686f757420612073697a653b200a010097a22a03013c64f6"));
  ASSERT_TRUE(tool) << tool.error().display();
  EXPECT_EQ(*tool,
            "streamed through the zstd tool without a size; streamed through the zstd tool\n");

  // A frame declaring size 0 decodes to nothing.
  std::string empty(64, '\0');
  empty.resize(ZSTD_compress(empty.data(), empty.size(), "", 0, 3));
  auto e = decompress_by_magic(empty);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "");

  // Without a declared size the output may be at most max(16 x input, 64 KiB).
  std::string small = zstd_stream_frame(std::string(65536, 'z'));
  auto ok = decompress_by_magic(small);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::string(65536, 'z'));
  std::string big = zstd_stream_frame(std::string(65537, 'z'));
  ASSERT_LT(big.size() * 16, 65537u);
  auto too_big = decompress_by_magic(big);
  ASSERT_TRUE(is_io(too_big));
  EXPECT_EQ(error_of(too_big).display(), "io error: Destination buffer is too small");

  // Damaged frames fail with Io and do not crash.
  std::string good = record_compress(repetitive(5000));
  ASSERT_EQ(magic_of(good), kZstdMagic);
  EXPECT_TRUE(is_io(decompress_by_magic(good.substr(0, good.size() - 3))));
  std::string flipped = good;
  flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x55);
  auto f = decompress_by_magic(flipped);
  EXPECT_TRUE(is_io(f) || (f && *f != repetitive(5000)));
}

// A frame that declares (and holds) more than 1 GiB is refused. Built by hand from run-length
// blocks, so it is small and quick to make.
TEST(RecordCodec, ZstdOutputCappedAtOneGiB) {
  const uint64_t total = (uint64_t{1} << 30) + 1;
  std::string frame("\x28\xb5\x2f\xfd\xc0\x38", 6);  // 8-byte content size, 128 KiB window
  append_le<uint64_t>(frame, total);
  uint64_t left = total;
  while (left > 0) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, 131072));
    left -= n;
    uint32_t header = (left == 0 ? 1u : 0u) | (1u << 1) | (n << 3);  // RLE block
    frame.append(reinterpret_cast<const char*>(&header), 3);
    frame.push_back('z');
  }
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), total);
  EXPECT_TRUE(is_io(decompress_by_magic(frame)));
}

TEST(RecordCodec, Lz4Frames) {
  // Written by the lz4 command-line tool.
  auto tool = decompress_by_magic(unhex(
      "04224d186440a724000000ff0a6672616d652066726f6d20746865206c7a3420746f6f6c2c201900005074"
      "6f6f6c0a00000000f55f58ea"));
  ASSERT_TRUE(tool) << tool.error().display();
  EXPECT_EQ(*tool, "frame from the lz4 tool, frame from the lz4 tool\n");

  // Through the library, with and without a declared size; output beyond 4 x input grows.
  std::string text = repetitive(300000);
  for (bool sized : {false, true}) {
    std::string frame = lz4_frame(text, sized);
    ASSERT_LT(frame.size() * 4, text.size());
    auto r = decompress_by_magic(frame);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, text);
  }

  // Frame after frame: a second frame, a skippable frame and a legacy stream follow the first.
  std::string skippable = std::string("\x50\x2a\x4d\x18\x03\x00\x00\x00", 8) + "abc";
  std::string legacy = unhex(
      "02214c181d0000006e68656c6c6f200600f0036c6567616379206c7a342073747265616d0a");
  std::string chain = lz4_frame("first,", true) + skippable + lz4_frame("second,", false) + legacy;
  auto all = decompress_by_magic(chain);
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(*all, "first,second,hello hello hello hello legacy lz4 stream\n");

  // Truncated and damaged frames fail with Io.
  std::string frame = lz4_frame(text, true);
  for (size_t cut : {size_t{4}, size_t{7}, frame.size() / 2, frame.size() - 1}) {
    EXPECT_TRUE(is_io(decompress_by_magic(frame.substr(0, cut)))) << cut;
  }
  EXPECT_TRUE(is_io(decompress_by_magic(lz4_frame("x", true) + "junk")));
}

// Without a cap a few megabytes of hostile LZ4 could demand unbounded memory.
TEST(RecordCodec, Lz4OutputCappedAtOneGiB) {
  LZ4F_cctx* c = nullptr;
  ASSERT_FALSE(LZ4F_isError(LZ4F_createCompressionContext(&c, LZ4F_VERSION)));
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max4MB;
  std::string zeros(size_t{4} << 20, '\0');
  std::string buf(LZ4F_compressBound(zeros.size(), &prefs), '\0');
  std::string frame;
  size_t n = LZ4F_compressBegin(c, buf.data(), buf.size(), &prefs);
  frame.append(buf.data(), n);
  for (int i = 0; i < 257; ++i) {  // 1 GiB + 4 MiB
    n = LZ4F_compressUpdate(c, buf.data(), buf.size(), zeros.data(), zeros.size(), nullptr);
    ASSERT_FALSE(LZ4F_isError(n));
    frame.append(buf.data(), n);
  }
  n = LZ4F_compressEnd(c, buf.data(), buf.size(), nullptr);
  frame.append(buf.data(), n);
  LZ4F_freeCompressionContext(c);
  ASSERT_LT(frame.size(), size_t{16} << 20);
  auto r = decompress_by_magic(frame);
  ASSERT_TRUE(is_io(r));
  const auto* io = r.error().get_if<EngineError::Io>();
  EXPECT_EQ(io->error.kind(), IoError::Kind::InvalidData);
}

TEST(RecordCodec, SealedRecordsNeedTheirKey) {
  auto a = *EncryptionKey::from_bytes(std::string(32, 'a'));
  auto b = *EncryptionKey::from_bytes(std::string(32, 'b'));
  std::string doc = repetitive(10000);
  auto stored = record_encode({true, a}, doc);
  ASSERT_TRUE(stored);
  auto opened = crypto_open(*a, *stored);
  ASSERT_TRUE(opened);
  EXPECT_EQ(magic_of(*opened), kZstdMagic);  // compressed, then sealed
  EXPECT_TRUE(record_decode(b.get(), *stored).error().is<EngineError::Decryption>());
  // Sealed bytes read without a key come back as they are (nothing marks them as sealed).
  EXPECT_EQ(*record_decode(nullptr, *stored), *stored);
  // A compressed record read with a key that was added later fails to open.
  auto plain_frame = record_encode({true, nullptr}, doc);
  EXPECT_TRUE(record_decode(a.get(), *plain_frame).error().is<EngineError::Decryption>());
  // Records compressed earlier stay readable with compression off.
  EXPECT_EQ(*record_decode(nullptr, *plain_frame), doc);
}

TEST(RecordCodec, BatchEqualsOneByOne) {
  std::vector<std::string> payloads;
  for (size_t i = 0; i < 1000; ++i) {
    payloads.push_back(i % 3 == 0 ? random_bytes(i % 200, static_cast<uint32_t>(i))
                                  : repetitive(i % 700 + 1));
  }
  auto key = *EncryptionKey::from_bytes(std::string(32, 'k'));
  for (size_t count : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{257}, size_t{1000}}) {
    std::span<const std::string> batch(payloads.data(), count);
    for (bool compress : {false, true}) {
      auto all = record_encode_batch({compress, nullptr}, batch);
      ASSERT_TRUE(all);
      ASSERT_EQ(all->size(), count);
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ((*all)[i], *record_encode({compress, nullptr}, payloads[i])) << count << " " << i;
      }
    }
    // With a key the batch is sealed one by one; every record opens to its payload.
    auto sealed = record_encode_batch({true, key}, batch);
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->size(), count);
    for (size_t i = 0; i < count; ++i) {
      ASSERT_EQ(*record_decode(key.get(), (*sealed)[i]), payloads[i]);
    }
  }
  auto chunk = record_compress_chunk(std::span<const std::string>(payloads.data(), 10));
  ASSERT_EQ(chunk.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(chunk[i], record_compress(payloads[i]));
}

}  // namespace
}  // namespace talvo
