# Extra entries of the board's own tests and tools.

# The package test runs cpack and cmake --install on this build tree.
if(TARGET e2e_package_test)
  target_compile_definitions(e2e_package_test PRIVATE
    VELTO_CMAKE="${CMAKE_COMMAND}" VELTO_CPACK="${CMAKE_CPACK_COMMAND}")
endif()

# A check that the sample board's committed files are what make_board
# (examples/CMakeLists.txt) writes today.
add_test(NAME examples_board_up_to_date
         COMMAND ${CMAKE_COMMAND} -DMAKE_BOARD=$<TARGET_FILE:make_board>
                 -DBOARD=${PROJECT_SOURCE_DIR}/examples/board
                 -DWORK=${CMAKE_CURRENT_BINARY_DIR}/examples_board_check
                 -P ${PROJECT_SOURCE_DIR}/examples/check_board.cmake)
set_tests_properties(examples_board_up_to_date PROPERTIES LABELS e2e)

# The programs build and install on a machine without GoogleTest.
add_test(NAME build_without_gtest
         COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/no_gtest_build
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/build_without_gtest.cmake)
set_tests_properties(build_without_gtest PROPERTIES LABELS e2e TIMEOUT 600)
