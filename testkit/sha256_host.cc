#include "testkit/sha256_host.h"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "schemas/bundle_generated.h"

namespace zintra::test {
namespace {

namespace fb = fbs::bundle;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

constexpr uint8_t BIT = 0;
constexpr uint8_t B32_TYPE = 3;

// Row t: the B32 element (the type's own polynomial basis) of canonical basis element t.
constexpr uint32_t CANONICAL_TO_B32[32] = {
    0x00000001, 0x40a46afa, 0xc4652dfc, 0x7ecda763, 0x9c8bad52, 0x3ea34653, 0x049aaa6a,
    0x4c7d73fb, 0x9c34a3a5, 0xbaecc5fa, 0xc431b802, 0x6b634bc7, 0xfb7b01d1, 0xe34bd431,
    0x7f17607e, 0xae247c83, 0x3a2996e2, 0xea139938, 0x6a11e33f, 0x4c8caca7, 0xf79c25b2,
    0x3adf4603, 0xfec87d06, 0xaaf119c9, 0x09a689ae, 0x2ad0f3e1, 0x08ec504b, 0x052614cd,
    0x738ace24, 0xb19fe981, 0x54826549, 0xc7c7a58a};

uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
uint32_t small_sigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
uint32_t small_sigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }

// Carry bit i of x + y: the carry out of bit i, bit 31 the overflow.
uint32_t carry_word(uint32_t x, uint32_t y) {
  const uint64_t s = uint64_t{x} + y;
  return static_cast<uint32_t>((s ^ x ^ y) >> 1);
}

void check_rounds_per_row(uint64_t r) {
  if (r == 0 || r > 16 || 64 % r != 0) throw std::invalid_argument("sha256 host: rounds_per_row");
}

// ---- the constraint tree ----------------------------------------------------------------

// AST tags on the wire: 0 Column, 2 Add, 3 Mul, 4 Sum.
struct HostNode {
  uint8_t tag = 0;
  uint32_t col = 0;
  bool next_row = false;
  uint32_t left = 0;
  uint32_t right = 0;
  std::vector<uint32_t> children;
};

// A node arena with children before parents and one Column node per (column, next-row). Every
// call pushes its node at once, so the callers create at most one node per argument list and
// the arena's order (hence the bundle's bytes) is the same whatever order a compiler evaluates
// arguments in.
class HostAst {
 public:
  uint32_t input(uint64_t col, bool next_row = false) {
    const auto key = std::make_pair(col, next_row);
    if (auto it = inputs_.find(key); it != inputs_.end()) return it->second;
    HostNode n;
    n.col = static_cast<uint32_t>(col);
    n.next_row = next_row;
    return inputs_[key] = push(std::move(n));
  }
  uint32_t add(uint32_t a, uint32_t b) { return binary(2, a, b); }
  uint32_t mul(uint32_t a, uint32_t b) { return binary(3, a, b); }
  uint32_t sum(uint32_t a, uint32_t b, uint32_t c) {
    HostNode n;
    n.tag = 4;
    n.children = {a, b, c};
    return push(std::move(n));
  }
  void constrain(uint32_t root, std::string_view label = {}) {
    roots_.push_back(root);
    labels_.emplace_back(label);
  }
  // Mul(selector, e), labelled "zero_when": e vanishes where the selector is 1.
  void zero_when(uint32_t selector, uint32_t e) { constrain(mul(selector, e), "zero_when"); }

  Offset<fb::ConstraintAst> write(FlatBufferBuilder& b) const {
    std::vector<Offset<fb::AstNode>> nodes;
    nodes.reserve(nodes_.size());
    for (const HostNode& n : nodes_) {
      Offset<flatbuffers::Vector<uint32_t>> children;
      if (n.tag == 4) children = b.CreateVector(n.children);
      fb::AstNodeBuilder nb(b);
      nb.add_tag(n.tag);
      if (n.tag == 0) {
        nb.add_col_index(n.col);
        nb.add_next_row(n.next_row);
      } else if (n.tag == 4) {
        nb.add_sum_children(children);
      } else {
        nb.add_left(n.left);
        nb.add_right(n.right);
      }
      nodes.push_back(nb.Finish());
    }
    std::vector<Offset<flatbuffers::String>> labels;  // an empty label is none
    for (const std::string& l : labels_) labels.push_back(b.CreateString(l));
    return fb::CreateConstraintAstDirect(b, &nodes, &roots_, &labels);
  }

