# The Python package against urllib and aiohttp (bench/python_bench.py), as a program
# bench/run finds beside the others: bench_python.
if(TARGET netvane)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bench_python
    CONTENT "#!/bin/sh\nexec /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/python_bench.py $<TARGET_FILE:netvane> \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
      WORLD_EXECUTE)
endif()
