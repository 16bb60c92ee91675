# Joins the PEM certificates of a folder into one bundle and writes it as a C++ source holding its text:
#   cmake -DROOTS_DIR=... -DOUTPUT=... -P embed_roots.cmake
file(GLOB certificates ${ROOTS_DIR}/*.crt)
list(SORT certificates)
set(bundle "")
set(count 0)
foreach(certificate IN LISTS certificates)
  file(READ ${certificate} text)
  if(NOT text MATCHES "-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR "${certificate} holds no PEM certificate")
  endif()
  string(APPEND bundle "${text}\n")
  math(EXPR count "${count} + 1")
endforeach()
# Debian ships some 140; a folder with a handful is not the published set, and a build with it would
# refuse nearly every server.
if(count LESS 100)
  message(FATAL_ERROR "${ROOTS_DIR} holds ${count} root certificates, not a public set: install Debian's ca-certificates package")
endif()
file(WRITE ${OUTPUT}.pem "${bundle}")
set(INPUT ${OUTPUT}.pem)
set(SYMBOL kBuiltInRoots)
include(${CMAKE_CURRENT_LIST_DIR}/embed_binary.cmake)
