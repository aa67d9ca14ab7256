/*
 * Multiplies the rows of a linear system by given weights and adds them into one sparse matrix of
 * wire coefficients, without storing the rows themselves. A row is known only by its place in the
 * weight list, so the order in which weights are consumed is the contract between the counting,
 * scattering and building functions. Each block first walks its constraint tree, then sends the
 * rest of its rows through a shared cursor; evaluation, ring and balance rows follow. Pad indices
 * are absolute, while product-wire indices inside a block are relative and get the block's wire
 * base added.
 */
#include "reduction/statement_rows.h"

#include <limits>
#include <optional>
#include <utility>

#include "core/abort.h"
#include "core/parallel.h"
#include "field/basis.h"

namespace zintra {
namespace {

ProverError outer_error(std::string_view message) { return ProverError::protocol("outer", message); }

// A pad entry formed by a sum; a sum past 32 bits is an inconsistent block.
WireKey pad_at(uint64_t entry) {
  // The sum arrives in 64 bits, so an overflow is seen here instead of being cut off by the cast
  // below and landing on another pad entry.
  check(entry <= std::numeric_limits<uint32_t>::max(), "outer pad entry past 32 bits");
  return WireKey::pad(static_cast<uint32_t>(entry));
}

WireKey wire_at(uint64_t wire, WireKey::Component component) {
  check(wire <= std::numeric_limits<uint32_t>::max(), "outer product wire past 32 bits");
  return WireKey::product(static_cast<uint32_t>(wire), component);
}

// The Mul row pairs and the AST part of the zerocheck row, in one reverse walk: every node's
// coefficient is complete before it is visited, since parents follow their children.
Status walk_ast(OuterMatrix& matrix, const OuterBlock& block, std::span<const B128> weights,
                uint64_t wire_base) {
  check(block.ast != nullptr, "outer block without constraints");
  const ConstraintAst& ast = *block.ast;
  const uint64_t n = ast.nodes.size();
  const uint64_t q = block.claim_count / 2;
  // A node can be pushed to by several parents, so coefficients accumulate here. The separate
  // reached flag matters because a reached node may still hold a zero coefficient, and its Mul
  // number must not depend on the weights.
  std::vector<B128> coeff(n, B128::zero());
  std::vector<uint8_t> reached(n, 0);
  auto push = [&](uint32_t child, B128 x) {
    check(child < n, "outer AST child outside the arena");
    coeff[child] += x;
    reached[child] = 1;
  };
  // The zerocheck weight sits right after the Mul pairs' weights: with 3 Mul nodes those are
  // indices 0 to 5 and this is index 6.
  const B128 omega = weights[2 * block.site.mul_nodes];
  // Root i is seeded with omega * eq_factor * alpha^i. zerocheck_terms carries on from the alpha
  // power reached after the last root.
  B128 power = omega * block.eq_factor;
  for (uint32_t root : ast.roots) {
    push(root, power);
    power *= block.alpha;
  }
  // Mul nodes are numbered from the top down because the walk is reversed: with 2 of them, the
  // first one met takes k = 1, hence weights 2 and 3 and wire wire_base + 1. Unreached nodes take
  // no number.
  uint64_t m = block.site.mul_nodes;
  for (uint64_t i = n; i-- > 0;) {
    if (!reached[i]) continue;
    const B128 x = coeff[i];
    const AstNode& node = ast.nodes[i];
    switch (node.kind()) {
      case AstNode::Kind::Column: {
        const auto* c = node.as<AstNode::Column>();
        // The claims are two halves of q entries, current row then next row. With base 10,
        // claim_count 8 and column 2, the current-row entry is 12 and the next-row entry is 16.
        const uint64_t entry = uint64_t{block.claim_pad_base} + c->col_index + (c->next_row ? q : 0);
        scatter_cell(matrix, pad_at(entry).bits, x);
        break;
      }
      case AstNode::Kind::Const:
        // A constant touches no wire, so it adds nothing to the matrix.
        break;
      case AstNode::Kind::Add: {
        const auto* a = node.as<AstNode::Add>();
        push(a->left, x);
        push(a->right, x);
        break;
      }
      case AstNode::Kind::Sum:
        for (uint32_t c : node.as<AstNode::Sum>()->children) push(c, x);
        break;
      case AstNode::Kind::Scale: {
        const auto* s = node.as<AstNode::Scale>();
        push(s->child, x * to_internal(s->scalar));
        break;
      }
      case AstNode::Kind::Mul: {
        // Tested before the decrement, which would otherwise wrap and index far past the weights.
        if (m == 0) return outer_error("table shape undercounts the AST's Mul nodes");
        const uint64_t k = --m;
        const uint64_t p = wire_base + k;
        const B128 wl = weights[2 * k];
        const B128 wr = weights[2 * k + 1];
        scatter_cell(matrix, wire_at(p, WireKey::kA).bits, wl);
        scatter_cell(matrix, wire_at(p, WireKey::kB).bits, wr);
        // The product wire's c stands in for the node's value, so the coefficient x stops here.
        // The operands are pushed with their own rows' weights, wl and wr, which ties them to a
        // and b.
        scatter_cell(matrix, wire_at(p, WireKey::kC).bits, x);
        const auto* mul = node.as<AstNode::Mul>();
        push(mul->left, wl);
        push(mul->right, wr);
        break;
      }
    }
  }
  if (m != 0) return outer_error("table shape overcounts the AST's Mul nodes");
  return {};
}

// The zerocheck row's terms after the AST: rounds, boundaries, blind pairs, bus endpoints.
std::vector<OuterTerm> zerocheck_terms(const OuterBlock& block) {
  // Coefficients here leave out the row's weight, unlike those in walk_ast: scatter_scaled_terms
  // multiplies it in.
  std::vector<OuterTerm> terms = block.round_terms;
  B128 pi = B128::one();
  // Skips the powers used by the roots, so with 3 roots the first boundary gets alpha^3. The order
  // of the loops below fixes which power each later term gets.
  for (size_t i = 0; i < block.ast->roots.size(); ++i) pi *= block.alpha;
  const uint64_t base = block.claim_pad_base;
  for (const BoundaryEntry& b : block.boundary) {
    terms.push_back({pad_at(base + b.column), b.weight * pi});
    pi *= block.alpha;
  }
  for (const auto& [u, v] : block.zk_claim_pairs) {
    terms.push_back({pad_at(base + u), pi});
    terms.push_back({pad_at(base + v), pi});
    pi *= block.alpha;
  }
  for (const BusSpecEntry& s : block.bus_specs) {
    // The gamma, product and selector terms carry eq_factor, while the lookup term below uses the
    // bare power. The same h_eval_pad entry therefore appears twice, and its two coefficients add
    // up in the matrix.
    const B128 q = pi * block.eq_factor;
    terms.push_back({WireKey::pad(s.h_eval_pad), q * block.bus_gamma});
    terms.push_back({WireKey::product(s.product_wire, WireKey::kC), q});
    if (s.has_selector) terms.push_back({pad_at(base + s.selector), q});
    if (s.has_recv_selector) terms.push_back({pad_at(base + s.recv_selector), q});
    terms.push_back({WireKey::pad(s.h_eval_pad), pi * s.lookup_factor});
    pi *= block.alpha;
  }
  return terms;
}

Status scatter_block(OuterMatrix& matrix, const OuterBlock& block, std::span<const B128> slice,
                     uint64_t wire_base) {
  if (Status s = walk_ast(matrix, block, slice, wire_base); !s) return s;
  // The cursor starts on the weight walk_ast used as omega, since both add parts of the same
  // zerocheck row. From here each scatter call uses up one weight, so the calls must stay in row
  // order.
  BlockWeights w(slice, 2 * block.site.mul_nodes);
  scatter_scaled_terms(matrix, w, wire_base, zerocheck_terms(block));
  const B128 one = B128::one();
  for (const BusSpecEntry& s : block.bus_specs) {
    const OuterTerm a_row[] = {{WireKey::product(s.product_wire, WireKey::kA), one},
                               {WireKey::pad(s.h_eval_pad), one}};
    scatter_scaled_terms(matrix, w, wire_base, a_row);
    std::vector<OuterTerm> b_row;
    B128 beta = one;
    for (const BusSourceTerm& t : s.sources) {
      if (t.kind == BusSourceTerm::kClaimedColumn)
        b_row.push_back({pad_at(uint64_t{block.claim_pad_base} + t.column), beta});
      // The power advances for unclaimed sources too, so it follows the source's position: if only
      // the first and third of three are claimed, they get 1 and beta^2.
      beta *= block.bus_beta;
    }
    b_row.push_back({WireKey::product(s.product_wire, WireKey::kB), one});
    scatter_scaled_terms(matrix, w, wire_base, b_row);
  }
  for (const FixedColumnEntry& f : block.fixed) {
    const OuterTerm row[] = {{WireKey::pad(f.pad_entry), one}};
    scatter_scaled_terms(matrix, w, wire_base, row);
  }
  const uint64_t q = block.claim_count / 2;
  const uint64_t k = block.bus_specs.size();
  for (uint64_t j = 0; j < k; ++j) {
    check(q >= k, "outer block has fewer claims than bus endpoints");
    // Pairs endpoint j's pad entry with one of the last k claims of the first half: with q = 8 and
    // k = 2, the offsets are 6 and 7.
    const OuterTerm row[] = {{WireKey::pad(block.bus_specs[j].h_eval_pad), one},
                             {pad_at(uint64_t{block.claim_pad_base} + q - k + j), one}};
    scatter_scaled_terms(matrix, w, wire_base, row);
  }
  return {};
}

void scatter_ring_rows(OuterMatrix& matrix, const RingGadget& ring,
                       std::span<const B128> weights, const FrobeniusMap& lambda) {
  const uint64_t b0 = ring.aux_base;
  // Each wire gets two rows. The first joins its a to the next wire's c, the second its b to its
  // own a. As b equals a, c is a square, and the wires form a chain of squarings.
  for (uint64_t k = 0; k < 127; ++k) {
    const B128 wa = weights[2 * k];
    const B128 wb = weights[2 * k + 1];
    scatter_cell(matrix, wire_at(b0 + k, WireKey::kA).bits, wa);
    // The last wire has no successor, so its first row holds no c cell.
    if (k < 126) scatter_cell(matrix, wire_at(b0 + k + 1, WireKey::kC).bits, wa);
    scatter_cell(matrix, wire_at(b0 + k, WireKey::kB).bits, wb);
    scatter_cell(matrix, wire_at(b0 + k, WireKey::kA).bits, wb);
  }
  // The map's images are independent: they are formed on the pool, then added in order.
  const auto& terms = ring.packed_terms;
  std::vector<B128> images(terms.size());
  parallel_for(0, terms.size(), 256, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) images[i] = lambda(terms[i].second);
  });
  for (size_t i = 0; i < terms.size(); ++i)
    scatter_cell(matrix, WireKey::pad(terms[i].first).bits, images[i]);
}

}  // namespace

