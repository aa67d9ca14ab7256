// One instruction-set dispatch point: a kernel layer's tables, one per path, and the table in
// use. The fastest path the processor runs (the last available) is installed on first use by
// a bootstrap table whose entries install it and forward, so callers read the table through
// one relaxed load and never branch on the path. Every layer lists, names and forces its paths
// the same way; forcing is for tests and benchmarks. Every path of a layer gives the same
// results, so threads still running on the previous table meanwhile change nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/abort.h"
#include "core/cpu.h"

namespace zintra {

// The paths of all layers; each layer has Portable (instruction-set free, always available)
// and some of the others.
enum class IsaPath : uint8_t { Portable = 0, Pclmul = 1, Avx2 = 2, Neon = 3, AesNi = 4 };

// "portable", "pclmul", "avx2", "neon", "aesni".
const char* isa_path_name(IsaPath path);

template <class Ops>
struct IsaTable {
  IsaPath path;
  bool (*runs_on)(const CpuFeatures&);  // whether the processor has what the path needs
  const Ops* ops;
};

inline constexpr bool runs_anywhere(const CpuFeatures&) { return true; }

template <class Ops>
class IsaDispatch {
 public:
  // `tables`: Portable first, then slowest to fastest. `bootstrap`: entries that call
  // install() and forward to the table it returns.
  constexpr IsaDispatch(const char* layer, std::span<const IsaTable<Ops>> tables,
                        const Ops* bootstrap)
      : layer_(layer), tables_(tables), bootstrap_(bootstrap), active_(bootstrap) {}

  // The table in use (the bootstrap table until the first call through it).
  const Ops& ops() const { return *active_.load(std::memory_order_relaxed); }

  // Installs the detected table unless one is installed or forced already; the table in use.
  const Ops& install() {
    const Ops* expected = bootstrap_;
    if (active_.load(std::memory_order_relaxed) == expected)
      active_.compare_exchange_strong(expected, detected(), std::memory_order_relaxed);
    return ops();
  }

  // The path in use (installing the detected one first).
  IsaPath active_path() {
    const Ops* in_use = &install();
    for (const IsaTable<Ops>& t : tables_)
      if (t.ops == in_use) return t.path;
    unreachable(layer_);
  }

  // The paths this processor runs, portable first, the detected choice last.
  std::vector<IsaPath> available() const { return available_on(detected_cpu_features()); }
  // The paths a processor with `features` runs, in the same order.
  std::vector<IsaPath> available_on(const CpuFeatures& features) const {
    std::vector<IsaPath> paths;
    for (const IsaTable<Ops>& t : tables_)
      if (t.runs_on(features)) paths.push_back(t.path);
    return paths;
  }

  // The layer's name, as abort messages give it.
  const char* layer() const { return layer_; }

  // Runs every later call on `path`; aborts when the processor lacks it.
  void force(IsaPath path) {
    const Ops* ops = table(path);
    if (ops == nullptr)
      abort_with(std::string(layer_) + " path " + isa_path_name(path) +
                 " unavailable on this processor");
    active_.store(ops, std::memory_order_relaxed);
  }

  // The table of `path`, or null when the layer lacks it or the processor cannot run it.
  const Ops* table(IsaPath path) const {
    for (const IsaTable<Ops>& t : tables_)
      if (t.path == path && t.runs_on(detected_cpu_features())) return t.ops;
    return nullptr;
  }

 private:
  const Ops* detected() const {
    for (size_t i = tables_.size(); i-- > 1;)
      if (tables_[i].runs_on(detected_cpu_features())) return tables_[i].ops;
    return tables_[0].ops;
  }

  const char* layer_;
  std::span<const IsaTable<Ops>> tables_;
  const Ops* bootstrap_;
  std::atomic<const Ops*> active_;
};

// first_use<D, &Ops::entry>: a bootstrap entry of dispatch point D that installs D's table
// and calls the same entry of it.
template <auto& D, auto ENTRY>
struct FirstUse;
template <auto& D, class Ops, class R, class... A, R (*Ops::*ENTRY)(A...)>
struct FirstUse<D, ENTRY> {
  static R call(A... a) { return (D.install().*ENTRY)(a...); }
};
template <auto& D, auto ENTRY>
inline constexpr auto first_use = &FirstUse<D, ENTRY>::call;

}  // namespace zintra
