# Every dependency is a Debian package installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Protobuf REQUIRED)
find_package(CURL REQUIRED)
find_package(Poco REQUIRED COMPONENTS Foundation)
find_package(yaml-cpp REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# Redaction matches the string pool's UTF-16 code units with the 16-bit library.
pkg_check_modules(PCRE2_16 REQUIRED IMPORTED_TARGET libpcre2-16)
find_library(ZYDIS_LIBRARY NAMES Zydis REQUIRED)
find_path(ZYDIS_INCLUDE_DIR Zydis/Zydis.h REQUIRED)
if(NOT TARGET Zydis::Zydis)
  add_library(Zydis::Zydis UNKNOWN IMPORTED)
  set_target_properties(Zydis::Zydis PROPERTIES
    IMPORTED_LOCATION ${ZYDIS_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${ZYDIS_INCLUDE_DIR})
endif()
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
