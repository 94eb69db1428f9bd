// The ufunc registry checks itself: table order, unique names, argument counts
// against the call lines of the docstrings, loop lists NumPy can resolve, and
// the signatures and docstrings composed for the lattice and coordinate
// families.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "py/ufunc/array_ufuncs.hpp"
#include "py/ufunc/coordinate_family.hpp"
#include "py/ufunc/create_plan.hpp"
#include "py/ufunc/lattice_family.hpp"
#include "py/ufunc/table.hpp"

namespace uf = quorix_py::ufunc;
namespace ffi = quorix_py::ufunc::ffi;

namespace {

// Splits text at every occurrence of sep. The result always has at least one part: empty text
// gives {""}, and adjacent separators give empty parts. For example, "a\n\n\n\nb" split on "\n\n"
// finds sep at index 1 and pushes "a", then finds it at index 3 and pushes "", then finds none and
// pushes "b".
std::vector<std::string> split(const std::string& text, const std::string& sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + sep.size();
  }
}

// Checks one docstring against the common layout and returns its paragraphs.
std::vector<std::string> check_doc(const std::string& name, const std::string& doc, std::uint64_t nin, bool core,
                                   std::size_t paragraphs) {
  // Paragraphs are separated by blank lines, and the expected count depends on which optional
  // trailing paragraphs a ufunc has.
  const auto paras = split(doc, "\n\n");
  EXPECT_EQ(paras.size(), paragraphs) << name;
  for (const auto& p : paras) {
    // Every paragraph must be non-empty, must sit on a single line, and must use only printable
    // ASCII, which the loop below checks byte by byte.
    EXPECT_FALSE(p.empty()) << name;
    EXPECT_EQ(p.find('\n'), std::string::npos) << name;
    for (char c : p) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << name;
  }
  const std::string& call = paras[0];
  // The call line of a ufunc whose loops have a core, or that has a signature, ends without the
  // where= keyword. Elementwise ufuncs end with ", *, where=True)".
  const std::string tail = core ? ", /, out=None)" : ", /, out=None, *, where=True)";
  // rfind(prefix, 0) == 0 is a starts-with test: the call line must begin with the name and an
  // opening parenthesis.
  EXPECT_EQ(call.rfind(name + "(", 0), 0u) << call;
  EXPECT_TRUE(call.size() > tail.size() && call.compare(call.size() - tail.size(), tail.size(), tail) == 0) << call;
  // This cuts out the text between "name(" and the tail and counts the comma-separated inputs. For
  // "hankel1(v, z, /, out=None, *, where=True)" the inputs are "v, z", which gives 2, matching
  // nin.
  const std::string inputs = call.substr(name.size() + 1, call.size() - name.size() - 1 - tail.size());
  EXPECT_EQ(split(inputs, ", ").size(), nin) << call;
  // The third paragraph, when present, names the mirrored quorix function. The fourth lists the
  // differences and ends with a period.
  if (paras.size() >= 3) {
    EXPECT_EQ(paras[2].rfind("Mirrors ``quorix.", 0), 0u) << name;
  }
  if (paras.size() >= 4) {
    EXPECT_EQ(paras[3].rfind("Differences from quorix: ", 0), 0u) << name;
    EXPECT_EQ(paras[3].back(), '.') << name;
  }
  return paras;
}

