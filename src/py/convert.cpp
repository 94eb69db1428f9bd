/*
 * Converts Python objects into NumPy arrays of a fixed dtype, reads them through strided views,
 * and copies views into column-major Eigen matrices, in parallel pieces when they are large. The
 * other direction wraps native buffers as NumPy arrays without copying; a capsule set as the
 * array's base owns and frees the buffer. The tangent and cotangent helpers combine conversion,
 * shape checks and finiteness checks, raising ValueError texts that name the expected shape. Views
 * read array memory directly, so an array must stay alive while its view or a LentMatrix borrowing
 * it is used.
 */
#include "py/convert.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/error.hpp"
#include "core/threads/threads.hpp"
#include "platform/pool/pool.hpp"
#include "py/context.hpp"

namespace quorix_py::convert {

namespace {

// Sets the Python error and throws PythonError, so the guarded wrapper returns null with the error
// already set.
[[noreturn]] void value_error(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  throw PythonError{};
}

PyArrayObject* as_array(const Ref& r) { return reinterpret_cast<PyArrayObject*>(r.get()); }

// The adopted storage of a result array lives in a capsule that is the
// array's base object.
template <class Owner>
Ref owner_capsule(Owner* owner) {
  // If PyCapsule_New fails, check throws and the guard deletes the owner; once the capsule exists,
  // its destructor deletes it instead.
  std::unique_ptr<Owner> guard(owner);
  Ref capsule = check(PyCapsule_New(owner, nullptr, [](PyObject* c) {
    delete static_cast<Owner*>(PyCapsule_GetPointer(c, nullptr));
  }));
  guard.release();
  return capsule;
}

// A new array over `data`, kept alive by `base` (stolen by the array).
Ref adopt(void* data, Ref base, int typenum, std::span<const npy_intp> dims, const npy_intp* strides) {
  // data is wrapped without copying; strides are byte strides and may be null for C order.
  Ref array = check(PyArray_New(&PyArray_Type, static_cast<int>(dims.size()), const_cast<npy_intp*>(dims.data()),
                                typenum, const_cast<npy_intp*>(strides), data, 0, NPY_ARRAY_WRITEABLE, nullptr));
  // The array takes the capsule as its base, so the buffer lives exactly as long as the array.
  check_status(PyArray_SetBaseObject(as_array(array), base.release()));
  return array;
}

Ref numpy_function(const char* name) {
  // Importing again returns the module already loaded in sys.modules.
  Ref numpy = check(PyImport_ImportModule("numpy"));
  return check(PyObject_GetAttrString(numpy.get(), name));
}

// numpy.asarray(obj, dtype) with the dtype given positionally; the result
// must be an array of that dtype.
Ref asarray(PyObject* obj, int typenum) {
  Ref asarray_fn = numpy_function("asarray");
  // Descriptor is a new reference, released by the Ref.
  Ref dtype = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(typenum)));
  if (!dtype) throw_python_error();
  Ref result = check(PyObject_CallFunctionObjArgs(asarray_fn.get(), obj, dtype.get(), nullptr));
  // The dtype is requested, not assumed: anything else coming back is a TypeError.
  if (!PyArray_Check(result.get()) || !has_dtype(result.get(), typenum)) {
    PyErr_SetString(PyExc_TypeError, "numpy.asarray did not return an array of the requested dtype");
    throw PythonError{};
  }
  return result;
}

Ref real_part(PyObject* array) {
  // For a complex128 array, .real is a float64 array over the real parts.
  Ref real = check(PyObject_GetAttrString(array, "real"));
  if (!PyArray_Check(real.get()) || !has_dtype(real.get(), NPY_FLOAT64)) {
    PyErr_SetString(PyExc_TypeError, "the real part is not a float64 array");
    throw PythonError{};
  }
  return real;
}

[[noreturn]] void tangent_error(std::span<const std::size_t> shape) {
  // The shape is printed as a list, e.g. "[3]" or "[]" for a scalar.
  value_error("tangent must be finite with shape " + context::list_text(shape));
}

