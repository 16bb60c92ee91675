# The private runtime beside the program: a virtual environment made from Debian's python3 and the
# analysis package copied into its site-packages folder, compiled; the build fails when a module of the
# package or of the runtime's libraries has no bytecode the runtime would load.
set(PYTHON_BUNDLE_DIR ${CMAKE_BINARY_DIR}/python-bundle)
set(SYSTEM_PYTHON /usr/bin/python3 CACHE FILEPATH "Interpreter the private runtime is made from")
execute_process(COMMAND ${SYSTEM_PYTHON} -c "import sys; print('%d.%d.%d' % sys.version_info[:3])"
                OUTPUT_VARIABLE BUNDLE_PY_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE)
set(BUNDLE_RUNTIME_DIR ${PYTHON_BUNDLE_DIR}/runtime/cpython-${BUNDLE_PY_VERSION})
# The default upload configuration that ships with the package; empty values (the default) mean the
# build uploads nothing.
set(AIRGAUGE_UPLOAD_URL "" CACHE STRING "Upload endpoint written into the package's default_r2.json")
set(AIRGAUGE_UPLOAD_TOKEN "" CACHE STRING "Upload token written into the package's default_r2.json")
function(_airgauge_json_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()
_airgauge_json_string(_r2_url "${AIRGAUGE_UPLOAD_URL}")
_airgauge_json_string(_r2_token "${AIRGAUGE_UPLOAD_TOKEN}")
set(DEFAULT_R2_FILE ${CMAKE_BINARY_DIR}/generated/default_r2.json)
file(GENERATE OUTPUT ${DEFAULT_R2_FILE}
     CONTENT "{\n  \"upload_token\": ${_r2_token},\n  \"upload_url\": ${_r2_url}\n}\n")

file(GLOB_RECURSE ANALYSIS_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/analysis/airgauge/*)
list(FILTER ANALYSIS_FILES EXCLUDE REGEX "__pycache__")
add_custom_command(
  OUTPUT ${PYTHON_BUNDLE_DIR}/.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${PYTHON_BUNDLE_DIR}
  COMMAND ${SYSTEM_PYTHON} -m venv --without-pip ${BUNDLE_RUNTIME_DIR}
  COMMAND ${SYSTEM_PYTHON} -c "import shutil, sys; shutil.copytree(sys.argv[1], sys.argv[2], ignore=shutil.ignore_patterns('__pycache__', '*.pyc'))"
          ${CMAKE_SOURCE_DIR}/analysis/airgauge ${PYTHON_BUNDLE_DIR}/site-packages/airgauge
  COMMAND ${CMAKE_COMMAND} -E copy ${DEFAULT_R2_FILE} ${PYTHON_BUNDLE_DIR}/site-packages/airgauge/default_r2.json
  # Bytecode written now, by the runtime's own interpreter, as an installer writes it: an installed
  # bundle is not the user's to write to and many machines set PYTHONDONTWRITEBYTECODE, so otherwise
  # every capture start compiles the package again. Checked against the source's hash rather than its
  # time, which copies and unpacking need not keep.
  COMMAND ${BUNDLE_RUNTIME_DIR}/bin/python3 -m compileall -q --invalidation-mode checked-hash
          ${PYTHON_BUNDLE_DIR}/site-packages
  COMMAND ${BUNDLE_RUNTIME_DIR}/bin/python3 ${CMAKE_SOURCE_DIR}/cmake/bytecode_check.py
          ${PYTHON_BUNDLE_DIR}/site-packages --runtime
  COMMAND ${CMAKE_COMMAND} -E touch ${PYTHON_BUNDLE_DIR}/.stamp
  DEPENDS ${ANALYSIS_FILES} ${DEFAULT_R2_FILE} ${CMAKE_SOURCE_DIR}/cmake/bytecode_check.py
  COMMENT "Making the private Python runtime"
  VERBATIM)
add_custom_target(python_bundle ALL DEPENDS ${PYTHON_BUNDLE_DIR}/.stamp)
