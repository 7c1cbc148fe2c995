# Configures, builds and installs the programs in a fresh tree as if
# GoogleTest were not installed: a sysop's machine needs none of the tests.
#   cmake -DSOURCE=<tree> -DWORK=<scratch dir> -P build_without_gtest.cmake
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure without GoogleTest failed:\n${out}\n${err}")
endif()
if(NOT out MATCHES "GoogleTest not found: the tests are not built")
  message(FATAL_ERROR "configure did not say that the tests are left out:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build -j 4 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "build without GoogleTest failed:\n${out}\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --install ${WORK}/build --prefix ${WORK}/inst
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install without GoogleTest failed:\n${out}\n${err}")
endif()
foreach(p VeltoIn VeltoOut GAZER VeltoLink velto-dump velto-mail-round)
  if(NOT EXISTS ${WORK}/inst/bin/${p})
    message(FATAL_ERROR "bin/${p} was not installed")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
