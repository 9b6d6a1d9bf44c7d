# The host-side contract suite: plain C, loads the shipped library by path.
add_executable(contract_suite
  contract/contract_suite.c contract/host_shim.c contract/scene.c)
target_link_libraries(contract_suite PRIVATE kest_interface ${CMAKE_DL_LIBS} Threads::Threads)
add_dependencies(contract_suite KestMotionDetectDll)
# Once in each threading mode: a worker per region, and the evaluation pool.
add_test(NAME contract_suite COMMAND contract_suite $<TARGET_FILE:KestMotionDetectDll>)
add_test(NAME contract_suite_pool COMMAND contract_suite $<TARGET_FILE:KestMotionDetectDll> --pool)
set_tests_properties(contract_suite contract_suite_pool PROPERTIES TIMEOUT 600)
