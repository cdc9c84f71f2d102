# Run by `cmake --install`: registers the installed netvane under <prefix>/share, with the
# same files as `netvane --prefix <prefix>/share -RegServer` writes (a test compares them),
# so that the installation works once <prefix>/share is on XDG_DATA_DIRS.
set(share "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share")
set(program "${CMAKE_INSTALL_PREFIX}/bin/netvane")
if(program MATCHES "[^A-Za-z0-9/._+-]")
  string(REPLACE "'" "'\\''" program "${program}")
  set(program "'${program}'")
endif()
# The marker line that tells netvane's own files from others' (app/registration.cpp).
set(marker "# Written by netvane -RegServer, removed by netvane -UnregServer.\n")
set(linkvane_class "${marker}kind=dbus
bus_name=org.netvane.Linkvane
path=/org/netvane/Linkvane
interface=org.netvane.Linkvane1
description=Linkvane Class
")
set(smtp_class "${marker}kind=dbus
bus_name=org.netvane.ComSMTP
path=/org/netvane/ComSMTP
interface=org.netvane.ComSMTP1
description=ComSMTP Class
")
set(files
  "dbus-1/services/org.netvane.Linkvane.service"
  "netvane/classes/Netvane.Linkvane.1"
  "netvane/classes/Netvane.Linkvane"
  "dbus-1/services/org.netvane.ComSMTP.service"
  "netvane/classes/Netvane.ComSMTP.1"
  "netvane/classes/Netvane.ComSMTP")
set(texts
  "${marker}[D-BUS Service]\nName=org.netvane.Linkvane\nExec=${program} --embedding\n"
  "${linkvane_class}"
  "${linkvane_class}CurVer=Netvane.Linkvane.1\n"
  "${marker}[D-BUS Service]\nName=org.netvane.ComSMTP\nExec=${program} --embedding --class=ComSMTP\n"
  "${smtp_class}"
  "${smtp_class}CurVer=Netvane.ComSMTP.1\n")
foreach(i RANGE 5)
  list(GET files ${i} file)
  list(GET texts ${i} text)
  message(STATUS "Installing: ${share}/${file}")
  file(WRITE "${share}/${file}" "${text}")
endforeach()
