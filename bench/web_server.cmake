netvane_bench(web_server SOURCES web_server_bench.cpp DEPS netvane_server)
add_dependencies(bench_web_server netvane_chttp)
target_compile_definitions(bench_web_server PRIVATE
  NETVANE_CHTTP_PLUGIN="$<TARGET_FILE:netvane_chttp>")