bool same_shape(const Shape& a, std::span<const std::size_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Fills columns [c0, c1) of the column-major result from the view, 32 rows
// at a time so that strided reads stay within a small working set.
void copy_columns(const View<Complex>& v, Complex* out, std::size_t c0, std::size_t c1) {
  // Output index i + j * r is column-major. Example: r = 100 gives row blocks [0,32), [32,64),
  // [64,96), [96,100).
  const std::size_t r = v.shape[0];
  for (std::size_t i0 = 0; i0 < r; i0 += 32) {
    const std::size_t i1 = std::min(r, i0 + 32);
    for (std::size_t j = c0; j < c1; ++j) {
      for (std::size_t i = i0; i < i1; ++i) out[i + j * r] = v(i, j);
    }
  }
}

template <class V>
bool column_contiguous(const V& v) {
  const std::size_t r = v.shape[0], c = v.shape[1];
  // Strides are in elements here. Extent-1 axes are exempt because their stride is never used;
  // e.g. shape (3, 4) with strides (1, 3) is column-contiguous.
  return (r == 1 || v.strides[0] == 1) && (c == 1 || v.strides[1] == static_cast<std::ptrdiff_t>(r));
}

template <class V>
bool row_contiguous(const V& v) {
  const std::size_t r = v.shape[0], c = v.shape[1];
  // e.g. shape (3, 4) with strides (4, 1) is row-contiguous.
  return (c == 1 || v.strides[1] == 1) && (r == 1 || v.strides[0] == static_cast<std::ptrdiff_t>(c));
}

}  // namespace

bool has_dtype(PyObject* obj, int typenum) {
  PyArray_Descr* want = PyArray_DescrFromType(typenum);
  if (want == nullptr) throw_python_error();
  // Compares by equivalence of descriptors rather than pointer identity.
  const bool same = PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(obj)), want);
  Py_DECREF(want);
  return same;
}

// Checks without converting: the object must already be an array of that dtype, and of ndim
// dimensions unless ndim is negative.
Ref typed_array(PyObject* obj, int typenum, int ndim) {
  if (!PyArray_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not a NumPy array", Py_TYPE(obj)->tp_name);
    throw PythonError{};
  }
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  if (!has_dtype(obj, typenum)) {
    PyArray_Descr* want = PyArray_DescrFromType(typenum);
    if (want == nullptr) throw_python_error();
    PyErr_Format(PyExc_TypeError, "expected an array of dtype %S, got %S", want, PyArray_DESCR(arr));
    Py_DECREF(want);
    throw PythonError{};
  }
  if (ndim >= 0 && PyArray_NDIM(arr) != ndim) {
    PyErr_Format(PyExc_TypeError, "expected a %d-dimensional array, got %d dimensions", ndim, PyArray_NDIM(arr));
    throw PythonError{};
  }
  return Ref::borrow(obj);
}

namespace {

// Replaces `array` by an aligned C-ordered copy when its strides or alignment
// do not allow element access.
template <class T>
PyArrayObject* readable(Ref& array) {
  // Views index in elements, so every stride used must be a whole number of items.
  constexpr auto item = static_cast<npy_intp>(sizeof(T));
  auto ok = [&](PyArrayObject* a) {
    // An empty array is never read, so any layout is accepted.
    if (PyArray_SIZE(a) == 0) return true;
    if (!PyArray_ISALIGNED(a)) return false;
    for (int k = 0; k < PyArray_NDIM(a); ++k) {
      // e.g. a complex128 axis with a byte stride of 8 fails, since 8 is not a multiple of 16.
      if (PyArray_DIM(a, k) > 1 && PyArray_STRIDE(a, k) % item != 0) return false;
    }
    return true;
  };
  if (!ok(as_array(array))) {
    const auto count = static_cast<std::uint64_t>(PyArray_SIZE(as_array(array)));
    // count and item size are passed so that a MemoryError of the copy becomes a core
    // out-of-memory error with these sizes.
    array = allocated(PyArray_NewCopy(as_array(array), NPY_CORDER), count, sizeof(T));
  }
  return as_array(array);
}

// Extent and element stride of axis k (stride 0 along an axis of extent 0 or 1).
template <class T>
void axis(PyArrayObject* a, int k, std::size_t& extent, std::ptrdiff_t& stride) {
  extent = static_cast<std::size_t>(PyArray_DIM(a, k));
  // The byte stride divided by the item size; negative strides stay negative. Axes of extent 0 or
  // 1 get 0 because they are never stepped.
  stride = PyArray_DIM(a, k) > 1 ? PyArray_STRIDE(a, k) / static_cast<npy_intp>(sizeof(T)) : 0;
}

}  // namespace

