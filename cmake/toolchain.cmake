# Compiler cache, linker and warning flags shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Paths under the source root are hashed relative to it and the build
  # directory is not hashed, so a fresh clone or another work tree reuses what
  # an earlier build compiled. Precompiled headers are cacheable only when
  # ccache may ignore __TIME__-style macros and #defines seen after the header.
  set(ccache_launcher env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true
      CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${ccache_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ccache_launcher})
endif()
# Debug information names the source root "."; ccache leaves the old path of
# the map out of its hash, so this keeps objects shareable between folders.
add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

set(CORVANTA_WARNING_FLAGS -Wall -Wextra -Wpedantic)
if(CORVANTA_WERROR)
  list(APPEND CORVANTA_WARNING_FLAGS -Werror)
endif()
add_compile_options(${CORVANTA_WARNING_FLAGS})

set(CORVANTA_SANITIZER_FLAGS)
if(CORVANTA_SANITIZE)
  set(CORVANTA_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CORVANTA_TSAN)
  # Boost.Asio uses standalone fences, which GCC only warns about under TSan.
  set(CORVANTA_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()
add_compile_options(${CORVANTA_SANITIZER_FLAGS})
if(CORVANTA_SANITIZER_FLAGS)
  # Sanitized code carries a pointer-filled record beside every check; in a
  # position-independent executable each is a relocation the loader applies
  # at every start (millions in the larger test programs, half of a short
  # test's time). Fixed-address executables have them resolved at link time.
  add_link_options(-no-pie)
endif()

# corvanta_generated_code(<target>): the target's sources are generated code
# (protoc output). It is compiled without warnings and, in sanitizer builds,
# without instrumentation and debug information: such code takes four times
# longer to compile instrumented, and its faults are not ours to find. The
# command line is then the same in the AddressSanitizer and ThreadSanitizer
# builds, so one build's objects serve the other from the compiler cache.
function(corvanta_generated_code target)
  get_target_property(opts ${target} COMPILE_OPTIONS)
  if(NOT opts)
    set(opts)
  endif()
  list(REMOVE_ITEM opts ${CORVANTA_WARNING_FLAGS} ${CORVANTA_SANITIZER_FLAGS})
  list(APPEND opts -w)
  if(CORVANTA_SANITIZER_FLAGS)
    list(APPEND opts -g0)
  endif()
  set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS ${opts})
endfunction()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
