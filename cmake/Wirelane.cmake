# The messaging library is one deliverable spread over five folders; its sources are
# collected here so that each folder only has to hold code.
file(GLOB_RECURSE WIRELANE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/records/*.cpp
  ${CMAKE_SOURCE_DIR}/core/*.cpp
  ${CMAKE_SOURCE_DIR}/stanza/*.cpp
  ${CMAKE_SOURCE_DIR}/api/*.cpp
  ${CMAKE_SOURCE_DIR}/filetrans/*.cpp)
if(WIRELANE_SOURCES)
  qv_deliverable(Wirelane SHARED
    SOURCES ${WIRELANE_SOURCES}
    INCLUDES ${CMAKE_SOURCE_DIR}
    DEPS pf_win32 pf_journo pf_heapwell)
  foreach(standin pf_basewell pf_urlatlas pf_wininet)
    if(TARGET ${standin})
      target_link_libraries(Wirelane PUBLIC ${standin})
    endif()
  endforeach()
endif()
