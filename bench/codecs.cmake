netvane_bench(codecs SOURCES codecs_bench.cpp DEPS netvane_codec OpenSSL::Crypto)
