// The bundle description of a ChipletDef: every field written the way the bundle stores it,
// so that building the bundle and decoding it gives the definition back (labels interned,
// expander rebuilt from its entries).
#pragma once

#include "statement/program.h"
#include "testkit/bundle_builder.h"

namespace zintra::test {

ChipletDefDesc describe_chiplet(const ChipletDef& def);

}  // namespace zintra::test
