netvane_bench(codecs SOURCES codecs_bench.cpp DEPS netvane_server netvane_cookies OpenSSL::Crypto)
