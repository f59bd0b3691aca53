/* Prints the structure offsets of the CPython 3.11 interpreter that the Python stack
   reader (src/evidence/pystacks.cpp) follows, as a C++ header. Compiled and run at
   configure time against Debian's python3.11 development headers. */
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_code.h>
#include <internal/pycore_frame.h>
#include <internal/pycore_interp.h>
#include <internal/pycore_runtime.h>
#include <stddef.h>
#include <stdio.h>

/* P emits one C++ constant line. The value is cast to size_t so it matches the %zu format. */
#define P(name, value) printf("inline constexpr uint64_t %s = %zu;\n", name, (size_t)(value))

int main(void) {
  /* The preamble opens the namespace that the final printf closes. VESK_PY311 is defined as 1 in
     the same header. */
  printf("#pragma once\n#include <cstdint>\n#define VESK_PY311 1\nnamespace vesk::evidence::py311 {\n");
  P("kVersionHex", PY_VERSION_HEX);
  /* offsetof with a member path gives the nested field's offset from the start of _PyRuntimeState. */
  P("kRuntimeInterpretersHead", offsetof(_PyRuntimeState, interpreters.head));
  P("kInterpNext", offsetof(PyInterpreterState, next));
  P("kInterpThreadsHead", offsetof(PyInterpreterState, threads.head));
  P("kThreadNext", offsetof(PyThreadState, next));
  P("kThreadNativeId", offsetof(PyThreadState, native_thread_id));
  P("kThreadCFrame", offsetof(PyThreadState, cframe));
  P("kCFrameCurrentFrame", offsetof(_PyCFrame, current_frame));
  P("kFrameCode", offsetof(_PyInterpreterFrame, f_code));
  P("kFramePrevious", offsetof(_PyInterpreterFrame, previous));
  P("kFramePrevInstr", offsetof(_PyInterpreterFrame, prev_instr));
  P("kCodeFilename", offsetof(PyCodeObject, co_filename));
  P("kCodeQualname", offsetof(PyCodeObject, co_qualname));
  P("kCodeFirstLine", offsetof(PyCodeObject, co_firstlineno));
  P("kCodeLineTable", offsetof(PyCodeObject, co_linetable));
  P("kCodeCode", offsetof(PyCodeObject, co_code_adaptive));
  P("kBytesSize", offsetof(PyVarObject, ob_size));
  P("kBytesData", offsetof(PyBytesObject, ob_sval));
  P("kAsciiLength", offsetof(PyASCIIObject, length));
  P("kAsciiState", offsetof(PyASCIIObject, state));
  /* This is a size, not an offset: a compact ASCII string's characters start right after its
     PyASCIIObject header. */
  P("kAsciiData", sizeof(PyASCIIObject));
  printf("}  // namespace vesk::evidence::py311\n");
  return 0;
}