template <class T>
View<T> view(Ref& array) {
  // May replace array by a copy; the caller's Ref then keeps that copy alive for the view.
  PyArrayObject* a = readable<T>(array);
  View<T> v;
  v.data = static_cast<const T*>(PyArray_DATA(a));
  const int nd = PyArray_NDIM(a);
  v.shape.resize(static_cast<std::size_t>(nd));
  v.strides.resize(static_cast<std::size_t>(nd));
  for (int k = 0; k < nd; ++k) axis<T>(a, k, v.shape[static_cast<std::size_t>(k)], v.strides[static_cast<std::size_t>(k)]);
  return v;
}

template <class T, std::size_t N>
FixedView<T, N> fixed_view(Ref& array) {
  // Reads exactly the first N axes, so the array must have N dimensions.
  PyArrayObject* a = readable<T>(array);
  FixedView<T, N> v;
  v.data = static_cast<const T*>(PyArray_DATA(a));
  for (std::size_t k = 0; k < N; ++k) axis<T>(a, static_cast<int>(k), v.shape[k], v.strides[k]);
  return v;
}

template FixedView<Complex, 2> fixed_view<Complex, 2>(Ref&);
template FixedView<Complex, 4> fixed_view<Complex, 4>(Ref&);

template View<double> view<double>(Ref&);
template View<Complex> view<Complex>(Ref&);
template View<std::uint8_t> view<std::uint8_t>(Ref&);
template View<std::int32_t> view<std::int32_t>(Ref&);

void raise_out_of_memory(std::uint64_t count, std::uint64_t element_size) {
  context::raise(quorix_core::Error::out_of_memory(count, element_size));
}

// Takes the result of a NumPy allocation: a null with MemoryError becomes the core out-of-memory
// error; any other error propagates as it is.
Ref allocated(PyObject* array, std::uint64_t count, std::uint64_t item) {
  if (array != nullptr) return Ref::steal(array);
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
    PyErr_Clear();
    raise_out_of_memory(count, item);
  }
  throw_python_error();
}

