// Runs test bodies on every instruction-set path of a dispatch point.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/isa_dispatch.h"
#include "field/clmul.h"
#include "pcs/fft_kernels.h"

namespace zintra::test_support {

// Runs `body` once per path of `dispatch` this processor has, with that path forced, then
// restores the detected path.
template <class Ops>
void for_each_isa_path(IsaDispatch<Ops>& dispatch, const std::function<void(IsaPath)>& body) {
  const std::vector<IsaPath> paths = dispatch.available();
  for (IsaPath p : paths) {
    SCOPED_TRACE(isa_path_name(p));
    dispatch.force(p);
    body(p);
  }
  dispatch.force(paths.back());
}

// Whether this processor runs `path` of `dispatch`.
template <class Ops>
bool has_isa_path(const IsaDispatch<Ops>& dispatch, IsaPath path) {
  return dispatch.table(path) != nullptr;
}

// Every FFT kernel table, each over every clmul path (the scalar kernels multiply through it).
inline void for_each_fft_path(const std::function<void(IsaPath)>& body) {
  for_each_isa_path(clmul_dispatch, [&](IsaPath) { for_each_isa_path(fft_dispatch, body); });
}

}  // namespace zintra::test_support
