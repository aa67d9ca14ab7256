/*
 * Copies a table's internal-basis vectors into canonical form, leaving the TableProof unchanged.
 */
#include "proof/table_proof.h"

#include "field/basis.h"

namespace zintra {

ValueLists map_claim_vectors(const TableProof& table) {
  return {to_canonical_vec(table.eval_point), to_canonical_vec(table.claimed_values)};
}

}  // namespace zintra
