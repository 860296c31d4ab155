# The libcurl the HTTP client links: a static one with only the libraries the client uses
# (OpenSSL, zlib; no LDAP, SSH, Kerberos, IDN, PSL, HTTP/2, brotli or zstd), which
# scripts/install-deps builds from Debian's source of the installed libcurl with its patches.
# Debian's shared libcurl loads some thirty libraries (LDAP, SSH, Kerberos, RTMP, ...) at the
# start of every program that links it. A static build of another version than the installed
# one (an older one may miss security fixes) is not used: the shared library is then linked,
# with a note, until scripts/install-deps builds the matching one.
set(VELMORA_LEAN_CURL_ROOT /opt/velmora CACHE PATH "Where scripts/install-deps puts the lean libcurl builds")

execute_process(COMMAND dpkg-query -W -f=\${Version} libcurl4-openssl-dev
  OUTPUT_VARIABLE _curl_version ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
set(_lean_curl ${VELMORA_LEAN_CURL_ROOT}/curl-${_curl_version}-lean1)  # see scripts/install-deps
set(VELMORA_LEAN_CURL OFF)
if(_curl_version AND EXISTS ${_lean_curl}/lib/libcurl.a)
  set(VELMORA_LEAN_CURL ON)
  find_package(ZLIB REQUIRED)
  # zlib as a program asks for it: statically for a program whose property
  # VELMORA_TLS_ON_DEMAND is true (the worker, see src/base/CMakeLists.txt), which then
  # starts with no shared library beside the C library's own.
  find_library(VELMORA_ZLIB_STATIC NAMES libz.a)
  set(_curl_zlib ZLIB::ZLIB)
  if(VELMORA_ZLIB_STATIC)
    set(_curl_zlib
      "$<IF:$<BOOL:$<TARGET_PROPERTY:VELMORA_TLS_ON_DEMAND>>,${VELMORA_ZLIB_STATIC},ZLIB::ZLIB>")
  endif()
  add_library(velmora_curl STATIC IMPORTED GLOBAL)
  set_target_properties(velmora_curl PROPERTIES
    IMPORTED_LOCATION ${_lean_curl}/lib/libcurl.a
    # The headers are the system's: the same source version (checked above), and sources
    # compiled with the same flags as before keep hitting the compiler cache.
    INTERFACE_LINK_LIBRARIES "velmora_openssl;${_curl_zlib};Threads::Threads")
  message(STATUS "libcurl: the lean static build in ${_lean_curl}")
else()
  add_library(velmora_curl INTERFACE IMPORTED GLOBAL)
  set_target_properties(velmora_curl PROPERTIES INTERFACE_LINK_LIBRARIES CURL::libcurl)
  message(STATUS "libcurl: Debian's shared library (no lean build in ${_lean_curl}; "
                 "scripts/install-deps makes it)")
endif()
