// KernelRegistry: the built-in chiplet variants keyed by the chiplet fingerprint of their
// canonical definitions, each with the means to build its native kernel. Built once per
// proof request and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "chiplets/fingerprint.h"
#include "chiplets/fingerprint_form.h"
#include "field/b128.h"
#include "statement/constraint_ast.h"
#include "statement/program.h"
#include "sumcheck/kernel.h"

namespace zintra {

// The column map a kernel builder reads: (virtual column, next-row flag) -> working source of
// the zerocheck. For an inline stretch it is the table's map with every column shifted down by
// the stretch's column offset; the table's columns below the offset are absent. It views the
// table's map, so re-keying costs nothing, and lives only during the builder call.
class SourceColumnMap {
 public:
  using Table = std::unordered_map<ColumnRef, uint64_t, ColumnRefHash>;

  explicit SourceColumnMap(const Table& table, uint64_t offset = 0)
      : table_(&table), offset_(offset) {}

  std::optional<uint64_t> find(uint64_t column, bool next_row) const;

 private:
  const Table* table_;
  uint64_t offset_;
};

// Builds the variant's canonical definition, or none when building or checking it fails.
using ChipletFactory = std::function<std::optional<ChipletDef>()>;

// (column map, batching coefficients, term offsets) -> a kernel, or none when the columns or
// counts do not fit. Builders that narrow source ids to 32 bits give none for an id >= 2^32.
using KernelBuilder = std::function<std::unique_ptr<ChipletKernel>(
    const SourceColumnMap& columns, std::span<const B128> coefficients,
    std::span<const uint64_t> term_offsets)>;

// Both callables hold their own copy of the variant's parameter.
struct KernelRegistryEntry {
  ChipletFactory factory;
  KernelBuilder builder;
};

// One entry of the built-in list, with its key stored: the fingerprint of the definition its
// factory builds; and the form of that definition, through which a table is matched with the
// entry without being hashed (none: tables are hashed).
struct BuiltinKernelEntry {
  Fingerprint key;
  KernelRegistryEntry entry;
  std::shared_ptr<const LazyFingerprintForm> form = nullptr;
};

class KernelRegistry {
 public:
  // The built-in entries (builtin_kernel_entries), in their order.
  static KernelRegistry with_builtins();
  // Inserts the entries in order under their stored keys; calls no factory and no builder.
  static KernelRegistry from_entries(std::vector<BuiltinKernelEntry> entries);

  // A key already present keeps its first entry. An entry inserted without a form makes every
  // match() unknown.
  void insert(const Fingerprint& key, KernelRegistryEntry entry,
              std::shared_ptr<const LazyFingerprintForm> form = nullptr);

  const KernelRegistryEntry* find(const Fingerprint& key) const;
  const KernelBuilder* builder_for_key(const Fingerprint& key) const;
  // The builder stored under the definition's fingerprint, or none.
  const KernelBuilder* kernel_builder_for(const ChipletDef& def) const;

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

  // The entry a table repeats, found through the entries' forms: the table is compared with
  // the form of every entry of its counts. Unknown when an entry has no form or its form cannot
  // be built; then only the table's fingerprint tells. `work` grows by the nodes compared.
  struct Match {
    bool known = false;
    const Fingerprint* key = nullptr;  // none: no entry has the table's fingerprint
    const FingerprintForm* form = nullptr;
  };
  Match match(const FingerprintedTable& table, uint64_t& work) const;

 private:
  struct Formed {
    Fingerprint key;
    std::shared_ptr<const LazyFingerprintForm> form;
  };
  std::unordered_map<Fingerprint, KernelRegistryEntry, FingerprintHash> entries_;
  std::vector<Formed> forms_;
  bool formless_ = false;  // some entry has no form
};

}  // namespace zintra
