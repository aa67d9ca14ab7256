/*
 * Computes the constant of each affine row by putting masked values in place of the claims. A
 * block gives two rows per reached product node, the zerocheck row, two rows per bus endpoint, one
 * per fixed entry and one more per endpoint; after the blocks come the evaluation row, the ring
 * rows and one row per bus id. A constant is tied to its row by position alone, so an absent input
 * pushes an empty slot instead of being skipped.
 */
#include "testkit/outer_row_oracle.h"

#include <algorithm>
#include <functional>
#include <string>

#include "field/basis.h"
#include "testkit/ast_eval.h"

namespace zintra::testkit {

std::vector<std::optional<B128>> outer_row_constants(const OuterStatement& statement,
                                                     const OuterPublicValues& values) {
  std::vector<std::optional<B128>> out;
  const std::span<const B128> m = values.masked;
  for (size_t t = 0; t < statement.blocks.size(); ++t) {
    const OuterBlock& blk = statement.blocks[t];
    const ConstraintAst& ast = *blk.ast;
    const uint64_t q = blk.claim_count / 2;
    // The first q claims belong to the current row and the next q to the following row: with
    // claim_count = 10, column 2 of the next row is claim 7.
    auto claim = [&](uint64_t k) { return m[blk.claim_pad_base + k]; };
    // A child evaluated on the masked claims, with every Mul node read as 0.
    std::function<B128(uint32_t)> eval = [&](uint32_t i) -> B128 {
      const AstNode& n = ast.nodes.at(i);
      if (const auto* c = n.as<AstNode::Column>())
        return claim(c->col_index + (c->next_row ? q : 0));
      if (const auto* c = n.as<AstNode::Const>()) return to_internal(c->value);
      if (const auto* a = n.as<AstNode::Add>()) return eval(a->left) + eval(a->right);
      if (const auto* s = n.as<AstNode::Scale>()) return to_internal(s->scalar) * eval(s->child);
      if (const auto* s = n.as<AstNode::Sum>()) {
        B128 acc = B128::zero();
        for (uint32_t c : s->children) acc += eval(c);
        return acc;
      }
      // A product reaches the row through its product wire, so it adds nothing to the constant:
      // for x + 3 * (y * z) only the masked x remains.
      return B128::zero();
    };
    for (uint32_t i : test::reached_mul_nodes(ast)) {
      const auto* mul = ast.nodes[i].as<AstNode::Mul>();
      out.push_back(eval(mul->left));
      out.push_back(eval(mul->right));
    }
    if (t < values.zerocheck_finals.size()) {
      // The final value, then each batched term with its alpha power, in the order the
      // zerocheck batches them: roots, boundaries, blind pairs, bus endpoints.
      B128 k = values.zerocheck_finals[t], pw = B128::one();
      for (uint32_t root : ast.roots) {
        k += pw * blk.eq_factor * eval(root);
        pw *= blk.alpha;
      }
      for (size_t b = 0; b < blk.boundary.size(); ++b) {
        k += pw * blk.boundary[b].weight *
             (claim(blk.boundary[b].column) + values.boundary_values.at(t).at(b));
        pw *= blk.alpha;
      }
      const uint64_t w = blk.site.num_columns;
      for (uint64_t j = 0; j < blk.site.blind_units; ++j) {
        k += pw * (claim(w + j) + claim(w + q + j));
        pw *= blk.alpha;
      }
      for (const BusSpecEntry& s : blk.bus_specs) {
        const B128 h = m[s.h_eval_pad];
        B128 key = blk.bus_gamma * h;
        // An endpoint without a selector counts as selected on each row, hence the constant one.
        key += s.has_selector ? claim(s.selector) : B128::one();
        if (s.has_recv_selector) key += claim(s.recv_selector);
        k += pw * (s.lookup_factor * h + blk.eq_factor * key);
        pw *= blk.alpha;
      }
      out.push_back(k);
    } else {
      out.push_back(std::nullopt);
    }
    for (size_t j = 0; j < blk.bus_specs.size(); ++j) {
      const BusSpecEntry& s = blk.bus_specs[j];
      out.push_back(m[s.h_eval_pad]);
      const bool known = t < values.public_sources.size() && j < values.public_sources[t].size();
      // beta advances for public and claimed sources alike, while pub counts the public ones only.
      // For claimed, public, claimed the weights are 1, beta, beta^2 and the public term reads
      // entry 0. An endpoint with no public source still needs an empty list in public_sources to
      // count as known.
      B128 key = B128::zero(), beta = B128::one();
      size_t pub = 0;
      for (const BusSourceTerm& src : s.sources) {
        if (src.kind == BusSourceTerm::kClaimedColumn)
          key += beta * claim(src.column);
        else if (known)
          key += beta * values.public_sources[t][j].at(pub++);
        beta *= blk.bus_beta;
      }
      out.push_back(known ? std::optional<B128>(key) : std::nullopt);
    }
    for (size_t f = 0; f < blk.fixed.size(); ++f)
      if (t < values.fixed_values.size() && f < values.fixed_values[t].size())
        out.push_back(m[blk.fixed[f].pad_entry] + values.fixed_values[t][f]);
      else
        out.push_back(std::nullopt);
    const uint64_t k = blk.bus_specs.size();
    // The last k current-row claims pair with the k endpoints in order: for q = 9 and k = 2 these
    // are claims 7 and 8.
    for (uint64_t j = 0; j < k; ++j) out.push_back(m[blk.bus_specs[j].h_eval_pad] + claim(q - k + j));
  }
  out.push_back(values.eval_final);
  if (statement.eval.ring) out.insert(out.end(), 254, B128::zero());
  std::vector<std::string> ids;
  for (const OuterBlock& blk : statement.blocks)
    for (const LogUpClaimEntry& c : blk.logup_claims) ids.push_back(c.bus_id);
  // Bytes compare as unsigned, so the order of the bus rows does not depend on whether char is
  // signed. Sorting also brings equal ids together for unique.
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return uint8_t(x) < uint8_t(y); });
  });
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const std::string& id : ids) {
    B128 sum = B128::zero();
    // A bus may be claimed in several blocks; its row sums them all.
    for (const OuterBlock& blk : statement.blocks)
      for (const LogUpClaimEntry& c : blk.logup_claims)
        if (c.bus_id == id) sum += m[c.pad_entry];
    out.push_back(sum);
  }
  return out;
}

}  // namespace zintra::testkit
