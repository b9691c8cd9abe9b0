// The CPython extension module `rux`: a thin layer over the library.
//
// Every function follows one pattern: parse a positional argument tuple with a
// fixed format, validate, hold the data and create the result object and any
// scratch memory while holding the interpreter lock, release the lock around
// one library call on plain pointers, re-acquire it, free the scratch memory
// and the held data, and either trim and return the result or drop it and
// raise. A function returns as soon as a step fails, and each of its returns
// first releases whatever it holds at that point. decompress and optimize
// share their argument parsing and frame header check (parse_frame_call) and
// their failure test and message (frame_call_failed).
//
// Lengths are signed 32-bit throughout: data longer than 2^31 - 1 bytes is
// refused with OverflowError before any work.
//
// The library reads caller data with the lock released, so that memory must
// stay where it is until the lock is back: bytes and str are read in place,
// any other object through a copy (see held_data). The exceptions to the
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

#include "level_tuning.h"
#include "rux.h"

namespace {

constexpr uint8_t method_fast = 0xF0;
constexpr uint8_t method_best = 0xF1;
constexpr Py_ssize_t header_size = 5;
constexpr Py_ssize_t max_data_length = INT32_MAX;
constexpr int api_version = 1013;

static_assert(RUX_BEST_WORK_SIZE == 0x70000);
static_assert(RUX_FAST_WORK_SIZE == 0x20000);
static_assert(RUX_FAST_WORK_SIZE >= RUX_FAST_WORK_NEEDED);

// The process-wide reference to the rux.error type; written once at import.
PyObject *module_error = nullptr;

constexpr char header_error[] = "Header error - invalid compressed data";

bool length_too_large(Py_ssize_t n) {
    if (n > max_data_length) {
        PyErr_SetString(PyExc_OverflowError, "data longer than 2147483647 bytes is not supported");
        return true;
    }
    return false;
}

// The largest bytes object the interpreter can create: the size check of
// PyBytes_FromStringAndSize. Only reachable on 32-bit builds, where
// Py_ssize_t has no room above the module's 2^31 - 1 length limit.
constexpr Py_ssize_t max_bytes_size = PY_SSIZE_T_MAX -
                                      Py_ssize_t(offsetof(PyBytesObject, ob_sval) + 1);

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
struct held_data {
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
bool hold_data(PyObject *args, const char *parsed, Py_ssize_t n, held_data *held) {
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
void release_data(held_data *held) {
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
    if (n < header_size + 3) return false;
    if (data[0] != method_fast && data[0] != method_best) return false;
    const uint32_t decoded = load_be32(data + 1);
    if (decoded & 0x80000000u) return false;
    if (uint64_t(n - header_size) > rux_output_bound(decoded)) return false;
    *length = decoded;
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
    if (bound + uint64_t{header_size} > uint64_t(max_bytes_size)) {
        PyErr_SetString(PyExc_OverflowError,
                        "data too long for its compressed form on this platform");
        return nullptr;
    }
    held_data held;
    if (!hold_data(args, data, n, &held)) return nullptr;
    PyObject *result = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(bound) + header_size);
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
    uint8_t *stream = header ? out + header_size : out;
    const uint8_t *src = held.data;
    uint64_t produced = bound;
    rux_status status;

    PyThreadState *ts = PyEval_SaveThread();
    if (header) out[0] = fast ? method_fast : method_best;
    if (fast)
        status = rux_encode_fast(src, uint64_t(n), stream, &produced, work);
    else
        status = rux_encode_best(src, uint64_t(n), stream, &produced, work, RUX_BEST_LAZY_STEPS,
                                 RUX_BEST_CHAIN_CUT_LEN, RUX_BEST_LAZY_LEN_LIMIT,
                                 RUX_BEST_CHAIN_LIMIT, RUX_BEST_FLAGS);
    PyEval_RestoreThread(ts);
    PyMem_Free(work);
    release_data(&held);

    if (status != status_ok || produced > bound) {
        Py_DECREF(result);
        PyErr_Format(module_error, "Error %i while compressing data", int(status));
        return nullptr;
    }
    if (header) store_be32(out + 1, uint32_t(n));
    Py_ssize_t final_size = Py_ssize_t(produced) + (header ? header_size : 0);
    if (PyBytes_GET_SIZE(result) > final_size && _PyBytes_Resize(&result, final_size) < 0)
        return nullptr;  // _PyBytes_Resize has dropped the object and set the error
    return result;
}

// The arguments of decompress and optimize, (data[, header[, buflen]]), once
// the frame header (or the presence of buflen) has been checked.
struct frame_call {
    const char *data;  // argument 0 as the parser found it
    Py_ssize_t n;
    int header;
    Py_ssize_t offset;  // where the stream starts: header_size with a header, else 0
    uint64_t length;    // the decoded length: the header's L, or buflen
};

// Parses the arguments of decompress or optimize and checks the frame header
// in place: the lock is held and no Python code runs before the caller holds
// the data. A header whose length exceeds length_limit is refused like any
// other bad header; missing_buflen is the message for a headerless call
// without buflen. False with an exception set.
bool parse_frame_call(PyObject *args, const char *missing_buflen, Py_ssize_t length_limit,
                      frame_call *call) {
    call->data = nullptr;
    call->n = 0;
    call->header = 1;
    int buflen = -1;
    if (!PyArg_ParseTuple(args, "s#|ii", &call->data, &call->n, &call->header, &buflen))
        return false;
    if (length_too_large(call->n)) return false;
    if (call->header) {
        uint32_t length;
        if (!frame_header_valid(reinterpret_cast<const uint8_t *>(call->data), call->n, &length) ||
            Py_ssize_t(length) > length_limit) {
            PyErr_SetString(module_error, header_error);
            return false;
        }
        call->offset = header_size;
        call->length = length;
    } else {
        if (buflen < 0) {
            PyErr_SetString(module_error, missing_buflen);
            return false;
        }
        call->offset = 0;
        call->length = uint64_t(buflen);
    }
    return true;
}

// True, with rux.error raised, when the library failed or, with a header,
// produced another length than the header records (reported as code 0).
bool frame_call_failed(const frame_call &call, rux_status status, uint64_t produced) {
    if (status == status_ok && (!call.header || produced == call.length)) return false;
    PyErr_Format(module_error, "Compressed data violation %i",
                 status != status_ok ? int(status) : 0);
    return true;
}

PyObject *rux_decompress(PyObject *, PyObject *args) {
    frame_call call;
    // A length that no bytes object can hold (only on 32-bit builds) is not
    // a frame this module can ever decode.
    if (!parse_frame_call(args, "Argument buflen required for headerless decompression",
                          max_bytes_size, &call))
        return nullptr;

    held_data held;
    if (!hold_data(args, call.data, call.n, &held)) return nullptr;
    PyObject *result = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(call.length));
    if (!result) {
        release_data(&held);
        return nullptr;
    }
    const uint8_t *src = held.data + call.offset;
    const uint64_t src_len = uint64_t(call.n - call.offset);
    uint8_t *dst = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(result));
    uint64_t produced = call.length;

