/*
 * Builds the twiddle table of one transform length from a Cantor basis and turns either way of
 * failing into an FftError.
 */
#include "pcs/subspace_table.h"

#include "pcs/cantor_basis.h"

namespace zintra {

std::variant<SubspaceTable, FftError> subspace_elements(uint32_t log_len) {
  auto basis = cantor_basis(log_len);
  if (const auto* failure = std::get_if<CantorChainFailure>(&basis))
    return FftError::no_cantor_basis(log_len, failure->index);
  SubspaceTable table;
  // Also false for a log_len of 0 or above 63, which then reports as an allocation failure.
  if (!build_subspace_entries(table.elements, std::get<CantorBasis>(basis).beta.data(), log_len))
    return FftError::twiddle_allocation(log_len);
  table.log_len = log_len;
  return table;
}

}  // namespace zintra