// Checks a loop list. All loops must share nin and core, and nin must not exceed kMaxInputs. Type
// slots 0..nin (nin inputs plus one output) must be set, and every later slot must be zero.
void check_loops(const std::string& name, std::span<const uf::LoopTypes> loops) {
  ASSERT_FALSE(loops.empty()) << name;
  for (const auto& loop : loops) {
    EXPECT_EQ(loop.nin, loops[0].nin) << name;
    EXPECT_EQ(loop.core, loops[0].core) << name;
    EXPECT_LE(loop.nin, uf::kMaxInputs) << name;
    for (std::size_t k = 0; k <= loop.nin; ++k) EXPECT_NE(loop.types[k], 0) << name;
    for (std::size_t k = loop.nin + 1; k < loop.types.size(); ++k) EXPECT_EQ(loop.types[k], 0) << name;
  }
  // NumPy takes the first loop that accepts the arguments: each later loop must
  // be wider at some input and narrower at none (l < d < D by type number).
  for (std::size_t a = 0; a < loops.size(); ++a) {
    // Every pair is compared, not only neighbours. For lpmv, "ddd->d" comes before "ddD->D": two
    // inputs are equal and the third goes from d to D, so the later loop is wider and nowhere
    // narrower.
    for (std::size_t b = a + 1; b < loops.size(); ++b) {
      bool wider = false;
      for (std::size_t k = 0; k < loops[a].nin; ++k) {
        EXPECT_LE(loops[a].types[k], loops[b].types[k]) << name;
        wider = wider || loops[b].types[k] > loops[a].types[k];
      }
      EXPECT_TRUE(wider) << name;
    }
  }
}

// Renders a loop as its input type characters, then "->" and the output character; for example jv
// gives "dD->D".
std::string types_text(const uf::LoopTypes& loop) {
  std::string text;
  for (std::size_t k = 0; k < loop.nin; ++k) text += uf::char_of_code(loop.types[k]);
  return text + "->" + uf::char_of_code(loop.types[loop.nin]);
}

// Builds a float64 loop with nin inputs and an optional core length. Only slots 0..min(nin, 9) are
// filled, so a huge nin leaves the ten filled slots in place while nin itself stays huge for the
// size checks.
uf::LoopSpec loops_of(std::uint64_t nin, std::optional<std::uint64_t> core = std::nullopt) {
  uf::LoopSpec s;
  s.nin = nin;
  s.core = core;
  for (std::size_t k = 0; k <= std::min<std::uint64_t>(nin, 9); ++k) s.types[k] = uf::kFloat64;
  return s;
}

}  // namespace

// The space-separated list gives every table attribute in row order.
TEST(UfuncRegistry, TableOrder) {
  const char* order =
      "jv yv hankel1 hankel2 jv_d yv_d hankel1_d hankel2_d spherical_jn spherical_yn spherical_hankel1 "
      "spherical_hankel2 spherical_jn_d spherical_yn_d spherical_hankel1_d spherical_hankel2_d lpmv pi_fun tau_fun "
      "wignersmalld wignerd wigner3j incgamma intkambe refractive_indices wave_vector_z first_brillouin_1d sph_harm "
      "vsh_X vsh_Y vsh_Z vsw_M vsw_N vsw_A vsw_rM vsw_rN vsw_rA vcw_M vcw_N vcw_A vcw_rM vcw_rN vcw_rA tl_vcw "
      "tl_vcw_r sw_rotate cw_rotate sw_periodic_to_pw_h sw_periodic_to_pw_p cw_periodic_to_pw sw_periodic_to_cw_h "
      "sw_periodic_to_cw_p sw_translate_sh sw_translate_rh sw_translate_sp sw_translate_rp cw_translate_s "
      "cw_translate_r pw_to_sw_h pw_to_sw_p pw_to_cw cw_to_sw_h cw_to_sw_p pw_permute_xyz_h pw_permute_xyz_p "
      "pw_permute_xyz_inverse_h pw_permute_xyz_inverse_p tl_vsw_A tl_vsw_B tl_vsw_rA tl_vsw_rB";
  std::istringstream in(order);
  std::size_t i = 0;
  for (std::string attribute; in >> attribute; ++i) {
    // Asserting before indexing stops the test when the list is longer than the table. The check
    // after the loop catches a list that is shorter.
    ASSERT_LT(i, uf::kTableSize);
    EXPECT_EQ(uf::UFUNC_TABLE[i].attribute, attribute) << i;
  }
  EXPECT_EQ(i, uf::kTableSize);
  // The three rows whose ufunc name differs from the attribute.
  int renamed = 0;
  // Only rows whose ufunc name differs from their attribute are counted. Exactly these three pairs
  // may differ.
  for (const auto& row : uf::UFUNC_TABLE) {
    if (row.name == row.attribute) continue;
    ++renamed;
    const std::string pair = std::string(row.attribute) + "=" + std::string(row.name);
    EXPECT_TRUE(pair == "first_brillouin_1d=firstbrillouin1d" || pair == "cw_periodic_to_pw=periodic_to_pw" ||
                pair == "pw_to_cw=to_cw")
        << pair;
  }
  EXPECT_EQ(renamed, 3);
}

