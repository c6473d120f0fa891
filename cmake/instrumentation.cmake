# Sanitizer and fuzzing builds (CMakePresets.json: "asan", "tsan" and "fuzz", each in a build folder of its own).

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "clang ${CMAKE_CXX_COMPILER_VERSION} cannot build this project: libstdc++'s "
                        "std::expected needs the conditionally trivial special members of clang 16")
  endif()
  # libstdc++ 12 offers std::expected only where __cpp_concepts reads 202002; clang 16 has what it needs but
  # still reports 201907. asio does not detect C++20 coroutines under clang with libstdc++.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
  add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1)
endif()

if(QUILM_SANITIZE OR QUILM_FUZZ)
  # Undefined behaviour ends the process like an address error, so a test cannot pass over it.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 runs this warning on the instrumented code and reports moves of std::optional<std::string> and
    # std::function members as uninitialised reads; the ordinary build keeps the warning.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

if(QUILM_TSAN)
  if(QUILM_SANITIZE OR QUILM_FUZZ)
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer or a fuzzing build")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # asio's fenced blocks order a handler's memory with std::atomic_thread_fence, which ThreadSanitizer does not
  # model (g++ refuses it under -Werror). The handoff itself goes through the scheduler's and the reactor's
  # mutexes, which it does see, so without the fences it checks what really orders the handlers.
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # As under AddressSanitizer: false uninitialised reads on the instrumented code.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

if(QUILM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUILM_FUZZ needs clang (libFuzzer): configure with the \"fuzz\" preset")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
