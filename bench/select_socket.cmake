netvane_bench(select_socket SOURCES select_socket_bench.cpp DEPS netvane_net)
