#include "field/lift8.h"

#include <cstring>

#include "core/cpu.h"
#include "field/basis.h"
#include "field/subfield.h"

namespace zintra {
namespace lift8_detail {
namespace {

template <size_t BYTES>
void fill(uint8_t (&t)[BYTES][16][32], const B128* rows) {
  for (size_t b = 0; b < BYTES; ++b)
    for (size_t half = 0; half < 2; ++half)
      for (uint32_t x = 0; x < 16; ++x) {
        B128 v;
        for (size_t i = 0; i < 4; ++i)
          if ((x >> i) & 1) v += rows[8 * b + 4 * half + i];
        uint8_t bytes[16];
        std::memcpy(bytes, &v.lo, 8);
        std::memcpy(bytes + 8, &v.hi, 8);
        for (size_t k = 0; k < 16; ++k) t[b][k][16 * half + x] = bytes[k];
      }
}

template <class T, B128 (*LIFT)(T)>
void lift8_portable(const void* elements, B128* out) {
  T e[8];
  std::memcpy(e, elements, sizeof e);
  for (size_t i = 0; i < 8; ++i) out[pair_slot(i)] = LIFT(e[i]);
}

}  // namespace

const NibbleTables& nibble_tables() {
  static const NibbleTables* tables = [] {
    auto* t = new NibbleTables;
    fill(t->b8, SUBFIELD_EMBED_B8);
    fill(t->b16, SUBFIELD_EMBED_B16);
    fill(t->b32, SUBFIELD_EMBED_B32);
    fill(t->b64, SUBFIELD_EMBED_B64);
    return t;
  }();
  return *tables;
}

constinit const Lift8Ops PORTABLE = {
    "portable", lift8_portable<uint8_t, lift_b8>, lift8_portable<uint16_t, lift_b16>,
    lift8_portable<uint32_t, lift_b32>, lift8_portable<uint64_t, lift_b64>};

}  // namespace lift8_detail

std::vector<const Lift8Ops*> available_lift8_ops() {
  std::vector<const Lift8Ops*> ops{&lift8_detail::PORTABLE};
  [[maybe_unused]] const CpuFeatures& f = detected_cpu_features();
#if defined(__x86_64__)
  if (f.avx2) ops.push_back(&lift8_detail::AVX2);
#elif defined(__aarch64__)
  if (f.neon) ops.push_back(&lift8_detail::NEON);
#endif
  return ops;
}

const Lift8Ops& lift8_ops() {
  static const Lift8Ops* ops = available_lift8_ops().back();
  return *ops;
}

}  // namespace zintra