Matrix allocate_matrix(std::size_t rows, std::size_t cols) {
  // Eigen keeps the counts as signed indices; its own overflow check would
  // throw a bad_alloc that knows no size.
  std::uint64_t count = 0;
  // Eigen::Index is signed, so each count must stay below 2^63.
  constexpr std::uint64_t kLargestIndex = std::uint64_t{1} << 63;
  // e.g. rows = cols = 2^32 overflows the product, and is reported as out of memory with the
  // largest uint64 count.
  if (__builtin_mul_overflow(std::uint64_t{rows}, std::uint64_t{cols}, &count) || rows >= kLargestIndex ||
      cols >= kLargestIndex) {
    raise_out_of_memory(~std::uint64_t{0}, sizeof(Complex));
  }
  try {
    return Matrix(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
  } catch (const std::bad_alloc&) {
    // A real allocation failure is reported with the actual element count.
    raise_out_of_memory(count, sizeof(Complex));
  }
}

namespace {

// Copies bytes [0, count) of src to dst, in pieces on the pool when large.
void copy_bytes(void* dst, const void* src, std::uint64_t count) {
  // 64 KiB pieces. Example: count = 150000 bytes gives 3 blocks; the last one ends at min(150000,
  // 196608) = 150000.
  constexpr std::uint64_t kBlock = 1 << 16;
  const std::uint64_t blocks = (count + kBlock - 1) / kBlock;
  // split hands out ranges [lo, hi) of block indices; pieces write disjoint byte ranges.
  split(blocks, 1, count / sizeof(Complex), [&](std::uint64_t lo, std::uint64_t hi) {
    const std::uint64_t b0 = lo * kBlock, b1 = std::min(count, hi * kBlock);
    std::memcpy(static_cast<char*>(dst) + b0, static_cast<const char*>(src) + b0, b1 - b0);
  });
}

}  // namespace

Matrix matrix_from_view(const View<Complex>& v) {
  const std::size_t r = v.shape[0], c = v.shape[1];
  Matrix m = allocate_matrix(r, c);
  // The empty matrix is returned before any copying.
  if (r == 0 || c == 0) return m;
  // Fresh memory: its pages are first touched by the pieces below.
  quorix_platform::memory::advise_huge_pages(m.data(), r * c * sizeof(Complex));
  // A column-contiguous view has the same byte layout as the matrix, so a flat copy is enough.
  if (column_contiguous(v)) {
    copy_bytes(m.data(), v.data, r * c * sizeof(Complex));
    return m;
  }
  // Every entry is written below, in chunks of 32 result columns. They write
  // disjoint columns, so the matrix does not depend on the schedule.
  split((c + 31) / 32, 1, r * c, [&](std::uint64_t lo, std::uint64_t hi) {
    copy_columns(v, m.data(), 32 * lo, std::min<std::size_t>(c, 32 * hi));
  });
  return m;
}

void check_finite(const View<Complex>& v, const char* name) {
  if (!v.all_finite()) value_error(std::string(name) + " must be finite");
}

// array is taken by value, so a copy made by view stays alive until the matrix is built.
Matrix from_array(Ref array, const char* name) {
  const View<Complex> v = view<Complex>(array);
  check_finite(v, name);
  return matrix_from_view(v);
}

namespace {

// How a 2-D view is lent: in place when column- or row-contiguous, else copied.
template <class V>
LentMatrix::Kind lending(const V& v) {
  // Empty views count as column-major: nothing is read and no copy is needed.
  if (v.shape[0] == 0 || v.shape[1] == 0 || column_contiguous(v)) return LentMatrix::Kind::ColumnMajor;
  return row_contiguous(v) ? LentMatrix::Kind::RowMajor : LentMatrix::Kind::Owned;
}

}  // namespace

// Only the Owned kind copies; the other kinds keep v.data, so the array must outlive this object.
LentMatrix::LentMatrix(const View<Complex>& v) : kind_(lending(v)), rows_(v.shape[0]), cols_(v.shape[1]) {
  if (kind_ == Kind::Owned) {
    owned_ = matrix_from_view(v);
  } else {
    span_ = v.data;
  }
}

// The fixed view is restated as a general View so that the same copy routine serves both
// constructors.
LentMatrix::LentMatrix(const FixedView<Complex, 2>& v) : kind_(lending(v)), rows_(v.shape[0]), cols_(v.shape[1]) {
  if (kind_ == Kind::Owned) {
    View<Complex> general;
    general.data = v.data;
    general.shape = {rows_, cols_};
    general.strides = {v.strides[0], v.strides[1]};
    owned_ = matrix_from_view(general);
  } else {
    span_ = v.data;
  }
}

LentMatrix::MatrixView LentMatrix::view() const noexcept {
  const auto r = static_cast<std::ptrdiff_t>(rows_), c = static_cast<std::ptrdiff_t>(cols_);
  switch (kind_) {
    // Fields after the pointer are rows, columns, row stride and column stride in elements; an
    // owned Eigen matrix is column-major.
    case Kind::Owned: return {owned_.data(), rows_, cols_, 1, r};
    case Kind::ColumnMajor: return {span_, rows_, cols_, 1, r};
    case Kind::RowMajor: return {span_, rows_, cols_, c, 1};
  }
  // Reached only for a kind outside the enumerators; column-major is used then.
  return {span_, rows_, cols_, 1, r};
}

void raise_rows_error(const char* name, std::size_t width) {
  value_error(std::string(name) + " must have shape (N, " + std::to_string(width) + ")");
}

template <class T, std::size_t W>
std::vector<std::array<T, W>> rows(const View<T>& v, const char* name) {
  // The shape check runs before any allocation.
  check_rows<W>(v, name);
  // Capacity for all N rows up front, so emplace_back does not reallocate.
  std::vector<std::array<T, W>> out = reserved<std::array<T, W>>(v.shape[0]);
  for (std::size_t i = 0; i < v.shape[0]; ++i) {
    std::array<T, W>& row = out.emplace_back();
    for (std::size_t j = 0; j < W; ++j) row[j] = v(i, j);
  }
  return out;
}

template std::vector<std::array<Complex, 3>> rows<Complex, 3>(const View<Complex>&, const char*);
template std::vector<std::array<double, 3>> rows<double, 3>(const View<double>&, const char*);
template std::vector<std::array<double, 2>> rows<double, 2>(const View<double>&, const char*);

namespace {

template <class M>
Ref owned_matrix_impl(M&& m, int typenum) {
  using Scalar = typename std::decay_t<M>::Scalar;
  // Byte strides in Fortran order: a 3 x 4 complex128 matrix gets (16, 48).
  const npy_intp dims[2] = {static_cast<npy_intp>(m.rows()), static_cast<npy_intp>(m.cols())};
  const npy_intp strides[2] = {static_cast<npy_intp>(sizeof(Scalar)),
                               static_cast<npy_intp>(sizeof(Scalar)) * static_cast<npy_intp>(m.rows())};
  // An empty array gets no buffer of its own; NumPy allocates it.
  if (m.size() == 0) {
    return check(PyArray_New(&PyArray_Type, 2, const_cast<npy_intp*>(dims), typenum, nullptr, nullptr, 0,
                             NPY_ARRAY_F_CONTIGUOUS, nullptr));
  }
  // The matrix storage moves to the heap object that the capsule will own.
  auto* owner = new std::decay_t<M>(std::move(m));
  void* data = owner->data();
  return adopt(data, owner_capsule(owner), typenum, dims, strides);
}

}  // namespace

// dims and strides describe the result directly; strides are in bytes.
Ref owned_array(Matrix&& m, std::span<const npy_intp> dims, std::span<const npy_intp> strides) {
  if (m.size() == 0) {
    return check(PyArray_New(&PyArray_Type, static_cast<int>(dims.size()), const_cast<npy_intp*>(dims.data()),
                             NPY_COMPLEX128, nullptr, nullptr, 0, 0, nullptr));
  }
  auto* owner = new Matrix(std::move(m));
  void* data = owner->data();
  return adopt(data, owner_capsule(owner), NPY_COMPLEX128, dims, strides.data());
}

Ref owned_matrix(Matrix&& m) { return owned_matrix_impl(std::move(m), NPY_COMPLEX128); }
Ref owned_matrix(RealMatrix&& m) { return owned_matrix_impl(std::move(m), NPY_FLOAT64); }

// row_major picks the strides: a 3 x 4 complex matrix gets (64, 16) row-major or (16, 48)
// column-major.
Ref zeroed_matrix(quorix_core::numerics::memory::ZeroedMatrix&& m, bool row_major) {
  const npy_intp rows = static_cast<npy_intp>(m.rows()), cols = static_cast<npy_intp>(m.cols());
  const npy_intp dims[2] = {rows, cols};
  const auto item = static_cast<npy_intp>(sizeof(Complex));
  const npy_intp strides[2] = {row_major ? item * cols : item, row_major ? item : item * rows};
  if (m.data() == nullptr) {
    return check(PyArray_New(&PyArray_Type, 2, const_cast<npy_intp*>(dims), NPY_COMPLEX128, nullptr, nullptr, 0,
                             row_major ? 0 : NPY_ARRAY_F_CONTIGUOUS, nullptr));
  }
  struct Buffer {
    Complex* p;
    ~Buffer() { std::free(p); }
  };
  // The owner is made before m gives up its buffer, so a failed allocation here leaves the buffer
  // with m.
  auto owner = std::make_unique<Buffer>(Buffer{nullptr});
  // From here the buffer is freed with std::free when the capsule goes.
  owner->p = m.release();
  Complex* data = owner->p;
  return adopt(data, owner_capsule(owner.release()), NPY_COMPLEX128, dims, strides);
}

Ref owned_strided(Matrix&& m, std::span<const npy_intp> dims, std::span<const npy_intp> element_strides) {
  npy_intp count = 1;
  for (npy_intp d : dims) count *= d;
  // Dimensions and strides must match in number, and the element count must equal the matrix size.
  if (dims.size() != element_strides.size() || count != static_cast<npy_intp>(m.size())) {
    raise_layout_error(LayoutError::IncompatibleShape);
  }
  std::vector<npy_intp> strides(element_strides.begin(), element_strides.end());
  // Element strides become byte strides: (1, 3) becomes (16, 48).
  for (npy_intp& st : strides) st *= static_cast<npy_intp>(sizeof(Complex));
  if (m.size() == 0) {
    return check(PyArray_New(&PyArray_Type, static_cast<int>(dims.size()), const_cast<npy_intp*>(dims.data()),
                             NPY_COMPLEX128, nullptr, nullptr, 0, 0, nullptr));
  }
  auto* owner = new Matrix(std::move(m));
  void* data = owner->data();
  return adopt(data, owner_capsule(owner), NPY_COMPLEX128, dims, strides.data());
}

template <std::size_t W>
Ref real_rows(const std::vector<std::array<double, W>>& rows) {
  // Writes a fresh C-ordered (N, W) float64 array, row i from rows[i].
  const npy_intp dims[2] = {static_cast<npy_intp>(rows.size()), static_cast<npy_intp>(W)};
  Ref out = check(PyArray_SimpleNew(2, const_cast<npy_intp*>(dims), NPY_FLOAT64));
  auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < W; ++j) data[i * W + j] = rows[i][j];
  }
  return out;
}

