# Extra entries of the board's own tests and tools.

# The package test runs cpack and cmake --install on this build tree.
if(TARGET e2e_package_test)
  target_compile_definitions(e2e_package_test PRIVATE
    VELTO_CMAKE="${CMAKE_COMMAND}" VELTO_CPACK="${CMAKE_CPACK_COMMAND}")
endif()
