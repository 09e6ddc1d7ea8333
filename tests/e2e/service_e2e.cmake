# `quorctl service` end to end: quorctl with its service command, run from a program folder that
# holds the real driver host as its driver file, as root and as a user without rights.
if(TARGET quor_cli AND TARGET quorvane AND EXISTS "${PROJECT_SOURCE_DIR}/cli/quorctl.cpp")
  add_executable(quorctl_service
    ${PROJECT_SOURCE_DIR}/cli/quorctl.cpp
    ${PROJECT_SOURCE_DIR}/cli/service_command.cpp
    ${CMAKE_CURRENT_LIST_DIR}/service_quorctl_main.cpp)
  target_compile_definitions(quorctl_service PRIVATE QUOR_PRODUCT_VERSION="${PROJECT_VERSION}")
  target_link_libraries(quorctl_service PRIVATE quor_cli quor_burning)
  quor_add_gtest(e2e_service_tests LABEL e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_e2e_test.cpp
    LIBS quor_client
    TIMEOUT 600
    RUN_SERIAL)
  if(TARGET e2e_service_tests)
    target_include_directories(e2e_service_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/app)
    target_compile_definitions(e2e_service_tests PRIVATE
      QUORVANE_PATH="$<TARGET_FILE:quorvane>"
      QUORCTL_PATH="$<TARGET_FILE:quorctl_service>"
      ELEVATE_AS_ROOT_PATH="$<TARGET_FILE:quor_elevate_as_root>")
    add_dependencies(e2e_service_tests quorvane quorctl_service quor_elevate_as_root)
  endif()
endif()