template Ref real_rows<2>(const std::vector<std::array<double, 2>>&);
template Ref real_rows<3>(const std::vector<std::array<double, 3>>&);

Ref matrix(const Matrix& m) {
  const auto r = static_cast<std::size_t>(m.rows()), c = static_cast<std::size_t>(m.cols());
  const npy_intp dims[2] = {static_cast<npy_intp>(r), static_cast<npy_intp>(c)};
  std::uint64_t count = 0, bytes = 0;
  // Both the element count and the byte count must fit in 64 bits.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(r), static_cast<std::uint64_t>(c), &count) ||
      __builtin_mul_overflow(count, std::uint64_t{sizeof(Complex)}, &bytes)) {
    context::raise(quorix_core::Error::out_of_memory(~std::uint64_t{0}, sizeof(Complex)));
  }
  // NumPy allocates the empty result itself.
  if (bytes == 0) return check(PyArray_SimpleNew(2, const_cast<npy_intp*>(dims), NPY_COMPLEX128));
  struct Buffer {
    Complex* p;
    ~Buffer() { std::free(p); }
  };
  auto owner = std::make_unique<Buffer>(Buffer{nullptr});
  owner->p = static_cast<Complex*>(std::malloc(bytes));
  Complex* buffer = owner->p;
  if (buffer == nullptr) context::raise(quorix_core::Error::out_of_memory(count, sizeof(Complex)));
  // The transpose in tiles of 32 x 32, by bands of 32 result rows: bands write
  // disjoint rows, and the fresh pages are first touched by the pieces.
  quorix_platform::memory::advise_huge_pages(buffer, bytes);
  // Bands of 32 result rows; each band covers every column in 32 x 32 tiles.
  split((r + 31) / 32, 1, count, [&](std::uint64_t lo, std::uint64_t hi) {
    const std::size_t i_end = std::min<std::size_t>(r, 32 * hi);
    for (std::size_t i0 = 32 * lo; i0 < i_end; i0 += 32) {
      const std::size_t i1 = std::min(i_end, i0 + 32);
      for (std::size_t j0 = 0; j0 < c; j0 += 32) {
        const std::size_t j1 = std::min(c, j0 + 32);
        for (std::size_t i = i0; i < i1; ++i) {
          // Row-major destination i * c + j takes column-major source i + j * r.
          for (std::size_t j = j0; j < j1; ++j) buffer[i * c + j] = m.data()[i + j * r];
        }
      }
    }
  });
  // C-order byte strides: a 3 x 4 result gets (64, 16).
  const npy_intp strides[2] = {static_cast<npy_intp>(c * sizeof(Complex)), static_cast<npy_intp>(sizeof(Complex))};
  return adopt(buffer, owner_capsule(owner.release()), NPY_COMPLEX128, dims, strides);
}

