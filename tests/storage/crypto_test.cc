/*
 * Checks sealing and opening with AES-256-GCM, and how keys are made from bytes or loaded from a
 * file. Sealed data is a 12-byte nonce, the ciphertext and a 16-byte tag, so it is 28 bytes longer
 * than the plain text. Most tests seal with one key, then open with the same key, another key or
 * altered bytes, and compare the exact error text. The last two cover state kept per thread: many
 * threads sharing keys, and keys that are dropped and made again.
 */
#include "storage/crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace talvo {
namespace {

// One text serves for a wrong key, altered bytes and a cut tag alike, since a failed tag check
// cannot tell them apart.
constexpr std::string_view kOpenFault = "decryption failed: AES-256-GCM operation failed";

EncryptionKeyPtr make_key(char fill) {
  auto k = EncryptionKey::from_bytes(std::string(32, fill));
  EXPECT_TRUE(k.has_value());
  return *k;
}

// Takes two digits at a time; a last odd digit would be dropped without notice.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Returns the detail of an expected decryption error. Success or another kind of error is recorded
// as a failure and gives "", which matches none of the texts the tests compare with.
std::string decryption_detail(const Result<std::string>& r) {
  EXPECT_FALSE(r.has_value());
  if (r.has_value()) return "";
  const auto* d = r.error().get_if<EngineError::Decryption>();
  EXPECT_NE(d, nullptr) << r.error().display();
  return d ? d->detail : "";
}

TEST(Crypto, KeyMustBe32Bytes) {
  // Includes 16, a valid AES-128 key length, which must be refused here as well.
  for (size_t n : {0, 16, 31, 33, 64}) {
    auto k = EncryptionKey::from_bytes(std::string(n, 'k'));
    ASSERT_FALSE(k.has_value()) << n;
    EXPECT_TRUE(k.error().is<EngineError::Encryption>());
  }
}

TEST(Crypto, LoadReadsAKeyFileOfExactly32Bytes) {
  testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& bytes) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are on file
    // before the path is returned.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  // Any 32 bytes, taken as they stand: the loaded key opens what the same bytes sealed.
  std::string raw(32, '\0');
  // Runs from 255 down to 38 in steps of 7, so the bytes differ from each other and many lie above
  // 127, where signed characters or text handling would spoil them.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(255 - i * 7);
  auto key = EncryptionKey::load(write("good.key", raw));
  ASSERT_TRUE(key.has_value()) << key.error();
  auto sealed = crypto_seal(**EncryptionKey::from_bytes(raw), "secret");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(crypto_open(**key, *sealed).value_or(""), "secret");

  // The message names the real size, even for 4096, so the loader may not stop counting at 33.
  for (size_t n : {0, 31, 33, 4096}) {
    auto k = EncryptionKey::load(write("k" + std::to_string(n), std::string(n, 'K')));
    ASSERT_FALSE(k.has_value()) << n;
    EXPECT_EQ(
        k.error().display(),
        "encryption error: encryption key must be exactly 32 bytes, got " + std::to_string(n));
  }
  const auto missing = dir / "missing.key";
  auto m = EncryptionKey::load(missing);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().is<EngineError::Encryption>());
  EXPECT_TRUE(m.error().display().starts_with("encryption error: failed to read key file " +
                                              missing.string() + ": No such file"))
      << m.error();
  // A folder opens but cannot be read: a read failure, not a wrong length.
  auto d = EncryptionKey::load(dir.path());
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().display().starts_with("encryption error: failed to read key file " +
                                              dir.path().string() + ": "))
      << d.error();
}

TEST(Crypto, RoundTripLayoutAndFreshNonce) {
  auto key = make_key('a');
  // Sizes around the 16-byte AES block, the empty text and one far larger than a single block.
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{1000}, size_t{300000}}) {
    std::string plain(n, '\0');
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 31 + 7);
    auto a = crypto_seal(*key, plain);
    auto b = crypto_seal(*key, plain);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), n + 28);
    EXPECT_NE(a->substr(0, 12), b->substr(0, 12)) << "nonce reused";
    EXPECT_NE(*a, *b);
    // A shorter text could turn up in the ciphertext by chance, and an empty one is found in any
    // string.
    if (n >= 16) {
      EXPECT_EQ(a->find(plain.substr(0, 16)), std::string::npos);
    }
    auto pa = crypto_open(*key, *a);
    auto pb = crypto_open(*key, *b);
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(*pa, plain);
    EXPECT_EQ(*pb, plain);
  }
}