uint64_t block_row_count(const OuterBlock& block) {
  // The trailing 1 is the zerocheck row. build_outer_rows cuts the weights by this count, so it
  // must equal the number of weights scatter_block consumes.
  return 3 * block.bus_specs.size() + 2 * block.site.mul_nodes + block.fixed.size() + 1;
}

Result<uint64_t> count_affine_rows(std::span<const OuterBlock> blocks, const EvalClaimBlock& eval,
                                   uint64_t aux_count) {
  uint64_t wires = eval.ring ? 127 : 0;
  uint64_t rows = 1 + (eval.ring ? 254 : 0);
  for (const OuterBlock& b : blocks) {
    wires += b.site.bus_endpoints + b.site.mul_nodes;
    rows += block_row_count(b);
  }
  // The blocks' wires and the ring's 127 must use up aux_count exactly; a mismatch is returned as
  // an error, not an abort.
  if (wires != aux_count) return outer_error("table wire counts do not sum to the statement");
  return rows + collect_statement_keys(blocks).size();
}

std::map<std::string, std::vector<uint32_t>> collect_statement_keys(
    std::span<const OuterBlock> blocks) {
  // The map's sorted order decides which balance row belongs to which bus id, and claims sharing
  // an id, even across blocks, fall into one row.
  std::map<std::string, std::vector<uint32_t>> keys;
  for (const OuterBlock& b : blocks)
    for (const LogUpClaimEntry& c : b.logup_claims) keys[c.bus_id].push_back(c.pad_entry);
  return keys;
}