void raise_layout_error(LayoutError kind) {
  static constexpr const char* kNames[] = {"IncompatibleShape", "IncompatibleLayout", "RangeLimited",
                                           "OutOfBounds", "Unsupported", "Overflow"};
  static constexpr const char* kDescriptions[] = {"incompatible shapes",
                                                  "incompatible memory layout",
                                                  "the shape does not fit in type limits",
                                                  "out of bounds indexing",
                                                  "unsupported operation",
                                                  "arithmetic overflow"};
  // The tables are indexed by the enum value minus one, so their first entry belongs to value 1.
  const auto k = static_cast<std::size_t>(kind) - 1;
  // Text has the form "ShapeError/<name>: <description>".
  value_error(std::string("ShapeError/") + kNames[k] + ": " + kDescriptions[k]);
}

// ---- tangents and cotangents -------------------------------------------------

Ref cotangent_array(PyObject* obj) {
  // A complex128 array passes as it is; anything else goes through numpy.asarray, which may copy.
  if (PyArray_Check(obj) && has_dtype(obj, NPY_COMPLEX128)) return Ref::borrow(obj);
  return asarray(obj, NPY_COMPLEX128);
}

Ref real_tangent_array(PyObject* obj) {
  // A float64 array passes as it is; otherwise the input is converted to complex first.
  if (PyArray_Check(obj) && has_dtype(obj, NPY_FLOAT64)) return Ref::borrow(obj);
  Ref complex = cotangent_array(obj);
  bool real = true;
  // Imaginary parts must be exactly zero: [1+0j, 2+0j] gives [1., 2.], while any non-zero
  // imaginary part is refused.
  view<Complex>(complex).for_each([&](const Complex& z) { real = real && z.imag() == 0.0; });
  if (!real) value_error("tangent of a real input must be real");
  return real_part(complex.get());
}

