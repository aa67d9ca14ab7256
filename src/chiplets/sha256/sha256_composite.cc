// The block path's composite: every term of the chiplet as the polynomial the circuit writes,
// on four row pairs at once. A round's words are gathered into 32-row blocks; each addition
// chain is one pass that reads its carry rows in place and leaves its sums in a block the
// next chain reads; the 480 term values of a round meet their coefficients in one dot product.
#include <algorithm>

#include "chiplets/sha256/sha256_kernel.h"
#include "core/abort.h"

namespace zintra {

struct Sha256Scratch {
  using Block = LaneRow[32];
  Block st[8];  // a .. h
  Block ch, maj, col, sig, sum, t1, t2, ne, na, sched[4];
  Block x, y, prod;  // the two factors of a family's products, and the products
  LaneRow v[480];    // one round's term values
};

Sha256RoundState::Sha256RoundState(std::span<const uint32_t> ids)
    : KernelRoundState(ids), scratch(std::make_unique<Sha256Scratch>()) {}
Sha256RoundState::~Sha256RoundState() = default;

namespace {

using Block = Sha256Scratch::Block;

// Rows by table entry: entry i at base[i * stride], below `size`.
struct RowView {
  const LaneRow* base;
  size_t stride;
  size_t size;
  const LaneRow& operator[](uint32_t i) const { return base[size_t{i} * stride]; }
};

void gather(const RowView& rows, const Sha256WordTable& table, LaneRow* out) {
  for (unsigned k = 0; k < 32; ++k) {
    check(table[k] < rows.size, "sha256 kernel row out of range");
    // Lane by lane: a whole-row copy at a computed address compiles to a slow string move.
    const LaneRow& src = rows[table[k]];
    for (unsigned l = 0; l < 4; ++l) out[k].lane[l] = src.lane[l];
  }
}

// sigma0 / sigma1: two rotations (indices mod 32) plus a shift whose terms past bit 31 drop.
void small_sigma(const Block& x, unsigned r, unsigned s, unsigned t, Block& out) {
  for (unsigned i = 0; i < 32; ++i) {
    out[i] = x[(i + r) % 32] + x[(i + s) % 32];
    if (i + t < 32) out[i] += x[i + t];
  }
}

// Sigma0 / Sigma1: three rotations.
void big_sigma(const Block& x, unsigned r, unsigned s, unsigned t, Block& out) {
  for (unsigned i = 0; i < 32; ++i) out[i] = x[(i + r) % 32] + x[(i + s) % 32] + x[(i + t) % 32];
}

// Carry family of x + y with carry rows kap: 32 terms into v, the sums into sum (which may be
// x or y). Bit 0 has no carry in.
void carry_family(const Block& x, const Block& y, const RowView& rows,
                  const Sha256WordTable& kap, Sha256Scratch& s, LaneRow* v, Block& sum) {
  s.x[0] = x[0];
  s.y[0] = y[0];
  for (unsigned j = 1; j < 32; ++j) {
    const LaneRow& cin = rows[kap[j - 1]];
    s.x[j] = cin + x[j];
    s.y[j] = cin + y[j];
  }
  mul4_n(s.prod, s.x, s.y, 32);
  v[0] = rows[kap[0]] + s.prod[0];
  sum[0] = x[0] + y[0];
  for (unsigned j = 1; j < 32; ++j) {
    const LaneRow& cin = rows[kap[j - 1]];
    v[j] = rows[kap[j]] + cin + s.prod[j];
    sum[j] = x[j] + y[j] + cin;
  }
}

void round_terms(const Sha256RoundTables& rt, const RowView& rows, Sha256Scratch& s) {
  using namespace sha256_table;
  for (unsigned k = 0; k < 8; ++k) gather(rows, rt.t[A + k], s.st[k]);
  gather(rows, rt.t[CH], s.ch);
  gather(rows, rt.t[MAJ], s.maj);
  const Block &a = s.st[0], &b = s.st[1], &c = s.st[2], &d = s.st[3], &e = s.st[4], &f = s.st[5],
              &g = s.st[6], &h = s.st[7];
  LaneRow* v = s.v;

  // Ch: ch + g + e (f + g); Maj: maj + b + (b + c)(b + a).
  for (unsigned j = 0; j < 32; ++j) s.y[j] = f[j] + g[j];
  mul4_n(s.prod, e, s.y, 32);
  for (unsigned j = 0; j < 32; ++j) v[j] = s.ch[j] + g[j] + s.prod[j];
  for (unsigned j = 0; j < 32; ++j) {
    s.x[j] = b[j] + c[j];
    s.y[j] = b[j] + a[j];
  }
  mul4_n(s.prod, s.x, s.y, 32);
  for (unsigned j = 0; j < 32; ++j) v[32 + j] = s.maj[j] + b[j] + s.prod[j];

  // t1 = h + S1(e) + ch + k + w.
  big_sigma(e, 6, 11, 25, s.sig);
  carry_family(h, s.sig, rows, rt.t[CARRY], s, v + 64, s.sum);
  carry_family(s.sum, s.ch, rows, rt.t[CARRY + 1], s, v + 96, s.sum);
  gather(rows, rt.t[K], s.col);
  carry_family(s.sum, s.col, rows, rt.t[CARRY + 2], s, v + 128, s.sum);
  gather(rows, rt.t[W], s.col);
  carry_family(s.sum, s.col, rows, rt.t[CARRY + 3], s, v + 160, s.t1);

  // t2 = S0(a) + maj, e' = d + t1, a' = t1 + t2.
  big_sigma(a, 2, 13, 22, s.sig);
  carry_family(s.sig, s.maj, rows, rt.t[CARRY + 4], s, v + 192, s.t2);
  carry_family(d, s.t1, rows, rt.t[CARRY + 5], s, v + 224, s.ne);
  carry_family(s.t1, s.t2, rows, rt.t[CARRY + 6], s, v + 256, s.na);
  gather(rows, rt.t[NEW_E], s.col);
  for (unsigned j = 0; j < 32; ++j) v[288 + j] = s.col[j] + s.ne[j];
  gather(rows, rt.t[NEW_A], s.col);
  for (unsigned j = 0; j < 32; ++j) v[320 + j] = s.col[j] + s.na[j];

  // The new schedule word s1(w2) + w7 + s0(w15) + w16.
  for (unsigned k = 0; k < 4; ++k) gather(rows, rt.t[W2 + k], s.sched[k]);
  small_sigma(s.sched[0], 17, 19, 10, s.sig);
  carry_family(s.sig, s.sched[1], rows, rt.t[CARRY + 7], s, v + 352, s.sum);
  small_sigma(s.sched[2], 7, 18, 3, s.sig);
  carry_family(s.sum, s.sig, rows, rt.t[CARRY + 8], s, v + 384, s.sum);
  carry_family(s.sum, s.sched[3], rows, rt.t[CARRY + 9], s, v + 416, s.sum);
  gather(rows, rt.t[NEW_W], s.col);
  for (unsigned j = 0; j < 32; ++j) v[448 + j] = s.col[j] + s.sum[j];
}

// The 480 terms of round slot j, coefficients included.
LaneRow round_share(const Sha256Kernel& kernel, const Sha256KernelTables& t, const RowView& rows,
                    uint64_t j, Sha256Scratch& s) {
  const std::span<const LaneRow> coeffs = kernel.coeffs();
  check(j < t.round_tables.size() && coeffs.size() >= 480 * (j + 1),
        "sha256 kernel term out of range");
  round_terms(t.round_tables[j], rows, s);
  return dot4_n(coeffs.data() + 480 * j, s.v, 480);
}

// The kernel's base lanes plus the block terms: P (W0 + W3), P (W1 + W2), Q (W1 + W3) per
// state word, P (M0 + M1) per message word. The selectors multiply the coefficient-weighted
// sums once.
LaneRow block_share(const Sha256Kernel& kernel, const Sha256KernelTables& t, const RowView& rows,
                    Sha256Scratch& s) {
  const std::span<const LaneRow> coeffs = kernel.coeffs();
  const uint64_t r = t.round_tables.size();
  check(coeffs.size() >= 480 * r + 40, "sha256 kernel term out of range");
  LaneRow acc = kernel.base();
  const LaneRow* c = coeffs.data() + 480 * r;
  const auto& w = t.word_tables;
  LaneRow* gp = s.v;       // terms under P
  LaneRow* gq = s.v + 32;  // under Q
  LaneRow* cp = s.x;       // their coefficients
  LaneRow* cq = s.y;
  for (unsigned k = 0; k < 8; ++k) {
    const LaneRow& w1 = rows[w[1][k]];
    const LaneRow& w3 = rows[w[3][k]];
    gp[2 * k] = rows[w[0][k]] + w3;
    gp[2 * k + 1] = w1 + rows[w[2][k]];
    gq[k] = w1 + w3;
    cp[2 * k] = c[3 * k];
    cp[2 * k + 1] = c[3 * k + 1];
    cq[k] = c[3 * k + 2];
  }
  for (unsigned i = 0; i < 16; ++i) {
    gp[16 + i] = rows[t.msg_tables[0][i]] + rows[t.msg_tables[1][i]];
    cp[16 + i] = c[24 + i];
  }
  acc += mul4(rows[t.p], dot4_n(cp, gp, 32));
  acc += mul4(rows[t.q], dot4_n(cq, gq, 8));
  return acc;
}

LaneRow part_share(const Sha256Kernel& kernel, const Sha256KernelTables& t, const RowView& rows,
                   uint64_t part, Sha256Scratch& s) {
  return part < t.round_tables.size() ? round_share(kernel, t, rows, part, s)
                                      : block_share(kernel, t, rows, s);
}

// The composite over rows addressed by the tables `t`: every part's share.
LaneRow composite(const Sha256Kernel& kernel, const Sha256KernelTables& t, const RowView& rows,
                  Sha256Scratch& s) {
  LaneRow acc = block_share(kernel, t, rows, s);
  for (uint64_t j = 0; j < t.round_tables.size(); ++j) acc += round_share(kernel, t, rows, j, s);
  return acc;
}

}  // namespace

void gather_rows32(std::span<const LaneRow> rows, const Sha256WordTable& table, LaneRow* out) {
  gather(RowView{rows.data(), 1, rows.size()}, table, out);
}

LaneRow sha256_composite(const Sha256Kernel& kernel, std::span<const LaneRow> rows,
                         Sha256Scratch& s) {
  // Every position is below the source count by construction, so rows of that count suffice.
  check(rows.size() >= kernel.source_indices().size(), "sha256 kernel row out of range");
  return composite(kernel, kernel.tables(), RowView{rows.data(), 1, rows.size()}, s);
}

LaneRow sha256_composite_hi(const Sha256Kernel& kernel, std::span<const PairRow> pairs,
                            Sha256Scratch& s) {
  // Every id is at most the largest listed one.
  const std::span<const uint32_t> ids = kernel.source_indices();
  check(ids.empty() || ids.back() < pairs.size(), "sha256 kernel row out of range");
  return composite(kernel, kernel.id_tables(), RowView{&pairs.data()->hi, 2, pairs.size()}, s);
}

LaneRow sha256_composite_part(const Sha256Kernel& kernel, std::span<const LaneRow> rows,
                              uint64_t part, Sha256Scratch& s) {
  check(rows.size() >= kernel.source_indices().size(), "sha256 kernel row out of range");
  return part_share(kernel, kernel.tables(), RowView{rows.data(), 1, rows.size()}, part, s);
}

LaneRow sha256_composite_pair_part(const Sha256Kernel& kernel, std::span<const PairRow> pairs,
                                   bool upper, uint64_t part, Sha256Scratch& s) {
  const std::span<const uint32_t> ids = kernel.source_indices();
  check(ids.empty() || ids.back() < pairs.size(), "sha256 kernel row out of range");
  const LaneRow* base = upper ? &pairs.data()->hi : &pairs.data()->lo;
  return part_share(kernel, kernel.id_tables(), RowView{base, 2, pairs.size()}, part, s);
}

}  // namespace zintra
