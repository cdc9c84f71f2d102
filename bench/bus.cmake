netvane_bench(bus SOURCES bus_bench.cpp DEPS netvane_bus)
