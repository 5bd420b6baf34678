# Copies a file only when its SHA-256 is the expected one, and checks the copy too.
#   cmake -DSOURCE=<file> -DSHA256=<hex> -DDESTINATION=<file> -DWHAT=<what the file is> -P copy_checked.cmake
foreach(variable SOURCE SHA256 DESTINATION WHAT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "copy_checked.cmake: ${variable} is not set")
  endif()
endforeach()

if(NOT EXISTS "${SOURCE}")
  message(FATAL_ERROR "${SOURCE} is missing. It is part of the repository: restore it with git checkout.")
endif()
file(SHA256 "${SOURCE}" actual)
if(NOT actual STREQUAL SHA256)
  message(FATAL_ERROR
    "Checksum mismatch: ${SOURCE} has SHA-256 ${actual}, but the build expects ${SHA256} of ${WHAT}. "
    "The file is damaged or is not the one the project ships; restore it with git checkout.")
endif()

file(COPY_FILE "${SOURCE}" "${DESTINATION}")
file(SHA256 "${DESTINATION}" copied)
if(NOT copied STREQUAL SHA256)
  file(REMOVE "${DESTINATION}")
  message(FATAL_ERROR "Copying ${SOURCE} to ${DESTINATION} gave a file with SHA-256 ${copied}, not ${SHA256}.")
endif()
