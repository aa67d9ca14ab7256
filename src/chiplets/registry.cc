/*
 * Stores kernel builders under definition fingerprints and finds them again by key or by comparing
 * a table with the stored forms. Entries go in through insert, which keeps the hash map, the list
 * of forms and the formless_ flag in step. match answers without hashing the table as long as
 * every entry has a form; otherwise callers fall back on the fingerprint.
 */
#include "chiplets/registry.h"

#include "chiplets/builtin_entries.h"

namespace zintra {

std::optional<uint64_t> SourceColumnMap::find(uint64_t column, bool next_row) const {
  uint64_t key = 0;
  // With an offset of 10, column 3 is looked up as table column 13. A sum that does not fit is
  // reported as absent instead of wrapping round to a low column.
  if (__builtin_add_overflow(column, offset_, &key)) return std::nullopt;
  auto it = table_->find(ColumnRef{key, next_row});
  if (it == table_->end()) return std::nullopt;
  return it->second;
}

KernelRegistry KernelRegistry::with_builtins() { return from_entries(builtin_kernel_entries()); }

KernelRegistry KernelRegistry::from_entries(std::vector<BuiltinKernelEntry> entries) {
  KernelRegistry r;
  for (BuiltinKernelEntry& e : entries) r.insert(e.key, std::move(e.entry), std::move(e.form));
  return r;
}

void KernelRegistry::insert(const Fingerprint& key, KernelRegistryEntry entry,
                            std::shared_ptr<const LazyFingerprintForm> form) {
  // Returning here keeps an ignored duplicate from adding its form or setting formless_.
  if (!entries_.try_emplace(key, std::move(entry)).second) return;
  if (form) {
    forms_.push_back({key, std::move(form)});
  } else {
    formless_ = true;
  }
}

KernelRegistry::Match KernelRegistry::match(const FingerprintedTable& table, uint64_t& work) const {
  if (formless_) return {};
  const FingerprintCounts counts = table.counts();
  for (const Formed& f : forms_) {
    // Comparing the counts first avoids building and walking forms that cannot match.
    if (f.form->counts() != counts) continue;
    const FingerprintForm* form = f.form->get();
    // An entry whose form cannot be built might be the right one, so the answer is unknown, not
    // "no match".
    if (form == nullptr) return {};
    if (form->matches(table, work)) return {true, &f.key, form};
  }
  return {true, nullptr, nullptr};
}

const KernelRegistryEntry* KernelRegistry::find(const Fingerprint& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

const KernelBuilder* KernelRegistry::builder_for_key(const Fingerprint& key) const {
  const KernelRegistryEntry* e = find(key);
  return e ? &e->builder : nullptr;
}

const KernelBuilder* KernelRegistry::kernel_builder_for(const ChipletDef& def) const {
  // Skips fingerprinting the definition when nothing could be found.
  if (empty()) return nullptr;
  return builder_for_key(chiplet_fingerprint(def));
}

}  // namespace zintra
