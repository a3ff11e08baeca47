# Shared build settings.

function(tamvu_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
    $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wno-missing-field-initializers)
endfunction()

if(TAMVU_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TAMVU_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(WIN32)
  # A self-contained program: no mingw runtime DLLs to ship or find.
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()

# A GoogleTest program linked with the emulator's library. Natively each
# test case becomes a CTest test; a cross-compiled program runs whole under
# wine, as one test.
function(tamvu_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE tamvu_test_support GTest::gtest)
  tamvu_set_warnings(${name})
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()
