/*
 * Checks the saved byte format of multipole bases. A spherical or cylindrical block is a
 * little-endian mode count, fixed-size mode records, a position count and 24-byte positions.
 * write_basis prefixes the block with a one-byte tag equal to the variant index. Each test builds
 * bytes with bytes_of, sometimes patches them with put_u64, and reads them back through a Reader,
 * checking the decoded basis, the reader position or the error text. Malformed framing is expected
 * to give kInvalid, while well-framed but invalid content gives a specific message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/basis/basis.hpp"
#include "core/saved/basis.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"
#include "test_support.hpp"

namespace {

namespace qb = quorix_core::basis;
namespace sv = quorix_core::saved;
namespace sw = quorix_core::sw;
namespace cw = quorix_core::cw;
using quorix_test::error_text;

constexpr const char* kInvalid = "invalid native derivative state";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each mode pairs a position index with {l, m, pol}; l = 128, m = -128 and the subnormal 1e-310
// exercise extreme values in the round trips.
const qb::Basis<sw::Mode> kSpherical{{{0, {2, -1, 1}}, {1, {1, 1, 0}}, {0, {128, -128, 0}}},
                                     {{0.5, -1.0, 2.0}, {1e-310, 0.0, -3.25}}};
// Cylindrical modes hold {kz, m, pol}; m = -128 sits at the |m| <= 128 bound the reader checks,
// and the -0.0 kz is checked for its sign after reading back.
const qb::Basis<cw::Mode> kCylindrical{{{1, {0.75, -128, 1}}, {0, {-0.0, 3, 0}}}, {{0, 0, 0}, {1, 2, 3}}};

// Runs write on a writer that reserves nothing up front and returns the finished bytes, so tests
// see exactly what the write functions emit.
template <class Write>
sv::Bytes bytes_of(Write write) {
  auto w = std::move(sv::Writer::with_capacity(0)).value();
  write(w);
  return std::move(w).finish();
}

// Overwrites eight bytes at offset at with v, least significant byte first, matching how usize
// fields are read; used to forge counts.
void put_u64(sv::Bytes& bytes, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(SavedBasis, SphericalBlockLayoutAndRoundTrip) {
  const qb::Basis<sw::Mode> two{{{0, {3, -2, 1}}, {0, {1, 0, 0}}}, {{1.0, 2.0, 3.0}}};
  const auto bytes = bytes_of([&](sv::Writer& w) { sv::write_sw_basis(w, two); });
  ASSERT_EQ(bytes.size(), 74u);  // 16 + 2 * 17 + 24
  // basis_block_size computes the same 74 from the two counts and the record size without writing
  // anything.
  EXPECT_EQ(*sv::basis_block_size(2, 1, sv::kSphericalRecordSize), 74u);
  // The first record: index 0, l = 3, m = -2, pol = 1, packed.
  const std::vector<std::uint8_t> head{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       3, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 1};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
  sv::Reader r(bytes);
  const auto back = sv::read_sw_basis(r);
  ASSERT_TRUE(back.ok()) << error_text(back);
  EXPECT_EQ(*back, two);
  // finish succeeds only when every byte was consumed, so the block is shown to end exactly where
  // the reader stops.
  EXPECT_TRUE(std::move(r).finish().ok());
}

TEST(SavedBasis, TaggedRoundTripsOfBothKinds) {
  // The variant index is the tag: 0 for spherical, 1 for cylindrical.
  for (const qb::MultipoleBasis& b : {qb::MultipoleBasis(kSpherical), qb::MultipoleBasis(kCylindrical)}) {
    const auto bytes = bytes_of([&](sv::Writer& w) { sv::write_basis(w, b); });
    // The tagged form is the one tag byte plus the untagged block.
    EXPECT_EQ(bytes.size(), 1 + *sv::basis_block_size(b));
    EXPECT_EQ(bytes[0], b.index());
    sv::Reader r(bytes);
    const auto back = sv::read_basis(r);
    ASSERT_TRUE(back.ok()) << error_text(back);
    EXPECT_EQ(*back, b);
    EXPECT_TRUE(std::move(r).finish().ok());
    if (b.index() == 1) {  // -0.0 survives bit for bit
      EXPECT_TRUE(std::signbit(std::get<1>(*back).modes[1].second.kz));
    }
  }
}

TEST(SavedBasis, EveryTruncationIsInvalidState) {
  for (const qb::MultipoleBasis& b : {qb::MultipoleBasis(kSpherical), qb::MultipoleBasis(kCylindrical)}) {
    const auto bytes = bytes_of([&](sv::Writer& w) { sv::write_basis(w, b); });
    // Every strict prefix, including the empty one, must fail; the full length is excluded because
    // it reads successfully.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      const sv::ByteView prefix = sv::ByteView(bytes).first(cut);
      sv::Reader r(prefix);
      EXPECT_EQ(error_text(sv::read_basis(r)), kInvalid) << cut;
      // The counts pass starts after the tag byte, so it is tried only once the prefix holds the
      // tag; at cut = 1 it sees an empty span.
      if (cut >= 1) {
        sv::Reader c(prefix.subspan(1));
        EXPECT_EQ(error_text(sv::read_basis_counts(c, sv::record_size(b))), kInvalid) << cut;
      }
    }
  }
}

TEST(SavedBasis, CountsBeyondTheRemainingBytes) {
  auto bytes = bytes_of([&](sv::Writer& w) { sv::write_sw_basis(w, kSpherical); });
  // n claims one record more than all the bytes after it can hold.
  put_u64(bytes, 0, (bytes.size() - 8) / 17 + 1);
  // The block is 16 + 3 * 17 + 2 * 24 = 115 bytes, so n becomes 107 / 17 + 1 = 7 records, needing
  // 119 of the 107 bytes after the count.
  sv::Reader r(bytes);
  EXPECT_EQ(error_text(sv::read_sw_basis(r)), kInvalid);
  EXPECT_EQ(r.position(), 8u);  // rejected before any record is read

  // A position count beyond the end.
  auto pos = bytes_of([&](sv::Writer& w) { sv::write_positions(w, kSpherical.positions); });
  // Two positions were written, so 48 bytes follow the count, less than the 72 that three would
  // need.
  put_u64(pos, 0, 3);
  sv::Reader p(pos);
  EXPECT_EQ(error_text(sv::read_positions(p)), kInvalid);
}

TEST(SavedBasis, FramedButInvalidBasesGiveTheirOwnMessages) {
  struct Case {
    const char* name;
    qb::Basis<sw::Mode> basis;
    const char* message;
  };
  // Each case is well framed, so reading gets past the count checks and fails on content with the
  // case's own message instead of kInvalid.
  const Case cases[] = {
      {"l = 0", {{{0, {0, 0, 0}}}, {{0, 0, 0}}}, "invalid spherical mode"},
      {"pol = 7", {{{0, {1, 0, 7}}}, {{0, 0, 0}}}, "invalid spherical mode"},
      {"no modes", {{}, {{0, 0, 0}}}, "basis must be nonempty with finite positions"},
      {"NaN coordinate", {{{0, {1, 0, 0}}}, {{0, kNaN, 0}}}, "basis must be nonempty with finite positions"},
      {"index outside", {{{1, {1, 0, 0}}}, {{0, 0, 0}}}, "basis position index outside positions"},
  };
  for (const Case& c : cases) {
    const auto bytes = bytes_of([&](sv::Writer& w) {
      // write_sw_basis writes no tag, so the spherical tag 0 is added by hand for read_basis.
      w.byte(0);
      sv::write_sw_basis(w, c.basis);
    });
    sv::Reader r(bytes);
    EXPECT_EQ(error_text(sv::read_basis(r)), c.message) << c.name;
  }
  // An infinite kz is a cylindrical mode error, reported by read_cw_basis with its own message.
  const qb::Basis<cw::Mode> bad_kz{{{0, {std::numeric_limits<double>::infinity(), 0, 0}}}, {{0, 0, 0}}};
  const auto bytes = bytes_of([&](sv::Writer& w) { sv::write_cw_basis(w, bad_kz); });
  sv::Reader r(bytes);
  EXPECT_EQ(error_text(sv::read_cw_basis(r)), "require finite kz, |m| <= 128 and polarization 0 or 1");

  // Positions alone are read unchecked.
  const auto nan = bytes_of([&](sv::Writer& w) { sv::write_positions(w, std::vector<qb::Position>{{0, kNaN, 0}}); });
  sv::Reader p(nan);
  const auto positions = sv::read_positions(p);
  ASSERT_TRUE(positions.ok());
  EXPECT_TRUE(std::isnan((*positions)[0][1]));
}

TEST(SavedBasis, TagSelectsTheRecordLayout) {
  const auto sw_bytes = bytes_of([&](sv::Writer& w) { sv::write_basis(w, qb::MultipoleBasis(kSpherical)); });
  // Only tags 0 and 1 select a layout; any other tag gives kInvalid.
  for (std::uint8_t tag : {2, 255}) {
    auto bytes = sw_bytes;
    bytes[0] = tag;
    sv::Reader r(bytes);
    EXPECT_EQ(error_text(sv::read_basis(r)), kInvalid) << int(tag);
  }
  // With tag 1 a spherical block is read as 21-byte cylindrical records: the
  // 3 records take 63 of the 107 bytes that follow and the position count is
  // then read from inside the data; the block does not read back.
  auto as_cw = sw_bytes;
  as_cw[0] = 1;
  sv::Reader r(as_cw);
  EXPECT_FALSE(sv::read_basis(r).ok());
  // A cylindrical block under tag 1 reads as written.
  const auto cw_bytes = bytes_of([&](sv::Writer& w) {
    w.byte(1);
    sv::write_cw_basis(w, kCylindrical);
  });
  sv::Reader c(cw_bytes);
  // Tag 1 yields the cylindrical alternative, index 1 of the variant.
  EXPECT_EQ(std::get<1>(*sv::read_basis(c)), kCylindrical);
}

TEST(SavedBasis, CountsPassSkipsTheBlock) {
  const qb::Basis<sw::Mode> three{{{0, {1, 0, 0}}, {1, {1, 1, 1}}, {1, {2, 2, 0}}}, {{0, 0, 0}, {1, 1, 1}}};
  auto bytes = bytes_of([&](sv::Writer& w) {
    sv::write_sw_basis(w, three);
    // A trailing byte after the block shows where the counts pass leaves the reader.
    w.byte(0xAB);
  });
  sv::Reader r(bytes);
  // read_basis_counts returns the mode and position counts and skips the records and positions
  // using only the given record size.
  const auto counts = sv::read_basis_counts(r, sv::kSphericalRecordSize);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->first, 3u);
  EXPECT_EQ(counts->second, 2u);
  // 16 bytes of counts, 3 records of 17 bytes and 2 positions of 24 bytes give 115.
  EXPECT_EQ(r.position(), 16u + 3 * 17 + 2 * 24);
  EXPECT_EQ(*r.byte(), 0xAB);
  // Records are not read: an invalid mode still counts.
  bytes[8 + 8] = 0;  // l of the first record
  sv::Reader again(bytes);
  EXPECT_TRUE(sv::read_basis_counts(again, sv::kSphericalRecordSize).ok());
  sv::Reader zero(bytes);
  // A record size of zero is rejected, as count rejects zero-size elements.
  EXPECT_EQ(error_text(sv::read_basis_counts(zero, 0)), kInvalid);
  // 2^60 records of 17 bytes exceed 2^64 bytes, so the size computation reports kInvalid instead
  // of wrapping.
  EXPECT_EQ(error_text(sv::basis_block_size(std::uint64_t{1} << 60, 0, 17)), kInvalid);
}

}  // namespace
