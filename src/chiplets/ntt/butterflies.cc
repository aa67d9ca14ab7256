/*
 * Expands a transform step into the rows of its schedule. ntt_zetas fills a table of twiddles in
 * bit-reversed exponent order, the forward transform reads it upwards from entry 1, and the
 * inverse reads it downwards from the end with each value negated. ntt_butterflies picks the
 * direction and, for an inverse step, appends the scaling rows.
 */
#include "chiplets/ntt/butterflies.h"

#include "core/abort.h"

namespace zintra {
namespace {

// Hides a value from the optimiser, so a flag computed without branches stays that way.
inline uint32_t opaque(uint32_t v) {
  asm volatile("" : "+r"(v));
  return v;
}

// Moves bit t to place bits - 1 - t and drops higher bits: with 3 bits, 6 (110) becomes 3 (011).
uint64_t bitrev(uint64_t i, uint64_t bits) {
  uint64_t r = 0;
  for (uint64_t t = 0; t < bits; ++t) r |= ((i >> t) & 1) << (bits - 1 - t);
  return r;
}

constexpr std::string_view NINTH_LAYER = "assertion failed: step != 0";

uint32_t table_at(const std::vector<uint32_t>& table, uint64_t j) {
  check(j < table.size(), "ntt twiddle index out of range");
  return table[j];
}

}  // namespace

uint32_t modmul_barrett(uint32_t x, uint32_t y, uint32_t q, uint64_t barrett) {
  const uint64_t t = uint64_t{x} * y;
  // The estimate is the true quotient or one less, so a single subtraction of q finishes the job.
  // With q = 6, x = 2, y = 3 it is 0 and r = 6, which is why equality must also subtract.
  const uint64_t estimate =
      static_cast<uint64_t>((static_cast<unsigned __int128>(t) * barrett) >> 64);
  const uint32_t r = static_cast<uint32_t>(t - estimate * q);
  // r > q: the highest bit where r and q differ is set in r.
  uint32_t diff = r ^ q;
  // The shifts fill every place below the highest difference, so top keeps just that bit. For r =
  // 9 and q = 6, top is 8, which r has, so r is larger.
  diff |= diff >> 1;
  diff |= diff >> 2;
  diff |= diff >> 4;
  diff |= diff >> 8;
  diff |= diff >> 16;
  const uint32_t top = diff & ~(diff >> 1);
  const uint32_t gt = opaque(static_cast<uint32_t>((r & top) != 0));
  const uint32_t eq = opaque(static_cast<uint32_t>(r == q));
  const uint32_t lt = opaque(1 ^ (gt | eq));
  const uint32_t ge = opaque(1 ^ lt);
  // ge = 1 makes the first mask all ones and the second zero; ge = 0 does the reverse.
  return ((r - q) & (0 - ge)) | (r & (ge - 1));
}

std::vector<uint32_t> ntt_zetas(const NttParams& params) {
  check(params.q != 0, "ntt_zetas: q must be non-zero");
  check(params.log_n <= 16, "ntt_zetas: log_n above 16");
  std::vector<uint32_t> table(uint64_t{1} << params.log_n);
  const uint32_t base0 = params.zeta % params.q;
  for (uint64_t i = 0; i < table.size(); ++i) {
    uint64_t e = bitrev(i, params.log_n);
    uint32_t r = 1;
    uint32_t base = base0;
    // Square and multiply over the bits of e; entry 0 has e = 0 and stays 1.
    while (e != 0) {
      if (e & 1) r = modmul_barrett(base, r, params.q, params.barrett);
      base = modmul_barrett(base, base, params.q, params.barrett);
      e /= 2;
    }
    table[i] = r;
  }
  return table;
}

std::vector<Butterfly> forward_ntt_butterflies(const NttParams& params) {
  const std::vector<uint32_t> table = ntt_zetas(params);
  std::vector<Butterfly> out;
  out.reserve(128 * params.log_n);
  uint64_t j = 1;
  uint64_t len = 128;
  for (uint64_t layer = 0; layer < params.log_n; ++layer) {
    // Halving 128 reaches 0 after eight layers, and a zero len would leave start stuck in the loop
    // below.
    check(len != 0, NINTH_LAYER);
    for (uint64_t start = 0; start < 256; start += 2 * len) {
      const uint32_t z = table_at(table, j++);
      for (uint64_t i = start; i < start + len; ++i) out.push_back({i, i + len, z});
    }
    len /= 2;
  }
  return out;
}

std::vector<Butterfly> inverse_ntt_butterflies(const NttParams& params) {
  const std::vector<uint32_t> table = ntt_zetas(params);
  std::vector<Butterfly> out;
  out.reserve(128 * params.log_n);
  // The first half-length undoes the last forward layer: 2 for log_n = 7, 1 for log_n = 8.
  uint64_t len = params.log_n > 8 ? 0 : 256 >> params.log_n;
  uint64_t j = table.size();
  for (uint64_t layer = 0; layer < params.log_n; ++layer) {
    check(len != 0, NINTH_LAYER);
    for (uint64_t start = 0; start < 256; start += 2 * len) {
      check(j != 0, "ntt twiddle index out of range");
      // The outer remainder maps a zero twiddle to 0 instead of q.
      const uint32_t z = (params.q - table_at(table, --j)) % params.q;
      for (uint64_t i = start; i < start + len; ++i) out.push_back({i, i + len, z});
    }
    len *= 2;
  }
  return out;
}

std::vector<NttRow> ntt_butterflies(const NttParams& params, const NttStep& step) {
  const std::vector<Butterfly> bf =
      step.inverse ? inverse_ntt_butterflies(params) : forward_ntt_butterflies(params);
  std::vector<NttRow> rows;
  rows.reserve(bf.size() + (step.inverse ? 256 : 0));
  const uint8_t inverse = step.inverse ? 1 : 0;
  for (const Butterfly& b : bf) rows.push_back({b.a, b.b, b.twiddle, inverse, 0, 0, 1, 1, 1, 1});
  if (step.inverse) {
    const uint8_t has_addend = step.addend ? 1 : 0;
    const uint32_t n_inv = static_cast<uint32_t>(params.n_inv);
    // Scale rows use one position twice and write one output; the first input is selected only
    // with an addend, otherwise scale_zero is set.
    for (uint64_t p = 0; p < 256; ++p)
      rows.push_back({p, p, n_inv, 0, static_cast<uint8_t>(1 - has_addend),
                      static_cast<uint8_t>(step.sign ? 1 : 0), has_addend, 1, 1, 0});
  }
  return rows;
}

}  // namespace zintra
