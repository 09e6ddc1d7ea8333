# Creating a volume file through the create wizard against quorctl create, on one real host.
if(TARGET quor_appgui AND TARGET quorctl AND TARGET quorvane)
  find_package(Qt6 REQUIRED COMPONENTS Test)
  add_executable(bench_wizard_create ${CMAKE_CURRENT_LIST_DIR}/wizard_create.cpp)
  target_compile_definitions(bench_wizard_create PRIVATE
    QUORVANE_PATH="$<TARGET_FILE:quorvane>" QUORCTL_PATH="$<TARGET_FILE:quorctl>")
  target_link_libraries(bench_wizard_create PRIVATE quor_appgui Qt6::Test)
  add_dependencies(bench_wizard_create quorvane quorctl)
endif()
