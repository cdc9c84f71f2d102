# The HTTP client: downloads from nginx and streamed uploads, in-process and through a
# netvane process on the bus, against curl and a bare sd-bus service in the same run.
if(TARGET netvane)
  netvane_bench(http_client SOURCES http_client_bench.cpp
    DEPS netvane_http netvane_client)
  add_dependencies(bench_http_client netvane)
  target_compile_definitions(bench_http_client PRIVATE
    NETVANE_PROGRAM="$<TARGET_FILE:netvane>"
    NETVANE_HTTP_PEER="${PROJECT_SOURCE_DIR}/tests/http/http_peer.py")
endif()
