# Poco's libraries compiled in unity batches (many sources to one compiler run), which takes a
# fraction of the time of one run per source. A source compiles alone when it is C, when it
# defines a macro (a later source in its batch would see it), or when the names it declares at
# file level clash with another source's (the list below: their anonymous-namespace singletons
# and helpers).
set(poco_unity_clashes Base64Decoder.cpp LoggingRegistry.cpp NotificationCenter.cpp
    NotificationQueue.cpp PriorityNotificationQueue.cpp ThreadLocal.cpp ThreadPool.cpp
    URIStreamOpener.cpp SessionPool.cpp StatementImpl.cpp)

function(poco_unity_exclusions)
  foreach(target Foundation XML JSON Net Crypto NetSSL Util Data DataSQLite)
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    set(alone)
    foreach(source IN LISTS sources)
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${dir}")
      get_filename_component(name "${path}" NAME)
      if(NOT path MATCHES "\\.(c|cpp)$")
        continue()
      endif()
      set(defines)
      if(path MATCHES "\\.cpp$")
        file(STRINGS "${path}" defines REGEX "^[ \t]*#[ \t]*define[ \t]")
      endif()
      if(path MATCHES "\\.c$" OR defines OR name IN_LIST poco_unity_clashes)
        list(APPEND alone "${path}")
      endif()
    endforeach()
    if(alone)
      set_source_files_properties(${alone} DIRECTORY "${dir}"
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL poco_unity_exclusions)
