// The NTT chiplet's parameter sets and its wiring schedule: the list of polynomial steps
// (forward or inverse transforms, multiply-accumulates, pointwise additions) that one chiplet
// table proves. A polynomial is named by a 16-bit label; PqcWiring::create checks that every
// label is read by at most one step and written by at most one, and hands out the labels of
// the polynomials between the layers of each transform.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/result.h"

namespace zintra {

// One registered parameter set. log_n, barrett, q, zeta and n_inv describe the transform;
// k is the output count of the chiplet's built-in multiply-accumulate step (0: none).
struct NttParams {
  uint64_t log_n = 0;    // number of transform layers
  uint64_t barrett = 0;  // floor(2^64 / q)
  uint32_t q = 0;        // the prime modulus
  uint32_t zeta = 0;     // primitive 2^(log_n + 1)-th root of unity mod q
  uint64_t n_inv = 0;    // inverse of 2^log_n mod q
  uint64_t k = 0;
  bool operator==(const NttParams&) const = default;
};

// The sets of ML-KEM (k 0) and ML-DSA (k 4, 6, 8), in registry order.
inline constexpr std::array<NttParams, 4> NTT_REGISTERED_PARAMS = {{
    {7, 5541226816974932, 3329, 17, 3303, 0},
    {8, 2201172575745, 8380417, 1753, 8347681, 4},
    {8, 2201172575745, 8380417, 1753, 8347681, 6},
    {8, 2201172575745, 8380417, 1753, 8347681, 8},
}};

using PolyLabel = uint16_t;

// Takes the next label from the counter: none once the counter has passed 65,535.
std::optional<PolyLabel> take_label(uint32_t& next_label);

// Forward transform (output = NTT(input)) or inverse transform with an optional addend:
// output = addend +- n_inv * GS(input), minus when sign is set.
struct NttStep {
  std::optional<PolyLabel> addend;
  PolyLabel input = 0;
  PolyLabel output = 0;
  bool inverse = false;
  bool sign = false;
};

// outputs[o] = sum over j of +- a[o][j] * terms[j], minus where signs[j] is 1.
struct MacSpec {
  std::vector<std::vector<PolyLabel>> a;
  std::vector<PolyLabel> terms;
  std::vector<uint8_t> signs;
  std::vector<PolyLabel> outputs;

  // Checks the shape: at least one output and one term, one row of a per output, one entry
  // per term in every row, one sign per term. The sign bytes are not checked here.
  static Result<MacSpec> create(std::vector<std::vector<PolyLabel>> a,
                                std::vector<PolyLabel> terms, std::vector<uint8_t> signs,
                                std::vector<PolyLabel> outputs);
};

// output = lhs + rhs mod q.
struct AddStep {
  PolyLabel lhs = 0;
  PolyLabel rhs = 0;
  PolyLabel output = 0;
};

struct WiringStep {
  std::variant<NttStep, MacSpec, AddStep> step;

  // Ntt: the addend when present, then input. Mac: a row by row, then terms. Add: lhs, rhs.
  std::vector<PolyLabel> reads() const;
  std::vector<PolyLabel> writes() const;
  // Chiplet rows the step takes: 128 log_n (+ 256 inverse), terms x outputs x 256, or 256.
  uint64_t rows(uint64_t log_n) const;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&step);
  }
};

struct PqcWiring {
  std::vector<WiringStep> steps;
  // Per step, the labels of the polynomials after each layer but the last of a forward
  // transform (log_n - 1 of them) or after every layer of an inverse one (log_n).
  std::vector<std::vector<PolyLabel>> labels;
  NttParams params;  // k is not read

  // Checks, in this order over the whole schedule: no label read twice, no label written
  // twice, no step reading its own output; then takes the intermediate labels from
  // next_label, which keeps every label taken also when a later one fails.
  static Result<PqcWiring> create(const NttParams& params, std::vector<WiringStep> steps,
                                  uint32_t& next_label);

  uint64_t row_count() const;
  uint64_t max_mac_outputs() const;
};

}  // namespace zintra
