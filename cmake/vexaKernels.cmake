# The fast kernels and their dispatch as a static library, for everything that runs the
# operators: each kernel list of include/kernels/lists in a translation unit of its own (written
# from model/kernel_unit.cpp.in), so they compile side by side. Used by the project itself and by
# `make compile`'s stand-alone build of one model.
#
#   vexa_kernels_library(TARGET interface_target)   interface_target: the headers (vexa)
include_guard(GLOBAL)
get_filename_component(_vexa_kernels_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

function(vexa_kernels_library target interface)
  set(units)
  foreach(isa IN ITEMS avx512 avx2 portable)
    foreach(part IN ITEMS exact_products fused_products exact_depthwise fused_depthwise other)
      if(part STREQUAL "other")
        set(VEXA_KERNEL_LISTS "template void fillPool<isa::${isa}>(poolEntry*);")
        string(APPEND VEXA_KERNEL_LISTS "\ntemplate void fillEltwise<isa::${isa}>(kernelTable&);")
      else()
        string(REGEX REPLACE "_.*" "" arith ${part})
        string(REGEX REPLACE ".*_" "" kind ${part})
        set(VEXA_KERNEL_LISTS "template int fillConv<isa::${isa}, ${arith}Arith, convPart::${kind}>(convEntry*);")
        if(kind STREQUAL "products")
          string(APPEND VEXA_KERNEL_LISTS
            "\ntemplate int fillConv<isa::${isa}, ${arith}Arith, convPart::slicedProducts>(convEntry*);")
        endif()
      endif()
      set(file ${CMAKE_CURRENT_BINARY_DIR}/kernels_${isa}_${part}.cpp)
      configure_file(${_vexa_kernels_root}/model/kernel_unit.cpp.in ${file} @ONLY)
      list(APPEND units ${file})
    endforeach()
  endforeach()
  add_library(${target} STATIC ${_vexa_kernels_root}/model/kernels.cpp ${units})
  target_link_libraries(${target} PUBLIC ${interface})
  # Code that links the kernels dispatches to them and does not compile them again.
  target_compile_definitions(${target} PUBLIC VEXA_KERNEL_UNITS=1)
endfunction()
