# Run at build time (cmake -P): copies the DeepFilterNet runtime library beside the executable
# and the standard model archive into the executable folder's model/, from where scripts/setup
# left them. Missing files are not an error: the service then runs its denoisers pass-through.
#   -DDF_SOURCE_DIR=<folder with the runtime and the archive>  -DEXE_DIR=<executable folder>
foreach(_name libdeepfilter.so libdf.so libdeepfilter.dylib libdf.dylib deepfilter.dll df.dll)
  if(EXISTS "${DF_SOURCE_DIR}/${_name}")
    file(COPY "${DF_SOURCE_DIR}/${_name}" DESTINATION "${EXE_DIR}")
    set(_runtime "${_name}")
  endif()
endforeach()
file(GLOB _archives "${DF_SOURCE_DIR}/*.tar.gz")
if(_archives)
  file(COPY ${_archives} DESTINATION "${EXE_DIR}/model")
endif()
if(NOT _runtime OR NOT _archives)
  message(STATUS "DeepFilterNet runtime or model not in ${DF_SOURCE_DIR} (run scripts/setup): "
                 "the service will run its denoisers pass-through")
endif()
