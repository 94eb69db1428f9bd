/*
 * Tests the low-level Reader, Writer and StateSize behind saved states: fixed-width little-endian
 * fields, bounds-checked counts, finiteness-checked float and flag readers, and column-major
 * complex matrices. Reads fail with the shared kInvalid message on short, overflowing or
 * non-finite input, and finish fails unless every byte was consumed. Sample at the end shows the
 * two-pass pattern. It sizes its state with StateSize before writing. When reading, a first Reader
 * validates the count and exact total size, and only then does a second Reader decode.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "core/saved/reader.hpp"
#include "core/saved/state.hpp"
#include "core/saved/writer.hpp"
#include "test_support.hpp"

namespace {

namespace sv = quorix_core::saved;
using quorix_test::error_text;
using quorix_test::same_bits;
using cplx = std::complex<double>;

constexpr const char* kInvalid = "invalid native derivative state";
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Writer that reserves no capacity, so its output is exactly what was written.
sv::Writer writer() { return std::move(sv::Writer::with_capacity(0)).value(); }

std::vector<std::uint8_t> zeros(std::size_t n) { return std::vector<std::uint8_t>(n, 0); }

TEST(SavedReader, ShortReadsFailAndExactReadsConsume) {
  struct Case {
    const char* name;
    std::size_t size;
    std::function<bool(sv::Reader&)> read;  // true on success
  };
  // size is the number of bytes each read consumes; read_radial reads a single flag byte.
  const Case cases[] = {
      {"f64", 8, [](sv::Reader& r) { return r.f64().ok(); }},
      {"usize", 8, [](sv::Reader& r) { return r.usize().ok(); }},
      {"i32", 4, [](sv::Reader& r) { return r.i32().ok(); }},
      {"u32", 4, [](sv::Reader& r) { return r.u32().ok(); }},
      {"byte", 1, [](sv::Reader& r) { return r.byte().ok(); }},
      {"complex", 16, [](sv::Reader& r) { return r.complex().ok(); }},
      {"raw 5", 5, [](sv::Reader& r) { return r.raw(5).ok(); }},
      {"read_f64", 8, [](sv::Reader& r) { return sv::read_f64(r).ok(); }},
      {"read_complex", 16, [](sv::Reader& r) { return sv::read_complex(r).ok(); }},
      {"read_radial", 1, [](sv::Reader& r) { return sv::read_radial(r).ok(); }},
  };
  for (const Case& c : cases) {
    // Every length short of the field size must fail.
    for (std::size_t n = 0; n < c.size; ++n) {
      const auto bytes = zeros(n);
      sv::Reader r(bytes);
      EXPECT_FALSE(c.read(r)) << c.name << " with " << n << " bytes";
    }
    // One spare byte shows the read consumed exactly size bytes and left the rest.
    const auto bytes = zeros(c.size + 1);
    sv::Reader r(bytes);
    ASSERT_TRUE(c.read(r)) << c.name;
    EXPECT_EQ(r.position(), c.size) << c.name;
    EXPECT_EQ(r.remaining(), 1u) << c.name;
    EXPECT_EQ(error_text(std::move(r).finish()), kInvalid) << c.name;  // one byte left over
  }
  // An empty view satisfies a zero-length raw read, and finish succeeds because nothing remains.
  sv::Reader empty(sv::ByteView{});
  EXPECT_EQ(error_text(empty.raw(1)), kInvalid);
  EXPECT_TRUE(empty.raw(0).ok());
  EXPECT_TRUE(std::move(empty).finish().ok());
}

TEST(SavedReader, LittleEndianFields) {
  const std::vector<std::uint8_t> bytes{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // usize
                                        0xFF, 0xFF, 0xFF, 0xFF,                          // i32 -1
                                        0xFE, 0xFF, 0xFF, 0xFF,                          // u32
                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // 1.0
                                        0x2A};
  sv::Reader r(bytes);
  EXPECT_EQ(*r.usize(), 0x0102030405060708u);
  EXPECT_EQ(*r.i32(), -1);
  EXPECT_EQ(*r.u32(), 0xFFFFFFFEu);
  EXPECT_EQ(*r.f64(), 1.0);
  EXPECT_EQ(*r.byte(), 0x2A);
  EXPECT_TRUE(std::move(r).finish().ok());

  // Writing the same values must reproduce the byte table exactly, so reader and writer agree on
  // byte order.
  auto w = writer();
  w.usize(0x0102030405060708u);
  w.i32(-1);
  w.u32(0xFFFFFFFEu);
  w.f64(1.0);
  w.byte(0x2A);
  EXPECT_EQ(std::move(w).finish(), bytes);
}

TEST(SavedReader, CountNeverExceedsTheRemainingBytes) {
  struct Case {
    std::uint64_t n, element_size;
    std::size_t following;
    bool ok;
  };
  // count reads an 8-byte element count and accepts it only when element_size is nonzero and n *
  // element_size fits in the bytes after the count. For example, 3 x 17 = 51 exceeds 34, and a
  // zero element size fails even for n = 0. Products that overflow, such as UINT64_MAX x 24, also
  // fail.
  const Case cases[] = {
      {2, 17, 34, true},   {3, 17, 34, false},  {2, 17, 33, false}, {0, 17, 0, true},
      {0, 0, 0, false},    {5, 0, 100, false},  {1, 1, 0, false},   {UINT64_MAX, 1, 16, false},
      {UINT64_MAX, 24, 0, false}, {4, 24, 96, true},
  };
  for (const Case& c : cases) {
    auto w = writer();
    w.usize(c.n);
    w.raw(zeros(c.following));
    const auto bytes = std::move(w).finish();
    sv::Reader r(bytes);
    const auto n = r.count(c.element_size);
    EXPECT_EQ(n.ok(), c.ok) << c.n << " x " << c.element_size << " in " << c.following;
    // On success only the 8-byte count was consumed, so all following bytes remain.
    if (n) {
      EXPECT_EQ(*n, c.n);
      EXPECT_EQ(r.remaining(), c.following);
    } else {
      EXPECT_EQ(n.error().display(), kInvalid);
    }
  }
  // With fewer than 8 bytes the count itself cannot be read.
  const auto seven = zeros(7);
  sv::Reader short_count(seven);
  EXPECT_FALSE(short_count.count(1).ok());
}

TEST(SavedReader, CheckedReadersRejectNonFiniteValues) {
  const double subnormal = std::numeric_limits<double>::denorm_min();
  // Covers signed zero, both subnormal signs, a large finite value and the three non-finite
  // values; plain f64 returns any bits while read_f64 accepts only finite ones.
  for (double v : {-0.0, subnormal, -subnormal, 1e308, kInf, -kInf, kNaN}) {
    auto w = writer();
    w.f64(v);
    const auto bytes = std::move(w).finish();
    sv::Reader plain(bytes), checked(bytes);
    const auto p = plain.f64();
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(quorix_test::same_double(*p, v));
    const auto c = sv::read_f64(checked);
    EXPECT_EQ(c.ok(), std::isfinite(v)) << v;
    if (c) {
      EXPECT_TRUE(quorix_test::same_double(*c, v));
    }
  }
  // read_complex fails if either part is non-finite; -0.0 is finite and accepted.
  for (cplx z : {cplx{1.0, kNaN}, cplx{kNaN, 1.0}, cplx{-kInf, 0.0}, cplx{0.0, kInf}, cplx{-0.0, 2.5}}) {
    auto w = writer();
    w.complex(z);
    const auto bytes = std::move(w).finish();
    sv::Reader plain(bytes), checked(bytes);
    EXPECT_TRUE(same_bits(*plain.complex(), z));
    EXPECT_EQ(sv::read_complex(checked).ok(), std::isfinite(z.real()) && std::isfinite(z.imag())) << z;
  }
}

TEST(SavedReader, RadialFlag) {
  // Only 0 and 1 are valid flag bytes, read as false and true.
  for (std::uint8_t b : {0, 1, 2, 255}) {
    const std::vector<std::uint8_t> bytes{b};
    sv::Reader r(bytes);
    const auto radial = sv::read_radial(r);
    if (b <= 1) {
      ASSERT_TRUE(radial.ok());
      EXPECT_EQ(*radial, b == 1);
    } else {
      EXPECT_EQ(error_text(radial), kInvalid);
    }
  }
}

TEST(SavedReader, MatrixEntriesAreColumnMajor) {
  // Entry (i, j) is written as i + 10 j + 100i (i, j) so the order is visible.
  auto w = writer();
  // Column-major: the row index varies fastest within each column.
  const std::uint64_t order[][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}};
  for (const auto& rc : order) w.complex({double(rc[0] + 10 * rc[1]), 100.0 * double(rc[0] + 1)});
  w.byte(7);
  const auto bytes = std::move(w).finish();
  sv::Reader r(bytes);
  const auto m = sv::read_matrix(r, 2, 3);
  ASSERT_TRUE(m.ok()) << error_text(m);
  ASSERT_EQ(m->rows(), 2);
  ASSERT_EQ(m->cols(), 3);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ((*m)(i, j), cplx(i + 10 * j, 100.0 * (i + 1)));
  // The trailing 7 is left unread, so exactly 2 * 3 * 16 = 96 bytes were consumed.
  EXPECT_EQ(r.remaining(), 1u);

  // The writer emits the same order.
  auto back = writer();
  back.matrix(*m);
  back.byte(7);
  EXPECT_EQ(std::move(back).finish(), bytes);

  // An empty shape consumes nothing.
  sv::Reader e(bytes);
  // Zero rows means no entries, so the shape is kept but no bytes are read.
  const auto empty = sv::read_matrix(e, 0, 3);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->rows(), 0);
  EXPECT_EQ(empty->cols(), 3);
  EXPECT_EQ(e.position(), 0u);
}

TEST(SavedReader, MalformedMatricesGiveTheInvalidStateError) {
  auto w = writer();
  for (int k = 0; k < 4; ++k) w.complex({1.0, -1.0});
  const auto bytes = std::move(w).finish();  // 64 bytes: four entries
  struct Case {
    std::uint64_t rows, cols;
  };
  // More entries than the bytes hold, including shapes whose allocation would
  // be enormous or whose entry count overflows: rejected before allocating.
  const Case too_big[] = {{1, 5}, {5, 1}, {3, 2}, {1u << 20, 1u << 20}, {1ull << 32, 1ull << 32},
                          {UINT64_MAX, 2}, {1ull << 60, 1}};
  // {1, 5} needs 5 * 16 = 80 of the 64 bytes, while {1ull << 60, 1} needs 2^64 bytes, which does
  // not fit a 64-bit byte count.
  for (const Case& c : too_big) {
    sv::Reader r(bytes);
    EXPECT_EQ(error_text(sv::read_matrix(r, c.rows, c.cols)), kInvalid) << c.rows << " x " << c.cols;
  }
  // A 2 x 2 matrix needs all 64 bytes, so every shorter prefix fails.
  for (std::size_t cut = 0; cut < 64; ++cut) {
    sv::Reader r(sv::ByteView(bytes).first(cut));
    EXPECT_EQ(error_text(sv::read_matrix(r, 2, 2)), kInvalid) << cut;
  }
  for (int bad = 0; bad < 8; ++bad) {  // one non-finite part anywhere
    auto b = bytes;
    const std::uint64_t nan_bits = 0x7FF8000000000000u;
    // Writes nan_bits low byte first over the bad-th double, reaching in turn the real and
    // imaginary part of each of the four entries.
    for (int i = 0; i < 8; ++i) b[8 * bad + i] = static_cast<std::uint8_t>(nan_bits >> (8 * i));
    sv::Reader r(b);
    EXPECT_EQ(error_text(sv::read_matrix(r, 2, 2)), kInvalid) << bad;
  }
}

TEST(SavedReader, StateSizeOverflowIsInvalidState) {
  // add(n) adds n bytes and add(count, size) adds count * size; 8 + 3 * 17 + 8 + 2 * 24 = 115 is
  // the block of a three-mode, two-position spherical basis.
  EXPECT_EQ(*sv::StateSize{}.add(8).add(3, 17).add(8).add(2, 24).total(), 8u + 51u + 8u + 48u);
  // 2^60 * 16 = 2^64 overflows the total, reported as kInvalid; adding 1 after UINT64_MAX
  // overflows the same way.
  EXPECT_EQ(error_text(sv::StateSize{}.add(1ull << 60, 16).total()), kInvalid);
  EXPECT_EQ(error_text(sv::StateSize{}.add(UINT64_MAX).add(1).total()), kInvalid);
  // with_capacity returns an error naming the requested size when the reservation fails.
  EXPECT_EQ(error_text(sv::Writer::with_capacity(1ull << 62)), "cannot allocate 4611686018427387904 bytes");
}

// A minimal saveable record, exercising the two-pass reading pattern.
struct Sample {
  std::vector<cplx> values;
  bool singular = false;

  // Count, 16 bytes per complex value and one flag byte; two values give 8 + 32 + 1 = 41.
  quorix_core::Result<std::uint64_t> state_size() const {
    return sv::StateSize{}.add(8).add(values.size(), 16).add(1).total();
  }
  quorix_core::Result<sv::Bytes> save_state() const {
    QX_TRY_ASSIGN(const std::uint64_t size, state_size());
    // The writer is sized from state_size before anything is written, so a size overflow fails
    // before any output.
    QX_TRY_ASSIGN(sv::Writer w, sv::Writer::with_capacity(size));
    w.usize(values.size());
    for (cplx v : values) w.complex(v);
    w.flag(singular);
    return std::move(w).finish();
  }
  // First pass on a throwaway reader validates the count against the remaining bytes and derives
  // the exact total size, so truncated or extended input is rejected before any value is decoded.
  static quorix_core::Result<Sample> from_state(sv::ByteView bytes) {
    sv::Reader counts(bytes);
    QX_TRY_ASSIGN(const std::uint64_t n, counts.count(16));
    QX_TRY_ASSIGN(const std::uint64_t size, sv::StateSize{}.add(8).add(n, 16).add(1).total());
    // For example, 40 bytes claiming two values pass count, since 32 bytes fit after it, but fail
    // here because the size must be 41.
    if (size != bytes.size()) return sv::invalid();
    // Second pass rereads from the start; the count was already validated, so its value is
    // discarded.
    sv::Reader r(bytes);
    Sample s;
    QX_TRY(r.count(16));
    for (std::uint64_t k = 0; k < n; ++k) {
      // Non-finite parts are rejected here.
      QX_TRY_ASSIGN(const cplx v, sv::read_complex(r));
      s.values.push_back(v);
    }
    // The flag byte must be 0 or 1.
    QX_TRY_ASSIGN(s.singular, sv::read_radial(r));
    // Rejects any bytes left after the flag.
    QX_TRY(std::move(r).finish());
    return s;
  }
};
// Confirms Sample satisfies the SavedState concept.
static_assert(sv::SavedState<Sample>);

TEST(SavedReader, RoundTripAndEveryTruncationOrExtension) {
  // -0.0 and the subnormal 1e-310 show the round trip keeps exact bits.
  const Sample s{{cplx{1.0, 2.0}, cplx{-0.0, 1e-310}}, true};
  const auto bytes = s.save_state();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 8u + 32u + 1u);
  // save_state reserved exactly state_size, so the buffer has no spare capacity.
  EXPECT_EQ(bytes->capacity(), bytes->size());
  const auto back = Sample::from_state(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(same_bits(back->values[1], s.values[1]));
  EXPECT_TRUE(back->singular);
  // Each truncation fails, whether it cuts the count, a value or the flag.
  for (std::size_t cut = 0; cut < bytes->size(); ++cut) {
    EXPECT_EQ(error_text(Sample::from_state(sv::ByteView(*bytes).first(cut))), kInvalid) << cut;
  }
  // One extra byte fails the size comparison in from_state.
  auto longer = *bytes;
  longer.push_back(0);
  EXPECT_EQ(error_text(Sample::from_state(longer)), kInvalid);
  // A flag byte of 2 passes the size checks but fails read_radial.
  auto flag = *bytes;
  flag.back() = 2;
  EXPECT_EQ(error_text(Sample::from_state(flag)), kInvalid);
}

}  // namespace
