/*
 * Adds one pad entry to each claim, moving the value to the internal basis for the sum and back to
 * the canonical one for the output.
 */
#include "reduction/claim_mask.h"

#include "field/basis.h"

namespace zintra {

Result<std::vector<NamedValue>> mask_claimed_values(std::span<const NamedValue> claims,
                                                    OneTimePad* pad) {
  std::vector<NamedValue> out;
  out.reserve(claims.size());
  for (const NamedValue& c : claims) {
    B128 value = c.value;
    if (pad != nullptr) {
      const std::optional<B128> entry = pad->next();
      // Values masked so far are dropped with `out`.
      if (!entry) return ProverError::protocol("outer", "one-time pad exhausted");
      value = to_canonical(to_internal(value) + *entry);
    }
    out.push_back({c.bus_id, value});
  }
  return out;
}

}  // namespace zintra
