// Vectors for the vector benchmarks, from fixed seeds: "clustered" points drawn around 100
// centres (σ 0.3; a graph that links only within clusters leaves them as islands),
// "embedding-like" vectors spanned by 24 random directions plus a little noise (low intrinsic
// dimension, as real embeddings have), and isotropic Gaussian noise (the hardest case for any
// proximity graph).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace talvo::bench {

enum VectorKind : int { kClustered = 0, kEmbedding = 1, kIsotropic = 2 };

inline const char* vector_kind_name(VectorKind k) {
  return k == kClustered ? "clustered" : k == kEmbedding ? "embedding-like" : "isotropic";
}

class VectorGenerator {
 public:
  VectorGenerator(VectorKind kind, size_t dim, uint64_t seed) : kind_(kind), dim_(dim), rng_(seed) {
    if (kind == kEmbedding) {
      basis_.resize(dim * kRank);
      for (auto& x : basis_) x = normal_(rng_);
    } else if (kind == kClustered) {
      centres_.resize(dim * kCentres);
      for (auto& x : centres_) x = normal_(rng_);
    }
  }

  std::vector<float> next() {
    std::vector<float> v(dim_);
    switch (kind_) {
      case kIsotropic:
        for (auto& x : v) x = normal_(rng_);
        break;
      case kClustered: {
        const size_t c = std::uniform_int_distribution<size_t>(0, kCentres - 1)(rng_);
        for (size_t i = 0; i < dim_; ++i) v[i] = centres_[c * dim_ + i] + 0.3f * normal_(rng_);
        break;
      }
      case kEmbedding: {
        float z[kRank];
        for (auto& x : z) x = normal_(rng_);
        for (size_t i = 0; i < dim_; ++i) {
          float s = 0.05f * normal_(rng_);
          for (size_t j = 0; j < kRank; ++j) s += basis_[i * kRank + j] * z[j];
          v[i] = s;
        }
        break;
      }
    }
    return v;
  }

 private:
  static constexpr size_t kRank = 24;
  static constexpr size_t kCentres = 100;
  VectorKind kind_;
  size_t dim_;
  std::mt19937_64 rng_;
  std::normal_distribution<float> normal_{0.0f, 1.0f};
  std::vector<float> basis_;
  std::vector<float> centres_;
};

}  // namespace talvo::bench
