/*
 * Keeps a process-wide record of which instruction paths ran at each dispatch point and compares
 * it, once the tests are over, with what the processor offers. for_each_path feeds the record
 * through record_path while tests run; a global googletest environment reads it back in TearDown.
 * Dispatch points of different types are reduced to plain function pointers so that one loop can
 * query them all. The processor's features come from /proc/cpuinfo, with the detected features as
 * fallback.
 */
#include "ct/paths_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chiplets/modexp/modexp_kernel.h"
#include "crypto/aes.h"
#include "field/basis_batch.h"
#include "field/clmul.h"
#include "field/lift8.h"
#include "field/weighted_lift.h"
#include "pcs/fft_kernels.h"
#include "pcs/merkle_lanes.h"
#include "statement/bit_sums_lanes.h"

namespace zintra::ct {
namespace {

// A dispatch point as the coverage reads it.
struct Layer {
  const char* name;
  // Takes the features as an argument so that TearDown can ask the same dispatch point twice, with
  // and without VPCLMULQDQ.
  std::vector<IsaPath> (*offered_on)(const CpuFeatures&);
  IsaPath (*in_use)();
};

template <auto& D>
Layer layer() {
  // D is a template argument, not a capture, so both lambdas convert to the plain function
  // pointers Layer holds.
  return {D.layer(), [](const CpuFeatures& f) { return D.available_on(f); },
          [] { return D.active_path(); }};
}

// The dispatch points whose every path the check forces.
std::vector<Layer> covered() {
  return {layer<clmul_dispatch>(), layer<canonical_batch_dispatch>(),
          layer<lift8_dispatch>(), layer<weighted_lift_dispatch>(),
          layer<aes_dispatch>(),   layer<bit_lanes_dispatch>()};
}

// Every dispatch point of the library, for the paths a whole proof runs.
std::vector<Layer> all_layers() {
  std::vector<Layer> all = covered();
  all.push_back(layer<fft_dispatch>());
  all.push_back(layer<merkle_lanes::final_blocks_dispatch>());
  all.push_back(layer<modexp_dispatch>());
  return all;
}

// A function-local static, built on first use, so no initialization order matters. The key is the
// text of the layer name: record_path and TearDown meet only if both take it from the same
// dispatch object.
std::map<std::string, std::set<IsaPath>>& paths_run() {
  static std::map<std::string, std::set<IsaPath>> run;
  return run;
}

std::string names(const std::vector<IsaPath>& paths) {
  std::string out;
  for (const IsaPath p : paths) out += std::string(out.empty() ? "" : ", ") + isa_path_name(p);
  return out.empty() ? "none" : out;
}

// At the end of a run of every ConstantTime test: the paths per covered dispatch point, and a
// failure for each path the processor offers that did not run, unless only VPCLMULQDQ, which
// valgrind does not run, keeps it from running.
class PathCoverage : public ::testing::Environment {
 public:
  void TearDown() override {
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
      const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
      if (std::string(suite.name()) != "ConstantTime") continue;
      for (int j = 0; j < suite.total_test_count(); ++j) {
        const ::testing::TestInfo& test = *suite.GetTestInfo(j);
        // A filter such as ConstantTime.BasisMaps leaves the suite's other tests out, and their
        // paths would look missing, so a partial run ends here without a report. A DISABLED_ test
        // that does not run is no such sign.
        if (!test.should_run() && std::string(test.name()).rfind("DISABLED_", 0) != 0) return;
      }
    }
    const CpuFeatures native = processor_features();
    CpuFeatures without_vpclmul = native;
    without_vpclmul.vpclmul = false;
    for (const Layer& l : covered()) {
      // A dispatch point that was never forced gets an empty set here, so its offered paths still
      // count as not run.
      const std::set<IsaPath>& ran = paths_run()[l.name];
      std::vector<IsaPath> ran_list(ran.begin(), ran.end()), unrun, by_reading;
      for (const IsaPath p : l.offered_on(native)) {
        if (ran.count(p)) continue;
        // A path that drops out of the offer once vpclmul is cleared needs that feature and is
        // only printed; one still offered without it had no such excuse and fails the run.
        const std::vector<IsaPath> plain = l.offered_on(without_vpclmul);
        (std::find(plain.begin(), plain.end(), p) == plain.end() ? by_reading : unrun).push_back(p);
      }
      std::cout << "constant-time paths: " << l.name << ": ran " << names(ran_list);
      if (!by_reading.empty())
        std::cout << "; not run " << names(by_reading)
                  << " (needs VPCLMULQDQ, which valgrind does not run: checked by reading only)";
      std::cout << "\n";
      if (!unrun.empty())
        ADD_FAILURE() << l.name << ": the processor offers " << names(unrun)
                      << ", which the constant-time check did not run";
    }
  }
};

// The initializer registers the environment before main runs the tests; googletest then owns the
// object and deletes it.
const ::testing::Environment* const COVERAGE =
    ::testing::AddGlobalTestEnvironment(new PathCoverage);

// The words of the first /proc/cpuinfo line that starts with `key`.
std::set<std::string> cpuinfo_words(const std::string& key) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    // Without a colon, find gives npos, and npos + 1 wraps to 0, so the whole line is split.
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> out;
    for (std::string w; words >> w;) out.insert(w);
    return out;
  }
  return {};
}

}  // namespace

void record_path(const char* layer, IsaPath path) { paths_run()[layer].insert(path); }

CpuFeatures processor_features() {
#if defined(__x86_64__)
  // Flags are compared as whole words: "vaes" alone does not count as "aes".
  const std::set<std::string> f = cpuinfo_words("flags");
  if (f.empty()) return detected_cpu_features();
  CpuFeatures c;
  c.pclmul = f.count("pclmulqdq") > 0;
  c.aesni = f.count("aes") > 0;
  c.avx2 = f.count("avx2") > 0;
  // The wide multiply and AES features count only together with AVX2.
  c.vpclmul = c.avx2 && f.count("vpclmulqdq") > 0;
  c.vaes = c.avx2 && f.count("vaes") > 0;
  c.avx512 = f.count("avx512f") && f.count("avx512vl") && f.count("avx512bw");
  return c;
#elif defined(__aarch64__)
  const std::set<std::string> f = cpuinfo_words("Features");
  if (f.empty()) return detected_cpu_features();
  CpuFeatures c;
  // Linux lists NEON as "asimd" on AArch64.
  c.neon = f.count("asimd") > 0;
  c.pmull = f.count("pmull") > 0;
  c.arm_aes = f.count("aes") > 0;
  return c;
#else
  return detected_cpu_features();
#endif
}

std::string paths_in_use() {
  std::string out;
  for (const Layer& l : all_layers())
    out += std::string(out.empty() ? "" : ", ") + l.name + " " + isa_path_name(l.in_use());
  return out;
}

}  // namespace zintra::ct
