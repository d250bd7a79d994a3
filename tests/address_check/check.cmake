# cmake -DVARIABLE=<cache variable> -DVALUE=<address> -DEXPECT=<text> -DWORK=<dir> -P check.cmake
# Builds the address check with one address set to VALUE. A value with EXPECT empty must
# build; otherwise the build must fail and its output must hold EXPECT.
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${WORK} "-D${VARIABLE}=${VALUE}"
                RESULT_VARIABLE configured OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configure failed:\n${output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK} RESULT_VARIABLE built OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(EXPECT STREQUAL "")
  if(NOT built EQUAL 0)
    message(FATAL_ERROR "a good address failed the build:\n${output}")
  endif()
elseif(built EQUAL 0)
  message(FATAL_ERROR "${VARIABLE}=${VALUE} built, but should not")
else()
  string(FIND "${output}" "${EXPECT}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the build failed without naming the value and rule (${EXPECT}):\n${output}")
  endif()
endif()
