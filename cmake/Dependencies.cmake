# Every dependency comes from a Debian package (scripts/install-deps.sh installs them).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(PkgConfig REQUIRED)

pkg_check_modules(TIRPC REQUIRED IMPORTED_TARGET libtirpc)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(PCRE REQUIRED IMPORTED_TARGET libpcre)
pkg_check_modules(INIH REQUIRED IMPORTED_TARGET inih)
pkg_check_modules(LIBCRYPT REQUIRED IMPORTED_TARGET libcrypt)

find_path(LIBCUCKOO_INCLUDE_DIR libcuckoo/cuckoohash_map.hh REQUIRED)
add_library(kestran_libcuckoo INTERFACE)
target_include_directories(kestran_libcuckoo SYSTEM INTERFACE ${LIBCUCKOO_INCLUDE_DIR})
