#include "shell/base64.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace talvo::shell {

namespace {

// EVP_EncodeBlock takes an int length: encode in slices of whole 3-byte groups.
constexpr size_t kEncodeSlice = size_t{3} << 20;

constexpr uint8_t kNotSymbol = 0xff;

constexpr std::array<uint8_t, 256> make_symbol_values() {
  std::array<uint8_t, 256> values{};
  values.fill(kNotSymbol);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return values;
}

constexpr std::array<uint8_t, 256> kSymbolValues = make_symbol_values();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  size_t written = 0;
  for (size_t at = 0; at < bytes.size(); at += kEncodeSlice) {
    const size_t n = std::min(kEncodeSlice, bytes.size() - at);
    // Writes the slice's text and a terminating NUL, which the next slice (or the resize below)
    // overwrites; the room for it comes from the string's own terminator.
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                    reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                    static_cast<int>(n));
    written += static_cast<size_t>(len);
  }
  out.resize(written);
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  // Symbols before the padding, and where the padding starts.
  size_t symbols = 0;
  size_t padding_at = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<uint8_t>(text[i]);
    if (byte == '=') {
      if (padding_at == text.size()) padding_at = i;
      continue;
    }
    if (kSymbolValues[byte] == kNotSymbol) {
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", byte, i));
    }
    if (padding_at != text.size()) {
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", int{'='}, padding_at));
    }
    ++symbols;
  }
  if (symbols % 4 == 1)
    return std::unexpected(fmt::format("Invalid input length: {}", text.size()));
  const size_t padding = text.size() - symbols;
  if (padding != (4 - symbols % 4) % 4) return std::unexpected(std::string("Invalid padding"));

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | kSymbolValues[static_cast<uint8_t>(text[i])];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The bits left over belong to the last symbol alone (2 or 4 of them): they must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const size_t last = symbols - 1;
    return std::unexpected(
        fmt::format("Invalid last symbol {}, offset {}.", static_cast<uint8_t>(text[last]), last));
  }
  return out;
}

}  // namespace talvo::shell
