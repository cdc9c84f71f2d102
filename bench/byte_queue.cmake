netvane_bench(byte_queue SOURCES byte_queue_bench.cpp DEPS netvane_http)
