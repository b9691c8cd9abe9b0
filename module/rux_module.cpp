// The CPython extension module `rux`: a thin layer over the library.
//
// Every function follows one pattern: parse a positional argument tuple with a
// fixed format, validate, create the result object and any scratch memory
// while holding the interpreter lock, release the lock around exactly one
// library call on plain pointers, re-acquire it, free the scratch memory, and
// either trim and return the result or drop it and raise. Each function has a
// single exit path that releases whatever it holds.
//
// Lengths are signed 32-bit throughout: data longer than 2^31 - 1 bytes is
// refused with OverflowError before any work.
//
// The library reads caller data with the lock released, so that memory must
// stay where it is until the lock is back: bytes and str are read in place,
// any other object through a copy (see HeldData). The exceptions to the
// pattern: crc32 keeps the lock for all data, adler32 for any other object.
//
// Compressed buffers normally start with a 5-byte frame header:
//   byte 0     method: 0xF0 (fast encoder, level 1) or 0xF1 (best encoder)
//   bytes 1-4  uncompressed length L, big-endian, bit 31 always clear
//   bytes 5-   the stream
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rux.h"

namespace {

constexpr uint8_t kMethodFast = 0xF0;
constexpr uint8_t kMethodBest = 0xF1;
constexpr Py_ssize_t kHeaderSize = 5;
constexpr Py_ssize_t kMaxLength = INT32_MAX;
constexpr int kApiVersion = 1013;

static_assert(RUX_BEST_WORK_SIZE == 0x70000);
static_assert(RUX_FAST_WORK_SIZE == 0x20000);

// The process-wide reference to the rux.error type; written once at import.
PyObject *module_error = nullptr;

const char kHeaderError[] = "Header error - invalid compressed data";

bool length_too_large(Py_ssize_t n) {
    if (n > kMaxLength) {
        PyErr_SetString(PyExc_OverflowError,
                        "data longer than 2147483647 bytes is not supported");
        return true;
    }
    return false;
}

// The largest bytes object the interpreter can create: the size check of
// PyBytes_FromStringAndSize. Only reachable on 32-bit builds, where
// Py_ssize_t has no room above the module's 2^31 - 1 length limit.
constexpr Py_ssize_t kMaxBytesSize =
    PY_SSIZE_T_MAX - Py_ssize_t(offsetof(PyBytesObject, ob_sval) + 1);

// The data argument of one call, in memory that cannot move or go away while
// the library reads it without the lock.
//
// bytes and str (whose UTF-8 form is cached inside the object) are immutable,
// and the argument tuple keeps them alive for the whole call: they are read in
// place. Every other object that the "s#" unit accepts exports its buffer
// without a release hook, so it cannot tell whether it is exported and
// nothing stops it from freeing or moving that memory meanwhile
// (ctypes.resize, ndarray.resize(refcheck=False), or an array viewing such
// memory). Such data is copied while the lock is held, from an export of our
// own, and the copy is what the library reads (adler32 instead keeps the lock
// for such data).
struct HeldData {
    const uint8_t *data;
    void *copy;  // PyMem memory owned by the call, or null
};

// True when argument 0 is a bytes or str object.
bool data_is_immutable(PyObject *args) {
    PyObject *obj = PyTuple_GET_ITEM(args, 0);
    return PyBytes_Check(obj) || PyUnicode_Check(obj);
}

// Called right after a successful parse with the parser's pointer and length
// for argument 0; false with an exception set when the copy cannot be made.
bool hold_data(PyObject *args, const char *parsed, Py_ssize_t n, HeldData *held) {
    held->data = reinterpret_cast<const uint8_t *>(parsed);
    held->copy = nullptr;
    if (n == 0 || data_is_immutable(args)) return true;  // nothing to read, or immutable
    Py_buffer view;
    if (PyObject_GetBuffer(PyTuple_GET_ITEM(args, 0), &view, PyBUF_SIMPLE) < 0) return false;
    bool ok = false;
    if (view.len != n) {
        PyErr_SetString(PyExc_BufferError, "buffer changed size while in use");
    } else if (void *copy = PyMem_Malloc(size_t(n))) {
        std::memcpy(copy, view.buf, size_t(n));
        held->data = static_cast<const uint8_t *>(copy);
        held->copy = copy;
        ok = true;
    } else {
        PyErr_NoMemory();
    }
    PyBuffer_Release(&view);
    return ok;
}

// Frees the copy, if any; with the lock held.
void release_data(HeldData *held) {
    PyMem_Free(held->copy);
    held->copy = nullptr;
}

uint32_t load_be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void store_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The frame header validity test, shared by decompress and optimize. The
// stream behind the header may be as long as the encoders can make it for L
// bytes (n + n/16 + 67), so every buffer that compress writes passes.
bool frame_header_valid(const uint8_t *data, Py_ssize_t n, uint32_t *length) {
    if (n < kHeaderSize + 3) return false;
    if (data[0] != kMethodFast && data[0] != kMethodBest) return false;
    uint32_t L = load_be32(data + 1);
    if (L & 0x80000000u) return false;
    if (uint64_t(n - kHeaderSize) > rux_output_bound(L)) return false;
    *length = L;
    return true;
}

PyObject *rux_compress(PyObject *, PyObject *args) {
    const char *data = nullptr;
    Py_ssize_t n = 0;
    int level = 1;
    int header = 1;
    if (!PyArg_ParseTuple(args, "s#|ii", &data, &n, &level, &header)) return nullptr;
    if (length_too_large(n)) return nullptr;

    const bool fast = level == 1;
    const uint64_t bound = rux_output_bound(uint64_t(n));
    // On 32-bit builds the bound of an input near 2^31 bytes is no object
    // size at all: refuse it before any work, like an input that is too long.
    if (bound + uint64_t{kHeaderSize} > uint64_t(kMaxBytesSize)) {
        PyErr_SetString(PyExc_OverflowError,
                        "data too long for its compressed form on this platform");
        return nullptr;
    }
    HeldData held;
    if (!hold_data(args, data, n, &held)) return nullptr;
    PyObject *result = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(bound) + kHeaderSize);
    if (!result) {
        release_data(&held);
        return nullptr;
    }
    void *work = PyMem_Malloc(fast ? size_t{RUX_FAST_WORK_SIZE} : size_t{RUX_BEST_WORK_SIZE});
    if (!work) {
        release_data(&held);
        Py_DECREF(result);
        return PyErr_NoMemory();
    }

