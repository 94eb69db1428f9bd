// Registration of the module's ufuncs, the last step of the execution slot:
// NumPy's ufunc API, then the static table, the lattice sums, the fast-path
// function attributes, and the ufuncs that only the fast paths reach. Only
// ufuncs whose loops all exist are created; the relative order of what is
// created never changes.
#include "py/ufunc/register.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "py/context.hpp"
#include "py/entry.hpp"
#include "py/fast_paths/group.hpp"
#include "py/registry.hpp"
#include "py/ufunc/array_ufuncs.hpp"
#include "py/ufunc/coordinate_family.hpp"
#include "py/ufunc/create_plan.hpp"
#include "py/ufunc/fallbacks.hpp"
#include "py/ufunc/ffi.hpp"
#include "py/ufunc/lattice_family.hpp"
#include "py/ufunc/loop_functions.hpp"
#include "py/ufunc/table.hpp"

namespace quorix_py::ufunc {

namespace fast_paths {
std::atomic<const Fallbacks*> FALLBACKS{nullptr};
}  // namespace fast_paths

namespace {

// The fast-path functions that stand in the module for the array-input ufuncs
// translate, volume and reciprocal, under names of their own.
struct FastPathFunction {
  const char* attribute;
  PyMethodDef* def;
  const char* module_name;
};

std::array<FastPathFunction, 3> fast_path_functions() {
  return {{
      {"pw_translate", &fast_paths::translate_def, "quorixfast.pw"},
      {"cell_volume", &fast_paths::volume_def, "quorixfast.lattice"},
      {"cell_reciprocal", &fast_paths::reciprocal_def, "quorixfast.lattice"},
  }};
}

Ref text(std::string_view s) {
  Ref r = Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
  if (!r) quorix_core::internal_error("could not make a Python string of a ufunc name");
  return r;
}

void add(PyObject* module, std::string_view attribute, const Ref& value) {
  Ref name = text(attribute);
  registry::module_add(module, name.get(), value.get());
}

// The loop records of a ufunc: its types with their functions, or nothing
// when a loop does not exist yet.
std::optional<std::vector<LoopSpec>> bind_loops(std::span<const LoopTypes> types, const LoopFunctions& functions) {
  if (!functions.complete(types.size())) return std::nullopt;
  std::vector<LoopSpec> loops;
  for (std::size_t k = 0; k < types.size(); ++k) loops.push_back(with_function(types[k], functions.functions[k]));
  return loops;
}

void* const* ufunc_api(PyObject* capsule_attribute) {
  if (!PyCapsule_CheckExact(capsule_attribute)) {
    if (capsule_attribute == Py_None) {
      PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'PyCapsule'");
      throw PythonError{};
    }
    Ref qualname = check(PyType_GetQualName(Py_TYPE(capsule_attribute)));
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'PyCapsule'", qualname.get());
    throw PythonError{};
  }
  auto* api = static_cast<void* const*>(PyCapsule_GetPointer(capsule_attribute, nullptr));
  if (api == nullptr) throw_python_error();
  return api;
}

void register_table(PyObject* module) {
  for (std::size_t row = 0; row < kTableSize; ++row) {
    const UfuncSpec& entry = UFUNC_TABLE[row];
    const auto loops = bind_loops(entry.loops(), table_loops(row));
    if (!loops) continue;
    Ref ufunc = ffi::create(entry.name, *loops, entry.signature, entry.doc);
    add(module, entry.attribute, ufunc);
  }
}

// The docstring of a lattice sum lives as long as the process: NumPy keeps the pointer.
const char* static_doc(const std::string& doc) {
  if (const auto at = ffi::nul_position(doc)) context::raise(ffi::nul_error(*at));
  char* copy = new char[doc.size() + 1];
  std::memcpy(copy, doc.c_str(), doc.size() + 1);
  return copy;
}

void register_lattice_sums(PyObject* module) {
  std::size_t index = 0;
  for (const LatticePart& part : LATTICE_PARTS) {
    for (const LatticeGeometry& geometry : LATTICE_GEOMETRIES) {
      const std::string name = lattice_name(part, geometry);
      std::size_t count = 0;
      const std::array<LoopTypes, 2> types = lattice_loop_types(part, geometry, count);
      const auto loops = bind_loops(std::span(types.data(), count), lattice_loops(index++, name));
      if (!loops) continue;
      const std::optional<std::string> signature = lattice_signature(geometry);
      const char* doc = static_doc(lattice_doc(name, part, geometry, !signature.has_value()));
      Ref ufunc = ffi::create(name, *loops, signature, doc);
      add(module, name, ufunc);
    }
  }
}

void register_fast_path_functions(PyObject* module) {
  const auto entries = fast_path_functions();
  std::array<Ref, 3> functions;
  Ref module_name = check(PyModule_GetNameObject(module));
  for (std::size_t k = 0; k < entries.size(); ++k) {
    functions[k] = check(PyCMethod_New(entries[k].def, module, module_name.get(), nullptr));
  }
  for (std::size_t k = 0; k < entries.size(); ++k) {
    Ref value = check(PyUnicode_FromString(entries[k].module_name));
    check_status(PyObject_SetAttrString(functions[k].get(), "__module__", value.get()));
    add(module, entries[k].attribute, functions[k]);
    functions[k] = Ref();
  }
}

// The 22 ufuncs of the fast paths' fallback table, filled once. A member
// whose loops do not exist stays an empty slot, which a declined fast path
// reports as "native ufuncs are not registered".
void register_fallbacks() {
  std::array<Ref, fast_paths::kFallbacks> ufuncs;

  // The array-input ufuncs with loops are all attempted; the first failure in
  // their order is the one reported.
  std::optional<PendingException> first_failure;
  for (std::size_t k = 0; k < kArrayUfuncs; ++k) {
    const UfuncSpec& entry = ARRAY_UFUNCS[k];
    const auto loops = bind_loops(entry.loops(), array_loops(k));
    if (!loops) continue;
    try {
      ufuncs[k] = ffi::create(entry.name, *loops, entry.signature, entry.doc);
    } catch (const PythonError&) {
      ensure_exception_set();
      PendingException pending = PendingException::fetch();
      if (!first_failure) first_failure.emplace(std::move(pending));
    }
  }
  if (first_failure) {
    first_failure->restore();
    throw PythonError{};
  }
  for (std::size_t k = 0; k < COORDINATE_KINDS.size(); ++k) {
    auto pair = coordinate_ufuncs(k);
    if (!pair) continue;
    const std::size_t at = kArrayUfuncs + 2 * k;
    ufuncs[at] = std::move(pair->first);
    ufuncs[at + 1] = std::move(pair->second);
  }

  // A second registration in the same process keeps the first table.
  if (fast_paths::FALLBACKS.load(std::memory_order_acquire) != nullptr) return;
  auto record = std::make_unique<fast_paths::Fallbacks>();
  for (std::size_t k = 0; k < ufuncs.size(); ++k) record->ufuncs[k] = ufuncs[k].release();
  fast_paths::FALLBACKS.store(record.release(), std::memory_order_release);
}

}  // namespace

std::optional<std::pair<Ref, Ref>> coordinate_ufuncs(std::size_t kind_index) {
  const CoordinateKind& kind = COORDINATE_KINDS[kind_index];
  const LoopFunctions& functions = coordinate_loops(kind_index);
  const auto point = bind_loops(std::span(&kCoordinatePointLoop, 1), functions);
  const LoopFunctions vector_functions{functions.name, {functions.functions[1], functions.functions[2], nullptr}};
  const auto vector = bind_loops(kCoordinateVectorLoops, vector_functions);
  if (!point || !vector) return std::nullopt;
  Ref point_ufunc = ffi::create(kind.point_name, *point, kind.point_signature, kind.point_doc);
  Ref vector_ufunc = ffi::create(kind.vector_name, *vector, kind.vector_signature, kind.vector_doc);
  return std::pair<Ref, Ref>{std::move(point_ufunc), std::move(vector_ufunc)};
}

void register_ufuncs(PyObject* module) {
  {
    Ref umath_name = check(PyUnicode_FromString("numpy._core.umath"));
    Ref umath = check(PyImport_Import(umath_name.get()));
    Ref capsule = check(PyObject_GetAttrString(umath.get(), "_UFUNC_API"));
    umath = Ref();
    void* const* api = ufunc_api(capsule.get());
    ffi::fill_fp_clear(std::move(capsule), api);
  }
  register_table(module);
  register_lattice_sums(module);
  register_fast_path_functions(module);
  register_fallbacks();
}

}  // namespace quorix_py::ufunc
