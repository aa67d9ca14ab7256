// The instruction-set paths the constant-time check runs. Its tests force every path of a
// dispatch point through for_each_path, which records them; at the end of a run of all its
// tests the check prints, per dispatch point it covers, the paths it ran, and fails when the
// processor offers one it did not run. Valgrind does not run VPCLMULQDQ: the paths that need it
// (the four-lane multiply kernels) are named as not run, checked by reading only.
#pragma once

#include <functional>
#include <string>

#include "core/isa_dispatch.h"
#include "support/isa_paths.h"

namespace zintra::ct {

void record_path(const char* layer, IsaPath path);

// for_each_isa_path, recording each path it runs.
template <class Ops>
void for_each_path(IsaDispatch<Ops>& dispatch, const std::function<void(IsaPath)>& body) {
  test_support::for_each_isa_path(dispatch, [&](IsaPath path) {
    record_path(dispatch.layer(), path);
    body(path);
  });
}

// The processor's features as the operating system reports them (/proc/cpuinfo), which valgrind
// does not change; the detected features where it gives none.
CpuFeatures processor_features();

// "layer path, layer path, ...": the path each dispatch point runs now.
std::string paths_in_use();

}  // namespace zintra::ct
