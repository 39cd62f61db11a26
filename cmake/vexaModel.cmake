# Compiled ONNX models as CMake targets.
#
#   vexa_add_model(NAME ONNX file [INPUT_SHAPE input=d1,d2,...]... [KEEP_OUTPUTS] [EXACT_ROUNDING]
#                  [SEPARATE_RELU] [SCALE unit|xception|imagenet|raw|ink] [LABELS file] [SEGMENTS n]
#                  [OUTPUT_DIRECTORY dir])
#
# runs vexa-compile on the model at build time (EXACT_ROUNDING: --exact-rounding, convolutions
# round each product before adding it instead of one fused multiply-add per tap; SEPARATE_RELU:
# --separate-relu, no Relu folded into a Conv or Add and no Add into a Conv) and adds
#   NAME_lib   a static library: the network, its compiled-in weights and the kernels, with
#              NAME_run(inputs, outputs) declared in NAME_graph.h (buffers in, buffers out, no files)
#   NAME       the executable: NAME DATAFILE... writes one result file per output, with the model
#              card NAME.json beside it
#   NAME-classify  for an image classifier (one rank-4 image input, one output with a single axis
#              of classes, as `vexa-compile --classifier` says when CMake configures): the batch
#              classifier, velmora-classify's program with the model's input size, layout, scaling
#              and labels. Any other model gets none, and the configure output says why; so does a
#              model whose ONNX file is made during the build.
#
#   vexa_model_targets(NAME SOURCE_DIR dir [SEGMENTS n] [OUTPUT_DIRECTORY dir] [CLASSIFY])
#
# adds the same targets for sources vexa-compile -o dir has written already (CLASSIFY: with
# NAME-classify, whose source the compiler writes for an image classifier).
include_guard(GLOBAL)

if(DEFINED VEXA_DATA_DIR)
  set(VEXA_MODEL_FRAME_DIR ${VEXA_DATA_DIR}/model)
  set(VEXA_COMPILER ${VEXA_DATA_DIR}/tools/vexa-compile)