 private:
  uint32_t binary(uint8_t tag, uint32_t a, uint32_t b) {
    HostNode n;
    n.tag = tag;
    n.left = a;
    n.right = b;
    return push(std::move(n));
  }
  uint32_t push(HostNode n) {
    nodes_.push_back(std::move(n));
    return static_cast<uint32_t>(nodes_.size() - 1);
  }

  std::vector<HostNode> nodes_;
  std::map<std::pair<uint64_t, bool>, uint32_t> inputs_;
  std::vector<uint32_t> roots_;
  std::vector<std::string> labels_;
};

// A 32-bit word as the nodes of its bits, least significant first.
using Word = std::array<uint32_t, 32>;

Word word_at(HostAst& c, uint64_t first_bit) {
  Word w;
  for (unsigned i = 0; i < 32; ++i) w[i] = c.input(first_bit + i);
  return w;
}

// Bit i: x[i + r] + x[i + s] + x[i + t] (indices mod 32); with `shift`, a third term past bit
// 31 is shifted out and the bit is the sum of two.
Word sigma(HostAst& c, const Word& x, unsigned r, unsigned s, unsigned t, bool shift) {
  Word out;
  for (unsigned i = 0; i < 32; ++i) {
    const uint32_t xr = x[(i + r) % 32], xs = x[(i + s) % 32];
    out[i] = shift && i + t >= 32 ? c.add(xr, xs) : c.sum(xr, xs, x[(i + t) % 32]);
  }
  return out;
}

// x + y mod 2^32, a ripple-carry chain on the committed carry bits k: bit i of k is
// constrained to the carry out of bit i (majority of x[i], y[i] and the carry in k[i - 1]).
Word add_word(HostAst& c, const Word& x, const Word& y, const Word& k) {
  Word sum;
  for (unsigned i = 0; i < 32; ++i) {
    uint32_t carry = 0;
    if (i == 0) {
      sum[i] = c.add(x[0], y[0]);
      carry = c.mul(x[0], y[0]);
    } else {
      const uint32_t kin = k[i - 1];
      sum[i] = c.sum(x[i], y[i], kin);
      const uint32_t xk = c.add(x[i], kin);
      const uint32_t yk = c.add(y[i], kin);
      carry = c.add(c.mul(xk, yk), kin);
    }
    c.constrain(c.add(k[i], carry));
  }
  return sum;
}

void words_equal(HostAst& c, const Word& a, const Word& b) {
  for (unsigned i = 0; i < 32; ++i) c.constrain(c.add(a[i], b[i]));
}

// ---- the chiplet's columns --------------------------------------------------------------

// Virtual columns of the chiplet at R rounds per row: each packed word's 32 bit columns
// (word k at first + 32k), value columns where the constraints or the bus read whole words.
struct ShaColumns {
  explicit ShaColumns(uint64_t r)
      : r(r),
        new_a_bits(800),
        new_a(800 + 32 * r),
        new_e_bits(800 + 33 * r),
        new_e(800 + 65 * r),
        new_w_bits(800 + 66 * r),
        new_w(800 + 98 * r),
        ch_bits(800 + 99 * r),
        maj_bits(800 + 131 * r),
        carry_bits(800 + 163 * r),
        k_bits(800 + 483 * r),
        k(800 + 515 * r),
        block_first(800 + 516 * r),
        block_not_last(801 + 516 * r),
        block_last(802 + 516 * r),
        width(803 + 516 * r) {}