BlockWeights::BlockWeights(std::span<const B128> slice, uint64_t mul_rows)
    : slice_(slice), cursor_(mul_rows) {}

B128 BlockWeights::current() const {
  check(cursor_ < slice_.size(), "outer weight cursor past its block");
  return slice_[cursor_];
}

void scatter_scaled_terms(OuterMatrix& matrix, BlockWeights& weights, uint64_t wire_base,
                          std::span<const OuterTerm> terms) {
  const B128 w = weights.current();
  for (const OuterTerm& t : terms) {
    const uint64_t key = t.key.is_product()
                             ? wire_at(wire_base + t.key.index(),
                                       WireKey::Component(t.key.component())).bits
                             : t.key.bits;
    scatter_cell(matrix, key, w * t.coefficient);
  }
  // Advances even for an empty term list, because an empty row still owns a weight.
  weights.advance();
}

Result<WeightedRows> build_outer_rows(const OuterMatrixShape& shape,
                                      std::span<const OuterBlock> blocks,
                                      const EvalClaimBlock& eval, std::span<const B128> weights) {
  const std::map<std::string, std::vector<uint32_t>> keys = collect_statement_keys(blocks);
  uint64_t total = 1 + (eval.ring ? 254 : 0) + keys.size();
  for (const OuterBlock& b : blocks) total += block_row_count(b);
  if (weights.size() != total)
    return outer_error("scale count does not match the statement rows");
  OuterMatrix matrix(shape);
  // The ring rows' weights follow the blocks' and the evaluation row's: the ring map, the
  // costly part of those rows, is formed from them while the blocks are scattered.
  const uint64_t ring_first = total - keys.size() - (eval.ring ? 254 : 0);
  std::optional<FrobeniusMap> lambda;
  Status scattered;
  // The two tasks share no written state: the first fills the matrix and scattered, the second
  // only lambda. A failure is passed out through scattered, as the task itself returns nothing.
  join(
      [&] {
        uint64_t g = 0;
        uint64_t wire_base = 0;
        for (const OuterBlock& b : blocks) {
          const uint64_t rows = block_row_count(b);
          if (Status s = scatter_block(matrix, b, weights.subspan(g, rows), wire_base); !s) {
            scattered = std::move(s);
            return;
          }
          g += rows;
          // Moves on by the block's full wire count, so the next block's relative indices begin
          // after it.
          wire_base += b.site.bus_endpoints + b.site.mul_nodes;
        }
      },
      [&] {
        if (eval.ring)
          lambda.emplace(ring_packed_map(eval.ring->frobenius_weights,
                                         weights.subspan(ring_first, 254)));
      });
  if (!scattered) return std::move(scattered).error();
  uint64_t g = ring_first - 1;
  // These keys are used as they stand, with no wire base added.
  for (const OuterTerm& t : eval.round_terms)
    scatter_cell(matrix, t.key.bits, weights[g] * t.coefficient);
  ++g;
  if (eval.ring) {
    scatter_ring_rows(matrix, *eval.ring, weights.subspan(g, 254), *lambda);
    g += 254;
  }
  for (const auto& [id, entries] : keys) {
    for (uint32_t e : entries) scatter_cell(matrix, WireKey::pad(e).bits, weights[g]);
    ++g;
  }
  return std::move(matrix).take_nonzero_rows();
}

Result<uint64_t> StatementRows::count_affine_rows(uint64_t aux_count) const {
  // The zintra:: prefix is needed: an unqualified name would find this member, which hides the
  // free function.
  return zintra::count_affine_rows(statement_.blocks, statement_.eval, aux_count);
}

Result<WeightedRows> StatementRows::build_outer_rows(const OuterMatrixShape& shape,
                                                     std::span<const B128> weights) const {
  return zintra::build_outer_rows(shape, statement_.blocks, statement_.eval, weights);
}

}  // namespace zintra