    uint8_t *out = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(result));
    uint8_t *stream = header ? out + kHeaderSize : out;
    const uint8_t *src = held.data;
    uint64_t produced = bound;
    rux_status status;

    PyThreadState *ts = PyEval_SaveThread();
    if (header) out[0] = fast ? kMethodFast : kMethodBest;
    if (fast)
        status = rux_encode_fast(src, uint64_t(n), stream, &produced, work);
    else
        status = rux_encode_best(src, uint64_t(n), stream, &produced, work,
                                 RUX_BEST_LAZY_STEPS, RUX_BEST_CHAIN_CUT_LEN,
                                 RUX_BEST_LAZY_LEN_LIMIT, RUX_BEST_CHAIN_LIMIT,
                                 RUX_BEST_FLAGS);
    PyEval_RestoreThread(ts);
    PyMem_Free(work);
    release_data(&held);

    if (status != status_ok || produced > bound) {
        Py_DECREF(result);
        PyErr_Format(module_error, "Error %i while compressing data", int(status));
        return nullptr;
    }
    if (header) store_be32(out + 1, uint32_t(n));
    Py_ssize_t final_size = Py_ssize_t(produced) + (header ? kHeaderSize : 0);
    if (PyBytes_GET_SIZE(result) > final_size && _PyBytes_Resize(&result, final_size) < 0)
        return nullptr;  // _PyBytes_Resize has dropped the object and set the error
    return result;
}

