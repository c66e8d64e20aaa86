# One static library per layer. Each sees only its own folder and the
# folders of the layers it builds on, through include directories made of
# links in the build tree: an include across the rule does not compile.
#
#   util  <- http  <- web <- grid <- app (pages/ and server/)
#   util  <- data  <-/
#            data  <- records <- app
#
# Expects Boost, nlohmann_json, fmt, PkgConfig::SQLITE3 and PkgConfig::SODIUM
# to be found already (zlib, libxlsxwriter, ICU, libzip and expat are looked up here), and
# NORVALY_ROOT to name the source root.

# An include directory in which only the given folders of the source tree
# are reachable, as "<folder>/<file>".
function(norvaly_headers target)
  set(dir ${CMAKE_BINARY_DIR}/layers/${target})
  file(MAKE_DIRECTORY ${dir})
  foreach(folder ${ARGN})
    if(NOT EXISTS ${dir}/${folder})
      file(CREATE_LINK ${NORVALY_ROOT}/${folder} ${dir}/${folder} SYMBOLIC)
    endif()
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${dir})
  else()
    target_include_directories(${target} PUBLIC ${dir})
  endif()
endfunction()

add_library(norvaly_util INTERFACE)
norvaly_headers(norvaly_util util)

# TLS for the listener.
if(NOT TARGET OpenSSL::SSL)
  find_package(OpenSSL REQUIRED)
endif()
file(GLOB NORVALY_HTTP_SOURCES CONFIGURE_DEPENDS ${NORVALY_ROOT}/http/*.cpp)
add_library(norvaly_http STATIC ${NORVALY_HTTP_SOURCES})
norvaly_headers(norvaly_http http)
target_compile_definitions(norvaly_http PUBLIC BOOST_BEAST_USE_STD_STRING_VIEW)
target_link_libraries(norvaly_http PUBLIC norvaly_util Boost::boost Threads::Threads OpenSSL::SSL)

file(GLOB NORVALY_DATA_SOURCES CONFIGURE_DEPENDS ${NORVALY_ROOT}/data/*.cpp)
add_library(norvaly_data STATIC ${NORVALY_DATA_SOURCES})
norvaly_headers(norvaly_data data)
target_link_libraries(norvaly_data PUBLIC norvaly_util Threads::Threads PRIVATE PkgConfig::SQLITE3)

if(NOT TARGET ZLIB::ZLIB)
  find_package(ZLIB REQUIRED)
endif()
file(GLOB NORVALY_WEB_SOURCES CONFIGURE_DEPENDS ${NORVALY_ROOT}/web/*.cpp)
add_library(norvaly_web STATIC ${NORVALY_WEB_SOURCES})
norvaly_headers(norvaly_web web)
target_link_libraries(norvaly_web PUBLIC norvaly_http norvaly_data nlohmann_json::nlohmann_json
                      PRIVATE fmt::fmt PkgConfig::SODIUM ZLIB::ZLIB)

file(GLOB NORVALY_GRID_SOURCES CONFIGURE_DEPENDS ${NORVALY_ROOT}/grid/*.cpp)
add_library(norvaly_grid STATIC ${NORVALY_GRID_SOURCES})
norvaly_headers(norvaly_grid grid)
target_link_libraries(norvaly_grid PUBLIC norvaly_web PRIVATE fmt::fmt)

# The laboratory's own tables beside BZ and power.
file(GLOB NORVALY_RECORDS_SOURCES CONFIGURE_DEPENDS ${NORVALY_ROOT}/records/*.cpp)
add_library(norvaly_records STATIC ${NORVALY_RECORDS_SOURCES})
norvaly_headers(norvaly_records records)
target_link_libraries(norvaly_records PUBLIC norvaly_data PRIVATE nlohmann_json::nlohmann_json PkgConfig::SQLITE3)

# The application: the two pages and what the process registers and runs.
if(NOT TARGET PkgConfig::XLSXWRITER)
  pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
endif()
# ICU's NFKC folds what staff type into what the table holds (near matches).
if(NOT TARGET PkgConfig::ICU_UC)
  pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
endif()
# SHA-256 of uploaded files for their history.
if(NOT TARGET OpenSSL::Crypto)
  find_package(OpenSSL REQUIRED)
endif()
# Reading XLSX files to import: the zip container and its XML parts.
if(NOT TARGET PkgConfig::LIBZIP)
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
endif()
if(NOT TARGET PkgConfig::EXPAT)
  pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
endif()
file(GLOB NORVALY_APP_SOURCES CONFIGURE_DEPENDS ${NORVALY_ROOT}/pages/*.cpp ${NORVALY_ROOT}/server/*.cpp)
list(FILTER NORVALY_APP_SOURCES EXCLUDE REGEX "/server/main\\.cpp$")
add_library(norvaly_app STATIC ${NORVALY_APP_SOURCES})
norvaly_headers(norvaly_app pages server)
target_link_libraries(norvaly_app PUBLIC norvaly_grid norvaly_records PRIVATE fmt::fmt PkgConfig::SODIUM PkgConfig::XLSXWRITER
                      PkgConfig::ICU_UC OpenSSL::Crypto PkgConfig::LIBZIP PkgConfig::EXPAT)