Ref real_cotangent_array(PyObject* obj) {
  if (PyArray_Check(obj) && has_dtype(obj, NPY_FLOAT64)) return Ref::borrow(obj);
  // Unlike the tangent case, imaginary parts are dropped without a check.
  if (PyArray_Check(obj) && has_dtype(obj, NPY_COMPLEX128)) return real_part(obj);
  Ref real_fn = numpy_function("real");
  Ref real = check(PyObject_CallOneArg(real_fn.get(), obj));
  return asarray(real.get(), NPY_FLOAT64);
}

void refuse_str() {
  PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
  throw PythonError{};
}

std::vector<Ref> cotangent_list(PyObject* obj) {
  // A str is itself a sequence, so it is refused explicitly before the sequence test.
  if (PyUnicode_Check(obj)) refuse_str();
  if (!PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not a sequence of tangents", Py_TYPE(obj)->tp_name);
    throw PythonError{};
  }
  const Py_ssize_t n = PySequence_Size(obj);
  // A negative size means the length lookup failed with the error already set.
  if (n < 0) throw PythonError{};
  std::vector<Ref> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = check(PySequence_GetItem(obj, i));
    // Each item is converted to complex128 in order; the first failure ends the whole list.
    out.push_back(cotangent_array(item.get()));
  }
  return out;
}