PyObject *rux_decompress(PyObject *, PyObject *args) {
    const char *data = nullptr;
    Py_ssize_t n = 0;
    int header = 1;
    int buflen = -1;
    if (!PyArg_ParseTuple(args, "s#|ii", &data, &n, &header, &buflen)) return nullptr;
    if (length_too_large(n)) return nullptr;

    // The frame header is checked in place: the lock is held and no Python
    // code runs before the data is held.
    const uint8_t *src = reinterpret_cast<const uint8_t *>(data);
    uint64_t src_len = uint64_t(n);
    uint64_t size;
    Py_ssize_t offset = 0;
    if (header) {
        uint32_t L;
        // A length that no bytes object can hold (only on 32-bit builds) is
        // not a frame this module can ever decode.
        if (!frame_header_valid(src, n, &L) || Py_ssize_t(L) > kMaxBytesSize) {
            PyErr_SetString(module_error, kHeaderError);
            return nullptr;
        }
        size = L;
        offset = kHeaderSize;
        src_len -= kHeaderSize;
    } else {
        if (buflen < 0) {
            PyErr_SetString(module_error,
                            "Argument buflen required for headerless decompression");
            return nullptr;
        }
        size = uint64_t(buflen);
    }

    HeldData held;
    if (!hold_data(args, data, n, &held)) return nullptr;
    PyObject *result = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size));
    if (!result) {
        release_data(&held);
        return nullptr;
    }
    src = held.data + offset;
    uint8_t *dst = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(result));
    uint64_t produced = size;

    // The result is a fresh object that is either returned (shrunk to the
    // produced length) or dropped, so the decoder may use all of it as
    // scratch space.
    PyThreadState *ts = PyEval_SaveThread();
    rux_status status = rux_decode_whole(src, src_len, dst, &produced);
    PyEval_RestoreThread(ts);
    release_data(&held);

    if (status != status_ok || (header && produced != size)) {
        Py_DECREF(result);
        PyErr_Format(module_error, "Compressed data violation %i",
                     status != status_ok ? int(status) : 0);
        return nullptr;
    }
    if (produced != size && _PyBytes_Resize(&result, Py_ssize_t(produced)) < 0)
        return nullptr;
    return result;
}

PyObject *rux_optimize_entry(PyObject *, PyObject *args) {
    const char *data = nullptr;
    Py_ssize_t n = 0;
    int header = 1;
    int buflen = -1;
    if (!PyArg_ParseTuple(args, "s#|ii", &data, &n, &header, &buflen)) return nullptr;
    if (length_too_large(n)) return nullptr;

    const uint8_t *src = reinterpret_cast<const uint8_t *>(data);
    uint64_t capacity;
    Py_ssize_t offset = 0;
    if (header) {
        uint32_t L;
        if (!frame_header_valid(src, n, &L)) {
            PyErr_SetString(module_error, kHeaderError);
            return nullptr;
        }
        capacity = L;
        offset = kHeaderSize;
    } else {
        if (buflen < 0) {
            PyErr_SetString(module_error,
                            "Argument buflen required for headerless optimization");
            return nullptr;
        }
        capacity = uint64_t(buflen);
    }

    PyObject *result = PyBytes_FromStringAndSize(data, n);
    if (!result) return nullptr;
    void *scratch = PyMem_Malloc(capacity ? size_t(capacity) : 1);
    if (!scratch) {
        Py_DECREF(result);
        return PyErr_NoMemory();
    }

    uint8_t *stream = reinterpret_cast<uint8_t *>(PyBytes_AsString(result)) + offset;
    uint64_t produced = capacity;

    PyThreadState *ts = PyEval_SaveThread();
    rux_status status = rux_optimize(stream, uint64_t(n - offset),
                                     static_cast<uint8_t *>(scratch), &produced, nullptr);
    PyEval_RestoreThread(ts);
    PyMem_Free(scratch);

    if (status != status_ok || (header && produced != capacity)) {
        Py_DECREF(result);
        PyErr_Format(module_error, "Compressed data violation %i",
                     status != status_ok ? int(status) : 0);
        return nullptr;
    }
    return result;
}

// The starting value travels as a signed 32-bit number on every platform,
// also where the C long is wider: its 32 bits are the unsigned checksum.
bool parse_checksum_args(PyObject *args, long initial, const char **data, Py_ssize_t *n,
                         uint32_t *value) {
    long v = initial;
    if (!PyArg_ParseTuple(args, "s#|l", data, n, &v)) return false;
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError,
                        "starting value must be a signed 32-bit integer");
        return false;
    }
    if (length_too_large(*n)) return false;
    *value = uint32_t(int32_t(v));
    return true;
}

PyObject *rux_adler32(PyObject *, PyObject *args) {
    const char *data = nullptr;
    Py_ssize_t n = 0;
    uint32_t value = 0;
    if (!parse_checksum_args(args, 1, &data, &n, &value)) return nullptr;
    if (n == 0) return PyLong_FromLong(int32_t(value));
    const uint8_t *src = reinterpret_cast<const uint8_t *>(data);
    if (data_is_immutable(args)) {
        PyThreadState *ts = PyEval_SaveThread();
        value = rux_checksum_adler32(value, src, uint64_t(n));
        PyEval_RestoreThread(ts);
    } else {
        // Any other exporter is read with the lock held, as crc32 reads all
        // data: a copy made under the lock would keep it longer than the
        // checksum does, since copying into fresh memory is slower than
        // summing.
        value = rux_checksum_adler32(value, src, uint64_t(n));
    }
    return PyLong_FromLong(int32_t(value));
}

