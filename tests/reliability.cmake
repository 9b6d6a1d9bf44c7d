# Reliability: the processor fuzzer, allocation-failure injection, thread and
# event creation failures, and the multi-threaded soak test.

option(KEST_BUILD_FUZZER "Build the libFuzzer processor fuzzer (clang; see scripts/test.d/30-fuzz)" OFF)

set(kest_fuzz_harness ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/processor_fuzzer.cpp)

if(KEST_BUILD_FUZZER)
  # The library itself is instrumented by the build's flags
  # (-fsanitize=fuzzer-no-link,...); only the harness links libFuzzer.
  add_executable(processor_fuzzer ${kest_fuzz_harness})
  target_link_libraries(processor_fuzzer PRIVATE kest_processor_testing)
  target_compile_options(processor_fuzzer PRIVATE -fsanitize=fuzzer)
  target_link_options(processor_fuzzer PRIVATE -fsanitize=fuzzer)
  # Every block-matching kernel against the scalar reference.
  add_executable(block_match_fuzzer ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/block_match_fuzzer.cpp)
  target_link_libraries(block_match_fuzzer PRIVATE kest_block_oracles)
  target_compile_options(block_match_fuzzer PRIVATE -fsanitize=fuzzer)
  target_link_options(block_match_fuzzer PRIVATE -fsanitize=fuzzer)
else()
  # The committed corpus, replayed without libFuzzer in every configuration.
  add_executable(fuzz_corpus_replay ${kest_fuzz_harness}
    ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(fuzz_corpus_replay PRIVATE kest_processor_testing Threads::Threads)
  add_test(NAME fuzz_corpus_replay
    COMMAND fuzz_corpus_replay ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus)
  set_tests_properties(fuzz_corpus_replay PROPERTIES TIMEOUT 600)
  add_executable(block_fuzz_corpus_replay
    ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/block_match_fuzzer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(block_fuzz_corpus_replay PRIVATE kest_block_oracles)
  add_test(NAME block_fuzz_corpus_replay
    COMMAND block_fuzz_corpus_replay ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/block_corpus)
endif()

# Processors made with the factory in-process from the test build of the
# library, so that its failure hooks apply to them.
kest_add_gtest(reliability_alloc_test
  SOURCES reliability_alloc_test.cpp
  LIBS kest_processor_testing)

kest_add_gtest(reliability_threads_test
  SOURCES reliability_threads_test.cpp
  LIBS kest_processor_testing)

kest_add_gtest(reliability_soak_test
  SOURCES reliability_soak_test.cpp
  LIBS kest_processor_testing)
# 5 s by default; 30 s under ThreadSanitizer, where interleavings are the
# point. KEST_SOAK_SECONDS in the environment overrides either.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  set_tests_properties(reliability_soak_test PROPERTIES ENVIRONMENT "KEST_SOAK_DEFAULT_SECONDS=30")
endif()
