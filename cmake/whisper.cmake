# whisper.cpp 1.9.1 as static libraries, from the source tree that scripts/install-deps fetched and
# checked (see there). It is compiled with its own flags (never our warnings, -Werror or sanitizers)
# for a portable CPU baseline with OpenBLAS, and the result is kept in a cache folder outside the
# build tree keyed by everything that changes it, so every preset and every clean build of the same
# compiler reuses one build instead of compiling ggml again.
#
# Defines the imported target tavrelin::whisper.
include_guard(GLOBAL)

if(DEFINED ENV{TAVRELIN_DEPS_DIR} AND NOT "$ENV{TAVRELIN_DEPS_DIR}" STREQUAL "")
  set(deps_default "$ENV{TAVRELIN_DEPS_DIR}")
else()
  set(deps_default /opt/pinuva-deps)
endif()
set(TAVRELIN_WHISPER_SOURCE_DIR "${deps_default}/whisper.cpp-1.9.1" CACHE PATH
    "whisper.cpp 1.9.1 source tree (scripts/install-deps puts it there)")
if(NOT EXISTS "${TAVRELIN_WHISPER_SOURCE_DIR}/.complete" OR NOT EXISTS "${TAVRELIN_WHISPER_SOURCE_DIR}/include/whisper.h")
  message(FATAL_ERROR "The whisper.cpp source is missing from ${TAVRELIN_WHISPER_SOURCE_DIR}: run scripts/install-deps")
endif()

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(cache_default "$ENV{XDG_CACHE_HOME}/pinuva-build")
elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
  set(cache_default "$ENV{HOME}/.cache/pinuva-build")
else()
  set(cache_default "${CMAKE_BINARY_DIR}/pinuva-build-cache")
endif()
set(TAVRELIN_BUILD_CACHE_DIR "${cache_default}" CACHE PATH "Where built third-party libraries are kept between builds")

# A portable baseline, never -march=native: x86_64 needs AVX2, FMA and F16C (what the voice-input
# compatibility check asks of the processor); aarch64 takes ggml's generic ARMv8 build.
set(whisper_args
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
  -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DBUILD_SHARED_LIBS=OFF
  -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_EXAMPLES=OFF -DWHISPER_BUILD_SERVER=OFF
  -DWHISPER_CURL=OFF -DWHISPER_SDL2=OFF
  -DGGML_NATIVE=OFF -DGGML_CCACHE=OFF -DGGML_OPENMP=ON
  -DGGML_BLAS=ON -DGGML_BLAS_VENDOR=OpenBLAS)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  list(APPEND whisper_args -DGGML_AVX=ON -DGGML_AVX2=ON -DGGML_FMA=ON -DGGML_F16C=ON
       -DGGML_AVX512=OFF -DGGML_BMI2=OFF -DGGML_AVX_VNNI=OFF)
endif()

string(SHA256 whisper_key "1.9.1;${CMAKE_SYSTEM_PROCESSOR};${CMAKE_C_COMPILER_ID};${CMAKE_C_COMPILER_VERSION};${CMAKE_CXX_COMPILER_VERSION};${whisper_args}")
string(SUBSTRING "${whisper_key}" 0 16 whisper_key)
set(whisper_prefix "${TAVRELIN_BUILD_CACHE_DIR}/whisper-1.9.1-${whisper_key}")

cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
if(cores GREATER 3)
  set(cores 3)
endif()
set(TAVRELIN_WHISPER_BUILD_JOBS ${cores} CACHE STRING "Parallel jobs of the whisper.cpp build")

string(REPLACE ";" "|" whisper_args_text "${whisper_args}")

set(whisper_libraries whisper ggml ggml-cpu ggml-blas ggml-base)
set(whisper_files)
foreach(library ${whisper_libraries})
  list(APPEND whisper_files "${whisper_prefix}/lib/lib${library}.a")
endforeach()

# Builds into the cache unless it is already complete there; always run once per build tree.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/whisper-build.stamp
  BYPRODUCTS ${whisper_files}
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${TAVRELIN_WHISPER_SOURCE_DIR}
    -DBINARY_DIR=${CMAKE_BINARY_DIR}/whisper-build
    -DPREFIX=${whisper_prefix}
    -DJOBS=${TAVRELIN_WHISPER_BUILD_JOBS}
    "-DARGS=${whisper_args_text}"
    -P ${CMAKE_CURRENT_LIST_DIR}/build_whisper.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/whisper-build.stamp
  COMMENT "whisper.cpp 1.9.1 (static, cached in ${whisper_prefix})"
  USES_TERMINAL
  VERBATIM)
add_custom_target(whisper_build DEPENDS ${CMAKE_BINARY_DIR}/whisper-build.stamp)

# OpenBLAS built on OpenMP (the pool ggml's own threads use too), not Debian's default pthread
# build: that one starts a thread per core when the program is loaded, and each spins for ~100 ms
# of CPU through every start-up, dictation or not. The program's run path names its folder; where
# only the pthread build is installed, the loader finds that one (same library name and ABI).
# OpenBLAS is opened when a voice model is first loaded (src/dictation/openblas_library.cpp), not
# linked: the run path stays, so that opening finds the OpenMP build.
find_library(TAVRELIN_OPENBLAS_OPENMP openblas
  PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-openmp NO_DEFAULT_PATH REQUIRED)
get_filename_component(TAVRELIN_OPENBLAS_OPENMP_DIR ${TAVRELIN_OPENBLAS_OPENMP} DIRECTORY)
find_path(TAVRELIN_OPENBLAS_INCLUDE_DIR cblas.h
  PATHS /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-openmp NO_DEFAULT_PATH REQUIRED)

add_library(tavrelin_whisper INTERFACE)
add_dependencies(tavrelin_whisper whisper_build)
target_include_directories(tavrelin_whisper SYSTEM INTERFACE
  ${TAVRELIN_WHISPER_SOURCE_DIR}/include ${TAVRELIN_WHISPER_SOURCE_DIR}/ggml/include)
# The static libraries in dependency order, each resolved by those after it. OpenBLAS's two functions
# and the OpenMP runtime's entry points that ggml calls come from the dictation library's forwarders
# (openblas_library.cpp, openmp_library.cpp): neither library is linked.
target_link_libraries(tavrelin_whisper INTERFACE ${whisper_files} Threads::Threads m dl)
target_link_options(tavrelin_whisper INTERFACE "LINKER:-rpath,${TAVRELIN_OPENBLAS_OPENMP_DIR}")
add_library(tavrelin::whisper ALIAS tavrelin_whisper)
