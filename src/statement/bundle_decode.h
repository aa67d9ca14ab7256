// Decoding of a verified bundle into the statement records: the Program with its chiplet
// definitions, the Instance, the bundle's own traces and the Config. Decoding runs in a fixed
// order and stops at the first error; the bundle's traces are zeroed whenever they are released.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/result.h"
#include "multilinear/column_trace.h"
#include "statement/label_interner.h"
#include "statement/program.h"

namespace zintra {

struct DecodedBundle {
  Program program;
  Instance instance;
  // The bundle's main trace and chiplet traces, owned and wipe-marked. They have to decode for
  // a request to go on, but the prover works on the caller's witness, never on these.
  WitnessSet traces;
  Config config;
  // Keeps the label texts interned while decoding (AST labels, challenge labels) alive; the
  // records above hold views of them.
  std::shared_ptr<LabelStore> labels;
};

// Decodes bytes that verify_bundle accepted (8-byte aligned, see AlignedBundle), starting with
// the format version check. Errors are protocol errors, component "wire" unless a rule called
// from here names its own ("constraint_ast", "virtual_expand", "logup_bus", "chiplet", ...).
Result<DecodedBundle> decode_bundle(std::span<const uint8_t> bytes);

}  // namespace zintra
