# Unity builds of the sanitizer presets: QV_UNITY_BATCH_SIZE > 0 compiles each target's own
# sources in batches of about that many, one translation unit each, so that their headers (the
# standard library, fmt, Qt, GoogleTest) are parsed and their templates compiled once per batch.
# The default preset stays a build of single files, where a missing include or a name clash of
# two files still fails.
#
# Not CMake's own unity build: it includes the sources by absolute path, which ties the cache's
# entries to the checkout's folder. These batches include them by their path below the source
# tree, so that a cache filled from another checkout still hits.
set(QV_UNITY_BATCH_SIZE 0 CACHE STRING "Sources per unity batch (0: no unity build)")

# qv_unity_batch(<target>): the target compiles its .cpp files below the source tree in batches.
function(qv_unity_batch target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(own "")
  set(rest "")
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE below)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE generated)
    # A file whose file-local names clash with another's (CMake's own property for it).
    get_source_file_property(alone "${path}" TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    if(below AND NOT generated AND NOT alone AND path MATCHES "\\.cpp$")
      list(APPEND own "${path}")
    else()
      list(APPEND rest "${source}")
    endif()
  endforeach()
  list(LENGTH own count)
  if(count LESS 2)
    return()
  endif()
  list(SORT own)
  # As many batches as the size asks for, their files spread evenly over them.
  math(EXPR batches "(${count} + ${QV_UNITY_BATCH_SIZE} - 1) / ${QV_UNITY_BATCH_SIZE}")
  set(unity "")
  math(EXPR last "${batches} - 1")
  foreach(batch RANGE ${last})
    math(EXPR first "${count} * ${batch} / ${batches}")
    math(EXPR end "${count} * (${batch} + 1) / ${batches}")
    set(content "// Generated: a unity batch of ${target}.\n")
    math(EXPR end "${end} - 1")
    foreach(index RANGE ${first} ${end})
      list(GET own ${index} path)
      file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${path}")
      string(APPEND content "#include \"${relative}\"\n")
    endforeach()
    set(file "${PROJECT_BINARY_DIR}/unity/${target}_${batch}.cpp")
    # Written only when it changes, so that a new configure compiles nothing again.
    file(CONFIGURE OUTPUT "${file}" CONTENT "${content}" @ONLY)
    list(APPEND unity "${file}")
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${rest} ${unity})
  # The warning takes a type of an anonymous namespace in any file but the compiled one for a
  # header's; here the included files are the sources themselves (compiled singly, the default
  # preset keeps the warning).
  set_source_files_properties(${unity} TARGET_DIRECTORY ${target}
                              PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  # The batches name the sources by their path below the source tree. (The compiler's
  # dependency lists name the sources too: a change to one compiles its batch again.)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# qv_unity_batch_all(<dir>): every library and executable defined in <dir> and below it.
function(qv_unity_batch_all dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      qv_unity_batch(${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    qv_unity_batch_all("${subdir}")
  endforeach()
endfunction()
