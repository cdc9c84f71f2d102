# A download event by event through a netvane process, over the engine's private peer
# connection and through the bus daemon, against a bare sd-bus echo over a socket pair
# and over the bus daemon, measured in the same run.
if(TARGET netvane)
  netvane_bench(peer_bus SOURCES peer_bus_bench.cpp DEPS netvane_client)
  add_dependencies(bench_peer_bus netvane)
  target_compile_definitions(bench_peer_bus PRIVATE NETVANE_PROGRAM="$<TARGET_FILE:netvane>")
endif()
