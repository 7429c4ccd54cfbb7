# Unity builds: each target's C++ sources are compiled in groups, one
# translation unit per group, so that the heavy headers (Asio, Beast, gtest)
# are parsed and their templates instantiated once per group rather than once
# per file. That more than halves the time of a build from scratch.
#
# CMake's own unity files name the sources by absolute paths, which would make
# every checkout's units new to the compiler cache; ours name them relative to
# the source tree, so that a fresh clone finds what an earlier one compiled.
#
# A target opts out with the target property BRIM_NO_UNITY.

option(BRIM_UNITY "Compile each target's C++ sources in groups" ON)
set(BRIM_UNITY_GROUP 8 CACHE STRING "C++ sources per unity group")

# Replaces TARGET's C++ sources by unity files of up to BRIM_UNITY_GROUP each.
function(brim_unity_target target)
  get_target_property(type ${target} TYPE)
  get_target_property(opted_out ${target} BRIM_NO_UNITY)
  if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$" OR opted_out)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(kept "")
  set(grouped "")
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.cpp$" AND NOT source MATCHES "^\\$<")
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} NORMALIZE inside)
      if(inside)
        cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
        list(APPEND grouped ${path})
        continue()
      endif()
    endif()
    list(APPEND kept ${source})
  endforeach()
  list(LENGTH grouped count)
  if(count LESS 2)
    return()
  endif()

  set(units "")
  set(first 0)
  while(first LESS count)
    list(SUBLIST grouped ${first} ${BRIM_UNITY_GROUP} group)
    math(EXPR first "${first} + ${BRIM_UNITY_GROUP}")
    list(LENGTH group taken)
    if(taken EQUAL 1)
      list(APPEND kept ${PROJECT_SOURCE_DIR}/${group})
      continue()
    endif()
    set(content "// Generated: one translation unit for these sources of ${target}.\n")
    foreach(path IN LISTS group)
      string(APPEND content "#include \"${path}\"\n")
    endforeach()
    list(LENGTH units index)
    set(unit ${CMAKE_BINARY_DIR}/unity/${target}_${index}.cpp)
    # CONFIGURE leaves an unchanged file alone, so a reconfigure rebuilds nothing.
    file(CONFIGURE OUTPUT ${unit} CONTENT "${content}" @ONLY)
    list(APPEND units ${unit})
  endwhile()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${units})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  # g++ takes the grouped files for headers, and warns of every type of an
  # anonymous namespace that a coroutine frame holds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Applies brim_unity_target to every target under DIRECTORY.
function(brim_unity_directory directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    brim_unity_target(${target})
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    brim_unity_directory(${subdirectory})
  endforeach()
endfunction()
