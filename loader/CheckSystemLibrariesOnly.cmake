# Fails the build when LIBRARY needs a shared library other than the C and C++
# runtimes (and the sanitizer runtimes of sanitizer builds): the loader is
# loaded into JVMs where nothing else can be assumed.
find_program(READELF readelf REQUIRED)
execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${LIBRARY} failed")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]]*)\\]" needed "${dynamic}")
set(allowed "^(libc|libm|libdl|libpthread|librt|libstdc\\+\\+|libgcc_s|ld-linux-x86-64|libasan|libubsan|libtsan)\\.so(\\.[0-9]+)*$")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE ".*\\[([^]]*)\\]" "\\1" lib "${entry}")
  if(NOT lib MATCHES "${allowed}")
    message(FATAL_ERROR "${LIBRARY} needs ${lib}: the loader may link only system libraries")
  endif()
endforeach()