TEST(UfuncRegistry, NamesAreUnique) {
  // Ufunc names over all 125 ufuncs, and module attribute names over the 103
  // that become attributes.
  std::set<std::string> names, attributes;
  std::size_t count = 0;
  // Every ufunc name must be unique across all four sources. An empty attribute means the ufunc
  // gets no module attribute, so only non-empty attributes join the uniqueness check.
  auto add = [&](std::string_view name, std::string_view attribute) {
    ++count;
    EXPECT_TRUE(names.insert(std::string(name)).second) << name;
    if (!attribute.empty()) {
      EXPECT_TRUE(attributes.insert(std::string(attribute)).second) << attribute;
    }
  };
  for (const auto& row : uf::UFUNC_TABLE) add(row.name, row.attribute);
  // Each lattice ufunc uses its composed name as both its ufunc name and its attribute.
  for (const auto& part : uf::LATTICE_PARTS)
    for (const auto& g : uf::LATTICE_GEOMETRIES) {
      const std::string name = uf::lattice_name(part, g);
      add(name, name);
    }
  // Array ufuncs and the coordinate point and vector ufuncs pass an empty attribute, so they count
  // toward the 125 names but not toward the 103 attributes.
  for (const auto& row : uf::ARRAY_UFUNCS) add(row.name, "");
  for (const auto& kind : uf::COORDINATE_KINDS) {
    add(kind.point_name, "");
    add(kind.vector_name, "");
  }
  EXPECT_EQ(count, 125u);
  EXPECT_EQ(attributes.size(), 103u);
}

TEST(UfuncRegistry, TableRowsAgreeWithTheirDocstrings) {
  std::size_t loops = 0, with_core = 0;
  for (const auto& row : uf::UFUNC_TABLE) {
    const std::string name(row.name);
    check_loops(name, row.loops());
    const auto& first = row.loops()[0];
    // Every table ufunc takes at least two inputs.
    EXPECT_GE(first.nin, 2u) << name;
    // No table row carries an explicit signature. Planning derives it from the core length
    // instead, as tested in SignaturesDerivedFromCoreLengths.
    EXPECT_FALSE(row.signature.has_value()) << name;
    // These two rows have no "Differences from quorix" paragraph, so they have three paragraphs
    // instead of four.
    const bool three = name == "refractive_indices" || name == "wave_vector_z";
    const auto paras = check_doc(name, row.doc, first.nin, first.core.has_value(), three ? 3 : 4);
    loops += row.loop_count;
    with_core += first.core ? 1 : 0;
    if (first.core) {
      // The core length is 2 for refractive_indices, matching "(),(),()->(2)", and 3 for every
      // other row that has a core.
      EXPECT_EQ(*first.core, name == "refractive_indices" ? 2u : 3u) << name;
    }
  }
  // Summed over all rows, loop_count is 105, and 16 rows have a core output.
  EXPECT_EQ(loops, 105u);
  EXPECT_EQ(with_core, 16u);
  for (const auto& row : uf::ARRAY_UFUNCS) {
    check_loops(std::string(row.name), row.loops());
    // An array ufunc counts as core when its loops have a core or it has an explicit signature.
    // Either way, its call line must lack where=.
    check_doc(std::string(row.name), row.doc, row.loops()[0].nin,
              row.loops()[0].core.has_value() || row.signature.has_value(), 4);
  }
}

