#include "support/novel_basis_reference.h"

#include <optional>

#include "blake3.h"
#include "pcs/cantor_basis.h"
#include "support/field_reference.h"

namespace zintra::ref {

std::vector<B128> novel_basis_evaluations(const std::vector<B128>& d, B128 shift) {
  const auto beta = std::get<CantorBasis>(cantor_basis(64)).beta;
  uint32_t k = 0;
  while ((size_t{1} << k) < d.size()) ++k;
  std::vector<B128> out(d.size());
  for (size_t x = 0; x < d.size(); ++x) {
    B128 y = shift;
    for (uint32_t t = 0; t < k; ++t)
      if ((x >> t) & 1) y += beta[t];
    std::vector<B128> s(k + 1);
    s[0] = y;
    for (uint32_t t = 1; t <= k; ++t) s[t] = mul_ref(s[t - 1], s[t - 1]) + s[t - 1];
    // X_j = X_(j without its lowest bit) * s_(lowest bit of j).
    std::vector<B128> basis(d.size());
    basis[0] = B128::one();
    B128 sum = d[0];
    for (size_t j = 1; j < d.size(); ++j) {
      basis[j] = mul_ref(basis[j & (j - 1)], s[__builtin_ctzll(j)]);
      sum += mul_ref(d[j], basis[j]);
    }
    out[x] = sum;
  }
  return out;
}

namespace {

Digest node(const Digest& a, const Digest& b) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  const uint8_t prefix = 0x01;
  blake3_hasher_update(&h, &prefix, 1);
  blake3_hasher_update(&h, a.data(), a.size());
  blake3_hasher_update(&h, b.data(), b.size());
  Digest d;
  blake3_hasher_finalize(&h, d.data(), d.size());
  return d;
}

}  // namespace

std::optional<Digest> merkle_walk(uint64_t num_leaves, std::map<uint64_t, Digest> known,
                                  const MerkleBatchProof& proof) {
  size_t used = 0;
  for (uint64_t g = num_leaves; g >= 2; g /= 2) {
    std::map<uint64_t, Digest> up;
    for (auto it = known.begin(); it != known.end(); ++it) {
      const uint64_t o = it->first;
      const auto next = std::next(it);
      if (next != known.end() && next->first == (o ^ 1)) {
        up[o / 2] = node(it->second, next->second);
        it = next;
        continue;
      }
      if (used == proof.siblings.size()) return std::nullopt;
      const Digest& sibling = proof.siblings[used++];
      up[o / 2] = (o & 1) ? node(sibling, it->second) : node(it->second, sibling);
    }
    known.swap(up);
  }
  if (used != proof.siblings.size() || known.size() != 1) return std::nullopt;
  return known.begin()->second;
}

}  // namespace zintra::ref
