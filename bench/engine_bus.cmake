# Calls and events through a netvane process started by the bus, against a bare sd-bus
# service in another process doing the same work.
if(TARGET netvane)
  netvane_bench(engine_bus SOURCES engine_bus_bench.cpp DEPS netvane_bus)
  add_dependencies(bench_engine_bus netvane)
  target_compile_definitions(bench_engine_bus PRIVATE NETVANE_PROGRAM="$<TARGET_FILE:netvane>")
endif()
