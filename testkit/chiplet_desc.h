// The bundle description of a ChipletDef, or of a whole statement: every field written the way
// the bundle stores it, so that building the bundle and decoding it gives the definition back
// (labels interned, expander rebuilt from its entries).
#pragma once

#include "statement/program.h"
#include "testkit/bundle_builder.h"

namespace zintra::test {

ChipletDefDesc describe_chiplet(const ChipletDef& def);

// The main table's fields, the chiplet definitions, inline chiplets and kernel hints, the
// instance and the configuration; the bundle's own traces are left empty (a host passes the
// witness as column records).
BundleDesc describe_statement(const Program& program, const Instance& instance,
                              const Config& config);

}  // namespace zintra::test