    // The result is a fresh object that is either returned (shrunk to the
    // produced length) or dropped, so the decoder may use all of it as
    // scratch space.
    PyThreadState *ts = PyEval_SaveThread();
    rux_status status = rux_decode_whole(src, src_len, dst, &produced);
    PyEval_RestoreThread(ts);
    release_data(&held);

    if (frame_call_failed(call, status, produced)) {
        Py_DECREF(result);
        return nullptr;
    }
    if (produced != call.length && _PyBytes_Resize(&result, Py_ssize_t(produced)) < 0)
        return nullptr;
    return result;
}

PyObject *rux_optimize_entry(PyObject *, PyObject *args) {
    frame_call call;
    if (!parse_frame_call(args, "Argument buflen required for headerless optimization",
                          PY_SSIZE_T_MAX, &call))
        return nullptr;

    // The copy that is rewritten and returned is made with the lock held, so
    // the caller's data needs no hold of its own.
    PyObject *result = PyBytes_FromStringAndSize(call.data, call.n);
    if (!result) return nullptr;
    void *scratch = PyMem_Malloc(call.length ? size_t(call.length) : 1);
    if (!scratch) {
        Py_DECREF(result);
        return PyErr_NoMemory();
    }

    uint8_t *stream = reinterpret_cast<uint8_t *>(PyBytes_AsString(result)) + call.offset;
    uint64_t produced = call.length;

    PyThreadState *ts = PyEval_SaveThread();
    rux_status status = rux_optimize(stream, uint64_t(call.n - call.offset),
                                     static_cast<uint8_t *>(scratch), &produced, nullptr);
    PyEval_RestoreThread(ts);
    PyMem_Free(scratch);

    if (frame_call_failed(call, status, produced)) {
        Py_DECREF(result);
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
        PyErr_SetString(PyExc_OverflowError, "starting value must be a signed 32-bit integer");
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
        value = rux_checksum_crc32(value, reinterpret_cast<const uint8_t *>(data), uint64_t(n));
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

    PyObject *module = PyModule_Create2(&module_def, api_version);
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