// Published AES-256-GCM vectors (zero key and nonce), laid out as nonce ‖ ciphertext ‖ tag:
// the cipher is the standard one, so other tools can read the files.
TEST(Crypto, OpensStandardVectors) {
  auto key = EncryptionKey::from_bytes(std::string(32, '\0'));
  ASSERT_TRUE(key);
  std::string nonce(12, '\0');
  // An empty text seals to just nonce and tag, 28 bytes. It opens to an empty string, which must
  // count as success.
  auto empty = crypto_open(**key, nonce + unhex("530f8afbc74536b9a963b4f1c4cb738b"));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(*empty, "");
  auto block = crypto_open(**key, nonce + unhex("cea7403d4d606b6e074ec5d3baf39d18") +
                                      unhex("d0d1c8a799996bf0265b98b5d48ab919"));
  ASSERT_TRUE(block) << block.error().display();
  EXPECT_EQ(*block, std::string(16, '\0'));
}

TEST(Crypto, WrongKeyFails) {
  auto a = make_key('a');
  auto b = make_key('b');
  auto sealed = crypto_seal(*a, "secret document");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(decryption_detail(crypto_open(*b, *sealed)), kOpenFault);
  auto r = crypto_open(*b, *sealed);
  EXPECT_EQ(r.error().display(), "decryption error: " + std::string(kOpenFault));
}

TEST(Crypto, TruncatedAndUnsealedInputFail) {
  auto key = make_key('a');
  auto sealed = crypto_seal(*key, "0123456789");
  ASSERT_TRUE(sealed);
  // The sealed text is 10 + 28 = 38 bytes. Below 12 there is no whole nonce and the length is
  // reported; from 12 to 27 the tag is incomplete, and from 28 on the last 16 bytes are not the
  // real tag.
  for (size_t n = 0; n < sealed->size(); ++n) {
    std::string want = n < 12 ? "sealed data too short" : std::string(kOpenFault);
    EXPECT_EQ(decryption_detail(crypto_open(*key, sealed->substr(0, n))), want) << n;
  }
  // Bytes written without a key and read with one.
  EXPECT_EQ(decryption_detail(crypto_open(*key, std::string("\x80\x00\x00\x00plain payload", 17))),
            kOpenFault);
}

TEST(Crypto, EveryFlippedBitIsDetected) {
  auto key = make_key('a');
  auto sealed = crypto_seal(*key, "abcde");
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 33u);
  // Runs over 33 * 8 = 264 bits, so nonce, ciphertext and tag are all covered. Bit 100, for
  // example, is bit 4 of byte 12, the first ciphertext byte.
  for (size_t bit = 0; bit < sealed->size() * 8; ++bit) {
    std::string bad = *sealed;
    bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_EQ(decryption_detail(crypto_open(*key, bad)), kOpenFault) << "bit " << bit;
  }
  // Appending a byte shifts the tag: also refused.
  EXPECT_EQ(decryption_detail(crypto_open(*key, *sealed + "x")), kOpenFault);
}

// Threads share keys and seal/open at once; each thread's contexts must stay its own.
TEST(Crypto, ConcurrentUseOfSharedKeys) {
  auto a = make_key('a');
  auto b = make_key('b');
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The key changes with every round, and neighbouring threads use opposite keys in the same
        // round, so a context left set for the previous key would show up as a failure.
        const EncryptionKey& k = (i + t) % 2 ? *a : *b;
        const EncryptionKey& other = (i + t) % 2 ? *b : *a;
        // Lengths run from 0 to 1400 and the fill letter belongs to the thread, so text from
        // another thread would not compare equal.
        std::string plain(static_cast<size_t>(i * 7 + t), static_cast<char>('A' + t));
        auto s = crypto_seal(k, plain);
        if (!s) {
          ++failures;
          continue;
        }
        auto p = crypto_open(k, *s);
        if (!p || *p != plain) ++failures;
        if (crypto_open(other, *s)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Per-thread state belongs to one key: a dropped key's contexts never serve another key, and the
// same 32 bytes made into a new key open what the old one sealed.
TEST(Crypto, KeysComeAndGo) {
  std::string sealed_by_first;
  {
    auto k = make_key('x');
    // The only handle held here goes away with this block. The next key may be placed at the same
    // address, so per-thread state looked up by address alone would confuse the two.
    sealed_by_first = *crypto_seal(*k, "payload");
  }
  auto other = make_key('y');
  EXPECT_FALSE(crypto_open(*other, sealed_by_first));
  auto again = make_key('x');
  auto p = crypto_open(*again, sealed_by_first);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "payload");
}

}  // namespace
}  // namespace talvo
