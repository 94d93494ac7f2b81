# The version kestd reports (the -v banner, the BEGIN log line, the VER frame), written
# here once. kestd_version_header(dir) generates dir/util/version.hpp from it.
set(KESTD_VERSION 0.9.5a)
string(REGEX MATCH "^[0-9]+(\\.[0-9]+)*" KESTD_VERSION_NUMBER "${KESTD_VERSION}")
set(KESTD_VERSION_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/../src/util/version.hpp.in)

function(kestd_version_header dir)
  configure_file(${KESTD_VERSION_TEMPLATE} ${dir}/util/version.hpp @ONLY)
endfunction()
