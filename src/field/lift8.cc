/*
 * Lifts eight packed elements per call and builds the nibble tables meant for the vector paths.
 * The portable kernels lift element by element and do not touch those tables. lift8_dispatch ties
 * together the candidate paths, each with its CPU test, and the bootstrap entries.
 */
#include "field/lift8.h"

#include <cstring>

#include "field/basis.h"
#include "field/subfield.h"

namespace zintra {
namespace lift8_detail {
namespace {

template <size_t BYTES>
void fill(uint8_t (&t)[BYTES][16][32], const B128* rows) {
  // Each entry is the sum of the embedding rows of the bits set in x. For b = 1, half = 1 and x =
  // 5 these are rows 12 and 14.
  for (size_t b = 0; b < BYTES; ++b)
    for (size_t half = 0; half < 2; ++half)
      for (uint32_t x = 0; x < 16; ++x) {
        B128 v;
        for (size_t i = 0; i < 4; ++i)
          if ((x >> i) & 1) v += rows[8 * b + 4 * half + i];
        uint8_t bytes[16];
        std::memcpy(bytes, &v.lo, 8);
        std::memcpy(bytes + 8, &v.hi, 8);
        // Stored by output byte, so the 16 choices for one byte lie together for a shuffle lookup.
        for (size_t k = 0; k < 16; ++k) t[b][k][16 * half + x] = bytes[k];
      }
}

template <class T, B128 (*LIFT)(T)>
void lift8_portable(const void* elements, B128* out) {
  T e[8];
  // Copying avoids any alignment demand on elements.
  std::memcpy(e, elements, sizeof e);
  // Element 3, for example, goes to slot 5.
  for (size_t i = 0; i < 8; ++i) out[pair_slot(i)] = LIFT(e[i]);
}

}  // namespace

const NibbleTables& nibble_tables() {
  // Built once, even under concurrent first calls, and never freed, so the reference stays valid
  // until the process ends.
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
    lift8_portable<uint8_t, lift_b8>, lift8_portable<uint16_t, lift_b16>,
    lift8_portable<uint32_t, lift_b32>, lift8_portable<uint64_t, lift_b64>};

namespace {

constexpr IsaTable<Lift8Ops> TABLES[] = {
    {IsaPath::Portable, runs_anywhere, &PORTABLE},
#if defined(__x86_64__)
    {IsaPath::Avx2, [](const CpuFeatures& f) { return f.avx2; }, &AVX2},
#endif
#if defined(__aarch64__)
    {IsaPath::Neon, [](const CpuFeatures& f) { return f.neon; }, &NEON},
#endif
};

template <auto ENTRY>
constexpr auto boot = first_use<lift8_dispatch, ENTRY>;

constinit const Lift8Ops BOOTSTRAP = {boot<&Lift8Ops::b8>, boot<&Lift8Ops::b16>,
                                      boot<&Lift8Ops::b32>, boot<&Lift8Ops::b64>};

}  // namespace
}  // namespace lift8_detail

constinit IsaDispatch<Lift8Ops> lift8_dispatch{"lift8", lift8_detail::TABLES,
                                               &lift8_detail::BOOTSTRAP};

}  // namespace zintra
