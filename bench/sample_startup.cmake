# The sample programs' start-up against a bare Qt Widgets window.
if(TARGET netvane AND NETVANE_SAMPLES)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  add_executable(bare_window bare_window.cpp)
  target_link_libraries(bare_window PRIVATE Qt6::Widgets)
  set(programs "")
  set(targets "")
  foreach(sample ${NETVANE_SAMPLES})
    if(TARGET ${sample})
      list(APPEND programs "${sample}=$<TARGET_FILE:${sample}>")
      list(APPEND targets ${sample})
    endif()
  endforeach()
  list(JOIN programs "," programs)
  add_executable(bench_sample_startup sample_startup_bench.cpp)
  target_link_libraries(bench_sample_startup PRIVATE netvane_test_support benchmark::benchmark)
  add_dependencies(bench_sample_startup netvane netvane_chttp bare_window ${targets})
  target_compile_definitions(bench_sample_startup PRIVATE
    NETVANE_PROGRAM="$<TARGET_FILE:netvane>"
    NETVANE_BARE_WINDOW="$<TARGET_FILE:bare_window>"
    NETVANE_SAMPLE_PROGRAMS="${programs}")
endif()