PyObject *rux_crc32(PyObject *, PyObject *args) {
    const char *data = nullptr;
    Py_ssize_t n = 0;
    uint32_t value = 0;
    if (!parse_checksum_args(args, 0, &data, &n, &value)) return nullptr;
    if (n > 0)
        value = rux_checksum_crc32(value, reinterpret_cast<const uint8_t *>(data),
                                   uint64_t(n));
    return PyLong_FromLong(int32_t(value));
}

PyMethodDef methods[] = {
    {"adler32", rux_adler32, METH_VARARGS,
     "adler32(string) -- Compute an Adler-32 checksum of string, using a default "
     "starting value, and returning an integer value.\n"
     "adler32(string, value) -- Compute an Adler-32 checksum of string, using the "
     "starting value provided, and returning an integer value\n"},
    {"compress", rux_compress, METH_VARARGS,
     "compress(string[,level[,header]]) -- Compress string, returning a string "
     "containing compressed data.\n"
     "level  - Set compression level of either 1 (default) or 9.\n"
     "header - Include metadata header for decompression in the output (default: "
     "True).\n"},
    {"crc32", rux_crc32, METH_VARARGS,
     "crc32(string) -- Compute a CRC-32 checksum of string, using a default "
     "starting value, and returning an integer value.\n"
     "crc32(string, value) -- Compute a CRC-32 checksum of string, using the "
     "starting value provided, and returning an integer value.\n"},
    {"decompress", rux_decompress, METH_VARARGS,
     "decompress(string[,header[,buflen]]) -- Decompress the data in string, "
     "returning a string containing the decompressed data.\n"
     "header - Metadata header is included in input (default: True).\n"
     "buflen - If header is False, a buffer length in bytes must be given that "
     "will fit the output.\n"},
    {"optimize", rux_optimize_entry, METH_VARARGS,
     "optimize(string[,header[,buflen]]) -- Optimize the representation of the "
     "compressed data, returning a string containing the compressed data.\n"
     "header - Metadata header is included in input (default: True).\n"
     "buflen - If header is False, a buffer length in bytes must be given that "
     "will fit the input/output.\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "rux",
    "Python bindings for the RUX data compression library",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Creates an attribute value, stores it under name and drops the local
// reference; false when the interpreter could not create or store it.
bool set_attribute(PyObject *dict, const char *name, PyObject *value) {
    if (!value) return false;
    int rc = PyDict_SetItemString(dict, name, value);
    Py_DECREF(value);
    return rc == 0;
}

}  // namespace

// The build hides every symbol, and before Python 3.9 PyMODINIT_FUNC carries
// no export attribute: the interpreter must find this one whatever its version.
// (On Windows PyMODINIT_FUNC exports it on every version.)
#if defined(_WIN32)
#define RUX_MODULE_EXPORT
#else
#define RUX_MODULE_EXPORT __attribute__((visibility("default")))
#endif
extern "C" RUX_MODULE_EXPORT PyObject *PyInit_rux(void);

PyMODINIT_FUNC PyInit_rux(void) {
    if (rux_status status = rux_self_check(); status != status_ok) {
        PyErr_Format(PyExc_ImportError,
                     "rux cannot run on this machine: the library's self-check failed "
                     "(status %i): the processor's byte order, unaligned loads or bit "
                     "counts are not what the compressor and decoder rely on",
                     int(status));
        return nullptr;
    }

    PyObject *module = PyModule_Create2(&module_def, kApiVersion);
    if (!module) return nullptr;
    PyObject *dict = PyModule_GetDict(module);  // borrowed

    PyObject *error = PyErr_NewException("rux.error", nullptr, nullptr);
    if (!error || PyDict_SetItemString(dict, "error", error) < 0) {
        Py_XDECREF(error);
        Py_DECREF(module);
        return nullptr;
    }
    // module_error keeps its own reference for the life of the process.
    if (!module_error)
        module_error = error;
    else
        Py_DECREF(error);

    if (!set_attribute(dict, "__author__", PyBytes_FromString("The rux developers")) ||
        !set_attribute(dict, "__version__", PyBytes_FromString("1.12")) ||
        !set_attribute(dict, "RUX_VERSION", PyLong_FromLong(RUX_VERSION)) ||
        !set_attribute(dict, "RUX_VERSION_STRING", PyBytes_FromString(RUX_VERSION_STRING)) ||
        !set_attribute(dict, "RUX_VERSION_DATE", PyBytes_FromString(RUX_VERSION_DATE))) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
