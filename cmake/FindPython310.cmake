# Find CPython 3.10: -DPython3_EXECUTABLE=... or a PYTHON variable (CMake or environment),
# then python3.10 on PATH, then an installed pyenv 3.10.x.
set(_candidates "")
if(Python3_EXECUTABLE)
  list(APPEND _candidates "${Python3_EXECUTABLE}")
elseif(PYTHON)
  list(APPEND _candidates "${PYTHON}")
elseif(DEFINED ENV{PYTHON} AND NOT "$ENV{PYTHON}" STREQUAL "")
  list(APPEND _candidates "$ENV{PYTHON}")
else()
  find_program(_py310_on_path python3.10 NO_CACHE)
  if(_py310_on_path)
    list(APPEND _candidates "${_py310_on_path}")
  endif()
  set(_pyenv_root "$ENV{PYENV_ROOT}")
  if(NOT _pyenv_root)
    set(_pyenv_root "$ENV{HOME}/.pyenv")
  endif()
  file(GLOB _pyenv_310 "${_pyenv_root}/versions/3.10.*/bin/python3.10")
  list(SORT _pyenv_310 COMPARE NATURAL ORDER DESCENDING)
  list(APPEND _candidates ${_pyenv_310})
endif()

set(PYTHON310_EXECUTABLE "")
foreach(_py ${_candidates})
  # A pyenv shim may exist while 3.10 is not the selected version: ask the interpreter itself.
  execute_process(
    COMMAND "${_py}" -c "import sys, sysconfig; assert sys.version_info[:2] == (3, 10); print(sys.executable); print(sysconfig.get_paths()['include']); print(sysconfig.get_config_var('EXT_SUFFIX')); print(sys.base_prefix); v = sysconfig.get_config_var; shared = v('Py_ENABLE_SHARED'); print(v('LIBDIR') + '/' + v('LDLIBRARY') if shared else v('LIBPL') + '/' + v('LIBRARY')); print(v('LIBS') or '')"
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_rc EQUAL 0)
    string(REPLACE "\n" ";" _lines "${_out}")
    list(GET _lines 0 PYTHON310_EXECUTABLE)
    list(GET _lines 1 PYTHON310_INCLUDE)
    list(GET _lines 2 PYTHON310_EXT_SUFFIX)
    # The interpreter's home is the base prefix: a virtual environment has no standard library of
    # its own, and the interpreter finds the environment's site-packages from its executable.
    list(GET _lines 3 PYTHON310_HOME)
    list(GET _lines 4 PYTHON310_LIBRARY)
    list(LENGTH _lines _n)
    set(PYTHON310_LIBS "")
    if(_n GREATER 5)
      list(GET _lines 5 PYTHON310_LIBS)
    endif()
    if(EXISTS "${PYTHON310_INCLUDE}/Python.h")
      break()
    endif()
    set(PYTHON310_EXECUTABLE "")
  endif()
endforeach()

if(NOT PYTHON310_EXECUTABLE)
  if(_candidates)
    string(REPLACE ";" ", " _tried "tried: ${_candidates}")
  else()
    set(_tried "no python3.10 on PATH and no pyenv 3.10.x")
  endif()
  message(FATAL_ERROR
    "dravel needs CPython 3.10 with its development headers (Python.h), and none was found "
    "(${_tried}). Point the build at one with -DPython3_EXECUTABLE=/path/to/python3.10 "
    "or PYTHON=/path/to/python3.10, or put python3.10 on PATH.")
endif()
message(STATUS "CPython 3.10: ${PYTHON310_EXECUTABLE} (headers ${PYTHON310_INCLUDE}, suffix ${PYTHON310_EXT_SUFFIX})")
