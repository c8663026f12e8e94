# cmake -P script: builds the whisper library into PREFIX unless PREFIX is already complete.
# Installs through a private folder renamed into place, so an interrupted or concurrent build never
# leaves a half-filled cache entry behind.
if(EXISTS "${PREFIX}/.complete")
  return()
endif()
string(REPLACE "|" ";" args "${ARGS}")
# The source tree is no git checkout: its build-info step would ask git for a commit and print
# "fatal: not a git repository" twice. A git that always fails gives the same "unknown" silently.
find_program(FALSE_PROGRAM false REQUIRED)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G Ninja ${args}
                        -DGIT_EXECUTABLE=${FALSE_PROGRAM}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "whisper.cpp: configuring failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --target whisper -j ${JOBS}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "whisper.cpp: building failed")
endif()

string(RANDOM LENGTH 8 suffix)
set(partial "${PREFIX}.partial-${suffix}")
file(REMOVE_RECURSE "${partial}")
file(MAKE_DIRECTORY "${partial}/lib")
foreach(library src/libwhisper.a ggml/src/libggml.a ggml/src/libggml-cpu.a ggml/src/ggml-blas/libggml-blas.a ggml/src/libggml-base.a)
  if(NOT EXISTS "${BINARY_DIR}/${library}")
    message(FATAL_ERROR "whisper.cpp: ${library} was not built")
  endif()
  file(COPY "${BINARY_DIR}/${library}" DESTINATION "${partial}/lib")
endforeach()
file(TOUCH "${partial}/.complete")
# Entries only ever appear whole, by this rename; when another build's entry got there first, the
# rename fails and that one (built the same way) is kept. What is there without the mark is only
# the empty folders Ninja makes for the libraries it expects.
if(EXISTS "${PREFIX}" AND NOT EXISTS "${PREFIX}/.complete")
  file(REMOVE_RECURSE "${PREFIX}")
endif()
file(RENAME "${partial}" "${PREFIX}" RESULT renamed)
if(NOT renamed EQUAL 0)
  file(REMOVE_RECURSE "${partial}")
  if(NOT EXISTS "${PREFIX}/.complete")
    message(FATAL_ERROR "whisper.cpp: could not put the build into ${PREFIX}")
  endif()
endif()
