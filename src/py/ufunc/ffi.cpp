#include "py/ufunc/ffi.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <memory>
#include <type_traits>

#include "py/context.hpp"
#include "py/entry.hpp"
#include "py/numpy.hpp"
#include "py/ufunc/create_plan.hpp"

namespace quorix_py::ufunc::ffi {

static_assert(std::is_same_v<npy_intp, std::intptr_t>, "inner loops take NumPy's npy_intp as std::intptr_t");

namespace {

// Entries of NumPy's ufunc API table (numpy/__ufunc_api.h, stable across NumPy 2).
constexpr std::size_t kClearFpErr = 27;
constexpr std::size_t kFromFuncAndDataAndSignature = 31;

using FromFuncAndDataAndSignature = PyObject* (*)(LoopFunction* func, void* const* data, const char* types,
                                                   int ntypes, int nin, int nout, int identity, const char* name,
                                                   const char* doc, int unused, const char* signature);

constexpr int kNoIdentity = -1;  // PyUFunc_None

}  // namespace

std::atomic<const FpClear*> FP_CLEAR{nullptr};

void fill_fp_clear(Ref capsule, void* const* api) {
  if (FP_CLEAR.load(std::memory_order_acquire) != nullptr) return;  // the first registration's stays
  auto* clear = reinterpret_cast<void (*)()>(api[kClearFpErr]);
  if (clear == nullptr || api[kFromFuncAndDataAndSignature] == nullptr) {
    quorix_core::internal_error("NumPy's ufunc API table lacks the entries this module uses");
  }
  // Registration runs under the interpreter lock: no other writer can race.
  FP_CLEAR.store(new FpClear{capsule.release(), clear, api}, std::memory_order_release);
}

void clear_fp_status() noexcept {
  if (const FpClear* cell = FP_CLEAR.load(std::memory_order_acquire)) cell->clear();
}

namespace {

// Set when a loop on this thread raised, until a look finds no error pending.
thread_local bool raised = false;

// Takes the interpreter lock whether or not NumPy released it for the loop.
// Taking it during finalisation ends the thread (a forced unwind passes).
PyGILState_STATE ensure_lock() {
  try {
    return PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    context::leave_python();
  }
}

}  // namespace

void raise_without_thread_storage() {
  const PyGILState_STATE state = ensure_lock();
  set_out_of_memory(quorix_platform::memory::kThreadStorageRoom);
  PyGILState_Release(state);
}

void raise_error(quorix_core::Error&& error) {
  const PyGILState_STATE state = ensure_lock();
  context::set_error(std::move(error));
  raised = true;
  PyGILState_Release(state);
}

bool error_pending() {
  if (!raised) return false;
  const PyGILState_STATE state = ensure_lock();
  raised = PyErr_Occurred() != nullptr;
  PyGILState_Release(state);
  return raised;
}

Ref create(std::string_view name, std::span<const LoopSpec> loops, std::optional<std::string_view> signature,
           const char* doc) {
  quorix_core::Result<UfuncPlan> plan = plan_ufunc(name, loops, signature);
  if (!plan) context::raise(std::move(plan).error());
  const FpClear* cell = FP_CLEAR.load(std::memory_order_acquire);
  if (cell == nullptr) quorix_core::internal_error("ufunc created before NumPy's ufunc API was loaded");
  const auto from_func = reinterpret_cast<FromFuncAndDataAndSignature>(cell->api[kFromFuncAndDataAndSignature]);

  // NumPy keeps pointers to the function array, the type list and the name:
  // they are handed over for the life of the process. The signature is copied.
  auto functions = std::make_unique<LoopFunction[]>(plan->functions.size());
  std::copy(plan->functions.begin(), plan->functions.end(), functions.get());
  auto types = std::make_unique<char[]>(plan->types.size());
  std::copy(plan->types.begin(), plan->types.end(), types.get());
  auto name_c = std::make_unique<char[]>(plan->name.size() + 1);
  std::copy(plan->name.begin(), plan->name.end(), name_c.get());
  name_c[plan->name.size()] = '\0';

  PyObject* ufunc = from_func(functions.get(), nullptr, types.get(), plan->ntypes, plan->nin, 1, kNoIdentity,
                              name_c.get(), doc, 0, plan->signature ? plan->signature->c_str() : nullptr);
  if (ufunc == nullptr) throw_python_error();
  functions.release();
  types.release();
  name_c.release();
  return Ref::steal(ufunc);
}

}  // namespace quorix_py::ufunc::ffi