TEST(UfuncRegistry, QuotedDocstringsAndTypes) {
  // Looks up a table row by attribute and throws when no row matches, so a misspelled attribute
  // fails loudly.
  auto row = [](std::string_view attribute) -> const uf::UfuncSpec& {
    for (const auto& r : uf::UFUNC_TABLE)
      if (r.attribute == attribute) return r;
    throw std::runtime_error("no row");
  };
  EXPECT_STREQ(row("hankel1").doc,
               "hankel1(v, z, /, out=None, *, where=True)\n\n"
               "``H1_v(z) = J_v(z) + i Y_v(z)``, the Hankel function of the first kind.\n\n"
               "Mirrors ``quorix.special.hankel1``.\n\n"
               "Differences from quorix: ``ValueError`` for non-finite input, at ``z = 0`` and on overflow, where "
               "quorix returns NaN or infinity.");
  EXPECT_STREQ(row("refractive_indices").doc,
               "refractive_indices(epsilon, mu, kappa, /, out=None)\n\n"
               "``(sqrt(epsilon mu) - kappa, sqrt(epsilon mu) + kappa)``, the refractive indices of negative and "
               "positive helicity, with nonnegative imaginary parts.\n\n"
               "Mirrors ``quorix.misc.refractive_index``.");
  EXPECT_STREQ(row("cw_periodic_to_pw").doc,
               "periodic_to_pw(kx, ky, kz, pol, qz, m, qol, area, /, out=None, *, where=True)\n\n"
               "The amplitude of the plane wave ``(kx, ky, kz, pol)`` in the field of a lattice on the x axis of "
               "singular cylindrical waves ``(qz, m, qol)`` with period ``area``.\n\n"
               "Mirrors ``quorix.cw.periodic_to_pw``.\n\n"
               "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` at a diffraction threshold "
               "(``ky = 0``), where quorix returns a large finite value; ``ValueError`` for ``area = 0``, where "
               "quorix raises ``ZeroDivisionError``, and for non-finite input.");
  // Index 2 is the third paragraph. For the translation variants it also spells out the fixed
  // keyword arguments.
  EXPECT_EQ(split(row("sw_translate_rp").doc, "\n\n")[2],
            "Mirrors ``quorix.sw.translate`` with ``poltype='parity'`` and ``singular=False``.");

  struct Types { const char* attribute; std::vector<std::string> types; };
  // Each case lists one type string per loop in table order, using NumPy type characters (l, d,
  // D).
  const Types cases[] = {
      {"jv", {"dD->D"}},
      {"lpmv", {"ddd->d", "ddD->D"}},
      {"vsh_X", {"lldd->D", "llDd->D"}},
      {"cw_to_sw_h", {"llldllD->D"}},
      {"sw_rotate", {"llllllddd->D"}},
      {"tl_vcw_r", {"dldlddd->D", "dldlDdd->D"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& loop : row(c.attribute).loops()) got.push_back(types_text(loop));
    EXPECT_EQ(got, c.types) << c.attribute;
  }
  // These seven rows take nine inputs. Together with the output, that fills all ten type bytes of
  // a loop.
  for (const char* nine : {"sw_rotate", "sw_translate_sh", "sw_translate_rh", "sw_translate_sp", "sw_translate_rp",
                           "cw_translate_s", "cw_translate_r"}) {
    EXPECT_EQ(row(nine).loops()[0].nin, 9u) << nine;
  }
}

TEST(UfuncRegistry, SignaturesDerivedFromCoreLengths) {
  // Attaches a null function to each loop and plans the ufunc. Planning here is only checked for
  // its signature and types, and the test never calls the loops. EXPECT records a failed plan
  // before value() is taken.
  auto plan_for = [](const uf::UfuncSpec& row) {
    std::vector<uf::LoopSpec> loops;
    for (const auto& t : row.loops()) loops.push_back(uf::with_function(t, nullptr));
    auto plan = ffi::plan_ufunc(row.name, loops, row.signature);
    EXPECT_TRUE(plan.ok()) << row.name;
    return std::move(plan).value();
  };
  // Elementwise rows get no signature. A row with a core gets "()" per input and "(core)" for the
  // output.
  std::map<std::string, std::optional<std::string>> want = {
      {"jv", std::nullopt},
      {"vsh_X", "(),(),(),()->(3)"},
      {"vcw_A", "(),(),(),(),(),(),()->(3)"},
      {"refractive_indices", "(),(),()->(2)"},
  };
  std::size_t elementwise = 0;
  for (const auto& row : uf::UFUNC_TABLE) {
    const auto plan = plan_for(row);
    elementwise += plan.signature ? 0 : 1;
    auto it = want.find(std::string(row.attribute));
    if (it != want.end()) {
      EXPECT_EQ(plan.signature, it->second) << row.attribute;
    }
    // The flat type list holds nin inputs plus one output for each loop. For vsh_X that is 2 loops
    // × (4 + 1) = 10 bytes.
    EXPECT_EQ(plan.types.size(), row.loop_count * (row.loops()[0].nin + 1));
  }
  // 55 of the table rows are planned without a signature.
  EXPECT_EQ(elementwise, 55u);

  // Index 28 in the table order is vsh_X.
  const auto vsh = plan_for(uf::UFUNC_TABLE[28]);
  EXPECT_EQ(vsh.name, "vsh_X");
  // These are NumPy type numbers. The list is "lldd->D" followed by "llDd->D", which gives 7, 7,
  // 12, 12, 15 and then 7, 7, 15, 12, 15.
  EXPECT_EQ(vsh.types, (std::vector<char>{7, 7, 12, 12, 15, 7, 7, 15, 12, 15}));

  EXPECT_EQ(plan_for(uf::ARRAY_UFUNCS[3]).signature, "(),(),(),(),(),(),()->(3)");  // vpw_A
  EXPECT_EQ(plan_for(uf::ARRAY_UFUNCS[0]).signature, std::nullopt);             // translate
  // volume's signature "(i,i)->()" is explicit rather than derived from a core length.
  EXPECT_EQ(plan_for(uf::ARRAY_UFUNCS[4]).signature, "(i,i)->()");              // volume
}

TEST(UfuncCreation, LoopListsAreValidated) {
  // Returns "ok" for a successful plan, or otherwise the displayed error text.
  auto message = [](std::string_view name, std::vector<uf::LoopSpec> loops,
                    std::optional<std::string_view> signature = std::nullopt) -> std::string {
    auto plan = ffi::plan_ufunc(name, loops, signature);
    return plan.ok() ? std::string("ok") : plan.error().display();
  };
  // The loop list is rejected when it is empty.
  EXPECT_EQ(message("u", {}), "invalid loops of ufunc u");
  // It is also rejected when loops differ in having a core, when they differ in core length, or
  // when they differ in nin.
  EXPECT_EQ(message("u", {loops_of(2), loops_of(2, 3)}), "invalid loops of ufunc u");
  EXPECT_EQ(message("u", {loops_of(2, 3), loops_of(2, 2)}), "invalid loops of ufunc u");
  EXPECT_EQ(message("u", {loops_of(4), loops_of(5)}), "invalid loops of ufunc u");
  // An explicit signature may not be combined with loops that have a core.
  EXPECT_EQ(message("u", {loops_of(1, 3)}, "()->(3)"), "invalid loops of ufunc u");  // even when equal to the derived one
  EXPECT_EQ(message("u", {loops_of(1)}), "ok");

  // Derived signatures, including no inputs at all.
  EXPECT_EQ(ffi::plan_ufunc("u", std::vector{loops_of(1, 3)}, std::nullopt)->signature, "()->(3)");
  EXPECT_EQ(ffi::plan_ufunc("u", std::vector{loops_of(3, 2)}, std::nullopt)->signature, "(),(),()->(2)");
  EXPECT_EQ(ffi::plan_ufunc("u", std::vector{loops_of(0, 3)}, std::nullopt)->signature, "->(3)");

  // NUL bytes and sizes, in the order of the checks.
  using namespace std::string_view_literals;
  const auto nul_name = "ab\0cd"sv;
  // The reported position is the zero-based index of the NUL byte, here 2 in "ab\0cd".
  EXPECT_EQ(message(nul_name, {loops_of(1)}), "nul byte found in provided data at position: 2");
  // huge is 2^31.
  const std::uint64_t huge = std::uint64_t{1} << 31;
  // A NUL byte in the signature is reported before the size check, even though 2^31 inputs is too
  // large.
  EXPECT_EQ(message("u", {loops_of(huge)}, "(i)\0->()"sv), "nul byte found in provided data at position: 3");
  // A NUL byte in the name is reported only after the size check. The checks therefore run in this
  // order: signature NUL bytes, then size, then name NUL bytes.
  EXPECT_EQ(message(nul_name, {loops_of(huge)}), "ufunc is too large");
  // A record beyond nine inputs that passes the size check is broken constant data.
  EXPECT_THROW((void)message("u", {loops_of(std::uint64_t{INT_MAX})}), quorix_core::InternalError);

  // Nine inputs use all ten type bytes; two such loops give twenty.
  auto nine = loops_of(9);
  auto nine_complex = loops_of(9);
  nine_complex.types[6] = uf::kComplex128;
  const auto plan = ffi::plan_ufunc("t", std::vector{nine, nine_complex}, std::nullopt);
  ASSERT_TRUE(plan.ok());
  // Two nine-input loops take 10 bytes each. The complex type at slot 6 of the second loop lands
  // at index 10 + 6 = 16.
  EXPECT_EQ(plan->types.size(), 20u);
  EXPECT_EQ(plan->types[16], uf::kComplex128);
}

TEST(LatticeFamily, NamesSignaturesAndLoops) {
  std::vector<std::string> names;
  for (const auto& part : uf::LATTICE_PARTS)
    for (const auto& g : uf::LATTICE_GEOMETRIES) names.push_back(uf::lattice_name(part, g));
  // There are 4 parts × 8 geometries = 32 names, ordered by part first. Index 8 is therefore the
  // second part with the first geometry, and index 31 is the last part with the last geometry.
  ASSERT_EQ(names.size(), 32u);
  EXPECT_EQ(names[0], "lsumsw1d");
  EXPECT_EQ(names[8], "realsumsw1d");
  EXPECT_EQ(names[31], "dsumcw2d");

  // The two plain 1d geometries are elementwise. Every other geometry has a core signature in
  // which kpar, a and r carry their shapes.
  const std::map<std::string, std::optional<std::string>> signatures = {
      {"sw1d", std::nullopt},
      {"sw1d_shift", "(),(),(),(),(),(3),()->()"},
      {"sw2d", "(),(),(),(2),(2,2),(2),()->()"},
      {"sw2d_shift", "(),(),(),(2),(2,2),(3),()->()"},
      {"sw3d", "(),(),(),(3),(3,3),(3),()->()"},
      {"cw1d", std::nullopt},
      {"cw1d_shift", "(),(),(),(),(2),()->()"},
      {"cw2d", "(),(),(2),(2,2),(2),()->()"},
  };
  for (const auto& g : uf::LATTICE_GEOMETRIES) EXPECT_EQ(uf::lattice_signature(g), signatures.at(std::string(g.suffix)));

  for (const auto& part : uf::LATTICE_PARTS) {
    for (const auto& g : uf::LATTICE_GEOMETRIES) {
      const std::string name = uf::lattice_name(part, g);
      std::size_t count = 0;
      const auto loops = uf::lattice_loop_types(part, g, count);
      check_loops(name, std::span(loops.data(), count));
      // Each lattice ufunc takes its labels plus five more inputs. dsumsw2d, for example, has l
      // and m, then k, kpar, a, r and i, which is 7 inputs.
      EXPECT_EQ(loops[0].nin, g.labels + 5) << name;
      const bool elementwise = !uf::lattice_signature(g).has_value();
      const auto paras = check_doc(name, uf::lattice_doc(name, part, g, elementwise), loops[0].nin, !elementwise, 4);
      EXPECT_EQ(paras[2], "Mirrors ``quorix.lattice." + name + "``.");
      // Only spherical geometries with two labels (l and m) mention the ``|m| > l`` error.
      EXPECT_EQ(paras[3].find("``|m| > l``") != std::string::npos, g.spherical && g.labels == 2) << name;
      std::vector<uf::LoopSpec> specs;
      for (std::size_t k = 0; k < count; ++k) specs.push_back(uf::with_function(loops[k], nullptr));
      // Each lattice loop list, together with its geometry's signature (or none), must plan
      // successfully.
      EXPECT_TRUE(ffi::plan_ufunc(name, specs, uf::lattice_signature(g)).ok()) << name;
    }
  }
  std::size_t count = 0;
  // This is part 3 (dsum) with geometry 2 (sw2d), the same pair whose docstring is checked below.
  const auto dsum = uf::lattice_loop_types(uf::LATTICE_PARTS[3], uf::LATTICE_GEOMETRIES[2], count);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(types_text(dsum[0]), "llDdddl->D");
  EXPECT_EQ(types_text(dsum[1]), "ddDdddl->D");
  // Part 2 with geometry 7 (cw2d) has one label plus five inputs, which is six input types.
  EXPECT_EQ(types_text(uf::lattice_loop_types(uf::LATTICE_PARTS[2], uf::LATTICE_GEOMETRIES[7], count)[0]),
            "dDdddD->D");
}

TEST(LatticeFamily, AssembledDocstrings) {
  const auto& dsum = uf::LATTICE_PARTS[3];
  const auto& sw2d = uf::LATTICE_GEOMETRIES[2];
  // With the elementwise flag false, the call line ends at out=None and has no where= keyword.
  EXPECT_EQ(uf::lattice_doc("dsumsw2d", dsum, sw2d, false),
            "dsumsw2d(l, m, k, kpar, a, r, i, /, out=None)\n\n"
            "Shell ``i`` of the direct sum over the lattice points ``R`` of ``h_l(k |r + R|) Y_lm(-r - R) exp(i "
            "kpar.R)``, without the term at ``r + R = 0``. Shell ``i`` holds the lattice points whose integer "
            "coordinates in the basis ``a`` have the largest magnitude ``i``; the shells ``0, 1, 2, ...`` add up to "
            "the sum. The lattice lies in the xy plane: the rows of ``a``, shape ``(2, 2)``, are the lattice "
            "vectors, ``kpar`` has shape ``(2,)`` and ``r`` is a shift ``(x, y)``.\n\n"
            "Mirrors ``quorix.lattice.dsumsw2d``.\n\n"
            "Differences from quorix: degrees up to 128; ``ValueError`` for ``|m| > l``, non-finite input, ``k = 0`` "
            "and a cell of zero volume.");
  // The elementwise lsum docstring adds a second sentence to its differences paragraph, covering
  // the diffraction threshold and the split eta.
  const auto lsum = split(uf::lattice_doc("lsumsw1d", uf::LATTICE_PARTS[0], uf::LATTICE_GEOMETRIES[0], true), "\n\n");
  EXPECT_EQ(lsum[0], "lsumsw1d(l, k, kpar, a, r, eta, /, out=None, *, where=True)");
  EXPECT_EQ(lsum[3],
            "Differences from quorix: degrees up to 128; ``ValueError`` for non-finite input, ``k = 0`` and a cell of "
            "zero volume. It also raises ``ValueError`` at a diffraction threshold ``k = |kpar + G|``, with ``G`` a "
            "reciprocal lattice vector, where a part does not converge and where the split ``eta`` is too small for "
            "full accuracy.");
  const auto cw = split(uf::lattice_doc("realsumcw1d", uf::LATTICE_PARTS[1], uf::LATTICE_GEOMETRIES[5], true), "\n\n");
  EXPECT_EQ(cw[0], "realsumcw1d(m, k, kpar, a, r, eta, /, out=None, *, where=True)");
  EXPECT_NE(cw[1].find("``H_m(k |r + R|) exp(i m phi) exp(i kpar.R)``, where ``phi`` is the azimuth of ``-r - R``, "
                       "without"),
            std::string::npos);
}

TEST(CoordinateFamily, PairsInFallbackOrder) {
  std::vector<std::string> order;
  for (const auto& kind : uf::COORDINATE_KINDS) {
    order.push_back(std::string(kind.point_name));
    order.push_back(std::string(kind.vector_name));
    const std::string n = std::to_string(kind.n);
    // The dimension n fixes both signatures. For n = 3 they are "(3)->(3)" and "(3),(3)->(3)".
    EXPECT_EQ(kind.point_signature, "(" + n + ")->(" + n + ")");
    EXPECT_EQ(kind.vector_signature, "(" + n + "),(" + n + ")->(" + n + ")");
    // The call lines name the core inputs; the signatures carry their cores.
    check_doc(std::string(kind.point_name), kind.point_doc, 1, true, 4);
    check_doc(std::string(kind.vector_name), kind.vector_doc, 2, true, 4);
    std::vector<uf::LoopSpec> vector_loops;
    // Every kind shares the same vector loop list. An explicit signature passes through planning
    // unchanged.
    for (const auto& t : uf::kCoordinateVectorLoops) vector_loops.push_back(uf::with_function(t, nullptr));
    EXPECT_EQ(ffi::plan_ufunc(kind.vector_name, vector_loops, kind.vector_signature)->signature,
              std::string(kind.vector_signature));
  }
  // Each kind contributes its point ufunc followed by its vector ufunc.
  EXPECT_EQ(order, (std::vector<std::string>{"car2cyl", "vcar2cyl", "car2sph", "vcar2sph", "cyl2car", "vcyl2car",
                                             "cyl2sph", "vcyl2sph", "sph2car", "vsph2car", "sph2cyl", "vsph2cyl",
                                             "car2pol", "vcar2pol", "pol2car", "vpol2car"}));
  // Index 6 is car2pol, whose core has two components.
  EXPECT_EQ(uf::COORDINATE_KINDS[6].point_signature, "(2)->(2)");
  EXPECT_EQ(split(uf::COORDINATE_KINDS[5].point_doc, "\n\n")[1],
            "Spherical points ``r`` in cylindrical coordinates; the last axis holds the components.");
  EXPECT_EQ(split(uf::COORDINATE_KINDS[7].vector_doc, "\n\n")[1],
            "Polar vector components ``v`` at the polar points ``r`` in the Cartesian basis; the last axis holds "
            "the components.");
  EXPECT_STREQ(uf::COORDINATE_KINDS[0].point_doc,
               "car2cyl(r, /, out=None)\n\n"
               "Cartesian points ``r`` in cylindrical coordinates; the last axis holds the components.\n\n"
               "Mirrors ``quorix.special.car2cyl``.\n\n"
               "Differences from quorix: ``ValueError`` for non-finite input.");
}
