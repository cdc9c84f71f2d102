# The multicast channel's pacing: bytes on the wire per second against the pacing limit
# (5840 bytes per 200 ms), and the sending process's CPU while it paces.
netvane_bench(multicast SOURCES multicast_bench.cpp DEPS netvane_multicast)
