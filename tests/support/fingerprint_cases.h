// A small chiplet definition holding every node kind and bus source kind, and edits of it that
// keep or change its fingerprint: shared by the fingerprint tests and the tests of the forms
// that stand for a fingerprint.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "field/b128.h"
#include "statement/program.h"

namespace zintra::test {

inline const B128 FINGERPRINT_K1(0x1122334455667788, 0x99aabbccddeeff00);
inline const B128 FINGERPRINT_K2(7, 0);
inline const B128 FINGERPRINT_K3(0xdeadbeef, 1);

// Columns Bit, B32, B8. Roots: r0 = Sum(Add(c0, c1'), Mul(c1', Const K1)), r1 = Scale(K2, c2)
// with c1' = column 1 on the next row (one node shared by both parents), labelled "first" and
// none. Endpoints: every source kind with a selector (a permutation), and a Columns pair
// without one (a lookup).
ChipletDef small_def();

using DefEdit = std::function<void(ChipletDef&)>;
using NamedEdits = std::vector<std::pair<const char*, DefEdit>>;

// Edits of small_def() that keep its fingerprint (names, ids, labels, layouts it does not read,
// node order and sharing) and edits that change it.
NamedEdits fingerprint_keeping_edits();
NamedEdits fingerprint_altering_edits();

}  // namespace zintra::test
