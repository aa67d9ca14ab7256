/*
 * Turns multiplication by a weighted lift into precomputed tables and adds the images of several
 * columns into B128 rows. The constructor multiplies the embedding rows by the weight once and
 * derives the nibble tables from those products, so both forms describe the same linear map: the
 * portable path reads the rows, the vector paths the nibbles. add_weighted_lifts checks the lifts,
 * takes the entry for the element width from the dispatch and passes it raw pointers. Results
 * accumulate, so acc must hold valid values beforehand.
 */
#include "field/weighted_lift.h"

#include <cstring>

#include "core/abort.h"
#include "field/basis.h"

namespace zintra {
namespace {

const B128* embedding_rows(ColumnType type) {
  switch (type) {
    case ColumnType::B8:
      return SUBFIELD_EMBED_B8;
    case ColumnType::B16:
      return SUBFIELD_EMBED_B16;
    case ColumnType::B32:
      return SUBFIELD_EMBED_B32;
    case ColumnType::B64:
      return SUBFIELD_EMBED_B64;
    default:
      unreachable("weighted lift of a type that is not a sub-field");
  }
}

}  // namespace

// bytes is declared before the two vectors, so it is already set when their sizes are computed
// from it.
WeightedLift::WeightedLift(ColumnType type, B128 weight)
    : bytes(static_cast<unsigned>(column_type_bytes(type))),
      rows(8 * bytes),
      nibbles(2 * bytes * 16) {
  const B128* embed = embedding_rows(type);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = weight * embed[i];
  for (size_t p = 0; p < 2 * bytes; ++p) {
    // The images of the 16 nibble values, doubling bit by bit.
    B128 image[16];
    // Each round fills the entries whose top bit is b from those below: image[5] = image[1] +
    // rows[4 * p + 2]. image[0] stays zero.
    for (size_t b = 0; b < 4; ++b)
      for (size_t v = 0; v < (size_t{1} << b); ++v)
        image[(size_t{1} << b) + v] = image[v] + rows[4 * p + b];
    // Regrouped by output byte, so that one 16-byte shuffle yields byte k for many elements.
    for (size_t v = 0; v < 16; ++v) {
      uint8_t out[16];
      std::memcpy(out, &image[v].lo, 8);
      std::memcpy(out + 8, &image[v].hi, 8);
      for (size_t k = 0; k < 16; ++k) nibbles[16 * p + k].at[v] = out[k];
    }
  }
}

namespace weighted_lift_detail {
namespace {

// Constant time: every row is read and masked by its bit (combine_rows).
template <unsigned BYTES>
void add_portable(const void* const* columns, const WeightedLift* const* lifts, size_t units,
                  size_t n, B128* acc) {
  for (size_t j = 0; j < n; ++j) {
    B128 sum = acc[j];
    for (size_t u = 0; u < units; ++u) {
      uint64_t x = 0;
      // Bytes above BYTES stay zero; copying also lets columns be unaligned.
      std::memcpy(&x, static_cast<const uint8_t*>(columns[u]) + j * BYTES, BYTES);
      sum += combine_rows(lifts[u]->rows.data(), 8 * BYTES, x);
    }
    acc[j] = sum;
  }
}

}  // namespace

constinit const WeightedLiftOps PORTABLE = {add_portable<1>, add_portable<2>, add_portable<4>,
                                            add_portable<8>};

namespace {

constexpr IsaTable<WeightedLiftOps> TABLES[] = {
    {IsaPath::Portable, runs_anywhere, &PORTABLE},
#if defined(__x86_64__)
    {IsaPath::Avx2, [](const CpuFeatures& f) { return f.avx2; }, &AVX2},
#endif
#if defined(__aarch64__)
    {IsaPath::Neon, [](const CpuFeatures& f) { return f.neon; }, &NEON},
#endif
};

template <auto ENTRY>
constexpr auto boot = first_use<weighted_lift_dispatch, ENTRY>;

constinit const WeightedLiftOps BOOTSTRAP = {
    boot<&WeightedLiftOps::b8>, boot<&WeightedLiftOps::b16>, boot<&WeightedLiftOps::b32>,
    boot<&WeightedLiftOps::b64>};

}  // namespace
}  // namespace weighted_lift_detail

constinit IsaDispatch<WeightedLiftOps> weighted_lift_dispatch{
    "weighted_lift", weighted_lift_detail::TABLES, &weighted_lift_detail::BOOTSTRAP};

void add_weighted_lifts(unsigned bytes, std::span<const void* const> columns,
                        std::span<const WeightedLift* const> lifts, size_t n, B128* acc) {
  // Only columns.size() reaches the kernel, which would read past a shorter lifts.
  check(columns.size() == lifts.size(), "weighted lifts: one lift per column");
  // A narrower lift has fewer rows and nibble entries than the kernel for this width reads.
  for (const WeightedLift* l : lifts) check(l->bytes == bytes, "weighted lift of another width");
  const WeightedLiftOps& ops = weighted_lift_dispatch.ops();
  WeightedLiftFn fn = nullptr;
  switch (bytes) {
    case 1:
      fn = ops.b8;
      break;
    case 2:
      fn = ops.b16;
      break;
    case 4:
      fn = ops.b32;
      break;
    case 8:
      fn = ops.b64;
      break;
    default:
      unreachable("weighted lifts of a width that is not a sub-field's");
  }
  fn(columns.data(), lifts.data(), columns.size(), n, acc);
}

}  // namespace zintra
