# vane against curl, whole commands from the same nginx (bench/vane_bench.py), as a program
# bench/run finds beside the others: bench_vane.
if(TARGET netvane AND TARGET vane)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bench_vane
    CONTENT "#!/bin/sh\nexec /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/vane_bench.py $<TARGET_FILE:netvane> $<TARGET_FILE:vane> \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
      WORLD_EXECUTE)
endif()
