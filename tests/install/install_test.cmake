# Run by ctest: BUILD (the build to install), SOURCE (the consumer project), WORK (scratch), JOBS
# (parallel build jobs).
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

step(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
foreach(installed bin/velmora bin/velmora-prep bin/velmora-show bin/velmora-classify include/vexa/core/tensor
        include/vexa/operators/Conv lib/libvexa_kernels.a lib/cmake/vexa/vexaConfig.cmake share/vexa/labels.txt
        share/man/man1/velmora.1 share/man/man1/velmora-classify.1)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

step(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/consumer -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release
     -DDIGITS_ONNX=${SOURCE}/../../../examples/digits/digits.onnx
     -DEMBED_SOURCE=${SOURCE}/../../compiler/embed_digits.cpp
     -DOTHER_ONNX=${BUILD}/tests/compiler/onnx/conformance_13.onnx)
file(WRITE ${WORK}/configure.log "${step_output}")
step(${CMAKE_COMMAND} --build ${WORK}/consumer --parallel ${JOBS})
step(${WORK}/consumer/consumer)
# Where the processor has FMA, a file compiled with -mfma still rounds as the library specifies.
if(NOT step_output MATCHES "^relu: 0 0 2.5\n(two taps: 0\n)?$")
  message(FATAL_ERROR "the consumer printed: ${step_output}")
endif()
# The installed program runs from the prefix: its usage text and status 1.
execute_process(COMMAND ${prefix}/bin/velmora -h RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 1 OR NOT out MATCHES "This model has 1 input")
  message(FATAL_ERROR "installed velmora -h: status ${status}, output ${out}")
endif()
# The installed compiler's batch classifier for the digits model, and none for a model that is no
# image classifier (the configure output says why).
if(NOT EXISTS ${WORK}/consumer/digits-classify OR EXISTS ${WORK}/consumer/conformance_13-classify)
  message(FATAL_ERROR "digits-classify missing or conformance_13-classify built")
endif()
file(READ ${WORK}/configure.log configured)
if(NOT configured MATCHES "conformance_13: no conformance_13-classify: it is no image classifier: it has [0-9]+ inputs")
  message(FATAL_ERROR "the consumer's configure output does not say why conformance_13 has no classify tool:\n"
    "${configured}")
endif()
execute_process(COMMAND ${WORK}/consumer/digits-classify --version RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out MATCHES "^digits-classify [0-9]")
  message(FATAL_ERROR "installed-compiler digits-classify --version: status ${status}, output ${out}")
endif()
# The model the installed compiler built, and its usage text.
execute_process(COMMAND ${WORK}/consumer/digits -h RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 1 OR NOT out MATCHES "\"image\" \\(shape 1, 1, 8, 8\\)")
  message(FATAL_ERROR "installed-compiler digits -h: status ${status}, output ${out}")
endif()
