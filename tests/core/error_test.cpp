/*
 * Checks the error type's tags, stored messages and display texts, and that Result with
 * QX_TRY_ASSIGN passes an error through unchanged. Out-of-memory messages are checked both on byte
 * counts that fit in 64 bits and on one that does not.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/result.hpp"

namespace qc = quorix_core;

TEST(Error, OutOfMemoryMessages) {
  // The byte count is count times size: 2^59 * 16 = 2^63 prints exactly, 2^60 * 16 = 2^64
  // overflows and prints the "more than" form, and any count times 0 prints 0.
  struct Case { std::uint64_t count, size; const char* text; };
  const Case cases[] = {
      {0, 16, "cannot allocate 0 bytes"},
      {std::uint64_t{1} << 59, 16, "cannot allocate 9223372036854775808 bytes"},
      {std::uint64_t{1} << 60, 16, "cannot allocate more than 18446744073709551615 bytes"},
      {3, 24, "cannot allocate 72 bytes"},
      {UINT64_MAX, 1, "cannot allocate 18446744073709551615 bytes"},
      {UINT64_MAX, 0, "cannot allocate 0 bytes"},
  };
  for (const auto& c : cases) {
    const auto e = qc::Error::out_of_memory(c.count, c.size);
    EXPECT_EQ(e.tag(), qc::ErrorTag::OutOfMemory);
    EXPECT_EQ(e.display(), c.text);
  }
}

TEST(Error, DisplayTexts) {
  EXPECT_EQ(qc::Error::special_function("native special-function loop panicked").display(),
            "special-function evaluation failed: native special-function loop panicked");
  // The prefix is the 36 characters "special-function evaluation failed: " including the trailing
  // space, which display puts before the stored message.
  EXPECT_EQ(std::string(qc::kSpecialFunctionPrefix).size(), 36u);
  EXPECT_EQ(qc::Error::singular().display(), "singular linear system");
  EXPECT_EQ(qc::Error::invalid_input("x y").display(), "x y");
  EXPECT_EQ(qc::Error::non_finite("chirality density overflow").display(), "chirality density overflow");
  EXPECT_EQ(qc::Error::not_converged("n").display(), "n");
  const char* kinds[] = {
      "chirality is not differentiable at zero contrast",
      "invalid singular-value cotangent",
      "nonzero singular-value weight at zero or below numerical resolution is not supported",
      "repeated singular values require equal cotangent weights",
  };
  // Casts 0 to 3 to the kind enum, so the kinds array must stay in the enum's order.
  for (int k = 0; k < 4; ++k) {
    const auto e = qc::Error::not_differentiable(static_cast<qc::NotDifferentiableKind>(k));
    EXPECT_EQ(e.tag(), qc::ErrorTag::NotDifferentiable);
    EXPECT_EQ(e.display(), kinds[k]);
  }
  // Pins the exact length of this text, so any change to its wording shows up here.
  EXPECT_EQ(std::string(kinds[2]).size(), 84u);
}

TEST(Error, TagsAndStoredMessages) {
  // The tag order is the variant order that the extension maps.
  EXPECT_EQ(static_cast<int>(qc::Error::invalid_input("a").tag()), 0);
  EXPECT_EQ(static_cast<int>(qc::Error::not_differentiable(qc::NotDifferentiableKind::RepeatedSingularValues).tag()), 1);
  EXPECT_EQ(static_cast<int>(qc::Error::special_function("a").tag()), 2);
  EXPECT_EQ(static_cast<int>(qc::Error::non_finite("a").tag()), 3);
  EXPECT_EQ(static_cast<int>(qc::Error::not_converged("a").tag()), 4);
  EXPECT_EQ(static_cast<int>(qc::Error::singular().tag()), 5);
  EXPECT_EQ(static_cast<int>(qc::Error::out_of_memory(1, 1).tag()), 6);
  // The stored message carries no prefix; only the display adds it.
  EXPECT_EQ(qc::Error::special_function("x").message(), "x");
  // An error built with no message stores an empty one; display still gives its fixed text.
  EXPECT_EQ(qc::Error::singular().message(), "");
  EXPECT_EQ(std::string(qc::kInvalidState), "invalid native derivative state");
  EXPECT_EQ(std::string(qc::kInvalidState).size(), 31u);
}

TEST(Result, PropagatesErrors) {
  auto fails = []() -> qc::Result<int> { return qc::Error::invalid_input("bad"); };
  auto uses = [&]() -> qc::Result<int> {
    // fails() returns an error, so QX_TRY_ASSIGN returns it from uses() at once and v + 1 is never
    // reached.
    QX_TRY_ASSIGN(int v, fails());
    return v + 1;
  };
  auto r = uses();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "bad");
  // A default-constructed Status counts as success and converts to true.
  auto ok = []() -> qc::Status { return {}; };
  EXPECT_TRUE(ok());
}
