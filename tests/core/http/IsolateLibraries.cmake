# Copies the libraries of the build folder FROM into TO, except the side libraries that
# the bindings only load by name (Option, Cratepack), so that a program in TO finds those
# only through its application folder. Metrix stays: the messaging library
# links it. Run with cmake -DFROM=... -DTO=... -P IsolateLibraries.cmake.
file(MAKE_DIRECTORY ${TO})
file(GLOB libraries "${FROM}/*.so")
foreach(library ${libraries})
  get_filename_component(name ${library} NAME)
  if(NOT name MATCHES "^lib(Option|Cratepack)\\.so$")
    file(COPY_FILE ${library} ${TO}/${name} ONLY_IF_DIFFERENT)
  endif()
endforeach()
