// The module's initialisation hooks: the classic multi-phase definition
// (PyInit__native) and the slot array of the newer export hook
// (PyModExport__native). Both describe the same module: name "_native", an
// empty docstring, no per-module state, no method table, one execution slot.
// Nothing here runs at load time; the hooks return static data.
#include <cstdint>

#include "py/object.hpp"
#include "py/registry.hpp"

namespace quorix_py {
namespace {

int exec_slot(PyObject* module) { return registry::module_exec(module); }

// Classic definition. The module keeps process-wide state (thread budget,
// type objects, ufunc tables), so it refuses sub-interpreters with their own
// lock and declares that it needs the GIL where the interpreter knows those
// slots.
PyModuleDef_Slot definition_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_slot)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "",
    0,
    nullptr,
    definition_slots,
    nullptr,
    nullptr,
    nullptr,
};

// The export hook's slot layout: 16-byte entries {id u16, flags u16, 32 zero
// bits, value}. Declared here because the headers of the interpreters we
// build against (3.11 to 3.14) do not have it.
struct ExportSlot {
  std::uint16_t id;
  std::uint16_t flags;
  std::uint32_t reserved;
  union {
    const void* pointer;
    std::intptr_t integer;
  } value;
};
static_assert(sizeof(ExportSlot) == 16);

constexpr std::uint16_t kSlotStatic = 0x2;   // value points to static data
constexpr std::uint16_t kSlotInteger = 0x4;  // value is an integer
constexpr std::uint16_t kSlotExec = 85;
constexpr std::uint16_t kSlotGil = 87;
constexpr std::uint16_t kSlotName = 100;
constexpr std::uint16_t kSlotDoc = 101;
constexpr std::uint16_t kSlotAbiInfo = 109;

// ABI information: format 1.0, flags 0x0002, no build or ABI version.
struct AbiInfo {
  std::uint8_t major;
  std::uint8_t minor;
  std::uint16_t flags;
  std::uint32_t build_version;
  std::uint32_t abi_version;
};
static_assert(sizeof(AbiInfo) == 12);

constexpr AbiInfo kAbiInfo = {1, 0, 0x0002, 0, 0};
constexpr char kName[] = "_native";
constexpr char kDoc[] = "";

const ExportSlot kExportSlots[] = {
    {kSlotExec, 0, 0, {.pointer = reinterpret_cast<const void*>(&exec_slot)}},
    {kSlotAbiInfo, kSlotStatic, 0, {.pointer = &kAbiInfo}},
    {kSlotGil, kSlotInteger, 0, {.integer = 0}},  // requires the GIL
    {kSlotName, kSlotStatic, 0, {.pointer = kName}},
    {kSlotDoc, kSlotStatic, 0, {.pointer = kDoc}},
    {0, 0, 0, {.pointer = nullptr}},
};

}  // namespace
}  // namespace quorix_py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native() {
  return PyModuleDef_Init(&quorix_py::definition);
}

extern "C" __attribute__((visibility("default"))) const void* PyModExport__native() {
  return quorix_py::kExportSlots;
}
