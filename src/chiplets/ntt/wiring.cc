/*
 * Builds and measures the chiplet's schedule of polynomial steps. PqcWiring::create gathers the
 * labels through each step's reads and writes, rejects a schedule that reuses them wrongly, and
 * then draws the labels between transform layers from the caller's counter. The row counts given
 * here must agree with the rows the schedule layout emits for each kind of step.
 */
#include "chiplets/ntt/wiring.h"

#include <algorithm>
#include <unordered_set>

namespace zintra {
namespace {

constexpr std::string_view COMPONENT = "ntt_chiplet";

}  // namespace

std::optional<PolyLabel> take_label(uint32_t& next_label) {
  // The counter is wider than a label so that it can stand one past the end: 65535 is still handed
  // out and moves it to 65536, after which there are none.
  if (next_label > 0xffff) return std::nullopt;
  return static_cast<PolyLabel>(next_label++);
}

Result<MacSpec> MacSpec::create(std::vector<std::vector<PolyLabel>> a,
                                std::vector<PolyLabel> terms, std::vector<uint8_t> signs,
                                std::vector<PolyLabel> outputs) {
  if (outputs.empty() || terms.empty())
    return ProverError::protocol(COMPONENT, "MAC needs at least one output and one term");
  bool shaped = a.size() == outputs.size() && signs.size() == terms.size();
  // Compares every row of a, since one short row would make a later a[output][term] lookup fail.
  for (const std::vector<PolyLabel>& row : a) shaped = shaped && row.size() == terms.size();
  if (!shaped)
    return ProverError::protocol(
        COMPONENT, "MAC needs a[output][term], one sign per term and one output per row of a");
  return MacSpec{std::move(a), std::move(terms), std::move(signs), std::move(outputs)};
}

std::vector<PolyLabel> WiringStep::reads() const {
  std::vector<PolyLabel> out;
  if (const NttStep* n = as<NttStep>()) {
    if (n->addend) out.push_back(*n->addend);
    out.push_back(n->input);
  } else if (const MacSpec* m = as<MacSpec>()) {
    for (const std::vector<PolyLabel>& row : m->a) out.insert(out.end(), row.begin(), row.end());
    out.insert(out.end(), m->terms.begin(), m->terms.end());
  } else {
    const AddStep& s = std::get<AddStep>(step);
    out = {s.lhs, s.rhs};
  }
  return out;
}

std::vector<PolyLabel> WiringStep::writes() const {
  if (const NttStep* n = as<NttStep>()) return {n->output};
  if (const MacSpec* m = as<MacSpec>()) return m->outputs;
  return {std::get<AddStep>(step).output};
}

uint64_t WiringStep::rows(uint64_t log_n) const {
  // With log_n = 8 a forward transform takes 1024 rows and an inverse one 1280.
  if (const NttStep* n = as<NttStep>()) return 128 * log_n + (n->inverse ? 256 : 0);
  if (const MacSpec* m = as<MacSpec>()) return m->terms.size() * m->outputs.size() * 256;
  return 256;
}

Result<PqcWiring> PqcWiring::create(const NttParams& params, std::vector<WiringStep> steps,
                                    uint32_t& next_label) {
  // The set spans the whole schedule, so a label listed twice within one step, such as a repeated
  // MAC term, is refused as well. Reading a label that another step writes is allowed; that is how
  // steps are chained.
  std::unordered_set<PolyLabel> read;
  for (const WiringStep& s : steps)
    for (PolyLabel l : s.reads())
      if (!read.insert(l).second)
        return ProverError::protocol(COMPONENT, "schedule reads a polynomial label twice");
  std::unordered_set<PolyLabel> written;
  for (const WiringStep& s : steps)
    for (PolyLabel l : s.writes())
      if (!written.insert(l).second)
        return ProverError::protocol(COMPONENT, "schedule writes a polynomial label twice");
  for (const WiringStep& s : steps) {
    const std::vector<PolyLabel> r = s.reads();
    for (PolyLabel l : s.writes())
      if (std::find(r.begin(), r.end(), l) != r.end())
        return ProverError::protocol(COMPONENT, "step reads its own output label");
  }
  PqcWiring wiring;
  wiring.params = params;
  for (const WiringStep& s : steps) {
    std::vector<PolyLabel> fresh;
    if (const NttStep* n = s.as<NttStep>()) {
      // The extra layer stands for the inverse transform's final 256 rows. The last layer writes
      // the step's own output and needs no label, so log_n = 8 takes 7 labels forward and 8
      // inverse. The test for 0 keeps the subtraction from wrapping.
      const uint64_t layers = params.log_n + (n->inverse ? 1 : 0);
      const uint64_t count = layers == 0 ? 0 : layers - 1;
      for (uint64_t i = 0; i < count; ++i) {
        std::optional<PolyLabel> l = take_label(next_label);
        if (!l)
          return ProverError::protocol(
              "pqc_wiring", "coef bus labels exhausted: 65535 polynomials per composite");
        fresh.push_back(*l);
      }
    }
    // Pushed for every step, empty for a MAC or an addition, so that labels[i] belongs to
    // steps[i].
    wiring.labels.push_back(std::move(fresh));
  }
  wiring.steps = std::move(steps);
  return wiring;
}

uint64_t PqcWiring::row_count() const {
  uint64_t rows = 0;
  for (const WiringStep& s : steps) rows += s.rows(params.log_n);
  return rows;
}

// Gives 0 when the schedule has no MAC.
uint64_t PqcWiring::max_mac_outputs() const {
  uint64_t m = 0;
  for (const WiringStep& s : steps)
    if (const MacSpec* mac = s.as<MacSpec>()) m = std::max<uint64_t>(m, mac->outputs.size());
  return m;
}

}  // namespace zintra
