# Fails when the program's binary holds a catalogue key of a file under the web folder's dev/ (the
# keys are stored as plain text in the catalogue's table, the contents compressed). The test build
# must hold every one of them, so the check is known to see them.
file(GLOB_RECURSE dev_files RELATIVE ${WEB_DIR}/dev ${WEB_DIR}/dev/*)
if(NOT dev_files)
  message(FATAL_ERROR "${WEB_DIR}/dev holds no files; the check has nothing to look for")
endif()
foreach(binary PROGRAM HOOKED)
  file(STRINGS ${${binary}} strings_${binary} REGEX "/dev/")
endforeach()

# Whether one of the strings in `strings` contains `key`.
function(holds out key strings)
  foreach(text IN LISTS strings)
    string(FIND "${text}" "${key}" at)
    if(NOT at EQUAL -1)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

foreach(file ${dev_files})
  set(key "/dev/${file}")
  holds(in_program "${key}" "${strings_PROGRAM}")
  if(in_program)
    message(FATAL_ERROR "${PROGRAM} carries the test-only file ${key}")
  endif()
  holds(in_hooked "${key}" "${strings_HOOKED}")
  if(NOT in_hooked)
    message(FATAL_ERROR "${HOOKED} does not carry ${key}; the check sees nothing")
  endif()
endforeach()