template <class T>
View<T> finite_tangent(Ref& array, std::span<const std::size_t> shape) {
  View<T> v = view<T>(array);
  // Shape and finiteness share one error text, which names the expected shape.
  if (!same_shape(v.shape, shape) || !v.all_finite()) tangent_error(shape);
  return v;
}

template View<double> finite_tangent<double>(Ref&, std::span<const std::size_t>);
template View<Complex> finite_tangent<Complex>(Ref&, std::span<const std::size_t>);

template <class T>
std::vector<T> vector_tangent(Ref& array, std::size_t n) {
  // For n = 1, a 0-d array is accepted as well as shape (1,).
  if (n == 1 && PyArray_NDIM(as_array(array)) == 0) return finite_tangent<T>(array, {}).to_vector();
  const std::size_t shape[1] = {n};
  return finite_tangent<T>(array, shape).to_vector();
}

template std::vector<double> vector_tangent<double>(Ref&, std::size_t);
template std::vector<Complex> vector_tangent<Complex>(Ref&, std::size_t);

View<Complex> cotangent_view(Ref& array, std::span<const std::size_t> shape) {
  View<Complex> v = view<Complex>(array);
  // Shape only; finiteness is checked by the caller.
  if (!same_shape(v.shape, shape)) context::raise_cotangent_error(shape);
  return v;
}

View<Complex> finite_cotangent(Ref& array, std::span<const std::size_t> shape) {
  View<Complex> v = cotangent_view(array, shape);
  if (!v.all_finite()) context::raise_cotangent_error(shape);
  return v;
}

Matrix matrix_cotangent(Ref& array, std::size_t rows, std::size_t cols) {
  const std::size_t shape[2] = {rows, cols};
  // The cotangent must have exactly shape (rows, cols) and be finite.
  return matrix_from_view(finite_cotangent(array, shape));
}

Matrix merged_cotangent(Ref& array, std::span<const std::size_t> shape, std::size_t rows, std::size_t cols) {
  const View<Complex> v = cotangent_view(array, shape);
  std::size_t count = 1;
  for (std::size_t e : shape) count *= e;
  // Only the element counts must agree: shape (2, 3, 4) fits rows = 6, cols = 4.
  if (count != rows * cols) raise_layout_error(LayoutError::IncompatibleShape);
  // Flat position f of the row-major logical index lands at (f / cols, f % cols).
  Matrix m(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
  std::size_t f = 0;
  bool finite = true;
  v.for_each([&](const Complex& z) {
    finite = finite && is_finite(z);
    // Example with cols = 4: f = 5 goes to (1, 1) and f = 23 to (5, 3).
    m(static_cast<Eigen::Index>(f / cols), static_cast<Eigen::Index>(f % cols)) = z;
    ++f;
  });
  // Finiteness is checked after all entries are written, with the original shape in the message.
  if (!finite) context::raise_cotangent_error(shape);
  return m;
}

std::vector<Complex> vector_cotangent(Ref& array, std::size_t n) {
  const std::size_t shape[1] = {n};
  // The array must be finite with shape (n,); unlike vector_tangent, a 0-d array is not accepted
  // for n = 1.
  return finite_cotangent(array, shape).to_vector();
}

}  // namespace quorix_py::convert
