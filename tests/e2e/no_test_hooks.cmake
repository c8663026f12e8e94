# Fails when the program's binary holds the names of the test hooks' environment variables; the
# hooked test build must hold them (so the check itself is known to see them).
foreach(binary PROGRAM HOOKED)
  file(STRINGS ${${binary}} found REGEX "TAVRELIN_E2E_")
  set(found_${binary} "${found}")
endforeach()
if(found_PROGRAM)
  message(FATAL_ERROR "${PROGRAM} contains test-hook settings: ${found_PROGRAM}")
endif()
if(NOT found_HOOKED)
  message(FATAL_ERROR "${HOOKED} does not contain the test-hook settings; the check sees nothing")
endif()
