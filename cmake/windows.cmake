# Dependencies of the Windows build: the libraries scripts/cross-deps built
# into BRIM_CROSS_PREFIX, under the target names the Linux build gets from
# the system's packages, so that no package's CMakeLists.txt knows the
# difference. The programs link statically: they need no DLL beyond those of
# Windows itself.
if(NOT BRIM_CROSS_PREFIX)
  message(FATAL_ERROR "BRIM_CROSS_PREFIX is not set: build with scripts/build --windows")
endif()

# Windows 10 and later: the IP Helper and socket calls the node uses.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# Unity groups of coroutine-heavy code outgrow the default object format's
# 32767 sections.
add_compile_options(-Wa,-mbig-obj)
add_link_options(-static -static-libgcc -static-libstdc++)

# Boost: the host's headers (the same for every platform), and its compiled
# parts from their single-file sources.
add_library(Boost::boost INTERFACE IMPORTED GLOBAL)
target_include_directories(Boost::boost SYSTEM INTERFACE ${BRIM_CROSS_PREFIX}/boost-include)
target_link_libraries(Boost::boost INTERFACE ws2_32 mswsock)
add_library(brim_boost_json STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_json.cpp)
target_link_libraries(brim_boost_json PUBLIC Boost::boost)
add_library(Boost::json ALIAS brim_boost_json)
add_library(brim_boost_url STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_url.cpp)
target_link_libraries(brim_boost_url PUBLIC Boost::boost)
add_library(Boost::url ALIAS brim_boost_url)

set(OPENSSL_ROOT_DIR ${BRIM_CROSS_PREFIX})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
foreach(t OpenSSL::Crypto OpenSSL::SSL)
  set_property(TARGET ${t} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)
endforeach()

# brim_cross_library(TARGET LIBRARY HEADER DEFINES...) imports one static
# library from the prefix.
function(brim_cross_library target lib)
  find_library(path NAMES ${lib} PATHS ${BRIM_CROSS_PREFIX}/lib NO_DEFAULT_PATH NO_CACHE REQUIRED)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${path})
  target_include_directories(${target} INTERFACE ${BRIM_CROSS_PREFIX}/include)
  target_compile_definitions(${target} INTERFACE ${ARGN})
endfunction()
brim_cross_library(PkgConfig::SODIUM libsodium.a SODIUM_STATIC)
brim_cross_library(PkgConfig::NGHTTP2 libnghttp2.a NGHTTP2_STATICLIB)
brim_cross_library(PkgConfig::ZSTD libzstd.a)
brim_cross_library(PkgConfig::MINIUPNPC libminiupnpc.a MINIUPNP_STATICLIB)
set_property(TARGET PkgConfig::MINIUPNPC APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 iphlpapi)

# Every program carries a manifest that makes UTF-8 its code page (Windows 10
# 1903 and later): our strings are UTF-8, and so then are its arguments, its
# environment and the C library's narrow file names. The resource is compiled
# once here and linked into executables only.
set(BRIM_MANIFEST_OBJECT ${CMAKE_BINARY_DIR}/utf8-manifest.o)
file(WRITE ${CMAKE_BINARY_DIR}/utf8-manifest.rc "1 24 \"${CMAKE_CURRENT_LIST_DIR}/utf8.manifest\"\n")
execute_process(COMMAND ${CMAKE_RC_COMPILER} -O coff -i ${CMAKE_BINARY_DIR}/utf8-manifest.rc -o ${BRIM_MANIFEST_OBJECT}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "windres could not compile the program manifest")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/utf8.manifest)
add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${BRIM_MANIFEST_OBJECT}>")

# SQLite from the amalgamation that scripts/fetch-sqlite makes from Debian's
# source package; the Linux build links the system's library.
set(BRIM_SQLITE_DIR ${PROJECT_SOURCE_DIR}/.cache/sqlite)
if(NOT EXISTS ${BRIM_SQLITE_DIR}/sqlite3.c)
  message(FATAL_ERROR "SQLite source not found in ${BRIM_SQLITE_DIR}: run scripts/deps to fetch it")
endif()
add_library(brim_sqlite3 STATIC ${BRIM_SQLITE_DIR}/sqlite3.c)
target_include_directories(brim_sqlite3 SYSTEM PUBLIC ${BRIM_SQLITE_DIR})
target_compile_definitions(brim_sqlite3 PRIVATE SQLITE_DQS=0 SQLITE_OMIT_LOAD_EXTENSION)
target_compile_options(brim_sqlite3 PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS brim_sqlite3)