else()
  get_filename_component(_vexa_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
  set(VEXA_MODEL_FRAME_DIR ${_vexa_root}/model)
  set(VEXA_COMPILER ${_vexa_root}/tools/vexa-compile)
endif()
get_filename_component(_vexa_tools ${VEXA_COMPILER} DIRECTORY)
file(GLOB _vexa_compiler_sources ${_vexa_tools}/vexa_compile/*.py)
set(VEXA_COMPILER_DEPENDS ${VEXA_COMPILER} ${_vexa_tools}/gen_model.py ${_vexa_tools}/network.py ${_vexa_tools}/cli.py
  ${_vexa_compiler_sources})

if(NOT VEXA_PYTHON)
  if(EXISTS /usr/bin/python3)
    set(VEXA_PYTHON /usr/bin/python3 CACHE FILEPATH "Python interpreter for the model tools")  # sees python3-onnx
  else()
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(VEXA_PYTHON ${Python3_EXECUTABLE} CACHE FILEPATH "Python interpreter for the model tools")
  endif()
endif()

# The generated network's translation units after the first: NAME_segment1.cpp ... in `out`.
function(_vexa_model_segment_files out dir name segments)
  set(files)
  math(EXPR last "${segments} - 1")
  if(last GREATER 0)
    foreach(k RANGE 1 ${last})
      list(APPEND files ${dir}/${name}_segment${k}.cpp)
    endforeach()
  endif()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# The observation points, compiled once for every model of a project, and the kernels, compiled
# once with the library (its vexa::kernels).
function(_vexa_model_runtime)
  if(TARGET vexa_model_runtime)
    return()
  endif()
  if(TARGET vexa::kernels)
    set(lib vexa::kernels)
  else()
    set(lib vexa_kernels)
  endif()
  add_library(vexa_model_runtime STATIC ${VEXA_MODEL_FRAME_DIR}/observe.cpp)
  target_include_directories(vexa_model_runtime PUBLIC ${VEXA_MODEL_FRAME_DIR})
  target_link_libraries(vexa_model_runtime PUBLIC ${lib})
  target_compile_features(vexa_model_runtime PUBLIC cxx_std_20)
endfunction()

# The image decoding and the classify program's headers (tools/), for NAME-classify: the build's
# own image tools, or those beside the compiler (the source tree's, or an installed vexa's). Sets `out` to the target, or empty when there
# are none (and `why` to the reason).
function(_vexa_classify_runtime out why)
  if(TARGET velmora-image-decode)
    set(${out} velmora-image-decode PARENT_SCOPE)
    return()
  endif()
  if(TARGET vexa_classify_runtime)
    set(${out} vexa_classify_runtime PARENT_SCOPE)
    return()
  endif()
  set(${out} "" PARENT_SCOPE)
  if(NOT EXISTS ${_vexa_tools}/classify/classifyMain.h)
    set(${why} "this vexa is built without its image tools (VEXA_BUILD_TOOLS)" PARENT_SCOPE)
    return()
  endif()
  find_path(VEXA_STB_INCLUDE_DIR stb/stb_image.h)
  find_package(nlohmann_json 3.10 QUIET)
  if(NOT VEXA_STB_INCLUDE_DIR OR NOT nlohmann_json_FOUND)
    set(${why} "it needs stb_image (libstb-dev) and nlohmann-json3-dev to decode images and read its card"
      PARENT_SCOPE)
    return()
  endif()
  _vexa_model_runtime()
  add_library(vexa_classify_runtime STATIC ${_vexa_tools}/common/stbImage.cpp)
  target_include_directories(vexa_classify_runtime PUBLIC ${_vexa_tools})
  target_include_directories(vexa_classify_runtime SYSTEM PUBLIC ${VEXA_STB_INCLUDE_DIR})
  target_link_libraries(vexa_classify_runtime PUBLIC vexa_model_runtime nlohmann_json::nlohmann_json)
  set(${out} vexa_classify_runtime PARENT_SCOPE)
endfunction()

function(vexa_model_targets NAME)
  cmake_parse_arguments(ARG "CLASSIFY" "SOURCE_DIR;SEGMENTS;OUTPUT_DIRECTORY" "" ${ARGN})
  if(NOT ARG_SOURCE_DIR)
    message(FATAL_ERROR "vexa_model_targets(${NAME}): SOURCE_DIR is required")
  endif()
  if(NOT ARG_SEGMENTS)
    set(ARG_SEGMENTS 4)
  endif()
  _vexa_model_runtime()
  set(dir ${ARG_SOURCE_DIR})
  _vexa_model_segment_files(sources ${dir} ${NAME} ${ARG_SEGMENTS})
  list(PREPEND sources ${dir}/${NAME}_model.cpp)
  add_library(${NAME}_lib STATIC ${sources} ${dir}/${NAME}_weights.S)
  # The constants are cut out of the weights file by the assembler.
  set_source_files_properties(${dir}/${NAME}_weights.S PROPERTIES
    OBJECT_DEPENDS ${dir}/${NAME}.weights COMPILE_OPTIONS "-Wa,-I${dir}")
  target_include_directories(${NAME}_lib PUBLIC ${dir})
  target_link_libraries(${NAME}_lib PUBLIC vexa_model_runtime)
  target_compile_definitions(${NAME}_lib PRIVATE VEXA_SEPARATE_KERNELS=1)

  add_executable(${NAME} ${dir}/${NAME}_main.cpp)
  target_link_libraries(${NAME} PRIVATE ${NAME}_lib)
  if(ARG_OUTPUT_DIRECTORY)
    set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY})
  endif()
  add_custom_command(TARGET ${NAME} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${dir}/${NAME}.json $<TARGET_FILE_DIR:${NAME}>/${NAME}.json
    VERBATIM)

  if(ARG_CLASSIFY)
    _vexa_classify_runtime(runtime why)
    if(NOT runtime)
      message(STATUS "${NAME}: no ${NAME}-classify: ${why}")
      return()
    endif()
    add_executable(${NAME}-classify ${dir}/${NAME}_classify.cpp)
    target_link_libraries(${NAME}-classify PRIVATE ${NAME}_lib ${runtime})
    target_compile_definitions(${NAME}-classify PRIVATE VEXA_VERSION="${vexa_VERSION}")
    if(ARG_OUTPUT_DIRECTORY)
      set_target_properties(${NAME}-classify PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY})
    endif()
  endif()
endfunction()

# Whether the model NAME (file onnx, the vexa-compile arguments args) gets NAME-classify: sets
# `out` to TRUE, or to FALSE with the reason printed. Asked of the compiler when CMake configures,
# which therefore runs again when the model file changes.
function(_vexa_is_classifier out NAME onnx)
  set(${out} FALSE PARENT_SCOPE)
  get_source_file_property(generated ${onnx} GENERATED)
  if(generated)
    message(STATUS "${NAME}: no ${NAME}-classify: its ONNX file is made during the build, so CMake cannot "
      "ask whether it is an image classifier")
    return()
  endif()
  if(NOT EXISTS ${onnx})
    return()  # the compile step reports the missing file
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${onnx})
  execute_process(COMMAND ${VEXA_PYTHON} ${VEXA_COMPILER} ${onnx} ${ARGN} --classifier
    RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    return()  # refused: the compile step gives the compiler's reasons
  endif()
  if(said STREQUAL "image classifier")
    set(${out} TRUE PARENT_SCOPE)
  else()
    string(REGEX REPLACE "^no image classifier: " "" said "${said}")
    message(STATUS "${NAME}: no ${NAME}-classify: it is no image classifier: ${said}")
  endif()
endfunction()

function(vexa_add_model NAME)
  cmake_parse_arguments(ARG "KEEP_OUTPUTS;EXACT_ROUNDING;SEPARATE_RELU" "ONNX;SCALE;LABELS;SEGMENTS;OUTPUT_DIRECTORY" "INPUT_SHAPE"
    ${ARGN})
  if(NOT ARG_ONNX)
    message(FATAL_ERROR "vexa_add_model(${NAME}): ONNX file is required")
  endif()
  if(NOT NAME MATCHES "^[A-Za-z0-9_][A-Za-z0-9_.-]*$")
    message(FATAL_ERROR "vexa_add_model(${NAME}): the name may hold letters, digits, '_', '-' and '.' only")
  endif()
  if(NOT ARG_SEGMENTS)
    set(ARG_SEGMENTS 4)
  endif()
  get_filename_component(onnx ${ARG_ONNX} ABSOLUTE)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.vexa)
  set(args ${onnx} -o ${dir} --name ${NAME} --segments ${ARG_SEGMENTS})
  foreach(shape IN LISTS ARG_INPUT_SHAPE)
    list(APPEND args --input-shape ${shape})
  endforeach()
  if(ARG_KEEP_OUTPUTS)
    list(APPEND args --keep-outputs)
  endif()
  if(ARG_EXACT_ROUNDING)
    list(APPEND args --exact-rounding)
  endif()
  if(ARG_SEPARATE_RELU)
    list(APPEND args --separate-relu)
  endif()
  if(ARG_SCALE)
    list(APPEND args --scale ${ARG_SCALE})
  endif()
  set(depends ${onnx} ${VEXA_COMPILER_DEPENDS})
  if(ARG_LABELS)
    get_filename_component(labels ${ARG_LABELS} ABSOLUTE)
    list(APPEND args --labels ${labels})
    list(APPEND depends ${labels})
  endif()
  set(outputs ${dir}/${NAME}_graph.h ${dir}/${NAME}_segments.h ${dir}/${NAME}_model.cpp ${dir}/${NAME}_main.cpp
    ${dir}/${NAME}_weights.h ${dir}/${NAME}_weights.S ${dir}/${NAME}.weights ${dir}/${NAME}.json
    ${dir}/CMakeLists.txt)
  _vexa_model_segment_files(segment_files ${dir} ${NAME} ${ARG_SEGMENTS})
  list(APPEND outputs ${segment_files})
  set(shape_args)
  foreach(shape IN LISTS ARG_INPUT_SHAPE)
    list(APPEND shape_args --input-shape ${shape})
  endforeach()
  _vexa_is_classifier(classifier ${NAME} ${onnx} ${shape_args})
  set(classify)
  if(classifier)
    list(APPEND outputs ${dir}/${NAME}_classify.cpp)
    set(classify CLASSIFY)
  endif()
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${VEXA_PYTHON} ${VEXA_COMPILER} ${args}
    DEPENDS ${depends}
    COMMENT "Compiling the ONNX model ${onnx} as ${NAME}"
    VERBATIM)
  vexa_model_targets(${NAME} SOURCE_DIR ${dir} SEGMENTS ${ARG_SEGMENTS} OUTPUT_DIRECTORY "${ARG_OUTPUT_DIRECTORY}"
    ${classify})
endfunction()