  static constexpr uint64_t state_in_bits = 0, state_in = 256, message_bits = 264,
                            message = 776, state_out = 792;
  uint64_t r, new_a_bits, new_a, new_e_bits, new_e, new_w_bits, new_w, ch_bits, maj_bits,
      carry_bits, k_bits, k, block_first, block_not_last, block_last, width;
};

// A word of the working state: its first bit column and its value column.
struct StateWord {
  uint64_t bits;
  uint64_t value;
};

// The constraints: per round Ch, Maj, the seven additions of the round, the new e and a, the
// three additions of the schedule and the new schedule word (480 per round); then the 40 block
// constraints moving the state and the schedule window from row to row, keeping state_out
// constant over the block and tying it to the state after the block's last round.
HostAst sha256_constraints(const ShaColumns& v) {
  HostAst c;
  const uint64_t r = v.r;
  const uint32_t not_last = c.input(v.block_not_last), last = c.input(v.block_last);
  std::vector<Word> schedule;
  for (uint64_t i = 0; i < 16; ++i) schedule.push_back(word_at(c, v.message_bits + 32 * i));
  std::array<StateWord, 8> state;
  for (uint64_t k = 0; k < 8; ++k) state[k] = {v.state_in_bits + 32 * k, v.state_in + k};

  for (uint64_t j = 0; j < r; ++j) {
    std::array<Word, 8> s;
    for (unsigned k = 0; k < 8; ++k) s[k] = word_at(c, state[k].bits);
    const auto& [a, b, cc, d, e, f, g, h] = s;
    const Word ch = word_at(c, v.ch_bits + 32 * j), maj = word_at(c, v.maj_bits + 32 * j);
    Word ch_expr, maj_expr;
    for (unsigned i = 0; i < 32; ++i) {
      ch_expr[i] = c.add(g[i], c.mul(e[i], c.add(f[i], g[i])));
      const uint32_t u = c.add(a[i], b[i]);
      const uint32_t w = c.add(b[i], cc[i]);
      maj_expr[i] = c.add(b[i], c.mul(u, w));
    }
    words_equal(c, ch, ch_expr);
    words_equal(c, maj, maj_expr);

    const auto carry = [&c, &v, j](uint64_t n) {
      return word_at(c, v.carry_bits + 32 * (10 * j + n));
    };
    const Word round_k = word_at(c, v.k_bits + 32 * j);
    const Word big1 = sigma(c, e, 6, 11, 25, false);
    const Word s1 = add_word(c, h, big1, carry(0));
    const Word s2 = add_word(c, s1, ch, carry(1));
    const Word s3 = add_word(c, s2, round_k, carry(2));
    const Word t1 = add_word(c, s3, schedule[j], carry(3));
    const Word big0 = sigma(c, a, 2, 13, 22, false);
    const Word t2 = add_word(c, big0, maj, carry(4));
    const Word e_next = add_word(c, d, t1, carry(5));
    const Word a_next = add_word(c, t1, t2, carry(6));
    words_equal(c, word_at(c, v.new_e_bits + 32 * j), e_next);
    words_equal(c, word_at(c, v.new_a_bits + 32 * j), a_next);
    state = {StateWord{v.new_a_bits + 32 * j, v.new_a + j}, state[0], state[1], state[2],
             StateWord{v.new_e_bits + 32 * j, v.new_e + j}, state[4], state[5], state[6]};

    const Word small1 = sigma(c, schedule[j + 14], 17, 19, 10, true);
    const Word u1 = add_word(c, small1, schedule[j + 9], carry(7));
    const Word small0 = sigma(c, schedule[j + 1], 7, 18, 3, true);
    const Word u2 = add_word(c, u1, small0, carry(8));
    const Word u3 = add_word(c, u2, schedule[j], carry(9));
    const Word w_new = word_at(c, v.new_w_bits + 32 * j);
    words_equal(c, w_new, u3);
    schedule.push_back(w_new);
  }

  for (uint64_t k = 0; k < 8; ++k) {
    const uint32_t final_k = c.input(state[k].value), out_k = c.input(v.state_out + k);
    c.zero_when(not_last, c.add(c.input(v.state_in + k, true), final_k));
    c.zero_when(not_last, c.add(c.input(v.state_out + k, true), out_k));
    c.zero_when(last, c.add(out_k, final_k));
  }
  for (uint64_t i = 0; i < 16; ++i) {
    const uint64_t src = i + r < 16 ? v.message + i + r : v.new_w + i + r - 16;
    const uint32_t next = c.input(v.message + i, true);
    c.zero_when(not_last, c.add(next, c.input(src)));
  }
  return c;
}

// ---- the bundle --------------------------------------------------------------------------

// The 16 stored bytes of a canonical value below 2^32.
fb::Felt16 felt(uint32_t v) {
  uint8_t bytes[16] = {};
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  return fb::Felt16(flatbuffers::span<const uint8_t, 16>(bytes, 16));
}

// "sha256_rounds": the 8 input, 16 message and 8 output words from `words`, then the rank
// clock on `side` (0 requester, 1 responder), on the rows where `selector` is 1.
Offset<fb::PermutationCheck> write_bus(FlatBufferBuilder& b, std::span<const uint64_t> words,
                                       uint8_t side, uint64_t selector) {
  std::vector<Offset<fb::BusSource>> sources;
  for (size_t slot = 0; slot < 32; ++slot) {
    const std::string label = slot < 8    ? "sha256_in_" + std::to_string(slot)
                              : slot < 24 ? "sha256_msg_" + std::to_string(slot - 8)
                                          : "sha256_out_" + std::to_string(slot - 24);
    const auto source = fb::CreateSourceRef(b, /*kind=Column*/ 0, static_cast<uint32_t>(words[slot]));
    sources.push_back(fb::CreateBusSourceDirect(b, source, label.c_str()));
  }
  fb::SourceRefBuilder rank(b);
  rank.add_kind(6);  // EmitRank
  rank.add_side(side);
  const auto rank_ref = rank.Finish();
  sources.push_back(fb::CreateBusSourceDirect(b, rank_ref, "kappa_emit_rank"));
  const auto spec = fb::CreatePermutationCheckSpecDirect(
      b, /*kind=Permutation*/ 0, &sources, static_cast<uint32_t>(selector), /*has_selector=*/true);
  return fb::CreatePermutationCheckDirect(b, "sha256_rounds", spec);
}

// A fixed column of shape Cadence: `values` on rows origin + stride * m + s for m < count.
Offset<fb::FixedColumn> write_cadence(FlatBufferBuilder& b, uint64_t col,
                                      const std::vector<fb::Felt16>& values, uint64_t count) {
  const auto v = b.CreateVectorOfStructs(values);
  fb::FixedColumnBuilder f(b);
  f.add_col_idx(static_cast<uint32_t>(col));
  f.add_kind(6);
  f.add_values(v);
  f.add_stride(values.size());
  f.add_count(count);
  f.add_origin(0);
  return f.Finish();
}

// Expander entry kinds on the wire: 0 ExpandBits, 1 PassThrough, 2 ControlBits, 3 reused
// PassThrough (of already declared physical columns).
Offset<fb::VirtualExpander> write_expander(FlatBufferBuilder& b, uint64_t r) {
  struct Entry {
    uint8_t kind;
    uint64_t count;
    uint64_t phy_col_start;
  };
  const uint64_t new_a = 32, new_e = 32 + r, new_w = 32 + 2 * r, k = 32 + 15 * r;
  const Entry entries[] = {
      {0, 8, 0},      {3, 8, 0},      {0, 16, 0},     {3, 16, 8},     {1, 8, 0},
      {0, r, 0},      {3, r, new_a},  {0, r, 0},      {3, r, new_e},  {0, r, 0},
      {3, r, new_w},  {0, r, 0},      {0, r, 0},      {0, 10 * r, 0}, {0, r, 0},
      {3, r, k},      {2, 3, 0}};
  std::vector<Offset<fb::ExpanderEntry>> out;
  for (const Entry& e : entries) {
    const uint8_t storage = e.kind == 2 ? BIT : B32_TYPE;
    out.push_back(fb::CreateExpanderEntry(b, e.kind, static_cast<uint32_t>(e.count), storage,
                                          static_cast<uint32_t>(e.phy_col_start)));
  }
  return fb::CreateVirtualExpanderDirect(b, &out);
}

// The virtual column types, entry by entry of the expander above.
std::vector<uint8_t> virtual_types(uint64_t r) {
  std::vector<uint8_t> t;
  const auto bits = [&t](uint64_t words) { t.insert(t.end(), 32 * words, BIT); };
  const auto values = [&t](uint64_t words) { t.insert(t.end(), words, B32_TYPE); };
  bits(8);
  values(8);
  bits(16);
  values(16);
  values(8);
  for (int g = 0; g < 3; ++g) {  // new_a, new_e, new_w
    bits(r);
    values(r);
  }
  bits(r);  // ch
  bits(r);  // maj
  bits(10 * r);
  bits(r);  // round constants
  values(r);
  t.insert(t.end(), 3, BIT);
  return t;
}

Offset<fb::ChipletDef> write_definition(FlatBufferBuilder& b, uint64_t r, uint64_t count) {
  const ShaColumns v(r);
  const uint64_t rows_per_block = 64 / r;
  const HostAst ast = sha256_constraints(v);
  const auto ast_off = ast.write(b);

  std::vector<uint8_t> physical(32 + 16 * r, B32_TYPE);
  physical.insert(physical.end(), 3, BIT);
  const std::vector<uint8_t> virt = virtual_types(r);
  if (virt.size() != v.width) throw std::logic_error("sha256 host: virtual width");

  // The selectors, then round constant word j with K[sR + j] on block row s.
  std::vector<Offset<fb::FixedColumn>> fixed;
  std::vector<fb::Felt16> first(rows_per_block, felt(0)), not_last(rows_per_block, felt(1)),
      last(rows_per_block, felt(0));
  first[0] = felt(1);
  not_last.back() = felt(0);
  last.back() = felt(1);
  fixed.push_back(write_cadence(b, v.block_first, first, count));
  fixed.push_back(write_cadence(b, v.block_not_last, not_last, count));
  fixed.push_back(write_cadence(b, v.block_last, last, count));
  for (uint64_t j = 0; j < r; ++j) {
    std::vector<fb::Felt16> k;
    for (uint64_t s = 0; s < rows_per_block; ++s)
      k.push_back(felt(reference_sha256_k(static_cast<unsigned>(s * r + j))));
    fixed.push_back(write_cadence(b, v.k + j, k, count));
  }

  std::vector<uint64_t> bus_words;
  for (uint64_t k = 0; k < 8; ++k) bus_words.push_back(v.state_in + k);
  for (uint64_t i = 0; i < 16; ++i) bus_words.push_back(v.message + i);
  for (uint64_t k = 0; k < 8; ++k) bus_words.push_back(v.state_out + k);
  const std::vector<Offset<fb::PermutationCheck>> buses = {
      write_bus(b, bus_words, /*side=Responder*/ 1, v.block_first)};

  const auto expander = write_expander(b, r);
  return fb::CreateChipletDefDirect(b, "Sha256Chiplet", static_cast<uint32_t>(v.width),
                                    &physical, &virt, expander, ast_off, nullptr, &fixed, &buses);
}

// A bundle of the main table `main` describes (its columns, the request on its rows) and the
// chiplet definition; the traces live in the caller's witness, so the bundle's are empty.
struct MainTable {
  uint64_t rows = 1;
  uint64_t blocks = 0;  // rows 0..blocks-1 request a compression
  bool requests = false;
};

std::vector<uint8_t> write_bundle(const MainTable& main, uint64_t r, uint64_t chiplet_blocks,
                                  const Sha256HostConfig& config) {
  FlatBufferBuilder b;
  const std::vector<Offset<fb::ChipletDef>> chiplets = {write_definition(b, r, chiplet_blocks)};
  const std::vector<Offset<fb::AstNode>> no_nodes;
  const std::vector<uint32_t> no_roots;
  const auto ast = fb::CreateConstraintAstDirect(b, &no_nodes, &no_roots);
  std::vector<uint8_t> layout;
  std::vector<Offset<fb::FixedColumn>> fixed;
  std::vector<Offset<fb::PermutationCheck>> buses;
  if (main.requests) {
    constexpr uint64_t SELECTOR = 32;
    layout.assign(32, B32_TYPE);
    layout.push_back(BIT);
    fixed.push_back(write_cadence(b, SELECTOR, {felt(1)}, main.blocks));
    std::vector<uint64_t> words(32);
    for (uint64_t c = 0; c < 32; ++c) words[c] = c;
    buses.push_back(write_bus(b, words, /*side=Requester*/ 0, SELECTOR));
  }
  const std::vector<Offset<fb::TraceColumn>> no_columns;
  const auto trace = fb::CreateTraceDirect(b, &no_columns, main.rows);
  const auto cfg = fb::CreateConfig(b, config.num_queries, config.ldt_support_size,
                                    config.min_security_bits, config.outer_queries,
                                    config.zero_knowledge);
  const auto bundle = fb::CreateBundleDirect(
      b, /*version=*/7, "sha256", static_cast<uint32_t>(layout.size()), /*num_public_inputs=*/0,
      &layout, nullptr, 0, ast, nullptr, &fixed, &buses, &chiplets, nullptr, nullptr, main.rows,
      nullptr, trace, nullptr, cfg);
  b.Finish(bundle);
  return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

ZintraWitnessColumn record(uint8_t type, uint64_t rows, const void* data) {
  ZintraWitnessColumn c{};
  c.col_type = type;
  c.num_rows = rows;
  c.data = data;
  return c;
}

std::vector<uint32_t> stored(const std::vector<uint32_t>& canonical) {
  std::vector<uint32_t> out(canonical.size());
  std::transform(canonical.begin(), canonical.end(), out.begin(), host_b32_from_canonical);
  return out;
}

}  // namespace

uint32_t host_b32_from_canonical(uint32_t w) {
  uint32_t v = 0;
  for (unsigned t = 0; t < 32; ++t)
    if ((w >> t) & 1) v ^= CANONICAL_TO_B32[t];
  return v;
}

Sha256ChipletColumns sha256_chiplet_columns(std::span<const Sha256Compression> blocks,
                                            uint64_t r, uint64_t num_rows) {
  check_rounds_per_row(r);
  const uint64_t rows_per_block = 64 / r;
  if (!std::has_single_bit(num_rows) || rows_per_block * blocks.size() > num_rows)
    throw std::invalid_argument("sha256 host: rows");
  Sha256ChipletColumns w;
  w.words.assign(32 + 16 * r, std::vector<uint32_t>(num_rows, 0));
  w.selectors.assign(3, std::vector<uint8_t>(num_rows, 0));
  const uint64_t new_a = 32, new_e = 32 + r, new_w = 32 + 2 * r, ch_col = 32 + 3 * r,
                 maj_col = 32 + 4 * r, carries = 32 + 5 * r, k_col = 32 + 15 * r;

  for (size_t b = 0; b < blocks.size(); ++b) {
    std::array<uint32_t, 80> sched{};
    for (unsigned t = 0; t < 80; ++t) {
      sched[t] = t < 16 ? blocks[b].message[t]
                        : small_sigma1(sched[t - 2]) + sched[t - 7] + small_sigma0(sched[t - 15]) +
                              sched[t - 16];
    }
    const Sha256State out = reference_sha256_rounds(blocks[b].state_in, blocks[b].message);
    Sha256State st = blocks[b].state_in;
    for (uint64_t s = 0; s < rows_per_block; ++s) {
      const uint64_t row = b * rows_per_block + s, t0 = s * r;
      auto put = [&w, row](uint64_t col, uint32_t value) { w.words[col][row] = value; };
      for (unsigned k = 0; k < 8; ++k) put(k, st[k]);
      for (unsigned i = 0; i < 16; ++i) put(8 + i, sched[t0 + i]);
      for (unsigned k = 0; k < 8; ++k) put(24 + k, out[k]);
      for (uint64_t j = 0; j < r; ++j) {
        const uint64_t t = t0 + j;
        const auto [a, bb, c, d, e, f, g, h] = st;
        const uint32_t big1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const uint32_t big0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const uint32_t ch = (e & f) ^ (~e & g), maj = (a & bb) ^ (a & c) ^ (bb & c);
        const uint32_t k = reference_sha256_k(static_cast<unsigned>(t));
        const uint32_t s1 = h + big1, s2 = s1 + ch, s3 = s2 + k, t1 = s3 + sched[t];
        const uint32_t t2 = big0 + maj;
        const uint32_t sig1 = small_sigma1(sched[t + 14]), u1 = sig1 + sched[t + 9];
        const uint32_t sig0 = small_sigma0(sched[t + 1]);
        const std::array<uint32_t, 10> cw = {
            carry_word(h, big1),        carry_word(s1, ch),   carry_word(s2, k),
            carry_word(s3, sched[t]),   carry_word(big0, maj), carry_word(d, t1),
            carry_word(t1, t2),         carry_word(sig1, sched[t + 9]),
            carry_word(u1, sig0),       carry_word(u1 + sig0, sched[t])};
        for (unsigned n = 0; n < 10; ++n) put(carries + 10 * j + n, cw[n]);
        st = {t1 + t2, a, bb, c, d + t1, e, f, g};
        put(new_a + j, st[0]);
        put(new_e + j, st[4]);
        put(new_w + j, sched[t + 16]);
        put(ch_col + j, ch);
        put(maj_col + j, maj);
        put(k_col + j, k);
      }
      w.selectors[0][row] = s == 0;
      w.selectors[1][row] = s + 1 < rows_per_block;
      w.selectors[2][row] = s + 1 == rows_per_block;
    }
    if (st != out) throw std::logic_error("sha256 host: rounds diverged from the reference");
  }
  return w;
}

std::vector<Sha256Compression> sha256_message_compressions(std::string_view message) {
  std::vector<Sha256Compression> out;
  Sha256State chaining;
  for (unsigned i = 0; i < 8; ++i) chaining[i] = reference_sha256_iv(i);
  for (const Sha256Block& block : reference_sha256_pad(message)) {
    out.push_back({chaining, block});
    chaining = reference_sha256_compress(chaining, block);
  }
  return out;
}

Sha256HostProgram sha256_host_program(std::span<const Sha256Compression> blocks,
                                      const Sha256HostConfig& config) {
  const uint64_t r = config.rounds_per_row;
  check_rounds_per_row(r);
  const uint64_t n = blocks.size();
  if (n == 0) throw std::invalid_argument("sha256 host: no compression");
  Sha256HostProgram p;
  p.num_blocks = n;
  p.rounds_per_row = r;
  p.main_rows = std::bit_ceil(std::max<uint64_t>(n, 8));
  p.chiplet_rows =
      config.chiplet_rows != 0 ? config.chiplet_rows : std::bit_ceil(n * (64 / r));
  p.blocks.assign(blocks.begin(), blocks.end());
  for (const Sha256Compression& c : blocks)
    p.outputs.push_back(reference_sha256_rounds(c.state_in, c.message));

  const Sha256ChipletColumns chiplet = sha256_chiplet_columns(blocks, r, p.chiplet_rows);
  for (const std::vector<uint32_t>& c : chiplet.words) p.chiplet_words.push_back(stored(c));
  p.chiplet_selectors = chiplet.selectors;
  // Main row b: the words the chiplet offers on block b's first row.
  p.main_words.assign(32, std::vector<uint32_t>(p.main_rows, 0));
  for (uint64_t b = 0; b < n; ++b)
    for (uint64_t c = 0; c < 32; ++c) p.main_words[c][b] = p.chiplet_words[c][b * (64 / r)];
  p.main_selector.assign(p.main_rows, 0);
  std::fill_n(p.main_selector.begin(), n, uint8_t{1});

  for (const std::vector<uint32_t>& c : p.main_words)
    p.main_witness.push_back(record(B32_TYPE, p.main_rows, c.data()));
  p.main_witness.push_back(record(BIT, p.main_rows, p.main_selector.data()));
  for (const std::vector<uint32_t>& c : p.chiplet_words)
    p.chiplet_columns.push_back(record(B32_TYPE, p.chiplet_rows, c.data()));
  for (const std::vector<uint8_t>& c : p.chiplet_selectors)
    p.chiplet_columns.push_back(record(BIT, p.chiplet_rows, c.data()));
  p.chiplet_witness = {p.chiplet_columns.data(), p.chiplet_columns.size(), p.chiplet_rows};

  p.bundle = write_bundle({p.main_rows, n, true}, r, n, config);
  return p;
}

std::vector<uint8_t> sha256_host_definition_bundle(uint64_t r, uint64_t count) {
  check_rounds_per_row(r);
  return write_bundle({}, r, count, Sha256HostConfig{});
}

}  // namespace zintra::test
